/*
 * Keeps agent starts and the reset of all user data apart with one process-wide shared mutex.
 * Starts hold it shared, side by side; the reset holds it exclusively. Stopping agents is passed
 * on to sync::stop_all_agents.
 */
#include "app/service/agents.hpp"

#include "app/sync/agents.hpp"

namespace velmora::service {
namespace {

std::shared_mutex& start_lock() {
    static std::shared_mutex lock;
    return lock;
}

}  // namespace

platform::Result<AgentStart> agent_start() {
    // Trying instead of waiting makes a start fail at once during a reset.
    AgentStart start(start_lock(), std::try_to_lock);
    if (!start.owns_lock()) return platform::fail("An agent cannot start while all user data is being reset.");
    return start;
}

std::unique_lock<std::shared_mutex> block_agent_starts() { return std::unique_lock<std::shared_mutex>(start_lock()); }

void stop_all_agents(const shell::SyncProc& sync) { sync::stop_all_agents(sync); }

}  // namespace velmora::service
