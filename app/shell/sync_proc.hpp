#pragma once
// SyncProc: the slot for the running sync-agent child of continuous sync. Copies share one
// slot; every read or change of the child goes through the slot's mutex.
#include <memory>
#include <mutex>
#include <optional>

#include "platform/process/process.hpp"

namespace velmora::shell {

struct SyncProc {
    struct Slot {
        std::mutex mutex;
        std::optional<platform::process::Child> child;
    };
    std::shared_ptr<Slot> slot = std::make_shared<Slot>();
};

}  // namespace velmora::shell
