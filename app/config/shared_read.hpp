#pragma once
// One parse of a file shared by the readers of the same version of it. The settings and
// the local state of a long-used installation can be tens of megabytes and parse into many
// times that, in seconds; the page asks for them from several polls at once and again
// before a slow answer is back, so each reader parsing on its own multiplied the program's
// memory with every overlap. A reader of a version (device, inode, size, change times)
// that is being parsed waits for that parse; one that another reader still holds is
// handed that one. A writer replaces the file or changes its size or times, so a reader
// after a change always parses anew.
// A reader built to keep its last parse (`keep_last`) holds it while its version lasts, so
// a reader with nobody else reading still parses only once per version: for a parse whose
// copies share their bulk with it (the settings record and its roots), that costs no more
// than one copy, and every later read costs only the look at the file's version.
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "app/config/file_guard.hpp"

namespace velmora::config::detail {

template <typename T>
class SharedRead {
public:
    using Value = std::shared_ptr<const T>;

    explicit SharedRead(bool keep_last = false) : keep_last_(keep_last) {}

    // The parse of the file at `path` by `load`, shared as above. Without a regular file
    // there (missing, a folder, a link) `load` runs for this reader alone.
    Value read(const std::filesystem::path& path, const std::function<Value()>& load) {
        const auto version = identity_of(path);
        if (!version) return load();
        std::promise<Value> promise;
        {
            std::unique_lock lock(mutex_);
            if (last_version_ == version) {
                if (kept_ && !file_reader_replaced_for_tests()) return kept_;
                if (auto held = last_.lock(); held && !kept_) return held;
            }
            if (flight_ && flight_->version == *version) {
                auto result = flight_->result;
                lock.unlock();
                return result.get();
            }
            flight_ = Flight{*version, promise.get_future().share()};
        }
        Value value;
        try {
            value = load();
        } catch (...) {
            // The readers waiting on this parse get the same failure (out of memory).
            end_flight(*version);
            promise.set_exception(std::current_exception());
            throw;
        }
        {
            std::lock_guard lock(mutex_);
            if (flight_ && flight_->version == *version) flight_.reset();
            last_version_ = version;
            last_ = value;
            kept_ = keep_last_ ? value : nullptr;
        }
        promise.set_value(value);
        return value;
    }

private:
    void end_flight(const FileIdentity& version) {
        std::lock_guard lock(mutex_);
        if (flight_ && flight_->version == version) flight_.reset();
    }

    struct Flight {
        FileIdentity version;
        std::shared_future<Value> result;
    };
    std::mutex mutex_;
    std::optional<Flight> flight_;
    std::optional<FileIdentity> last_version_;
    std::weak_ptr<const T> last_;
    const bool keep_last_;
    Value kept_;
};

}  // namespace velmora::config::detail
