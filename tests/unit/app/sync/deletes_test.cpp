// Working off the pending remote deletions: trash names, outright deletion, elements that
// stay queued, failed moves and a concurrent writer of the state.
#include <unistd.h>

#include <atomic>

#include "sync_fixture.hpp"

namespace {

using namespace velmora::sync;
using synctest::Lines;
using nlohmann::json;
namespace fs = std::filesystem;

// The base fixture supplies root_, home_ and lines_. The helpers below build paths as plain
// strings under root_, because the queue and the "files" records of the state hold paths as text.
class Deletes : public synctest::SyncTest {
protected:
    // The returned string is absolute and serves both as the queued path and as the key under
    // "files". The two must be spelled alike, since the tests expect the record to go together
    // with the queue element.
    std::string file(const std::string& rel, const std::string& text = "x") {
        auto p = fs::path(root_) / rel;
        testsupport::write_text(p, text);
        return p.string();
    }
    // The callback changes one field of the config it is handed and writes that whole config back,
    // so the other settings are carried along.
    void set_trash(bool on) {
        ASSERT_TRUE(velmora::config::update_cfg([&](velmora::config::DesktopConfig& cfg) {
                        cfg.delete_to_trash = on;
                        return velmora::config::write_cfg(cfg);
                    }).ok());
    }
    fs::path trash() { return fs::path(root_) / ".velmora-trash"; }
};

// set_trash is not called here, so this runs with the default setting, which moves files to the
// trash. A taken name gets a counter in front of its last extension: with notes.txt and notes
// (1).txt present, the file lands as notes (2).txt. A leading dot does not start an extension, so
// .env becomes .env (1), and archive.tar.gz is split only before .gz.
TEST_F(Deletes, TrashNamesAvoidTakenNames) {
    struct Case {
        std::string name;
        std::vector<std::string> taken;
        std::string lands_as;
    } cases[] = {
        {"notes.txt", {"notes.txt", "notes (1).txt"}, "notes (2).txt"},
        {"README", {"README"}, "README (1)"},
        {".env", {".env"}, ".env (1)"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
        {"fresh.md", {}, "fresh.md"},
    };
    for (const auto& c : cases) {
        for (const auto& t : c.taken) testsupport::write_text(trash() / t, "old");
        // The file lies in a group folder but is looked for directly in the trash: only its file
        // name is carried over. The content differs from the "old" of the taken names, which shows
        // that the new file was moved and none of the old ones was found in its place.
        const std::string path = file("G[g1]/" + c.name, "new " + c.name);
        ASSERT_TRUE(velmora::config::write_state(
                        {{"files", {{path, {{"size", 1}}}, {"other", {{"size", 2}}}}},
                         {"pending_remote_deletes", json::array({{{"path", path}, {"document_id", "d"}}})}})
                        .ok());
        EXPECT_EQ(*apply_pending_remote_deletes(), json(1)) << c.name;
        EXPECT_EQ(testsupport::read_text(trash() / c.lands_as), "new " + c.name) << c.name;
        EXPECT_FALSE(fs::exists(path));
        json state = velmora::config::read_state();
        EXPECT_FALSE(state.contains("pending_remote_deletes")) << "an emptied queue is removed";
        // The record of "other" is untouched; only the record of the path worked off is dropped.
        EXPECT_EQ(state["files"], (json{{"other", {{"size", 2}}}}));
        // Each case must start with just its own taken names in the trash.
        fs::remove_all(trash());
    }
}

TEST_F(Deletes, QueueElementsThatStayLeaveOrFail) {
    set_trash(false);
    const std::string inside = file("G[g1]/a.md");
    // This file is never created. Its queue element uses the relative spelling, which is resolved
    // against the root.
    const std::string gone = (fs::path(root_) / "G[g1]/gone.md").string();
    // A folder is not removed on the strength of a queued file: it stays, with its content.
    const std::string stuck = file("G[g1]/stuck/inner.md");
    const std::string stuck_dir = (fs::path(root_) / "G[g1]/stuck").string();
    // The extra key shows that a staying element is kept whole and not rebuilt from its path.
    const json outside = {{"path", "/nowhere/else.md"}, {"extra", 1}};
    // The seven elements cover each outcome. The one outside the roots stays. The one without a
    // path, the one with an empty path and the bare number 5 leave without being counted. The file
    // inside is deleted and the missing one counts as done, which makes 2. The folder fails and
    // leaves uncounted.
    const json queue = json::array({outside, {{"no_path", true}}, {{"path", ""}}, 5, {{"path", inside}},
                                    {{"path", "G[g1]/gone.md"}}, {{"path", stuck_dir}}});
    ASSERT_TRUE(velmora::config::write_state({{"files", {{inside, 1}, {"G[g1]/gone.md", 1}, {stuck_dir, 1}}},
                                              {"pending_remote_deletes", queue}})
                    .ok());
    EXPECT_EQ(*apply_pending_remote_deletes(lines_.sink()), json(2))
        << "the deleted file and the file that was gone already";
    EXPECT_FALSE(fs::exists(inside));
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(stuck));
    EXPECT_TRUE(fs::is_directory(trash())) << "the trash folder is made for outright deletions too";
    json state = velmora::config::read_state();
    EXPECT_EQ(state["pending_remote_deletes"], json::array({outside})) << "only the element in no root stays";
    // All three records go: the deleted file's, the missing file's under its relative key, and
    // even the folder's, although its removal failed.
    EXPECT_EQ(state["files"], json::object());
    // Comparing the whole log also shows that the malformed elements and the one outside the roots
    // are passed over without a message.
    EXPECT_EQ(lines_.all(), std::vector<std::string>{"[remote-deletes] Could not remove " + stuck_dir +
                                                     ": Is a directory (os error 21)"});
}

// Entries that name the root itself or a folder are refused one by one, each logged with
// its path; the files queued after them are still dealt with, in both modes.
TEST_F(Deletes, TheRootOrAFolderIsRefusedAndTheRestOfTheQueueGoesOn) {
    file("sub/keep.md", "keep");
    file("top.md", "top");
    // Five of these are spellings of the root, relative or absolute, with a trailing slash or with
    // dots that cancel out. "sub" is the one plain folder inside it.
    const std::vector<std::string> refused = {".", "sub/..", root_, root_ + "/", "sub", root_ + "/sub/../."};
    for (bool to_trash : {true, false}) {
        SCOPED_TRACE(to_trash ? "to the trash" : "deleted");
        set_trash(to_trash);
        // Written anew in each pass, because the pass before has taken it away. It is queued
        // behind all refused entries, so it disappears only if none of them stops the run.
        const std::string last = file("last.md", "last");
        json queue = json::array();
        for (const auto& p : refused) queue.push_back({{"path", p}});
        queue.push_back({{"path", last}});
        ASSERT_TRUE(velmora::config::write_state({{"pending_remote_deletes", queue}}).ok());
        Lines lines;
        auto applied = apply_pending_remote_deletes(lines.sink());
        ASSERT_TRUE(applied.ok()) << applied.error();
        EXPECT_EQ(*applied, json(1));
        EXPECT_FALSE(fs::exists(last));
        EXPECT_EQ(fs::exists(trash() / "last.md"), to_trash);
        EXPECT_EQ(testsupport::read_text(fs::path(root_) / "sub/keep.md"), "keep");
        EXPECT_EQ(testsupport::read_text(fs::path(root_) / "top.md"), "top");
        EXPECT_FALSE(velmora::config::read_state().contains("pending_remote_deletes"));
        const auto logged = lines.all();
        // This has to be an assertion that ends the test: the loop below uses one index for both
        // lists.
        ASSERT_EQ(logged.size(), refused.size());
        for (std::size_t i = 0; i < refused.size(); ++i) {
            EXPECT_TRUE(logged[i].starts_with("[remote-deletes] Could not remove ")) << logged[i];
            // The message holds the path as joined to the root, without resolving the dots:
            // "sub/.." is logged as root_ + "/sub/..". An absolute entry appears as it was queued.
            EXPECT_NE(logged[i].find(fs::path(refused[i]).is_absolute() ? refused[i] : root_ + "/" + refused[i]),
                      std::string::npos)
                << logged[i];
        }
        // The first pass leaves last.md in the trash; if it remained, the check of the second pass
        // that nothing was moved there would fail.
        fs::remove_all(trash());
    }
}

// A trash folder that is a link to a folder outside the root is never moved into.
TEST_F(Deletes, ATrashFolderThatIsALinkIsRefused) {
    const fs::path elsewhere = home_.path() / "Elsewhere";
    fs::create_directories(elsewhere);
    // The link is made once and stays for both passes. The argument order is target first, then
    // the link.
    fs::create_directory_symlink(elsewhere, trash());
    for (bool to_trash : {true, false}) {
        SCOPED_TRACE(to_trash ? "to the trash" : "deleted");
        set_trash(to_trash);
        const std::string path = file("G[g1]/n.md", "n");
        ASSERT_TRUE(velmora::config::write_state({{"pending_remote_deletes", json::array({{{"path", path}}})}}).ok());
        Lines lines;
        // Outright deletion does not move anything into the trash folder, so the link stops only
        // the first mode: 0 files are worked off there, 1 in the second.
        EXPECT_EQ(*apply_pending_remote_deletes(lines.sink()), json(to_trash ? 0 : 1));
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_EQ(fs::exists(path), to_trash) << "kept in place rather than moved through the link";
        // The link itself is neither replaced by a real folder nor removed.
        EXPECT_TRUE(fs::is_symlink(trash()));
        if (to_trash) {
            EXPECT_EQ(lines.all(), std::vector<std::string>{"[remote-deletes] Could not remove " + path +
                                                            ": The trash folder is a symbolic link"});
        }
        // The refused element leaves the queue as well, so a later run does not try it again.
        EXPECT_FALSE(velmora::config::read_state().contains("pending_remote_deletes"));
    }
}

// A folder locked for the time of a scope: nothing in it can be renamed or removed, while
// its files can still be read.
class Locked {
public:
    explicit Locked(fs::path dir) : dir_(std::move(dir)), on_(testsupport::lock_folder(dir_, true)) {}
    // Unlocks only what the constructor managed to lock. Without this the folder would stay locked
    // beyond the scope, and its content could not be removed afterwards.
    ~Locked() {
        if (on_) testsupport::lock_folder(dir_, false);
    }
    bool on() const { return on_; }

private:
    // The order of these two fields matters: members are initialised in the order of declaration,
    // and the initialiser of on_ reads dir_, which must have taken over the path by then.
    fs::path dir_;
    bool on_;
};

// The move into the trash falls back to a copy, and the source cannot be removed: the
// copy is taken out again, the failure is logged, the element leaves the queue and is not
// counted; applying again adds nothing to the trash.
TEST_F(Deletes, AFileThatCannotBeRemovedLeavesTheQueueAndNoCopy) {
    const std::string path = file("Locked/notes.md", "mine");
    for (bool to_trash : {true, false}) {
        SCOPED_TRACE(to_trash ? "to the trash" : "deleted");
        set_trash(to_trash);
        // The file was written before the first lock and must survive all four runs. The lock ends
        // with each pass of the outer loop and is taken again in the next.
        Locked locked(fs::path(root_) / "Locked");
        if (!locked.on()) GTEST_SKIP() << "this file system cannot lock a folder";
        // The second round queues the same path again. A copy left by the first would show up in
        // the trash, possibly with a counter in its name.
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(velmora::config::write_state({{"files", {{path, 1}}},
                                                      {"pending_remote_deletes", json::array({{{"path", path}}})}})
                            .ok());
            Lines lines;
            auto applied = apply_pending_remote_deletes(lines.sink());
            ASSERT_TRUE(applied.ok()) << applied.error();
            EXPECT_EQ(*applied, json(0));
            EXPECT_EQ(testsupport::read_text(path), "mine");
            // is_empty throws for a missing path, so this also needs the trash folder to exist, in
            // both modes.
            EXPECT_TRUE(fs::is_empty(trash())) << "no copy is left in the trash";
            // Root is stopped by the immutable flag, a normal user by the read-only folder.
            const std::string denied =
                ::geteuid() == 0 ? "Operation not permitted (os error 1)" : "Permission denied (os error 13)";
            EXPECT_EQ(lines.all(), std::vector<std::string>{"[remote-deletes] Could not remove " + path + ": " + denied});
            json state = velmora::config::read_state();
            EXPECT_FALSE(state.contains("pending_remote_deletes")) << "the element leaves the queue";
            // The record is dropped although the file is still in place.
            EXPECT_EQ(state["files"], json::object());
        }
    }
}

TEST_F(Deletes, AQueueThatIsNoArrayIsRemovedAndAnEmptyStateStaysEmpty) {
    EXPECT_EQ(*apply_pending_remote_deletes(), json(0));
    // Applying to a state that was never written adds no keys to it.
    EXPECT_EQ(velmora::config::read_state(), velmora::config::state_skeleton());
    // An object stands where the queue should be an array. It is removed without counting
    // anything, the unrelated key "x" stays, and no "files" key is created.
    ASSERT_TRUE(velmora::config::write_state({{"pending_remote_deletes", {{"k", 1}}}, {"x", 1}}).ok());
    EXPECT_EQ(*apply_pending_remote_deletes(), json(0));
    EXPECT_EQ(velmora::config::read_state(), (json{{"x", 1}}));
}

// Another writer changes the state while the deletions run: none of its changes is lost.
TEST_F(Deletes, ChangesOfAnotherWriterDuringTheApplyAreKept) {
    json queue = json::array();
    json files = json::object();
    // The number of files gives the run enough length for the writer thread to get changes in
    // between.
    for (int i = 0; i < 300; ++i) {
        const std::string p = file("G[g1]/f" + std::to_string(i) + ".md", std::string(2000, 'a'));
        queue.push_back({{"path", p}});
        files[p] = {{"size", 2000}};
    }
    ASSERT_TRUE(velmora::config::write_state({{"files", files}, {"pending_remote_deletes", queue}}).ok());
    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    // Only this thread raises written, and only after a successful update, so a failed one is
    // repeated with the same number. At the end the numbers 0 to written - 1 have all been stored.
    std::thread writer([&] {
        while (!done) {
            const int n = written.load();
            auto st = velmora::config::update_state([&](json& s) -> platform::Result<bool> {
                // The path lies outside the roots, so the element stays queued whether or not the
                // running apply sees it. If the emptied queue has just been removed, the subscript
                // creates a null value, which push_back turns into an array.
                s["pending_remote_deletes"].push_back({{"path", "/elsewhere/" + std::to_string(n)}});
                s["files"]["agent-" + std::to_string(n)] = {{"size", n}};
                s["agent"]["last_sync_ts"] = n;
                return true;
            });
            if (st) ++written;
        }
    });
    auto applied = apply_pending_remote_deletes();
    done = true;
    // The join comes before the first assertion that can leave the test, since destroying a
    // joinable thread ends the program. It also makes written final for the checks below.
    writer.join();
    ASSERT_TRUE(applied.ok());
    EXPECT_EQ(*applied, json(300));
    json state = velmora::config::read_state();
    // Without a single change by the writer the loop below would pass without checking anything.
    ASSERT_GT(written.load(), 0);
    for (int n = 0; n < written.load(); ++n) {
        EXPECT_TRUE(state["files"].contains("agent-" + std::to_string(n))) << n;
        EXPECT_NE(std::find(state["pending_remote_deletes"].begin(), state["pending_remote_deletes"].end(),
                            json{{"path", "/elsewhere/" + std::to_string(n)}}),
                  state["pending_remote_deletes"].end())
            << n;
    }
    // Equal sizes mean that none of the 300 worked-off elements came back and none of the writer's
    // was stored twice.
    EXPECT_EQ(state["pending_remote_deletes"].size(), static_cast<std::size_t>(written.load()));
    EXPECT_EQ(state["files"].size(), static_cast<std::size_t>(written.load()));
}

// Of the three files, the one under node_modules is not a candidate, which leaves 2. b.md has no
// record and is new; a.md has one and counts as unchanged.
TEST_F(Deletes, EstimateCountsTheGroupFolders) {
    const std::string a = file("G[g1]/a.md", "aaa");
    file("G[g1]/b.md", "bbb");
    file("G[g1]/node_modules/c.md");
    struct stat st;
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    const double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    // The recorded size matches the 3 bytes of a.md, while the recorded time is one second later
    // than the real one. The file still counts as unchanged, so a difference of that size is
    // tolerated.
    ASSERT_TRUE(velmora::config::write_state({{"files", {{a, {{"size", 3}, {"mtime", mtime + 1.0}}}}}}).ok());
    EXPECT_EQ(*estimate_sync(), (json{{"candidate_count", 2}, {"new_count", 1}, {"changed_count", 0},
                                      {"unchanged_count", 1}, {"feedback_count", 1}, {"roots", {root_}}}));
}

}  // namespace
