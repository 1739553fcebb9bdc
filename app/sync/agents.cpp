/*
 * Tracks running agent processes by pid and ends them by killing their process groups. Waiting has
 * two stages: waitid with WNOWAIT sees the end but leaves a zombie that still holds its pid, then
 * finish_agent erases the pid and reaps under the registry's lock. stop_all_agents signals under
 * that same lock, so a pid it finds there has not been reaped by finish_agent. An agent must be
 * registered before its waiter reaches finish_agent, or its pid would be inserted after the erase
 * and stay.
 */
#include "app/sync/agents.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace velmora::sync {

namespace {

struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<pid_t> running;
    std::weak_ptr<shell::SyncProc::Slot> program_slot;
};

Registry& registry() {
    static Registry* r = new Registry();  // used by waiters until the very end
    return *r;
}

// Polls whether the child has ended without reaping it.
bool ended_now(pid_t pid, bool& failed) {
    // Zeroed because WNOHANG also answers 0 while the child runs; si_pid then stays 0 and the
    // comparison below gives false.
    siginfo_t info{};
    failed = false;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) < 0) {
        if (errno == EINTR) return false;
        failed = true;
        // True ends the caller's polling loop; `failed` tells this apart from a real end.
        return true;
    }
    return info.si_pid == pid;
}

}  // namespace

void register_agent(pid_t pid) {
    std::lock_guard lock(registry().mutex);
    registry().running.insert(pid);
}

bool wait_ended(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return true;
        if (errno != EINTR) return false;
    }
}

platform::Result<std::optional<platform::process::ExitStatus>> finish_agent(
    platform::process::Child& child, std::optional<std::chrono::milliseconds> timeout) {
    const pid_t pid = child.pid();
    bool failed = false;
    if (!timeout) {
        if (!wait_ended(pid)) failed = true;
    } else {
        const auto deadline = std::chrono::steady_clock::now() + *timeout;
        auto pause = std::chrono::microseconds(100);
        while (!ended_now(pid, failed)) {
            // The pid stays registered and the child unreaped here, so the caller decides what
            // follows.
            if (std::chrono::steady_clock::now() >= deadline) return std::optional<platform::process::ExitStatus>();
            std::this_thread::sleep_for(pause);
            // Sleeps of 100, 200, 400 up to 3200 microseconds, then 5 milliseconds each time.
            pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
        }
    }
    // Saved before locking and erasing, which may overwrite errno.
    const int fail_errno = errno;
    auto& r = registry();
    platform::Result<std::optional<platform::process::ExitStatus>> out = std::optional<platform::process::ExitStatus>();
    {
        std::lock_guard lock(r.mutex);
        r.running.erase(pid);
        if (failed) {
            out = platform::fail(platform::process::os_error_text(fail_errno));
        } else {
            auto status = child.wait();
            if (!status) {
                out = platform::fail(status.error());
            } else {
                out = std::optional<platform::process::ExitStatus>(*status);
            }
        }
    }
    r.changed.notify_all();
    return out;
}

bool take_and_stop(const shell::SyncProc& sync, std::uint64_t* runs) {
    if (!sync.slot) return false;
    std::optional<platform::process::Child> child;
    {
        std::lock_guard lock(sync.slot->mutex);
        // The swap empties the slot under its lock, so of two concurrent stops just one gets the
        // child.
        child.swap(sync.slot->child);
        if (runs) *runs = sync.slot->runs;
    }
    if (!child) return false;
    (void)child->kill_group();  // a failure (the group is gone) changes nothing
    auto reaped = finish_agent(*child, kReapBound);
    if (reaped && !*reaped) {
        // Still not reaped at the bound: forget it here and leave it to a background waiter.
        {
            std::lock_guard lock(registry().mutex);
            registry().running.erase(child->pid());
        }
        child->detach();
    }
    return true;
}

void remember_sync_proc(const shell::SyncProc& sync) {
    std::lock_guard lock(registry().mutex);
    registry().program_slot = sync.slot;
}

void stop_all_agents(const shell::SyncProc& sync) {
    take_and_stop(sync);
    auto& r = registry();
    // wait_for releases this lock while it sleeps, which lets finish_agent erase pids.
    std::unique_lock lock(r.mutex);
    for (pid_t pid : r.running) ::kill(-pid, SIGKILL);
    // Each run's own waiter reaps it and forgets it.
    r.changed.wait_for(lock, kReapBound, [&] { return r.running.empty(); });
}

void stop_all_agents() {
    shell::SyncProc sync{nullptr};
    {
        std::lock_guard lock(registry().mutex);
        // An expired slot gives null, and then just the registered runs are stopped.
        sync.slot = registry().program_slot.lock();
    }
    stop_all_agents(sync);
}

}  // namespace velmora::sync
