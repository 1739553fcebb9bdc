// The bounded queue and the batches between the agent's output readers and the main loop:
// what a full queue drops and what stands in its place, and a real flooding agent whose
// consumer is busy.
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

}  // namespace
