#include "app/service/agents.hpp"

namespace velmora::service {
namespace {

std::shared_mutex& start_lock() {
    static std::shared_mutex lock;
    return lock;
}

void kill_and_reap(std::optional<platform::process::Child> child) {
    if (!child) return;
    (void)child->kill();  // an agent that has already ended is reaped below all the same
    (void)child->wait();
}

}  // namespace

platform::Result<AgentStart> agent_start() {
    AgentStart start(start_lock(), std::try_to_lock);
    if (!start.owns_lock()) return platform::fail("An agent cannot start while all user data is being reset.");
    return start;
}

std::unique_lock<std::shared_mutex> block_agent_starts() { return std::unique_lock<std::shared_mutex>(start_lock()); }

void stop_all_agents(const shell::SyncProc& sync) {
    std::optional<platform::process::Child> continuous;
    {
        std::lock_guard<std::mutex> hold(sync.slot->mutex);
        continuous.swap(sync.slot->child);
    }
    // Waited for outside the slot's lock, so the status reads are not held up meanwhile.
    kill_and_reap(std::move(continuous));
}

}  // namespace velmora::service
