/*
 * Pins how the local state file is read, changed and shared with other writers. Reads fall back to
 * an empty skeleton when the file is unusable, and otherwise hand back whatever JSON it holds.
 * Updates read the file, let a callback change the value and write it back only when the callback
 * agrees, under a lock file that other processes respect too. A narrower read serves the polls and
 * has to agree with the full one. Threads, a forked child and a separate writer program put the
 * locking to the test.
 */
#include "app/config/state.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/config/commands.hpp"
#include "app/config/paths.hpp"
#include "platform/fs/fs.hpp"
#include "tests/support/temp_home.hpp"
#include "test_util.hpp"

namespace vc = velmora::config;
namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::read_text;
using testsupport::write_text;

namespace {

class LocalState : public testsupport::TempHomeTest {};

}  // namespace

TEST_F(LocalState, UnusableFilesReadAsTheSkeleton) {
    const json skeleton = {{"files", json::object()}, {"groups", json::object()}, {"tasks", json::object()}};
    EXPECT_EQ(vc::state_skeleton(), skeleton);
    // No file exists yet, which is the plainest case of an unusable one.
    EXPECT_EQ(vc::read_state(), skeleton);
    EXPECT_EQ(vc::get_state().value(), skeleton);
    // In order: cut short, two values in one text, a byte that is not valid UTF-8, and an empty
    // file.
    for (const std::string& text : {std::string("{"), std::string("{} {}"), std::string("\"\xff\""), std::string("")}) {
        write_text(vc::state_path(), text);
        EXPECT_EQ(vc::get_state().value(), skeleton) << text;
    }
    // The file has to go before a folder can take its name. Opening or reading that folder must
    // end in the skeleton as well, not in an exception.
    fs::remove(vc::state_path());
    fs::create_directories(vc::state_path());
    EXPECT_EQ(vc::read_state(), skeleton);
}

// The skeleton replaces only what cannot be read. A valid null, number or array comes back
// unchanged, so a caller must check for an object before using members.
TEST_F(LocalState, AnyJsonValueIsReturnedAsIs) {
    for (const std::string& text : {std::string("[1, 2]"), std::string("null"), std::string(" 5 \n"),
                                   std::string(R"({"x": {"b": 1, "a": 2}})")}) {
        write_text(vc::state_path(), text);
        EXPECT_EQ(vc::get_state().value(), json::parse(text)) << text;
    }
}

TEST_F(LocalState, ClearTasksOnNonObjectsWritesTheSameValueBack) {
    for (const std::string& text : {std::string("[1,2]"), std::string("null")}) {
        write_text(vc::state_path(), text);
        auto r = vc::clear_tasks();
        ASSERT_TRUE(r.ok());
        // Success answers a JSON null, not the new state.
        EXPECT_EQ(*r, json(nullptr));
        // Compared as parsed values, because the rewrite may change the spacing.
        EXPECT_EQ(json::parse(read_text(vc::state_path())), json::parse(text));
    }
}

TEST_F(LocalState, ClearTasksRemovesTasksAndAgentProgress) {
    write_text(vc::state_path(), R"({"tasks": {"d1": {"status": "queued"}}, "zz_agent_key": [1],
        "agent": {"status": "running", "progress": 40, "active_tasks": 2}, "files": {}})");
    // Takes out the tasks along with the agent's progress and active_tasks, which describe them.
    // The agent's status and keys this program does not know remain.
    ASSERT_TRUE(vc::clear_tasks().ok());
    EXPECT_EQ(vc::read_state(),
              (json{{"agent", {{"status", "running"}}}, {"files", json::object()}, {"zz_agent_key", {1}}}));

    // An agent that is not an object is left alone.
    write_text(vc::state_path(), R"({"agent": "odd", "tasks": {}})");
    ASSERT_TRUE(vc::clear_tasks().ok());
    EXPECT_EQ(vc::read_state(), (json{{"agent", "odd"}}));
}

TEST_F(LocalState, WrittenFormIsSortedPrettyWithoutNewlineAndPrivate) {
    // The keys are given out of order on purpose, so the sorted text below comes from the writer.
    ASSERT_TRUE(vc::write_state(json{{"tasks", json::object()}, {"agent", {{"b", 1.5}, {"a", "é"}}}, {"files", json::array()}}).ok());
    const std::string text = read_text(vc::state_path());
    EXPECT_EQ(text, "{\n  \"agent\": {\n    \"a\": \"é\",\n    \"b\": 1.5\n  },\n  \"files\": [],\n  \"tasks\": {}\n}");
    struct stat st;
    ASSERT_EQ(::stat(vc::state_path().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind. There is no lock file either: unlike clear_tasks, a plain
    // write_state leaves none, so a change that depends on the old content belongs in an update.
    EXPECT_EQ(configtest::cfg_dir_entries(), std::vector<std::string>{"state.json"});
}

TEST_F(LocalState, UnknownKeysSurviveEveryWrite) {
    write_text(vc::state_path(), R"({"agent_future_key": {"nested": [true]}, "tasks": {}})");
    ASSERT_TRUE(vc::clear_tasks().ok());
    // Returning true asks for the write; the callback touches just its own member and the unknown
    // key travels along with the rest.
    ASSERT_TRUE(vc::update_state([](json& s) -> platform::Result<bool> {
                    s["groups"] = json::object();
                    return true;
                }).ok());
    EXPECT_EQ(vc::read_state()["agent_future_key"], (json{{"nested", {true}}}));
}

TEST_F(LocalState, WriteErrorsAreTheOsErrorText) {
    // With a plain file where the configuration folder belongs, no file can be made beneath it,
    // and both ways of writing must pass on the system's reason.
    write_text(vc::cfg_dir(), "a file in the way");
    auto st = vc::write_state(vc::state_skeleton());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Not a directory (os error 20)");
    auto r = vc::clear_tasks();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST_F(LocalState, AStateThatDoesNotParseIsMovedAsideBeforeItIsReplaced) {
    write_text(vc::state_path(), "{\"files\": {\"/r/a.txt\": ");
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(vc::clear_tasks().ok());
    // The first call has already replaced the broken file with a valid one. This one must
    // therefore add neither a second copy nor a second message, which the three names and the
    // single output line confirm.
    ASSERT_TRUE(vc::clear_tasks().ok());
    const std::string out = ::testing::internal::GetCapturedStdout();
    auto names = configtest::cfg_dir_entries();
    // Beside them, the advisory lock file that every writer of state.json locks.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "state.json");
    EXPECT_EQ(names[2], "state.json.lock");
    EXPECT_EQ(names[1].rfind("state.json.corrupt-", 0), 0u);
    // The broken text is kept byte for byte, so it can still be recovered by hand.
    EXPECT_EQ(read_text(vc::cfg_dir() / names[1]), "{\"files\": {\"/r/a.txt\": ");
    // The replacement starts from the skeleton, and clearing then removes its tasks member.
    EXPECT_EQ(vc::read_state(), (json{{"files", json::object()}, {"groups", json::object()}}));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("[state]"), std::string::npos);
}

TEST_F(LocalState, AStateNestedTooDeepReadsAsTheSkeletonAndIsMovedAside) {
    // 100,000 levels: building, answering or copying such a value would recurse per level.
    const std::string deep = "{\"files\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    write_text(vc::state_path(), deep);
    // Reading alone only answers the skeleton. Moving the file aside is left to the next update,
    // whose output is captured below.
    EXPECT_EQ(vc::get_state().value(), vc::state_skeleton());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(vc::clear_tasks().ok());
    const std::string out = ::testing::internal::GetCapturedStdout();
    auto names = configtest::cfg_dir_entries();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[1].rfind("state.json.corrupt-", 0), 0u);
    EXPECT_EQ(names[2], "state.json.lock");
    EXPECT_EQ(read_text(vc::cfg_dir() / names[1]), deep);
    EXPECT_NE(out.find("[state]"), std::string::npos) << out;
}

TEST_F(LocalState, ConcurrentUpdatesLoseNothing) {
    constexpr int kThreads = 8, kEach = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE(vc::update_state([](json& s) -> platform::Result<bool> {
                                // Starts from 0 when the member is missing. Reading and writing
                                // have to happen under one lock: two threads that both read 7
                                // would both write 8, and one step would be lost.
                                s["count"] = s.value("count", 0) + 1;
                                return true;
                            }).ok());
        });
    for (auto& th : threads) th.join();
    // 8 threads with 15 steps each must add up to 120.
    EXPECT_EQ(vc::read_state()["count"], kThreads * kEach);
}

TEST_F(LocalState, ClearTasksKeepsWhatAnOutsideWriterAddsMeanwhile) {
    // Another process (as the sync agent) adds 300 files and tasks while this one clears
    // the tasks 400 times: every file must survive, and no task may outlive the last clear.
    constexpr int kRounds = 300, kClears = 400;
    // Gives both processes a valid object to start from.
    ASSERT_TRUE(vc::write_state(vc::state_skeleton()).ok());
    const std::string rounds = std::to_string(kRounds);
    // The list must end in a null pointer, and the number's text lives in a named string so that
    // the pointer stays valid during the call.
    char* argv[] = {const_cast<char*>(VELMORA_STATE_WRITER), const_cast<char*>(rounds.c_str()), nullptr};
    pid_t writer = 0;
    ASSERT_EQ(::posix_spawn(&writer, VELMORA_STATE_WRITER, nullptr, nullptr, argv, environ), 0);
    for (int i = 0; i < kClears; ++i) ASSERT_TRUE(vc::clear_tasks().ok());
    int status = 0;
    // Waiting comes before the last clear, because the writer may still add tasks after the loop
    // has ended.
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Nobody else writes any more, so tasks found after this call would mean that clearing failed.
    ASSERT_TRUE(vc::clear_tasks().ok());

    const json state = vc::read_state();
    ASSERT_TRUE(state["files"].is_object());
    // The count together with the lookup of each name shows that exactly the expected files are
    // there.
    EXPECT_EQ(state["files"].size(), static_cast<std::size_t>(kRounds));
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(state["files"].contains("/outside/" + std::to_string(i))) << i;
    EXPECT_FALSE(state.contains("tasks"));
}

TEST_F(LocalState, AnOperationWritesOnlyTheMembersItOwns) {
    write_text(vc::state_path(), R"({"agent": {"status": "running", "progress": 5}, "files": {"/a": 1}, "tasks": {"t": 1}})");
    using ptr = json::json_pointer;
    // The pointers name what the operation owns; changes elsewhere in the callback's copy are
    // dropped. A pointer may name something absent: "/groups/g1" gets its parent once it is set,
    // while "/odd/x" stays unset and leaves no empty "odd" behind.
    ASSERT_TRUE(vc::update_state_members({ptr("/tasks"), ptr("/agent/progress"), ptr("/groups/g1"), ptr("/odd/x")},
                                         [](json& s) -> platform::Result<bool> {
                                             s.erase("tasks");               // owned: removed
                                             s["agent"].erase("progress");   // owned: removed
                                             s["agent"]["status"] = "mine";  // not owned: kept as read
                                             s["files"] = json::object();    // not owned: kept as read
                                             s["groups"]["g1"] = "/r/g1";    // owned: created with its parent
                                             return true;
                                         })
                    .ok());
    EXPECT_EQ(vc::read_state(), json::parse(R"({"agent": {"status": "running"}, "files": {"/a": 1},
                                               "groups": {"g1": "/r/g1"}})"));

    // A state that is not an object is written back as it was.
    write_text(vc::state_path(), "[1]");
    // Owned members can only be placed in an object, so the callback's replacement of the array is
    // not written.
    ASSERT_TRUE(vc::update_state_members({ptr("/tasks")}, [](json& s) -> platform::Result<bool> {
                    s = json::object();
                    return true;
                }).ok());
    EXPECT_EQ(vc::read_state(), json::array({1}));
}

TEST_F(LocalState, AnotherProcessHoldingTheLockStopsTheWriteWithAClearError) {
    ASSERT_TRUE(vc::write_state(vc::state_skeleton()).ok());
    // One pipe reports that the lock is held and the other says when to let go, so the test does
    // not depend on sleeping.
    int to_parent[2], to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    // A separate process is needed to show that the lock holds between programs and not just
    // between threads.
    pid_t holder = ::fork();
    // The child leaves through _exit, so it neither goes on with the remaining tests nor runs the
    // parent's exit handlers a second time.
    if (holder == 0) {
        // Holds the lock file beside state.json until the parent says so.
        auto lock = platform::fs::FileLock::acquire_file(vc::state_lock_path(), std::chrono::milliseconds(0));
        // The letter tells the parent whether the lock was taken; the parent goes on only with
        // 'l'.
        char c = lock ? 'l' : 'e';
        (void)!::write(to_parent[1], &c, 1);
        (void)!::read(to_child[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    // Blocks until the child has reported, so the call below is certain to meet a held lock.
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'l');
    // The result is checked only after the child has been released and reaped; a failed check here
    // would return early and leave it waiting.
    auto r = vc::clear_tasks();
    (void)!::write(to_child[1], "x", 1);
    ::waitpid(holder, nullptr, 0);
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("state.json is being changed by another program"), std::string::npos) << r.error();
    // The tasks member is still present, so the refused call changed nothing.
    EXPECT_EQ(vc::read_state(), vc::state_skeleton());
}

TEST_F(LocalState, AnUpdateMayDeclineOrFailWithoutWriting) {
    // Declining counts as success: the change to the callback's copy is dropped and the caller
    // sees no error.
    EXPECT_TRUE(vc::update_state([](json& s) -> platform::Result<bool> {
                    s["x"] = 1;
                    return false;
                }).ok());
    // Not even the folder is made, so a declined update leaves no trace on disk.
    EXPECT_FALSE(fs::exists(vc::cfg_dir()));
    auto st = vc::update_state([](json& s) -> platform::Result<bool> {
        s["x"] = 1;
        // The callback's own error text reaches the caller unchanged.
        return platform::fail("no");
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "no");
    EXPECT_FALSE(fs::exists(vc::state_path()));
}

TEST(StateTime, SecondsAreAFloatingPointNow) {
    const double now = vc::unix_time_seconds();
    EXPECT_GT(now, 1.7e9);
    EXPECT_TRUE(json(now).is_number_float());
    // std::time drops the fraction and is read a moment later, so the two may differ by about a
    // second. The tolerance still rules out milliseconds.
    EXPECT_NEAR(now, static_cast<double>(std::time(nullptr)), 2.0);
}

TEST(StateMembers, ObjectMembersAndAgentMerging) {
    json state = {{"agent", {{"status", "running"}, {"agent_own", 1}}}, {"odd", 5}};
    // A missing member is created as an empty object, so the returned pointer can be filled
    // directly. A member of another kind gives null and is left alone, as "odd" shows.
    ASSERT_NE(vc::state_object_member(state, "groups"), nullptr);
    EXPECT_EQ(state["groups"], json::object());
    EXPECT_EQ(vc::state_object_member(state, "odd"), nullptr);
    EXPECT_EQ(state["odd"], 5);

    // Merges member by member: the status is replaced, paused_ts is added, and the agent's own key
    // survives.
    EXPECT_TRUE(vc::merge_agent_status(state, {{"status", "paused"}, {"paused_ts", 1.5}}));
    EXPECT_EQ(state["agent"], (json{{"agent_own", 1}, {"paused_ts", 1.5}, {"status", "paused"}}));

    json no_agent = json::object();
    // A missing agent is created, but one that is a text, or a state that is an array, is refused
    // and stays as it was.
    EXPECT_TRUE(vc::merge_agent_status(no_agent, {{"status", "starting"}}));
    EXPECT_EQ(no_agent, (json{{"agent", {{"status", "starting"}}}}));

    json odd_agent = {{"agent", "text"}};
    EXPECT_FALSE(vc::merge_agent_status(odd_agent, {{"status", "starting"}}));
    EXPECT_EQ(odd_agent, (json{{"agent", "text"}}));

    json not_object = json::array();
    EXPECT_FALSE(vc::merge_agent_status(not_object, {{"status", "starting"}}));
    EXPECT_EQ(vc::state_object_member(not_object, "files"), nullptr);
}

// The members the polls read come from a read that builds nothing else: for each of those
// keys, what it holds is what the whole state holds, whatever the file is.
TEST_F(LocalState, ThePolledMembersAreThoseOfTheWholeState) {
    const std::string files = R"({"/a/x.md": {"document_id": "d1", "mtime": 1.5, "size": 3}, "/a/y.md": {}})";
    // Each text is read by both readers and the full one decides, so a new odd case needs only a
    // row here.
    const std::vector<std::string> texts = {
        R"({"agent": {"status": "watching", "progress": 40}, "files": )" + files +
            R"(, "activities": [{"kind": "sync", "at": 1.25}], "pending_remote_deletes": [{"path": "/a/x.md"}],)"
            R"( "pending_group_deletes": [{"group_id": "g1"}], "tasks": {"d1": {"status": "processing"}}})",
        R"({"agent": {"status": "old"}, "files": {}, "agent": {"status": "new"}})",  // the last of a key wins
        R"({"files": )" + files + R"(, "groups": {"g": "/a"}})",                     // none of them
        R"({"agent": "not an object", "pending_remote_deletes": {"x": 1}})",         // odd kinds, as they are
        "{",                                                                          // not JSON: the skeleton
        R"({"agent": {"status": "x"}, "files": {"/a": "\ud800"}})",                   // refused deep inside
        "[1, 2]",                                                                     // not an object
        "null",
        "",
    };
    const std::vector<std::string> keys = {"agent", "activities", "pending_remote_deletes", "pending_group_deletes"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 70));
        write_text(vc::state_path(), text);
        const json whole = vc::read_state();
        const auto polled = vc::read_state_polled_members();
        ASSERT_NE(polled, nullptr);
        // A null value inside the pointer says that the state is no object; the pointer itself is
        // never null here.
        if (!whole.is_object()) {
            EXPECT_TRUE(polled->is_null());
            continue;
        }
        ASSERT_TRUE(polled->is_object());
        // Absent keys are left out rather than set to null. In the row with a lone surrogate
        // inside "files" the full read gives the skeleton, so nothing is expected, although its
        // agent looks fine: even the parts the polls skip must be valid.
        json expected = json::object();
        for (const auto& k : keys)
            if (whole.contains(k)) expected[k] = whole[k];
        EXPECT_EQ(*polled, expected);
        // The name test has to accept the same keys that the narrow read returns.
        for (const auto& k : keys) EXPECT_TRUE(vc::is_polled_state_member(k)) << k;
        EXPECT_FALSE(vc::is_polled_state_member("files"));
    }
    // No file, or a folder in its place: as the skeleton, which has none of them.
    fs::remove(vc::state_path());
    EXPECT_EQ(*vc::read_state_polled_members(), json::object());
    fs::create_directories(vc::state_path());
    EXPECT_EQ(*vc::read_state_polled_members(), json::object());
}

// What the polls read is kept only while the file stays the same: each new version of it
// (replaced by the agent, or written in place) is read again.
TEST_F(LocalState, ThePolledMembersFollowEveryNewVersionOfTheFile) {
    write_text(vc::state_path(), R"({"agent": {"status": "watching"}})");
    EXPECT_EQ((*vc::read_state_polled_members())["agent"]["status"], "watching");
    // A second read of an unchanged file may come from the kept copy and must answer the same.
    EXPECT_EQ((*vc::read_state_polled_members())["agent"]["status"], "watching");
    // Replaced by rename, as the agent and this program write it.
    ASSERT_TRUE(vc::write_state(json{{"agent", {{"status", "syncing"}}}, {"files", json::object()}}).ok());
    EXPECT_EQ((*vc::read_state_polled_members())["agent"]["status"], "syncing");
    // Written in place (another length: a rewrite within one tick of the file clock keeps
    // the times, and the version is told by them, the size and the inode).
    write_text(vc::state_path(), R"({"agent": {"status": "stopped"}})");
    EXPECT_EQ((*vc::read_state_polled_members())["agent"]["status"], "stopped");
    // "finished again" is 7 characters longer than "stopped", so the size alone gives the new
    // version away even if the times are equal.
    write_text(vc::state_path(), R"({"agent": {"status": "finished again"}})");
    EXPECT_EQ((*vc::read_state_polled_members())["agent"]["status"], "finished again");
}
