#pragma once
// The task runtime: a pool of worker threads that runs every page command off the GTK main
// thread. Up to the base size, every task that finds no idle worker gets a new thread at
// once. Beyond it the pool grows only while tasks wait and the workers are stuck: when the
// oldest queued task has waited `grow_delay` and no task has finished for as long, one more
// thread starts, up to the cap. So a few hung service calls cannot starve quick commands
// such as a status query, while a burst of commands that keep finishing, however long the
// burst, does not start dozens of threads that would compete with the main thread for the
// CPU and keep their stacks and heap arenas.
// Threads above the base size leave again after a while without work.
//
// The process has two runtimes: the local pool, for commands that read and write local
// files, and the network pool, for commands that block on the network or on a long child
// process. Each has its own cap, so any number of hung service calls can fill only the
// network pool and never keeps a local command waiting.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform::tasks {

struct RuntimeOptions {
    std::size_t base_threads = 4;   // started without delay, kept alive while idle
    std::size_t max_threads = 64;   // tasks queue once this many are busy
    std::chrono::milliseconds idle_timeout{30000};  // extra threads leave after this long idle
    std::chrono::milliseconds grow_delay{10};       // how long a task waits before the pool grows past base
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    // Waits for queued and running tasks to finish, then joins every worker.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Queues a task; never blocks and never runs the task on the calling thread (new
    // workers are started by the runtime's own supervisor thread, so a burst of calls from
    // the GTK main thread costs it no thread creation). A task that throws is caught and
    // reported on standard error, and the worker carries on.
    void spawn(std::function<void()> task);

    // Counters for tests and benchmarks.
    std::size_t thread_count() const;
    std::size_t busy_count() const;
    std::size_t queued_count() const;

private:
    void worker_loop();
    void supervisor_loop();
    bool needs_worker() const { return idle_ < queue_.size() && threads_ < options_.max_threads; }
    void start_worker(std::unique_lock<std::mutex>& lock);

    RuntimeOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::condition_variable grow_;
    bool supervisor_running_ = false;
    struct Queued {
        std::chrono::steady_clock::time_point since;
        std::function<void()> task;
    };
    std::deque<Queued> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t busy_ = 0;
    std::chrono::steady_clock::time_point last_finish_{};  // when a task last finished
    bool stopping_ = false;
};

enum class Pool {
    Local,    // base size the core count (at least 4), grows once a task waited 10 ms with no task finishing, cap 64
    Network,  // base size 4, every waiting task gets a thread at once (it only waits on I/O), cap 64
};

// The process-wide runtimes that commands run on (created on first use, never destroyed:
// workers may still be busy when the program exits). shared() is the local pool.
Runtime& shared(Pool pool);
Runtime& shared();

// Each time a runtime runs out of work, the C heap's free pages go back to the system once
// no runtime has run out of work again for 200 ms (at most once a second, on a thread of its
// own): the memory a burst of commands used does not stay with the process. The number of
// such trims so far, for tests and benchmarks:
std::size_t heap_trims();

// The C heap's rule for large blocks, set once at program start before any thread runs:
// a block of kOwnMappingBytes or more always gets a mapping of its own, which goes back to
// the system as soon as it is freed. Without it the C library raises that bound to the size
// of the largest block freed so far (up to 32 MB), after which each large text (a state file
// of tens of megabytes read every few seconds, on whichever worker runs the command) is cut
// from the arena of its worker's thread, and the arenas keep those freed pages in the RSS:
// one more arena holds a copy's worth with every worker that reads one.
inline constexpr std::size_t kOwnMappingBytes = std::size_t{1} << 20;
void set_heap_policy();

// Shorthand for shared(pool).spawn(task); without a pool, the local one.
void spawn(Pool pool, std::function<void()> task);
void spawn(std::function<void()> task);

}  // namespace platform::tasks
