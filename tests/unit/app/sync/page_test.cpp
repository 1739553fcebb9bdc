// The agent's lines in a real window: a flood that arrives while the main loop is busy
// reaches the page as one event per line in one script run, bounded, with one drop count
// in place of what did not fit; events sent together are heard one by one and those that
// lost their listener on the way wait for the next one.
#include <regex>

#include "app/sync/lines.hpp"
#include "app/sync/sync.hpp"
#include "sync_fixture.hpp"
#include "tests/unit/platform/desktop/real_app.hpp"

namespace {

using namespace velmora::sync;
using nlohmann::json;
using platform::desktop::App;
using namespace std::chrono_literals;

// The test page records every sync-log payload and counts the script runs they came in.
const char* kPageScript =
    "window.got = []; window.runs = 0; var inRun = false;"
    "window.__TEST_DESKTOP__.event.listen('sync-log', function (e) {"
    "  if (!inRun) { inRun = true; window.runs++; queueMicrotask(function () { inRun = false; }); }"
    "  window.got.push(e.payload);"
    "}).then(function () { window.pageReady = true; });";

class PageLines : public synctest::SyncTest {
protected:
    PageLines() {
        assets_.add("/index.html", testdesktop::kTestPage);
        assets_.add("/main.js", kPageScript);
    }
    StartSyncRequest start_request() { return {"https://127.0.0.1:9/api/", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt}; }
    testdesktop::TestAssets assets_;
    velmora::shell::SyncProc sync_;
};

// Holds the main loop in one job until released, as a long layout or a slow handler does.
class MainLoopHold {
public:
    // Returns once the main loop is inside the job.
    void hold() {
        std::promise<void> entered;
        auto inside = entered.get_future();
        App::post_to_main([this, &entered] {
            entered.set_value();
            released_.wait();
        });
        inside.wait();
    }
    void release() { release_.set_value(); }

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(PageLines, AFloodWhileTheMainLoopIsBusyArrivesInOneRunBoundedWithOneDropCount) {
    const long printed = 50000;
    agent_script("seq 0 " + std::to_string(printed - 1) + " | sed 's/^/line /'\n");
    App app(testdesktop::test_options(assets_));
    auto ran = testdesktop::run_with(app, [&](App& a) {
        MainLoopHold busy;
        busy.hold();
        EXPECT_TRUE(start_sync(start_request(), app_log_sink(&a), sync_).ok());
        for (int i = 0; i < 2000 && agent_status().value("status", "") != "stopped"; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(agent_status().value("status", ""), "stopped");
        busy.release();
        const std::string ended = "return window.got.some(function (l) { return l.indexOf('[sync-exit]') !== -1; });";
        for (int i = 0; i < 1000 && testdesktop::call_js(ended) != json(true); ++i) std::this_thread::sleep_for(20ms);
        json seen = testdesktop::call_js("return { got: window.got, runs: window.runs };");
        a.exit(0);

        ASSERT_TRUE(seen.contains("got")) << seen.dump().substr(0, 300);
        const auto& got = seen["got"];
        EXPECT_EQ(seen["runs"], 1);
        EXPECT_LE(got.size(), LineQueue::kDefaultLimits.lines + 1);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "[sync-exit] code=0");
        const std::regex dropped(R"(\[sync-log\] (\d+) lines dropped)");
        long counted = 0, drop_lines = 0, arrived = 0, next = 0, out_of_order = 0, others = 0, spawn_lines = 0;
        for (const auto& item : got) {
            const std::string line = item.get<std::string>();
            std::smatch m;
            if (std::regex_match(line, m, dropped)) {
                ++drop_lines;
                counted += std::stol(m[1]);
            } else if (line.rfind("line ", 0) == 0) {
                const long n = std::stol(line.substr(5));
                if (n < next) ++out_of_order;
                next = n + 1;
                ++arrived;
            } else if (line.rfind("[spawn] ", 0) == 0) {
                ++spawn_lines;
            } else if (line != "[sync-exit] code=0") {
                ++others;
            }
        }
        EXPECT_EQ(drop_lines, 1);
        EXPECT_EQ(out_of_order, 0);
        EXPECT_EQ(others, 0);
        // The start's two "[spawn] " lines are the oldest of all: the drop count may take them.
        EXPECT_EQ(arrived + spawn_lines + counted, printed + 2);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

TEST_F(PageLines, EventsSentTogetherAreHeardOneByOneAndTheUnheardWaitForTheNextListener) {
    App app(testdesktop::test_options(assets_));
    auto ran = testdesktop::run_with(app, [&](App& a) {
        // A listener that drops itself at the second of three events sent together: the
        // third is not lost but waits for the next listener, after the ones sent earlier.
        EXPECT_EQ(testdesktop::call_js(
                      "window.first = []; window.un = await window.__TEST_DESKTOP__.event.listen('batch', (e) => {"
                      " window.first.push(e.payload); if (e.payload === 'b') window.un(); }); return true;"),
                  json(true));
        std::promise<void> taken;
        a.emit_each("batch", {json("a"), json("b"), json("c")}, [&] { taken.set_value(); });
        EXPECT_EQ(taken.get_future().wait_for(10s), std::future_status::ready);
        a.emit_each("batch", {json("d")});
        for (int i = 0; i < 100 && testdesktop::call_js("return window.first.length;") != json(2); ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(testdesktop::call_js(
                      "window.second = []; await window.__TEST_DESKTOP__.event.listen('batch', (e) =>"
                      " window.second.push(e.payload)); return true;"),
                  json(true));
        for (int i = 0; i < 100 && testdesktop::call_js("return window.second.length;") != json(2); ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(testdesktop::call_js("return [window.first, window.second];"),
                  json::parse(R"([["a","b"],["c","d"]])"));
        // Nobody listening: `done` still runs, and the events wait.
        std::promise<void> kept;
        a.emit_each("nobody", {json(1), json(2)}, [&] { kept.set_value(); });
        EXPECT_EQ(kept.get_future().wait_for(10s), std::future_status::ready);
        a.exit(0);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

}  // namespace
