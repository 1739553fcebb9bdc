#pragma once
// The agent children of this program, as the reset of all user data sees them: it stops
// and reaps every one of them before it deletes anything, and no agent may start while it
// runs.
//
// Whatever starts an agent (continuous sync, a one-pass sync, a repair run) holds an
// AgentStart from before it spawns until the child sits where stop_all_agents finds it;
// while a reset runs, agent_start() answers its refusal instead.
#include <optional>
#include <shared_mutex>

#include "app/shell/sync_proc.hpp"
#include "platform/core/result.hpp"

namespace velmora::service {

using AgentStart = std::shared_lock<std::shared_mutex>;

// Permission to start an agent, or "An agent cannot start while all user data is being
// reset." Keep it until the child is registered.
platform::Result<AgentStart> agent_start();

// Held by the reset for its whole run: waits for starts under way, then refuses new ones.
std::unique_lock<std::shared_mutex> block_agent_starts();

// Kills every agent child the program started (the continuous agent held in `sync`, every
// one-pass and repair run) and waits until each has been reaped, within a bound.
void stop_all_agents(const shell::SyncProc& sync);

}  // namespace velmora::service
