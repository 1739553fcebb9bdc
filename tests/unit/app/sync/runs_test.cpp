// Continuous, one-pass and repair runs of a scripted fake agent: lines, environment,
// exits, stops, the status record and the environment test.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <sstream>

#include "app/sync/agents.hpp"
#include "app/sync/launch.hpp"
#include "app/sync/lines.hpp"
#include "sync_fixture.hpp"

namespace {

using namespace velmora::sync;
using nlohmann::json;
using synctest::kToken;

// Each test gets its own home, settings and line list from the base fixture, and its own process
// slot here. Only start_sync, stop_sync and stop_all_agents are handed the slot; one-pass and
// repair runs go without it, so a test that wants them ended relies on stop_all_agents to find
// them by other means.
class Runs : public synctest::SyncTest {
protected:
    // The base ends in a slash while the one in the settings does not. The agent is still expected
    // to get the token and to see the base without the slash, so this request also covers that the
    // two spellings count as the same base.
    StartSyncRequest start_request() { return {"https://127.0.0.1:9/api/", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt}; }
    velmora::shell::SyncProc sync_;
};

TEST_F(Runs, ContinuousRunForwardsLinesAndRecordsItsExit) {
    // The `:+set` form prints "set" only when the token variable is non-empty, which proves the
    // agent got it without printing it. The next line prints the token on purpose, so that the
    // redaction has something to replace. The last printf has no newline, so its text must be
    // delivered at end of stream.
    agent_script(
        "echo \"args:$*\"\n"
        "echo \"token:${VELMORA_AUTH_TOKEN:+set} notify:$VELMORA_AGENT_NOTIFY_MODE\"\n"
        "echo \"leak:$VELMORA_AUTH_TOKEN\"\n"
        "printf 'crlf\\r\\n'\n"
        "printf '\\377\\376\\n'\n"
        "printf 'after-invalid\\n'\n"
        "printf 'on stderr\\n' >&2\n"
        "printf 'last-without-newline'\n"
        "exit 3\n");
    // An ok answer only means the agent was started. Its output and its end arrive later from
    // other threads, which is why everything below waits for a line or polls the status.
    ASSERT_TRUE(start_sync(start_request(), lines_.sink(), sync_).ok());
    ASSERT_TRUE(lines_.wait_for("[sync-exit] code=3"));
    // The copy is taken once the exit line is in. As that line is the last of the run, the copy
    // holds the whole output and the checks need no further waiting.
    const auto lines = lines_.all();
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("args:--api https://127.0.0.1:9/api sync --no-feedback --watch --root " + root_));
    EXPECT_TRUE(has("token:set notify:off"));
    EXPECT_TRUE(has("leak:[redacted]"));
    EXPECT_TRUE(has("crlf"));
    EXPECT_TRUE(has("after-invalid"));
    EXPECT_TRUE(has("[stderr] on stderr"));
    EXPECT_TRUE(has("last-without-newline"));
    // rfind with position 0 can only match at the very start, so this is a prefix test; the rest
    // of the spawn line is left open.
    EXPECT_EQ(lines.front().rfind("[spawn] prefer_sidecar=true", 0), 0u);
    for (const auto& l : lines) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
    // The exit line comes after every output line of the run.
    EXPECT_EQ(lines.back(), "[sync-exit] code=3");

    // The exit line is sent before the end is recorded in the status, so seeing the line is not
    // enough. The status is polled for up to 200 times 10 ms, about two seconds.
    for (int i = 0; i < 200 && agent_status().value("status", "") != "crashed"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    json agent = agent_status();
    EXPECT_EQ(agent["status"], "crashed");
    EXPECT_EQ(agent["mode"], "stopped");
    EXPECT_EQ(agent["last_error"], "sync exited with code 3");
    EXPECT_EQ(agent["exit_code"], 3);
    EXPECT_TRUE(agent.contains("started_ts"));
    // The run's own threads use the slot too, so it is read under its mutex. It must be empty by
    // now, because a start while a child is held starts nothing.
    std::lock_guard lock(sync_.slot->mutex);
    EXPECT_FALSE(sync_.slot->child);
}

// Each read of a continuous run's streams is printed: "Ok" with the line, or "Err" with
// why it could not be read; a line that is no UTF-8 text reaches the page not at all.
TEST_F(Runs, ContinuousRunPrintsEveryReadAndTheLinesThatAreNoText) {
    // On each stream a readable line follows the unreadable one, which shows that a bad line is
    // skipped and does not end the reading of that stream.
    agent_script(
        "printf 'good\\n'\n"
        "printf 'bad \\377\\376\\n'\n"
        "printf 'after\\n'\n"
        "printf 'err-good\\n' >&2\n"
        "printf '\\300\\n' >&2\n"
        "printf 'err-after\\n' >&2\n"
        "exit 0\n");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(start_sync(start_request(), lines_.sink(), sync_).ok());
    // The result is only stored here and asserted after the captured text was fetched. Asserting
    // at once would leave the test on a timeout with stdout still redirected.
    const bool ended = lines_.wait_for("[sync-exit] code=0");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    const std::string err = "Err(" + std::string(kNotUtf8) + ")";
    // The two streams are checked separately because their lines may interleave in any way. Within
    // one stream `at` moves past each match, so "after" must be found behind the error, and the
    // error behind "good".
    for (const auto& stream : {std::vector<std::string>{"Sync stdout: Ok(\"good\")", "Sync stdout: " + err,
                                                        "Sync stdout: Ok(\"after\")"},
                               std::vector<std::string>{"Sync stderr: Ok(\"err-good\")", "Sync stderr: " + err,
                                                        "Sync stderr: Ok(\"err-after\")"}}) {
        std::size_t at = 0;
        for (const auto& line : stream) {
            const auto found = out.find(line + "\n", at);
            ASSERT_NE(found, std::string::npos) << line << " in order in:\n" << out;
            at = found + line.size();
        }
    }
    // Spawn lines are left out and the rest is sorted, since the order between stdout and stderr
    // is not fixed. Comparing the whole list also proves that nothing was sent for the two
    // unreadable lines.
    std::vector<std::string> sent;
    for (const auto& l : lines_.all())
        if (!l.starts_with("[spawn] ")) sent.push_back(l);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"[stderr] err-after", "[stderr] err-good", "[sync-exit] code=0", "after",
                                              "good"}));
}

TEST_F(Runs, ExitOutcomes) {
    // `code` is the exit code expected in the status record after the run, not always the one this
    // script ended with. The rows share one home and so one record, which makes their order
    // matter: the killed agent has no code of its own, and the 7 seen after it was left by the row
    // before.
    struct Case {
        std::string body;
        std::string line;
        std::string status;
        std::string error;
        std::optional<int> code;
    } cases[] = {
        {"exit 0\n", "[sync-exit] code=0", "stopped", "sync stopped", 0},
        {"exit 7\n", "[sync-exit] code=7", "crashed", "sync exited with code 7", 7},
        {"kill -9 $$\n", "[sync-exit] code=None", "crashed", "sync exited", 7},  // the earlier code stays
    };
    for (const auto& c : cases) {
        // A fresh list for each row keeps wait_for from matching a line that an earlier run sent.
        synctest::Lines lines;
        agent_script(c.body);
        ASSERT_TRUE(start_sync(start_request(), lines.sink(), sync_).ok());
        ASSERT_TRUE(lines.wait_for(c.line)) << c.body;
        // The wait is on last_error because it differs in all three rows, while the last two share
        // the status "crashed". The comparison is exact, so "sync exited with code 7" does not
        // pass for "sync exited".
        for (int i = 0; i < 200 && agent_status().value("last_error", "") != c.error; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        json agent = agent_status();
        EXPECT_EQ(agent["status"], c.status) << c.body;
        EXPECT_EQ(agent["last_error"], c.error) << c.body;
        EXPECT_EQ(agent.value("exit_code", -1), c.code.value_or(-1)) << c.body;
    }
}

// The script overwrites the state file while its run is still held, then exits with 2, a code that
// would otherwise be recorded as a crash. The monitor must add the exit code but leave the status
// and mode the agent wrote, and add no last_error.
TEST_F(Runs, AnAgentThatPausedItselfKeepsItsStatus) {
    agent_script(
        "cat > \"$HOME/.velmora-desktop/state.json\" <<'X'\n"
        "{\"agent\": {\"status\": \"Paused by agent\", \"mode\": \"poll\"}, \"files\": {}}\n"
        "X\n"
        "exit 2\n");
    ASSERT_TRUE(start_sync(start_request(), lines_.sink(), sync_).ok());
    ASSERT_TRUE(lines_.wait_for("[sync-exit] code=2"));
    // What the agent wrote has no exit_code, so the appearance of that key is the sign that the
    // monitor has recorded the end. Looking earlier would pass the status checks without testing
    // the monitor.
    for (int i = 0; i < 200 && !agent_status().contains("exit_code"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    json agent = agent_status();
    EXPECT_EQ(agent["status"], "Paused by agent");
    EXPECT_EQ(agent["mode"], "poll");
    EXPECT_EQ(agent["exit_code"], 2);
    EXPECT_FALSE(agent.contains("last_error"));
}

TEST_F(Runs, StopKillsTheWholeGroupReapsItAndThenRecordsThePause) {
    const auto grandchild_file = home_.path() / "grandchild.pid";
    const auto child_file = home_.path() / "child.pid";
    // `$!` is the background sleep and `$$` the shell itself. "started" is printed after both pid
    // files were written, so once that line arrives the files can be read.
    agent_script("sleep 1000 &\necho $! > '" + grandchild_file.string() + "'\necho $$ > '" + child_file.string() +
                 "'\necho started\nwhile :; do sleep 1; done\n");
    ASSERT_TRUE(start_sync(start_request(), lines_.sink(), sync_).ok());
    ASSERT_TRUE(lines_.wait_for("started"));
    const pid_t child = synctest::read_pid_file(child_file);
    const pid_t grandchild = synctest::read_pid_file(grandchild_file);
    // read_pid_file gives -1 when it times out. Going on with that would make the checks below
    // meaningless: no process has such a pid, and waitpid takes -1 as any child.
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    // A second start while one is held answers null and starts nothing.
    ASSERT_TRUE(start_sync(start_request(), lines_.sink(), sync_).ok());

    ASSERT_TRUE(stop_sync(sync_).ok());
    // Reaped before the answer: no zombie of ours is left, and the grandchild is gone too.
    EXPECT_FALSE(synctest::process_alive(child));
    // process_alive counts a zombie as gone, so it cannot show that the child was reaped. waitpid
    // can: it gives 0 for a running child, the pid for a zombie and -1 once there is no such child
    // left. The grandchild is not a child of this process, so it can only be watched until it
    // disappears.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_TRUE(synctest::wait_gone(grandchild));
    json agent = agent_status();
    EXPECT_EQ(agent["status"], "paused");
    EXPECT_EQ(agent["mode"], "paused");
    EXPECT_TRUE(agent.contains("paused_ts"));
    EXPECT_TRUE(agent.contains("stop_requested_ts"));
    // A line that must not come cannot be waited for. The pause gives a late monitor 300 ms to
    // send an exit line or write over the status before both are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& l : lines_.all()) EXPECT_EQ(l.find("[sync-exit]"), std::string::npos) << l;
    EXPECT_EQ(agent_status()["status"], "paused") << "the monitor of a stopped agent records nothing";

    // A new start removes the stop request and keeps the pause's time.
    agent_script("sleep 1000\n");
    ASSERT_TRUE(start_sync(start_request(), lines_.sink(), sync_).ok());
    agent = agent_status();
    EXPECT_EQ(agent["status"], "starting");
    EXPECT_EQ(agent["mode"], "watch");
    EXPECT_FALSE(agent.contains("stop_requested_ts"));
    EXPECT_TRUE(agent.contains("paused_ts"));
    stop_all_agents(sync_);
    std::lock_guard lock(sync_.slot->mutex);
    EXPECT_FALSE(sync_.slot->child);
}

// A run that is stopped, or ends by itself, while sync is started again records its end
// only while no newer run holds the status: the restart's "starting" is never replaced by
// the old run's "paused", "stopped" or "crashed", however close the two come.
TEST_F(Runs, ARestartIsNeverOverwrittenByTheRunBeforeIt) {
    // With exec the sleep takes over the shell's pid, so the SIGKILL sent further down hits the
    // whole agent and leaves no background process behind. It also never writes a status, so
    // "starting" stays until someone in this process replaces it.
    agent_script("exec sleep 1000\n");
    ASSERT_TRUE(start_sync(start_request(), lines_.sink(), sync_).ok());
    // Gives the pid of the run in the slot, or 0 when the slot is empty.
    auto held_pid = [&]() -> pid_t {
        std::lock_guard lock(sync_.slot->mutex);
        return sync_.slot->child ? sync_.slot->child->pid() : 0;
    };
    // Yields instead of sleeping so that the restart can follow the emptied slot as closely as
    // possible; a sleep here would step over the narrowest overlaps. The deadline turns a slot
    // that never empties into a failure instead of a hang.
    auto wait_slot_empty = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (held_pid() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return held_pid() == 0;
    };
    // How long after the old run left the slot the start comes.
    const int delays_ms[] = {0, 0, 0, 0, 1, 2, 5, 20, 50, 100};
    std::vector<std::string> overwritten;
    // Counts the agents killed by the test so far. Stopped runs send no exit line, so the number
    // of exit lines in the shared list should catch up with exactly this count.
    std::size_t exits = 0;
    auto exit_lines = [&] {
        const auto lines = lines_.all();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("[sync-exit]", 0) == 0;
        }));
    };
    for (int round = 0; round < 200; ++round) {
        // The run started by the previous round is the old run of this one, so each round needs a
        // held child to begin with.
        const pid_t old_pid = held_pid();
        ASSERT_GT(old_pid, 0) << "round " << round;
        const bool stopped = round % 2 == 0;  // else the agent ends by itself
        // The end is brought about on a second thread so that the new start can come while
        // stop_sync is still at work after emptying the slot. Calling it on this thread would
        // finish the stop first and never produce the overlap.
        std::thread ender([&] {
            if (stopped) (void)stop_sync(sync_);
            else ::kill(old_pid, SIGKILL);
        });
        ASSERT_TRUE(wait_slot_empty()) << "round " << round;
        // The delay goes by round modulo 10 and the kind of end by even or odd, so each kind has
        // its own delays: stops get 0, 0, 1, 5 and 50 ms, self-ended runs 0, 0, 2, 20 and 100 ms.
        // Over 200 rounds each of the ten entries is used 20 times.
        std::this_thread::sleep_for(std::chrono::milliseconds(delays_ms[round % std::size(delays_ms)]));
        ASSERT_TRUE(start_sync(start_request(), lines_.sink(), sync_).ok());
        // Joined before the status is looked at, so that whatever stop_sync writes has been
        // written by then and would be seen.
        ender.join();
        ASSERT_GT(held_pid(), 0) << "round " << round << ": the new run is held";
        ASSERT_NE(held_pid(), old_pid);
        if (!stopped) {
            // The old run's monitor sends its exit line before it records the end.
            ++exits;
            // Waiting for the old run's exit line brings the looks below close to the moment its
            // monitor would record the end, which is when an overwrite would show.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (exit_lines() < exits && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(exit_lines(), exits) << "round " << round;
        }
        // The status seen over the next moments is the new run's, unless the old run wrote
        // over it.
        for (int look = 0; look < 10; ++look) {
            const json agent = agent_status();
            // The looks are 2 ms apart and cover about 20 ms. Anything but "starting" with "watch"
            // must come from the old run, as the new agent only sleeps.
            if (agent.value("status", "") != "starting" || agent.value("mode", "") != "watch") {
                overwritten.push_back(std::to_string(round) + (stopped ? " (stop): " : " (exit): ") + agent.dump());
                // One entry per round is enough, so the size of the list is the number of restarts
                // that went wrong.
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    stop_all_agents(sync_);
    EXPECT_TRUE(overwritten.empty()) << overwritten.size() << " of 200 restarts overwritten: "
                                     << testing::PrintToString(overwritten);
}

TEST_F(Runs, StopAllAgentsEndsOnePassAndRepairRunsToo) {
    const auto pids = home_.path() / "pids";
    // All three runs use the same script and append to one file, so the file ends up with one pid
    // per run in no fixed order.
    agent_script("echo $$ >> '" + pids.string() + "'\nwhile :; do sleep 1; done\n");
    ASSERT_TRUE(sync_once({"https://x/api", std::nullopt, std::nullopt, std::nullopt}, lines_.sink()).ok());
    ASSERT_TRUE(repair_state_cmd({std::nullopt, std::nullopt}, lines_.sink()).ok());
    ASSERT_TRUE(start_sync(start_request(), lines_.sink(), sync_).ok());
    std::vector<pid_t> started;
    // The whole file is read again on each turn, so the list is cleared first; otherwise a pid
    // seen twice would count as two runs. All three must be up before the stop, or a late one
    // would not be tested.
    for (int i = 0; i < 500 && started.size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        started.clear();
        if (std::filesystem::exists(pids)) {
            std::istringstream in(testsupport::read_text(pids));
            for (pid_t p; in >> p;) started.push_back(p);
        }
    }
    ASSERT_EQ(started.size(), 3u);
    stop_all_agents(sync_);
    for (pid_t p : started) {
        EXPECT_FALSE(synctest::process_alive(p)) << p;
        EXPECT_EQ(::waitpid(p, nullptr, WNOHANG), -1) << "reaped by its own waiter: " << p;
    }
}

TEST_F(Runs, NoAgentAndAnAgentThatCannotStart) {
    // No VELMORA_SIDECAR, and nothing beside the test program.
    auto missing = start_sync(start_request(), lines_.sink(), sync_);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), std::string(kAgentMissing));
    // The whole list is compared, so the missing agent is reported by this one line and no exit
    // line follows.
    EXPECT_EQ(lines_.all(), std::vector<std::string>{"[spawn] " + std::string(kAgentMissing)});
    json agent = agent_status();
    EXPECT_EQ(agent["status"], "error");
    EXPECT_EQ(agent["mode"], "stopped");
    EXPECT_EQ(agent["last_error"], std::string(kAgentMissing));
    EXPECT_TRUE(agent.contains("exit_ts"));

    auto once = sync_once({"https://x/api", std::nullopt, std::nullopt, std::nullopt}, lines_.sink());
    ASSERT_FALSE(once.ok());
    EXPECT_EQ(once.error(), std::string(kAgentMissing));
    EXPECT_TRUE(lines_.wait_for("[spawn-once] " + std::string(kAgentMissing)));
    // Compared with the record taken before the one-pass run, exit time included, so even writing
    // the same error again with a new time would fail here.
    EXPECT_EQ(agent_status(), agent) << "one pass leaves the status alone";

    // A folder named like the agent is found, and fails to start.
    const auto folder = home_.path() / "velmora-sync";
    // A folder exists and can be entered, so it passes as found, but executing it fails with
    // EACCES, which is error 13. This reaches the failure of the start itself, apart from the
    // failure to find an agent.
    std::filesystem::create_directories(folder);
    ::setenv("VELMORA_SIDECAR", folder.c_str(), 1);
    auto failed = start_sync(start_request(), lines_.sink(), sync_);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "failed to spawn sidecar: Permission denied (os error 13)");
    EXPECT_EQ(agent_status()["last_error"], failed.error());
    EXPECT_TRUE(lines_.wait_for("[spawn] failed to spawn sidecar: "));
}

TEST_F(Runs, OnePassLinesEnvironmentAndExit) {
    agent_script(
        "echo \"args:$*\"\necho \"poll:$VELMORA_SYNC_ONCE_POLL_SEC\"\necho err >&2\nexit 2\n");
    // The list in this request is empty, yet the agent is expected to get the configured root. The
    // arguments differ from a continuous run's by the absent --watch.
    ASSERT_TRUE(sync_once({"https://x/api", std::nullopt, std::vector<std::string>{}, false}, lines_.sink()).ok());
    ASSERT_TRUE(lines_.wait_for("[sync-exit] status Some(2)"));
    const auto lines = lines_.all();
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("args:--api https://x/api sync --no-feedback --root " + root_));
    // The fixture unset the variable, so 30 is the value given when the environment has none. The
    // second run below sets 5 and expects it to be passed on unchanged.
    EXPECT_TRUE(has("poll:30"));
    EXPECT_TRUE(has("[stderr] err"));
    EXPECT_TRUE(has("[spawn-once] stdout reader started"));
    // The settings began with another base, so this shows that the request's base was saved. The
    // status record, in contrast, must not even have been created.
    EXPECT_EQ(velmora::config::read_cfg().base_url, "https://x/api");
    EXPECT_FALSE(velmora::config::read_state().contains("agent"));

    // A separate list, because the first one already holds an exit line and a poll line.
    synctest::Lines killed;
    ::setenv("VELMORA_SYNC_ONCE_POLL_SEC", "5", 1);
    agent_script("echo \"poll:$VELMORA_SYNC_ONCE_POLL_SEC\"\nkill -9 $$\n");
    ASSERT_TRUE(sync_once({"https://x/api", std::nullopt, std::nullopt, std::nullopt}, killed.sink()).ok());
    ASSERT_TRUE(killed.wait_for("[sync-exit] status None"));
    EXPECT_TRUE(killed.wait_for("poll:5"));
}

TEST_F(Runs, RepairPrintsOnlyAndSendsItsStartLine) {
    const auto done = home_.path() / "done";
    // A repair run sends neither output nor an exit line to the sink, so the script leaves a file
    // as its last act to show that it got through its printing.
    agent_script("echo \"args:$*\"\necho err >&2\ntouch '" + done.string() + "'\n");
    ASSERT_TRUE(repair_state_cmd({std::nullopt, false}, lines_.sink()).ok());
    for (int i = 0; i < 500 && !std::filesystem::exists(done); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Gives output that was wrongly forwarded time to arrive before the list is counted; without
    // it the check for a single line could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto lines = lines_.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[repair] base=", 0), 0u);
    EXPECT_NE(lines[0].find("\"--no-process-missing\""), std::string::npos);
    EXPECT_EQ(lines[0].find(kToken), std::string::npos);
}

TEST_F(Runs, StatusAndPendingListReadings) {
    using velmora::config::write_state;
    EXPECT_EQ(*get_status(), (json{{"status", "unknown"}}));
    EXPECT_EQ(*list_pending_remote_deletes(), (json{{"count", 0}, {"pending", json::array()}}));
    // The rows separate a missing value from one of an unexpected type. A state that is no object
    // reads as empty, and a missing agent gives "unknown", but an agent that is present and null
    // is answered as null. Pending deletes are passed on as they stand and counted only if they
    // are an array: one entry gives count 1, the object with key "k" gives 0.
    struct Case {
        json state;
        json status;
        json pending;
    } cases[] = {
        {json::array({1}), json{{"status", "unknown"}}, json{{"count", 0}, {"pending", json::array()}}},
        {json{{"agent", nullptr}}, nullptr, json{{"count", 0}, {"pending", json::array()}}},
        {json{{"agent", {{"status", "syncing"}}}, {"pending_remote_deletes", json::array({{{"path", "a"}}})}},
         json{{"status", "syncing"}}, json{{"count", 1}, {"pending", json::array({{{"path", "a"}}})}}},
        {json{{"pending_remote_deletes", {{"k", 1}}}}, json{{"status", "unknown"}}, json{{"count", 0}, {"pending", {{"k", 1}}}}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write_state(c.state).ok());
        EXPECT_EQ(*get_status(), c.status) << c.state;
        EXPECT_EQ(*list_pending_remote_deletes(), c.pending) << c.state;
    }
}

TEST_F(Runs, EnvironmentTest) {
    // The interpreter is passed by path, so these scripts stand in for it directly; the sidecar
    // variable that agent_script also sets plays no part in the expected answers.
    auto ok = agent_script("echo \"$@\" > /dev/null\nexit 0\n", "python-ok");
    EXPECT_EQ(*test_environment(ok.string()), json("ok"));
    auto bad = agent_script("printf 'Traceback\\nModuleNotFoundError: httpx \\377\\n' >&2\nexit 1\n", "python-bad");
    auto failed = test_environment(bad.string());
    ASSERT_FALSE(failed.ok());
    // The stray byte \377 comes back as EF BF BD, the UTF-8 form of the replacement character.
    // Unlike a line of a continuous run, unreadable error text is repaired and kept, so the rest
    // of the message is not lost.
    EXPECT_EQ(failed.error(), "Traceback\nModuleNotFoundError: httpx \xEF\xBF\xBD\n");
    auto empty = test_environment(std::string());
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "No such file or directory (os error 2)");

    const auto pid_file = home_.path() / "hung.pid";
    // The shell writes its pid and then becomes the sleep under that same pid, so the file names
    // the very process that has to be stopped.
    auto hung = agent_script("echo $$ > '" + pid_file.string() + "'\nexec sleep 100\n", "python-hung");
    auto started = std::chrono::steady_clock::now();
    auto timed_out = test_environment(hung.string(), std::chrono::milliseconds(500));
    ASSERT_FALSE(timed_out.ok());
    // The script would run for 100 seconds, so returning within 10 proves that the 500 ms limit
    // cut it short, with plenty of room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(timed_out.error(), "The environment test did not finish within 500 milliseconds; the interpreter was stopped.");
    // The script had the full 500 ms to write its pid, so a short wait is enough. The pid must be
    // positive before the next check, since process_alive is also false for the -1 of a file that
    // never came.
    const pid_t pid = synctest::read_pid_file(pid_file, std::chrono::milliseconds(100));
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(synctest::process_alive(pid));
}

}  // namespace
