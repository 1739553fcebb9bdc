#pragma once
// Every agent child of this program: the continuous agent in SyncProc and the one-pass
// and repair runs. Each runs in a process group of its own and has one waiter of its own
// (waitpid on its pid only: the web engine has children of its own); stop_all_agents
// kills every group and reaps every child within a bound.
#include <sys/types.h>

#include <chrono>
#include <optional>

#include "app/shell/sync_proc.hpp"
#include "platform/process/process.hpp"

namespace velmora::sync {

// How long a stop waits for killed agents to be reaped.
inline constexpr std::chrono::milliseconds kReapBound{2000};

// Records a started agent (its pid is its process group) so that stop_all_agents reaches it.
void register_agent(pid_t pid);

// Waits (without a bound when `timeout` is nothing) for the child to end, then forgets it
// and reaps it in one step under the registry's lock, so that no group kill can reach a
// reused pid. Nothing when it still runs at the deadline; the wait's error text when
// waiting fails (the child is forgotten then).
platform::Result<std::optional<platform::process::ExitStatus>> finish_agent(
    platform::process::Child& child, std::optional<std::chrono::milliseconds> timeout);

// Blocks until the child with this pid has ended, without reaping it. Answers false when
// waiting failed (another waiter reaped it, for one), with errno set.
bool wait_ended(pid_t pid);

// Takes the continuous agent out of `sync` (when it holds one), kills its group and
// reaps it within kReapBound; answers whether one was held. Records nothing. `runs`, when
// given, receives the slot's run count at the moment the agent was taken out.
bool take_and_stop(const shell::SyncProc& sync, std::uint64_t* runs = nullptr);

// The program's SyncProc, remembered for stop_all_agents() (called once at start-up).
void remember_sync_proc(const shell::SyncProc& sync);

// Kills every agent child (the continuous one first, taken out of its slot, then every
// one-pass and repair run) and waits at most kReapBound for them to be reaped. Used by
// quitting, signing out and the reset of all user data.
void stop_all_agents(const shell::SyncProc& sync);
void stop_all_agents();

}  // namespace velmora::sync
