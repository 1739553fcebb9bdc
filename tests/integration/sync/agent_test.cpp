// velmora-sync against the local service: one pass uploads a group folder's files and
// records them, what the estimate counts is what a pass takes up, a second uploads nothing, a change is uploaded again, a document deleted
// on the service and a group it no longer has are queued, --watch picks up a new file;
// and continuous sync through the program's commands with the agent found in the build
// tree.
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <map>

#include "app/config/config.hpp"
#include "app/config/paths.hpp"
#include "app/config/state.hpp"
#include "app/groups/groups.hpp"
#include "app/service/profile.hpp"
#include "app/sync/agents.hpp"
#include "app/sync/launch.hpp"
#include "app/sync/lines.hpp"
#include "app/sync/sync.hpp"
#include "platform/http/curl_client.hpp"
#include "platform/process/process.hpp"
#include "tests/integration/service/service_fixture.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace process = platform::process;

// The agent binary of this build tree; its parent directory is also what the lookup test searches.
const fs::path kAgent = fs::path(VELMORA_BINARY_DIR) / "app" / "velmora-sync";

// Signs Ann in with one group and writes a config naming the local service and a single root.
// Tests then either spawn the agent directly, through options() and pass(), or go through the
// program's commands.
class Agent : public servicetest::LocalServiceTest {
protected:
    Agent() {
        auto ids = svc_.seed({{"users", {{{"username", "ann@example.test"}, {"password", "pw-ann-1"}, {"name", "Ann"}}}},
                              {"groups", {{{"name", "Team"}, {"owner", "ann@example.test"}}}}});
        token_ = ids["users"]["ann@example.test"]["auth_token"].get<std::string>();
        group_ = ids["groups"]["Team"].get<std::string>();
        root_ = (home_.home() / "Velmora").string();
        // The group's id in brackets ties the folder to the group without any mapping in the
        // state: with id "g1" the folder is Velmora/Team[g1].
        folder_ = fs::path(root_) / ("Team[" + group_ + "]");
        auto cfg = velmora::config::DesktopConfig::defaults();
        cfg.use_keychain = false;
        cfg.auth_token = token_;
        cfg.base_url = base();
        cfg.root_path = root_;
        cfg.root_paths = {root_};
        // EXPECT, because a gtest ASSERT returns from its function and cannot be used in a
        // constructor. A failed write is reported, but the test body still runs.
        EXPECT_TRUE(velmora::config::write_cfg(cfg).ok());
    }

    // An empty code compares unequal to every number, so a run without an exit code cannot pass
    // for a successful one.
    struct Run {
        std::optional<int> code;
        std::vector<std::string> lines;
    };

    // Builds "--api BASE sync EXTRA... --root ROOT", so extra flags belong to the sync command.
    // The token travels in the environment, not in the arguments, and is read from token_ at each
    // call: a test may change token_ first. The separate process group is what kill_group() needs
    // later.
    process::SpawnOptions options(std::vector<std::string> extra) {
        process::SpawnOptions o;
        o.program = kAgent.string();
        o.args = {"--api", base(), "sync"};
        for (auto& e : extra) o.args.push_back(e);
        o.args.insert(o.args.end(), {"--root", root_});
        o.env_set["VELMORA_AUTH_TOKEN"] = token_;
        o.stdin_mode = process::Stream::Null;
        o.stdout_mode = process::Stream::Pipe;
        o.new_process_group = true;
        return o;
    }

    // One pass, as the program's one-pass command starts it.
    Run pass() {
        auto child = process::spawn(options({}));
        EXPECT_TRUE(child.ok());
        Run run;
        // Reads the output before waiting: a child blocked on a full pipe would never exit, and
        // wait() would never return.
        velmora::sync::read_lines(child->take_stdout_fd(), [&](std::string_view l) { run.lines.emplace_back(l); });
        auto status = child->wait();
        EXPECT_TRUE(status.ok());
        run.code = status->code;
        // The agent must not print its token, nor the exit marker, which callers of sync_once look
        // for in their own sink as the sign that the run ended.
        for (const auto& l : run.lines) {
            EXPECT_EQ(l.find(token_), std::string::npos) << l;
            EXPECT_EQ(l.find("[sync-exit]"), std::string::npos) << l;
        }
        return run;
    }

    // Counts since the service started, not since the last pass, so expected values accumulate
    // through a test: 2, 2, 3, 3 in the first one.
    std::size_t uploads() const { return svc_.requests("/api/sync/upload").size(); }
    // Reads the state afresh, since the agent is another process that writes it. A copy held
    // across a pass is stale.
    json state() { return velmora::config::read_state(); }

    std::string token_, group_, root_;
    fs::path folder_;
};

// One sequence of passes over the same state: the document ids learned from the first pass are
// compared after the later ones, so the steps cannot be reordered.
TEST_F(Agent, PassesUploadRecordAndQueueWhatTheServiceNoLongerHas) {
    // Of the five files written here two are eligible. The others sit in node_modules, in a hidden
    // folder, and in a folder that is neither mapped nor named with an id.
    testsupport::write_text(folder_ / "a.md", "# A\n\nFirst text.\n");
    testsupport::write_text(folder_ / "sub" / "b.txt", "Second text.\n");
    testsupport::write_text(folder_ / "node_modules" / "c.md", "ignored");
    testsupport::write_text(folder_ / ".hidden" / "d.md", "ignored");
    testsupport::write_text(fs::path(root_) / "Loose" / "e.md", "not in a group folder");
    // A mapped group that the service does not have.
    ASSERT_TRUE(velmora::config::write_state({{"files", json::object()}, {"tasks", json::object()},
                                              {"groups", {{"gone-group", root_ + "/Old"}}}})
                    .ok());

    auto first = pass();
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(uploads(), 2u);
    for (const auto& r : svc_.requests("/api/sync/upload")) {
        EXPECT_EQ(r.header("Auth-Token"), token_);
        // The only mapping in the state is for gone-group, so this id can only come from the
        // bracketed folder name; for sub/b.txt that is the name of a folder further up.
        EXPECT_EQ(r.json()["group_id"], group_);
    }
    json s = state();
    const std::string a = (folder_ / "a.md").string(), b = (folder_ / "sub" / "b.txt").string();
    // Asserted before indexing: operator[] on a json object inserts null for an absent key, and
    // the conversion to string below would then throw.
    ASSERT_TRUE(s["files"].contains(a)) << s.dump(2);
    ASSERT_TRUE(s["files"].contains(b));
    EXPECT_EQ(s["files"].size(), 2u);
    EXPECT_EQ(s["files"][a]["size"], fs::file_size(folder_ / "a.md"));
    const std::string doc_a = s["files"][a]["document_id"], doc_b = s["files"][b]["document_id"];
    // Tasks are keyed by document id, files by full path.
    EXPECT_TRUE(s["tasks"].contains(doc_a));
    EXPECT_EQ(s["activities"].size(), 2u);
    EXPECT_TRUE(s["agent"]["last_sync_ts"].is_number());
    EXPECT_EQ(s["agent"]["mode"], "once");
    EXPECT_EQ(s["agent"]["active_tasks"], 0);
    EXPECT_EQ(s["groups"], (json{{"gone-group", root_ + "/Old"}})) << "the agent keeps keys it does not own";
    // The queued name is the last part of the mapped path, "Old". Queueing does not unmap the
    // group: its entry under "groups" is still there.
    EXPECT_EQ(s["pending_group_deletes"], (json::array({{{"group_id", "gone-group"}, {"name", "Old"}, {"path", root_ + "/Old"}}})));

    // Nothing changed: nothing is uploaded, nothing queued twice.
    EXPECT_EQ(pass().code, 0);
    EXPECT_EQ(uploads(), 2u);
    EXPECT_EQ(state()["pending_group_deletes"].size(), 1u);

    // A change is uploaded again, into the same document.
    testsupport::write_text(folder_ / "a.md", "# A\n\nChanged text, longer now.\n");
    // The file grew from 17 to 31 bytes, so it differs from its record in size as well as in time.
    EXPECT_EQ(pass().code, 0);
    ASSERT_EQ(uploads(), 3u);
    EXPECT_EQ(svc_.requests("/api/sync/upload").back().json()["document_id"], doc_a);
    EXPECT_EQ(state()["files"][a]["document_id"], doc_a);

    // A document deleted on the service: its file waits in the queue, and the program's
    // apply moves it into the trash.
    auto client = platform::http::CurlClient::create();
    ASSERT_TRUE(client.ok());
    platform::http::Request del;
    // Deletes directly on the service, behind the program's back, so the local state still lists
    // b.txt when the next pass starts.
    del.url = url("/delete_doc?doc_id=" + doc_b);
    del.headers.push_back({"Auth-Token", token_});
    auto deleted = (*client)->send(del);
    // Without a deletion that went through, the next pass would have nothing to queue, so both the
    // sending and the status are required.
    ASSERT_TRUE(deleted.ok());
    ASSERT_EQ(deleted.response().status, 200);
    EXPECT_EQ(pass().code, 0);
    s = state();
    ASSERT_EQ(s["pending_remote_deletes"].size(), 1u) << s.dump(2);
    EXPECT_EQ(s["pending_remote_deletes"][0]["path"], b);
    // Still three: a file whose document was deleted remotely must not be uploaded again and bring
    // the document back.
    EXPECT_EQ(uploads(), 3u);
    EXPECT_EQ(*velmora::sync::apply_pending_remote_deletes(), json(1));
    EXPECT_FALSE(fs::exists(b));
    // The trash holds the file by its bare name; the folder "sub" is not recreated there.
    EXPECT_TRUE(fs::exists(fs::path(root_) / ".velmora-trash" / "b.txt"));
    EXPECT_FALSE(state()["files"].contains(b));
    // Once everything is applied the key itself goes, rather than staying as an empty array.
    EXPECT_FALSE(state().contains("pending_remote_deletes"));
}

// After the guided setup a root and the folders in it are mapped by path, under any name.
// The estimate counts the eligible files of the group folders and the mapped folders, and
// a pass takes up the same files: each one is uploaded into the group of its innermost
// mapped (or "[id]"-named) folder, and the estimate then finds them all unchanged. A root
// with neither is not counted and nothing of it is uploaded.
TEST_F(Agent, TheEstimateCountsWhatAPassTakesUp) {
    auto ids = svc_.seed({{"groups", {{{"name", "Whole root"}, {"owner", "ann@example.test"}},
                                      {{"name", "Field"}, {"owner", "ann@example.test"}},
                                      {{"name", "Nested"}, {"owner", "ann@example.test"}}}}});
    const std::string g_root = ids["groups"]["Whole root"], g_field = ids["groups"]["Field"],
                      g_nested = ids["groups"]["Nested"];
    const fs::path root(root_), field = root / "Field Work", nested = field / "Interviews";
    const fs::path second = home_.home() / "Unmapped";
    // Loose in the root, yet counted here, because this test maps the root itself to a group.
    testsupport::write_text(root / "loose.md", "A loose note in the root.\n");
    testsupport::write_text(field / "site.md", "The site visit.\n");
    testsupport::write_text(field / "Plain" / "deep.txt", "Deeper, in a plain folder.\n");
    testsupport::write_text(nested / "inner.md", "An interview.\n");
    testsupport::write_text(folder_ / "plan.md", "The plan.\n");
    testsupport::write_text(second / "orphan.md", "In a root that has no group.\n");
    // The three folders nest, so the innermost has to win: inner.md stops at Interviews, deep.txt
    // climbs past the unmapped Plain to Field Work, and loose.md reaches the root.
    for (const auto& [folder, group] : {std::pair{root, g_root}, std::pair{field, g_field}, std::pair{nested, g_nested}})
        ASSERT_TRUE(velmora::groups::map_folder_to_group(folder.string(), group, std::nullopt).ok());
    // The estimate is called without arguments and takes its roots from the config, while the
    // agent gets them on its command line. The second root is therefore added in both places, or
    // the two would look at different trees.
    ASSERT_TRUE(velmora::config::update_cfg([&](velmora::config::DesktopConfig& cfg) {
                    cfg.root_paths = {root_, second.string()};
                    return velmora::config::write_cfg(cfg);
                }).ok());

    auto before = velmora::sync::estimate_sync();
    ASSERT_TRUE(before.ok());
    // loose.md, site.md, deep.txt, inner.md and plan.md; orphan.md is left out because no folder
    // above it has a group.
    EXPECT_EQ((*before)["candidate_count"], 5);
    EXPECT_EQ((*before)["new_count"], 5);
    EXPECT_EQ((*before)["feedback_count"], 5);

    // The qualifier is needed: the new variable already hides the member function of the same name
    // inside its own initializer.
    auto options = this->options({});
    options.args.insert(options.args.end(), {"--root", second.string()});
    auto child = process::spawn(options);
    ASSERT_TRUE(child.ok());
    std::vector<std::string> lines;
    velmora::sync::read_lines(child->take_stdout_fd(), [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_EQ(child->wait()->code, 0);

    // Keyed by path, so the order of uploads does not matter, while an extra path such as
    // orphan.md would break the equality.
    std::map<std::string, std::string> uploaded;  // path -> group
    for (const auto& r : svc_.requests("/api/sync/upload")) uploaded[r.json()["path"]] = r.json()["group_id"];
    EXPECT_EQ(uploaded, (std::map<std::string, std::string>{{(root / "loose.md").string(), g_root},
                                                           {(field / "site.md").string(), g_field},
                                                           {(field / "Plain" / "deep.txt").string(), g_field},
                                                           {(nested / "inner.md").string(), g_nested},
                                                           {(folder_ / "plan.md").string(), group_}}));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[agent] pass: 5 files, 5 to upload"), lines.end());

    auto after = velmora::sync::estimate_sync();
    ASSERT_TRUE(after.ok());
    // Compares the whole object, so a key added to the estimate has to be added here too.
    EXPECT_EQ(*after, (json{{"candidate_count", 5}, {"new_count", 0}, {"changed_count", 0}, {"unchanged_count", 5},
                            {"feedback_count", 0}, {"roots", {root_, second.string()}}}));
}

TEST_F(Agent, RefusalsAndBadCommandLines) {
    testsupport::write_text(folder_ / "a.md", "text");
    // Changes only what options() puts into the environment; the config keeps the valid token, so
    // a refusal shows which of the two the agent used.
    token_ = "wrong-token";
    auto refused = pass();
    // A refused token ends with 3 and a bad command line with 2, so the two can be told apart by
    // exit code.
    EXPECT_EQ(refused.code, 3);
    // A refused file must stay unrecorded, or a later pass would take it for unchanged and never
    // send it.
    EXPECT_FALSE(state()["files"].contains((folder_ / "a.md").string()));

    process::SpawnOptions o;
    o.program = kAgent.string();
    o.args = {"--api", base(), "sideways"};
    o.stderr_mode = process::Stream::Null;
    auto bad = process::spawn(o);
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(bad->wait()->code, 2);
}

TEST_F(Agent, WatchPicksUpANewFile) {
    testsupport::write_text(folder_ / "first.md", "one");
    // With --watch the agent does not end by itself, so pass() would hang here; the test kills it
    // at the end.
    auto child = process::spawn(options({"--watch"}));
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(svc_.wait_for_requests("/api/sync/upload", 1));
    // Waits up to 5 seconds (500 times 10 ms) for the watch to begin, since a file written earlier
    // could be taken up by the first pass instead. The defaults cover a state that has no agent
    // entry yet.
    for (int i = 0; i < 500 && state().value("agent", json::object()).value("status", "") != "watching"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(state()["agent"]["mode"], "watch");
    testsupport::write_text(folder_ / "second.md", "two");
    ASSERT_TRUE(svc_.wait_for_requests("/api/sync/upload", 2));
    EXPECT_EQ(svc_.requests("/api/sync/upload").back().json()["path"], (folder_ / "second.md").string());
    // A folder created after the watch began has to be watched too, or the file inside it would go
    // unnoticed.
    testsupport::write_text(folder_ / "deeper" / "third.md", "three");
    EXPECT_TRUE(svc_.wait_for_requests("/api/sync/upload", 3));
    ASSERT_TRUE(child->kill_group().ok());
    EXPECT_EQ(child->wait()->signal, SIGKILL);
}

TEST_F(Agent, ContinuousSyncThroughTheCommandsWithTheAgentOfTheBuildTree) {
    EXPECT_EQ(velmora::sync::find_sidecar_from(std::nullopt, kAgent.parent_path(), "/proc/self/exe"), kAgent);
    ::setenv("VELMORA_SIDECAR", kAgent.c_str(), 1);
    testsupport::write_text(folder_ / "a.md", "text");
    velmora::shell::SyncProc sync;
    std::mutex m;
    std::vector<std::string> lines;
    // Locks because lines may arrive from another thread while the test is waiting.
    auto sink = [&m, &lines](const std::string& l) {
        std::lock_guard lock(m);
        lines.push_back(l);
    };
    ASSERT_TRUE(velmora::sync::start_sync({base(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                          sink, sync)
                    .ok());
    ASSERT_TRUE(svc_.wait_for_requests("/api/sync/upload", 1));
    pid_t pid;
    {
        // Copies the pid under the slot's lock while the child is still there. The block ends
        // before stop_sync, which works on the same slot.
        std::lock_guard lock(sync.slot->mutex);
        ASSERT_TRUE(sync.slot->child);
        pid = sync.slot->child->pid();
    }
    for (int i = 0; i < 500 && state().value("agent", json::object()).value("status", "") != "watching"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(velmora::sync::stop_sync(sync).ok());
    // Signal 0 delivers nothing and only asks whether the process exists. An unreaped zombie still
    // counts as existing, so -1 shows that it was waited for.
    EXPECT_EQ(::kill(pid, 0), -1) << "the agent is reaped when stop_sync answers";
    EXPECT_EQ(state()["agent"]["status"], "paused");
    ::unsetenv("VELMORA_SIDECAR");
    std::lock_guard lock(m);
    // rfind with position 0 matches only at the start of the line, so this is a prefix test.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("[agent] uploaded", 0) == 0; }),
              lines.end());
    for (const auto& l : lines) EXPECT_EQ(l.find(token_), std::string::npos);
}

// The token belongs to the base that issued it: a sync command given another API base
// neither hands it to the agent nor files it under the new base, so the next command sends
// none there; on its own base the agent gets it.
TEST_F(Agent, ATokenGoesToNoAgentOfAnotherBase) {
    devservice::testing::DevService elsewhere;
    trust_also(elsewhere);
    const fs::path seen = home_.path() / "agent-token";
    // An agent that records the token of its environment ("<none>" without one).
    const fs::path recorder = home_.path() / "recording-agent";
    testsupport::write_text(recorder, "#!/bin/sh\nprintf '%s' \"${VELMORA_AUTH_TOKEN-<none>}\" > '" + seen.string() +
                                          ".part'\nmv '" + seen.string() + ".part' '" + seen.string() + "'\n");
    ::chmod(recorder.c_str(), 0755);
    ::setenv("VELMORA_SIDECAR", recorder.c_str(), 1);
    enum class Command { start, once, repair };
    struct Case {
        const char* name;
        Command command;
        bool other_base;
    } cases[] = {
        {"continuous sync on another base", Command::start, true},
        {"one pass on another base", Command::once, true},
        {"repair on another base", Command::repair, true},
        {"continuous sync on its own base", Command::start, false},
        {"one pass on its own base", Command::once, false},
        {"repair on its own base", Command::repair, false},
    };
    const std::string own_base = base();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Signs in again for each case, because a start or a single pass on the other base drops
        // the session from the config.
        servicetest::write_session(own_base, token_, "ann-id", false);
        // Removes the previous case's record, which would otherwise end the wait before this
        // case's agent has run.
        fs::remove(seen);
        // The trailing slash is deliberate: the saved base is expected without it.
        const std::string api = c.other_base ? elsewhere.api_base() + "/" : own_base;
        velmora::shell::SyncProc sync;
        // Begins as a failure, so a case that runs no command cannot pass.
        platform::Result<json> started = platform::fail("not run");
        switch (c.command) {
            case Command::start:
                started = velmora::sync::start_sync({api, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                                    {}, sync);
                break;
            case Command::once: started = velmora::sync::sync_once({api, std::nullopt, std::nullopt, std::nullopt}, {}); break;
            case Command::repair: started = velmora::sync::repair_state_cmd({api, std::nullopt}, {}); break;
        }
        ASSERT_TRUE(started.ok()) << started.error();
        // The commands answer before the agent has done its work, so the record is awaited for up
        // to 5 seconds.
        for (int i = 0; i < 500 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(seen));
        EXPECT_EQ(testsupport::read_text(seen), c.other_base ? "<none>" : token_);
        (void)velmora::sync::stop_sync(sync);

        const auto cfg = velmora::config::read_cfg();
        // Repair does not save the base it is given, so after it the config must still hold the
        // old base and its session, as in the cases on the own base.
        if (c.other_base && c.command != Command::repair) {
            // Saved under the new base without the old base's session.
            EXPECT_EQ(cfg.base_url, elsewhere.api_base());
            EXPECT_EQ(cfg.auth_token, std::nullopt);
            EXPECT_EQ(cfg.user_id, std::nullopt);
            // Searches the raw file, which would also reveal the token under a key that the parsed
            // config does not expose.
            EXPECT_EQ(testsupport::read_text(velmora::config::cfg_path()).find(token_), std::string::npos);
            elsewhere.clear_requests();
            (void)velmora::service::update_user_flags(true, true);
            const auto sent = elsewhere.requests("/api/update_user");
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].header("Auth-Token"), std::nullopt);
        } else {
            EXPECT_EQ(cfg.base_url, own_base);
            EXPECT_EQ(cfg.auth_token, token_);
        }
    }

    // The stand-in agent itself, started for one pass on the other base, has no session
    // there to use: it says so, and the other service hears nothing from it.
    servicetest::write_session(own_base, token_, "ann-id", false);
    ::setenv("VELMORA_SIDECAR", kAgent.c_str(), 1);
    std::mutex m;
    std::vector<std::string> lines;
    auto sink = [&m, &lines](const std::string& l) {
        std::lock_guard lock(m);
        lines.push_back(l);
    };
    elsewhere.clear_requests();
    // Succeeds even though the agent then refuses to work: the refusal arrives later, through the
    // sink.
    ASSERT_TRUE(velmora::sync::sync_once({elsewhere.api_base(), std::nullopt, std::nullopt, std::nullopt}, sink).ok());
    // Takes the lock itself, so it must be called without holding m.
    auto ended = [&] {
        std::lock_guard lock(m);
        return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("[sync-exit]") != std::string::npos; });
    };
    for (int i = 0; i < 1000 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::unsetenv("VELMORA_SIDECAR");
    ASSERT_TRUE(ended());
    {
        std::lock_guard lock(m);
        // Lines from the agent's stderr reach the sink with a "[stderr] " prefix.
        EXPECT_NE(std::find(lines.begin(), lines.end(), "[stderr] velmora-sync: not signed in (no token in the environment)"),
                  lines.end());
    }
    // Looks at requests to every path, not just uploads.
    for (const auto& r : elsewhere.requests()) EXPECT_NE(r.header("Auth-Token"), token_) << r.path;
}

}  // namespace
