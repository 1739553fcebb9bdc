#pragma once
// SyncProc: the slot for the running sync-agent child of continuous sync. Copies share one
// slot; every read or change of the child goes through the slot's mutex.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/process/process.hpp"

namespace velmora::shell {

struct SyncProc {
    struct Slot {
        std::mutex mutex;
        std::optional<platform::process::Child> child;
        // Counts the runs put into the slot. A run's end or stop is recorded only while no
        // later run has started, so that a restart is never overwritten by the run before it.
        std::uint64_t runs = 0;
    };
    std::shared_ptr<Slot> slot = std::make_shared<Slot>();
};

}  // namespace velmora::shell
