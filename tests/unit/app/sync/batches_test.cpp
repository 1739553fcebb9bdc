// The bounded queue and the batches between the agent's output readers and the main loop:
// what a full queue drops and what stands in its place, and a real flooding agent whose
// consumer is busy; the consumer's rest between batches.
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <regex>

#include "app/sync/lines.hpp"
#include "sync_fixture.hpp"

namespace {

using namespace velmora::sync;
using Lines = std::vector<std::string>;

struct QueueCase {
    const char* name;
    LineQueue::Limits limits;
    Lines pushed;
    Lines taken;
};

TEST(LineQueue, DropsTheOldestLinesAndPutsOneCountInTheirPlace) {
    const std::string exit0 = "[sync-exit] code=0";
    const QueueCase cases[] = {
        {"within the bounds nothing goes", {3, 100}, {"a", "b", "c"}, {"a", "b", "c"}},
        {"one over the line bound", {3, 100}, {"a", "b", "c", "d"}, {"[sync-log] 1 line dropped", "b", "c", "d"}},
        {"many over: still one count", {3, 100}, {"a", "b", "c", "d", "e", "f"},
         {"[sync-log] 3 lines dropped", "d", "e", "f"}},
        {"over the byte bound", {100, 10}, {"aaaa", "bbbb", "cccc"}, {"[sync-log] 1 line dropped", "bbbb", "cccc"}},
        {"a line over the byte bound alone stays", {100, 3}, {"aa", "bbbbbbb"}, {"[sync-log] 1 line dropped", "bbbbbbb"}},
        {"an exit line is passed over", {3, 100}, {exit0, "a", "b", "c", "d", "e"},
         {exit0, "[sync-log] 3 lines dropped", "d", "e"}},
        {"an exit line among the others is passed over", {3, 100}, {"a", exit0, "b", "c", "d"},
         {"[sync-log] 2 lines dropped", exit0, "c", "d"}},
        {"only exit lines: the oldest go all the same", {2, 1000}, {exit0, exit0 + " 1", exit0 + " 2", exit0 + " 3"},
         {"[sync-log] 2 lines dropped", exit0 + " 2", exit0 + " 3"}},
    };
    for (const auto& c : cases) {
        LineQueue queue(c.limits);
        for (const auto& line : c.pushed) queue.push(line);
        EXPECT_LE(queue.lines(), c.limits.lines) << c.name;
        EXPECT_EQ(queue.take(), c.taken) << c.name;
        EXPECT_TRUE(queue.empty()) << c.name;
        EXPECT_EQ(queue.bytes(), 0u) << c.name;
        // Taken empty, it starts afresh: no count is carried over.
        queue.push("next");
        EXPECT_EQ(queue.take(), Lines{"next"}) << c.name;
    }
}

// A main loop the test turns by hand: posted jobs wait until it runs them.
class HandLoop {
public:
    LineBatcher::Post post() {
        return [this](std::function<void()> job) {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        };
    }
    std::size_t posted() {
        std::lock_guard lock(mutex_);
        return jobs_.size() + ran_;
    }
    // Runs the jobs posted so far.
    void turn() {
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(mutex_);
            jobs.swap(jobs_);
            ran_ += jobs.size();
        }
        for (auto& job : jobs) job();
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    std::size_t ran_ = 0;
};

class Batches : public synctest::SyncTest {
protected:
    StartSyncRequest start_request() { return {"https://127.0.0.1:9/api/", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt}; }
    velmora::shell::SyncProc sync_;
};

TEST_F(Batches, AFloodWhileTheConsumerIsBusyIsBoundedAndEndsWithOneDropCountAndTheExitLine) {
    const int printed = 50000;
    agent_script("seq 0 " + std::to_string(printed - 1) + " | sed 's/^/line /'\n");
    HandLoop loop;
    std::vector<Lines> batches;
    std::function<void()> finish_batch;
    auto batcher = LineBatcher::create(loop.post(), [&](Lines lines, std::function<void()> done) {
        batches.push_back(std::move(lines));
        finish_batch = std::move(done);
    });
    LogSink sink = [batcher](const std::string& line) { batcher->push(line); };
    ASSERT_TRUE(start_sync(start_request(), sink, sync_).ok());
    // The first line asked for one turn of the loop; that turn hands over a batch, which
    // the consumer keeps busy with while the agent floods and ends.
    ASSERT_EQ(loop.posted(), 1u);
    loop.turn();
    ASSERT_EQ(batches.size(), 1u);
    for (int i = 0; i < 1000 && agent_status().value("status", "") != "stopped"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(agent_status().value("status", ""), "stopped");
    // However many lines came meanwhile, nothing more was posted to the loop.
    EXPECT_EQ(loop.posted(), 1u);
    finish_batch();
    EXPECT_EQ(loop.posted(), 2u);
    loop.turn();
    ASSERT_EQ(batches.size(), 2u);
    const Lines& second = batches[1];
    EXPECT_LE(second.size(), LineQueue::kDefaultLimits.lines + 1);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.back(), "[sync-exit] code=0");

    // Every agent line arrived once, in order, or is counted in the one drop line.
    const std::regex dropped(R"(\[sync-log\] (\d+) lines dropped)");
    long counted = 0, drop_lines = 0, next = 0, out_of_order = 0, arrived = 0, spawn_lines = 0;
    for (const auto& batch : batches) {
        for (const auto& line : batch) {
            std::smatch m;
            if (std::regex_match(line, m, dropped)) {
                ++drop_lines;
                counted += std::stol(m[1]);
                continue;
            }
            if (line.rfind("[spawn] ", 0) == 0) ++spawn_lines;
            if (line.rfind("line ", 0) != 0) continue;
            const long n = std::stol(line.substr(5));
            if (n < next) ++out_of_order;
            next = n + 1;
            ++arrived;
        }
    }
    EXPECT_EQ(drop_lines, 1);
    EXPECT_EQ(out_of_order, 0);
    // The start's two "[spawn] " lines count as well (the drop count may take them).
    EXPECT_EQ(arrived + spawn_lines + counted, printed + 2);
    finish_batch();
    loop.turn();
    EXPECT_EQ(batches.size(), 2u);
}

TEST(LineBatcher, LinesArrivingBetweenTurnsGoTogetherAndAQuietQueuePostsNothing) {
    HandLoop loop;
    std::vector<Lines> batches;
    auto batcher = LineBatcher::create(loop.post(), [&](Lines lines, std::function<void()> done) {
        batches.push_back(std::move(lines));
        done();
    });
    for (const char* line : {"a", "b", "c"}) batcher->push(line);
    EXPECT_EQ(loop.posted(), 1u);
    loop.turn();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (Lines{"a", "b", "c"}));
    loop.turn();
    EXPECT_EQ(loop.posted(), 1u);
    batcher->push("d");
    loop.turn();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1], Lines{"d"});
}

// The batcher's main loop with delayed jobs as well, and a clock the test sets.
class PacedLoop {
public:
    using Clock = LineBatcher::Clock;
    static constexpr auto kRest = std::chrono::milliseconds(16);

    std::shared_ptr<LineBatcher> batcher(LineQueue::Limits limits = LineQueue::kDefaultLimits,
                                         Clock::duration batch_time = {}) {
        LineBatcher::Pacing pacing;
        pacing.rest = kRest;
        pacing.batch_time = batch_time;
        pacing.min_batch = 10;
        pacing.post_after = [this](Clock::duration delay, std::function<void()> job) {
            delays.push_back(delay);
            delayed_.push_back(std::move(job));
        };
        pacing.now = [this] { return now; };
        return LineBatcher::create(
            loop.post(),
            [this](Lines lines, std::function<void()> done) {
                batches.push_back(std::move(lines));
                if (hold) held = std::move(done);
                else done();
            },
            limits, std::move(pacing));
    }
    // Lets the delayed jobs run (their time has come).
    void run_delayed() {
        auto jobs = std::move(delayed_);
        delayed_.clear();
        for (auto& job : jobs) job();
    }
    std::size_t delayed_waiting() const { return delayed_.size(); }

    HandLoop loop;
    Clock::time_point now{std::chrono::seconds(100)};
    std::vector<Clock::duration> delays;
    std::vector<Lines> batches;
    bool hold = false;            // the consumer keeps the batch until the test finishes it
    std::function<void()> held;

private:
    std::vector<std::function<void()>> delayed_;
};

TEST(LineBatcher, WithARestTheNextBatchWaitsThatLongAfterTheConsumerFinishedAndAQuietLineGoesAtOnce) {
    using std::chrono::milliseconds;
    PacedLoop paced;
    auto batcher = paced.batcher();

    // A quiet batcher sends its first line at once.
    batcher->push("a");
    EXPECT_EQ(paced.loop.posted(), 1u);
    EXPECT_TRUE(paced.delays.empty());
    paced.hold = true;
    paced.loop.turn();
    ASSERT_EQ(paced.batches.size(), 1u);

    // Lines that come while the consumer has the batch wait for it, and then for the rest.
    batcher->push("b");
    batcher->push("c");
    EXPECT_EQ(paced.loop.posted(), 1u);
    paced.now += milliseconds(40);
    paced.hold = false;
    paced.held();
    EXPECT_EQ(paced.loop.posted(), 1u) << "nothing goes before the rest";
    ASSERT_EQ(paced.delays.size(), 1u);
    EXPECT_EQ(paced.delays[0], PacedLoop::kRest);
    // More lines during the rest join the waiting batch; no second job.
    paced.now += milliseconds(5);
    batcher->push("d");
    EXPECT_EQ(paced.delayed_waiting(), 1u);
    paced.run_delayed();
    ASSERT_EQ(paced.batches.size(), 2u);
    EXPECT_EQ(paced.batches[1], (Lines{"b", "c", "d"}));

    // A line within the rest after that batch waits only for what is left of the rest.
    paced.now += milliseconds(6);
    batcher->push("e");
    ASSERT_EQ(paced.delays.size(), 2u);
    EXPECT_EQ(paced.delays[1], PacedLoop::kRest - milliseconds(6));
    paced.run_delayed();
    ASSERT_EQ(paced.batches.size(), 3u);
    EXPECT_EQ(paced.batches[2], Lines{"e"});

    // After a quiet spell longer than the rest, a line goes at once again.
    paced.now += milliseconds(17);
    batcher->push("f");
    EXPECT_EQ(paced.delays.size(), 2u);
    EXPECT_EQ(paced.loop.posted(), 2u);
    paced.loop.turn();
    ASSERT_EQ(paced.batches.size(), 4u);
    EXPECT_EQ(paced.batches[3], Lines{"f"});
}

TEST(LineBatcher, LinesWaitingOutTheRestStayBoundedWithTheirDropCountAndTheExitLine) {
    PacedLoop paced;
    auto batcher = paced.batcher({4, 1u << 20});
    batcher->push("first");
    paced.loop.turn();
    ASSERT_EQ(paced.batches.size(), 1u);
    // The consumer finished at once: the rest has begun.
    for (int i = 0; i < 100; ++i) {
        batcher->push("line " + std::to_string(i));
        if (i == 10) batcher->push("[sync-exit] code=0");
    }
    EXPECT_EQ(paced.delayed_waiting(), 1u);
    paced.run_delayed();
    ASSERT_EQ(paced.batches.size(), 2u);
    // The count stands where the first dropped line stood, before the exit line.
    EXPECT_EQ(paced.batches[1], (Lines{dropped_lines_text(97), "[sync-exit] code=0", "line 97", "line 98", "line 99"}));
}

TEST(LineQueue, TakingTheOldestLinesLeavesTheRestWithTheirDropCount) {
    LineQueue queue({4, 1u << 20});
    for (const char* line : {"a", "b", "c", "d", "e", "f"}) queue.push(line);
    // [count of 2] c d e f
    EXPECT_EQ(queue.take(2), (Lines{dropped_lines_text(2), "c"}));
    EXPECT_EQ(queue.lines(), 3u);
    EXPECT_EQ(queue.bytes(), 3u);
    queue.push("g");
    queue.push("h");
    // A new drop count where the next dropped line stood.
    EXPECT_EQ(queue.take(1), (Lines{dropped_lines_text(1)}));
    EXPECT_EQ(queue.take(10), (Lines{"e", "f", "g", "h"}));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.bytes(), 0u);
}

// With a batch time the next batch holds what the consumer took in about that long with
// the last one; the lines beyond it wait in the bounded queue, in order, and a full batch
// that went quickly lets the next one be larger.
TEST(LineBatcher, ABatchHoldsWhatTheConsumerTakesInTheBatchTimeAndTheRestWaits) {
    using std::chrono::milliseconds;
    PacedLoop paced;
    auto batcher = paced.batcher({1000, 1u << 20}, milliseconds(10));
    for (int i = 0; i < 400; ++i) batcher->push("a" + std::to_string(i));
    paced.hold = true;
    paced.loop.turn();
    ASSERT_EQ(paced.batches.size(), 1u);
    EXPECT_EQ(paced.batches[0].size(), 400u) << "the first batch takes all that waits";
    // The consumer took 40 ms for 400 lines: 100 lines fit in 10 ms.
    for (int i = 0; i < 300; ++i) batcher->push("b" + std::to_string(i));
    batcher->push("[sync-exit] code=0");
    paced.now += milliseconds(40);
    paced.hold = false;
    paced.held();
    paced.run_delayed();
    ASSERT_EQ(paced.batches.size(), 2u);
    ASSERT_EQ(paced.batches[1].size(), 100u);
    EXPECT_EQ(paced.batches[1].front(), "b0");
    EXPECT_EQ(paced.batches[1].back(), "b99");
    // That one went at once: the next may hold twice as many.
    paced.run_delayed();
    ASSERT_EQ(paced.batches.size(), 3u);
    ASSERT_EQ(paced.batches[2].size(), 200u);
    EXPECT_EQ(paced.batches[2].front(), "b100");
    EXPECT_EQ(paced.batches[2].back(), "b299");
    paced.run_delayed();
    ASSERT_EQ(paced.batches.size(), 4u);
    EXPECT_EQ(paced.batches[3], Lines{"[sync-exit] code=0"});
    // A consumer that takes very long still gets the least batch.
    for (int i = 0; i < 50; ++i) batcher->push("c" + std::to_string(i));
    paced.hold = true;
    paced.run_delayed();
    paced.loop.turn();
    ASSERT_EQ(paced.batches.size(), 5u);
    for (int i = 0; i < 50; ++i) batcher->push("d" + std::to_string(i));
    paced.now += milliseconds(1000);
    paced.hold = false;
    paced.held();
    paced.run_delayed();
    ASSERT_EQ(paced.batches.size(), 6u);
    EXPECT_EQ(paced.batches[5].size(), 10u);
}

}  // namespace
