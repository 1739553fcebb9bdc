#include "platform/tasks/runtime.hpp"

#include <cstdio>
#include <exception>
#include <thread>

namespace platform::tasks {

Runtime::Runtime(RuntimeOptions options) : options_(options) {
    if (options_.max_threads == 0) options_.max_threads = 1;
    if (options_.base_threads > options_.max_threads) options_.base_threads = options_.max_threads;
}

Runtime::~Runtime() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    drained_.wait(lock, [this] { return threads_ == 0; });
}

void Runtime::spawn(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // Every queued task that no idle worker will pick up gets a new thread, within the cap.
    if (idle_ < queue_.size() && threads_ < options_.max_threads) {
        ++threads_;
        std::thread([this] { worker_loop(); }).detach();
    } else {
        wake_.notify_one();
    }
}

void Runtime::worker_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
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
        auto task = std::move(queue_.front());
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
    }
    --threads_;
    if (threads_ == 0) drained_.notify_all();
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

Runtime& shared() {
    static Runtime* runtime = new Runtime();
    return *runtime;
}

void spawn(std::function<void()> task) { shared().spawn(std::move(task)); }

}  // namespace platform::tasks
