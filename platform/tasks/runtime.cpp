#include "platform/tasks/runtime.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

namespace platform::tasks {

namespace {

// Gives the C heap's free pages back to the system once the runtimes have been quiet for a
// moment. Every worker thread allocates in a heap arena of its own, and what a burst of
// commands frees there stays with the process (pinned by the few blocks still in use),
// so without this the RSS after each burst only ratchets up. Trimming runs on a thread of
// its own, at most once per kMinInterval, and never while tasks keep finishing. The
// interval spans a couple of the page's poll rounds: each trim hands back pages that the
// next burst faults in again, so trimming after every small burst of an idle window cost
// more than the memory it returned for those few seconds.
class HeapTrimmer {
public:
    static HeapTrimmer& instance() {
        static HeapTrimmer* trimmer = new HeapTrimmer();  // never destroyed: workers may outlive exit
        return *trimmer;
    }

    // A runtime has just run out of work.
    void note_idle() {
        std::lock_guard lock(mutex_);
        ++requests_;
        if (!running_) {
            running_ = true;
            std::thread([this] { loop(); }).detach();
        }
        wake_.notify_one();
    }

    std::size_t trims() const { return trims_.load(); }

private:
    static constexpr std::chrono::milliseconds kQuiet{200};
    static constexpr std::chrono::milliseconds kMinInterval{10000};

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return requests_ != handled_; });
            // Wait until no runtime has gone idle again for kQuiet, and the last trim is
            // kMinInterval back.
            for (;;) {
                const std::uint64_t seen = requests_;
                const auto earliest = last_trim_ + kMinInterval;
                auto until = std::max(std::chrono::steady_clock::now() + kQuiet, earliest);
                wake_.wait_until(lock, until, [&] { return requests_ != seen; });
                if (requests_ == seen && std::chrono::steady_clock::now() >= earliest) break;
            }
            handled_ = requests_;
            lock.unlock();
            malloc_trim(0);
            trims_.fetch_add(1);
            lock.lock();
            last_trim_ = std::chrono::steady_clock::now();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    std::uint64_t requests_ = 0, handled_ = 0;
    std::chrono::steady_clock::time_point last_trim_{};
    std::atomic<std::size_t> trims_{0};
};

}  // namespace

std::size_t heap_trims() { return HeapTrimmer::instance().trims(); }

void set_heap_policy() {
    // A fixed bound also keeps the trim bound at its default (128 KB), instead of twice
    // the largest block freed.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
}

Runtime::Runtime(RuntimeOptions options) : options_(options) {
    if (options_.max_threads == 0) options_.max_threads = 1;
    if (options_.base_threads > options_.max_threads) options_.base_threads = options_.max_threads;
}

Runtime::~Runtime() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    grow_.notify_all();
    drained_.wait(lock, [this] { return threads_ == 0 && !supervisor_running_; });
}

void Runtime::spawn(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::chrono::steady_clock::now(), std::move(task)});
    wake_.notify_one();
    // Every queued task that no idle worker will pick up gets a new thread, within the cap.
    if (needs_worker()) {
        if (!supervisor_running_) {
            supervisor_running_ = true;
            std::thread([this] { supervisor_loop(); }).detach();
        } else {
            grow_.notify_one();
        }
    }
}

void Runtime::start_worker(std::unique_lock<std::mutex>& lock) {
    ++threads_;
    ++idle_;  // counted as idle until it takes its first task
    lock.unlock();
    std::thread([this] { worker_loop(); }).detach();
    lock.lock();
}

void Runtime::supervisor_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!needs_worker()) {
            grow_.wait(lock);
            continue;
        }
        if (threads_ < options_.base_threads) {
            start_worker(lock);
            continue;
        }
        // Past the base size: grow only once the oldest queued task has waited long enough
        // and, for as long, no task has finished. Workers that keep finishing tasks are
        // working through a burst, and more threads would only compete for the same cores
        // (and each would keep a heap arena and a stack of its own); workers that are all
        // stuck (hung calls) need company.
        auto due = std::max(queue_.front().since, last_finish_) + options_.grow_delay;
        if (std::chrono::steady_clock::now() >= due) {
            start_worker(lock);
        } else {
            grow_.wait_until(lock, due);
        }
    }
    // Stopping: the queue is finished by the workers there are; start one if none is left.
    if (!queue_.empty() && threads_ == 0) start_worker(lock);
    supervisor_running_ = false;
    drained_.notify_all();
}

void Runtime::worker_loop() {
    std::unique_lock lock(mutex_);
    for (bool first = true;; first = false) {
        if (!first) ++idle_;  // the supervisor counted a new worker as idle already
        bool timed_out = false;
        while (queue_.empty() && !stopping_ && !timed_out) {
            if (threads_ > options_.base_threads) {
                timed_out = wake_.wait_for(lock, options_.idle_timeout) == std::cv_status::timeout &&
                            queue_.empty();
            } else {
                wake_.wait(lock);
            }
        }
        --idle_;
        if (queue_.empty()) break;  // stopping with nothing left, or idle too long
        auto task = std::move(queue_.front().task);
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[tasks] a task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "[tasks] a task failed with an unknown exception\n");
        }
        task = nullptr;  // release captured state outside the lock
        lock.lock();
        --busy_;
        last_finish_ = std::chrono::steady_clock::now();
        if (busy_ == 0 && queue_.empty()) HeapTrimmer::instance().note_idle();
    }
    --threads_;
    if (threads_ == 0) drained_.notify_all();
    // A worker leaving may leave queued work without one (at the cap, or while stopping).
    if (needs_worker() && supervisor_running_) grow_.notify_one();
}

std::size_t Runtime::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

std::size_t Runtime::busy_count() const {
    std::lock_guard lock(mutex_);
    return busy_;
}

std::size_t Runtime::queued_count() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

Runtime& shared(Pool pool) {
    if (pool == Pool::Network) {
        static Runtime* network = [] {
            RuntimeOptions options;
            options.base_threads = 4;
            options.max_threads = 64;
            options.grow_delay = std::chrono::milliseconds(0);
            return new Runtime(options);
        }();
        return *network;
    }
    static Runtime* local = [] {
        RuntimeOptions options;
        options.base_threads = std::max<std::size_t>(4, std::thread::hardware_concurrency());
        return new Runtime(options);
    }();
    return *local;
}

Runtime& shared() { return shared(Pool::Local); }

void spawn(Pool pool, std::function<void()> task) { shared(pool).spawn(std::move(task)); }

void spawn(std::function<void()> task) { shared(Pool::Local).spawn(std::move(task)); }

}  // namespace platform::tasks
