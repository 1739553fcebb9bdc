// The task runtime: tasks run off the calling thread, the pool grows while tasks block and
// stops at its cap, idle extra threads leave, and a throwing task does not take a worker.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/tasks/runtime.hpp"

using namespace std::chrono_literals;
using platform::tasks::Runtime;
using platform::tasks::RuntimeOptions;

namespace {

// A gate that blocked tasks wait on, like hung service calls.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock l(m);
        cv.wait(l, [this] { return open; });
    }
    void release() {
        std::lock_guard l(m);
        open = true;
        cv.notify_all();
    }
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace

TEST(Runtime, RunsTasksOffTheCallingThread) {
    Runtime rt;
    std::atomic<bool> other_thread{false};
    std::atomic<bool> done{false};
    const auto caller = std::this_thread::get_id();
    rt.spawn([&] {
        other_thread = std::this_thread::get_id() != caller;
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_TRUE(other_thread.load());
}

TEST(Runtime, AQuickTaskRunsWhileManySlowOnesBlock) {
    Runtime rt(RuntimeOptions{2, 32, 30000ms, 10ms});
    Gate gate;
    std::atomic<int> blocked{0};
    for (int i = 0; i < 10; ++i)
        rt.spawn([&] {
            ++blocked;
            gate.wait();
        });
    ASSERT_TRUE(eventually([&] { return blocked.load() == 10; }));
    std::atomic<bool> quick{false};
    rt.spawn([&] { quick = true; });
    EXPECT_TRUE(eventually([&] { return quick.load(); }, 2000ms));
    EXPECT_EQ(rt.thread_count(), 11u);
    gate.release();
}

TEST(Runtime, StopsGrowingAtItsCapAndQueuesTheRest) {
    Runtime rt(RuntimeOptions{1, 4, 30000ms, 1ms});
    Gate gate;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 10; ++i)
        rt.spawn([&] {
            ++started;
            gate.wait();
            ++finished;
        });
    ASSERT_TRUE(eventually([&] { return started.load() == 4; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(started.load(), 4);
    EXPECT_EQ(rt.thread_count(), 4u);
    EXPECT_EQ(rt.queued_count(), 6u);
    gate.release();
    ASSERT_TRUE(eventually([&] { return finished.load() == 10; }));
}

TEST(Runtime, ABurstOfQuickTasksDoesNotGrowThePoolPastItsBase) {
    Runtime rt(RuntimeOptions{2, 64, 30000ms, 500ms});
    std::atomic<int> done{0};
    for (int i = 0; i < 100; ++i) rt.spawn([&] { ++done; });
    ASSERT_TRUE(eventually([&] { return done.load() == 100; }));
    EXPECT_LE(rt.thread_count(), 3u);
}

// A burst far longer than the grow delay, of tasks that each finish quickly: the workers
// there are keep finishing tasks, so no thread is added however long the queue waits.
TEST(Runtime, ALongBurstOfTasksThatKeepFinishingDoesNotGrowThePoolPastItsBase) {
    // The grow delay is well above a task's length, so that a worker merely slowed down (a
    // loaded machine, a sanitizer build) still counts as finishing tasks.
    Runtime rt(RuntimeOptions{2, 64, 30000ms, 100ms});
    std::atomic<int> done{0};
    std::atomic<std::size_t> most{0};
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 400; ++i)
        rt.spawn([&] {
            std::this_thread::sleep_for(2ms);
            std::size_t now = rt.thread_count();
            for (std::size_t m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            ++done;
        });
    ASSERT_TRUE(eventually([&] { return done.load() == 400; }, 20000ms));
    // The oldest queued task waited far longer than the grow delay.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_LE(most.load(), 2u);
    EXPECT_LE(rt.thread_count(), 2u);
}

TEST(Runtime, GrowsPastItsBaseOnlyAfterTheOldestTaskWaited) {
    Runtime rt(RuntimeOptions{1, 8, 30000ms, 300ms});
    Gate gate;
    std::atomic<int> started{0};
    const auto t0 = std::chrono::steady_clock::now();
    rt.spawn([&] {
        ++started;
        gate.wait();
    });
    std::atomic<bool> second{false};
    std::chrono::steady_clock::time_point second_at;
    rt.spawn([&] {
        second_at = std::chrono::steady_clock::now();
        second = true;
    });
    ASSERT_TRUE(eventually([&] { return second.load(); }));
    EXPECT_GE(second_at - t0, 300ms);
    EXPECT_EQ(rt.thread_count(), 2u);
    gate.release();
}

TEST(Runtime, ExtraThreadsLeaveWhenIdle) {
    Runtime rt(RuntimeOptions{2, 16, 50ms, 1ms});
    Gate gate;
    std::atomic<int> running{0};
    for (int i = 0; i < 8; ++i)
        rt.spawn([&] {
            ++running;
            gate.wait();
        });
    ASSERT_TRUE(eventually([&] { return running.load() == 8; }));
    EXPECT_EQ(rt.thread_count(), 8u);
    gate.release();
    EXPECT_TRUE(eventually([&] { return rt.thread_count() <= 2; }, 3000ms)) << rt.thread_count();
}

TEST(Runtime, AThrowingTaskDoesNotStopTheWorkers) {
    Runtime rt(RuntimeOptions{1, 1, 30000ms});
    rt.spawn([] { throw std::runtime_error("boom"); });
    std::atomic<bool> after{false};
    rt.spawn([&] { after = true; });
    EXPECT_TRUE(eventually([&] { return after.load(); }));
}

TEST(Runtime, DestructionWaitsForQueuedTasks) {
    std::atomic<int> done{0};
    {
        Runtime rt(RuntimeOptions{1, 2, 30000ms});
        for (int i = 0; i < 20; ++i)
            rt.spawn([&] {
                std::this_thread::sleep_for(1ms);
                ++done;
            });
    }
    EXPECT_EQ(done.load(), 20);
}

namespace {

// The anonymous memory the process has in RAM (kB), from /proc/self/status.
long rss_anon_kb() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "RssAnon: %ld kB", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

}  // namespace

// A burst of tasks that each fill their thread's heap arena with small blocks and free all
// but the last (which pins the arena, as a long-lived cache entry or answer does): once
// the runtime is quiet, what was freed is no longer in the process's RSS.
TEST(RuntimeHeap, MemoryABurstFreedLeavesTheProcessOnceTheRuntimeIsQuiet) {
    constexpr int kTasks = 8, kBlocks = 3000, kBlockSize = 4096;  // 12 MB a task
    RuntimeOptions options;
    options.base_threads = kTasks;
    options.max_threads = kTasks;
    Runtime rt(options);
    const long before = rss_anon_kb();
    ASSERT_GT(before, 0);

    std::mutex m;
    std::vector<char*> pinned;
    std::atomic<int> done{0};
    Gate all_started;
    std::atomic<int> started{0};
    for (int t = 0; t < kTasks; ++t)
        rt.spawn([&] {
            // All at once, so that each runs on a thread (and arena) of its own.
            if (++started == kTasks) all_started.release();
            all_started.wait();
            std::vector<char*> blocks;
            for (int i = 0; i < kBlocks; ++i) {
                char* b = static_cast<char*>(std::malloc(kBlockSize));
                std::memset(b, i & 0xff, kBlockSize);
                blocks.push_back(b);
            }
            for (int i = 0; i + 1 < kBlocks; ++i) std::free(blocks[i]);
            {
                std::lock_guard l(m);
                pinned.push_back(blocks.back());
            }
            ++done;
        });
    ASSERT_TRUE(eventually([&] { return done.load() == kTasks; }, 30000ms));
    const std::size_t trims_before = platform::tasks::heap_trims();
    EXPECT_TRUE(eventually([&] { return platform::tasks::heap_trims() > trims_before; }, 15000ms)) << "the quiet runtime never trimmed the heap";
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer brings its own allocator, which keeps freed blocks in quarantine
    // and does not hand them back on a trim: the RSS says nothing about the C heap's here.
    (void)before;
#else
    const long burst_kb = static_cast<long>(kTasks) * kBlocks * kBlockSize / 1024;
    // Within a quarter of the burst of where it started (the pinned blocks, the threads'
    // stacks and the arenas' own bookkeeping stay).
    EXPECT_TRUE(eventually([&] { return rss_anon_kb() < before + burst_kb / 4; }, 15000ms))
        << "RssAnon " << rss_anon_kb() << " kB, before the burst " << before << " kB, burst " << burst_kb << " kB";
#endif
    for (char* p : pinned) std::free(p);
}

// Large texts read on workers one after another, as a poll of a state of tens of megabytes
// reads one every few seconds: each is in a mapping of its own while it is held (also after
// an earlier one of the same size was freed, when the C library would otherwise have cut
// it from the worker's arena), and once freed it is out of the RSS at once, without a trim.
TEST(RuntimeHeap, LargeBlocksFreedOnWorkersLeaveTheProcessAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator keeps freed blocks and reports no mappings";
#else
    platform::tasks::set_heap_policy();
    constexpr std::size_t kText = 24u << 20;
    RuntimeOptions options;
    options.base_threads = 2;
    options.max_threads = 2;
    Runtime rt(options);
    struct Round {
        std::size_t mapped_growth = 0;  // bytes in mappings of their own while the text is held
        long rss_after_kb = 0;          // RssAnon right after it was freed
    };
    const long before = rss_anon_kb();
    ASSERT_GT(before, 0);
    for (std::size_t size : {kText, kText - 4096, kText + 65536, std::size_t{2} << 20}) {
        for (int round = 0; round < 3; ++round) {
            Round r;
            std::atomic<bool> done{false};
            rt.spawn([&] {
                const std::size_t mapped = mallinfo2().hblkhd;
                {
                    std::string text(size, 'x');  // every page touched, as a read fills it
                    r.mapped_growth = mallinfo2().hblkhd - mapped;
                }
                r.rss_after_kb = rss_anon_kb();
                done = true;
            });
            ASSERT_TRUE(eventually([&] { return done.load(); }, 30000ms));
            EXPECT_GE(r.mapped_growth, size) << size << " bytes, round " << round << ": not in a mapping of its own";
            // Well under the text's size above where it started: its pages are gone.
            EXPECT_LT(r.rss_after_kb, before + static_cast<long>(size / 1024 / 2))
                << size << " bytes, round " << round << ": RssAnon " << r.rss_after_kb << " kB, before " << before << " kB";
        }
    }
#endif
}
