// import_folder, the sync candidate counting, and the shared table of group folder names.
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <fstream>

#include "app/config/filters.hpp"
#include "app/config/groups.hpp"
#include "app/files/candidates.hpp"
#include "app/files/files.hpp"
#include "files_fixture.hpp"

namespace {

namespace vf = velmora::files;
namespace vc = velmora::config;
using nlohmann::json;
using filestest::FileTree;
using testsupport::read_text;
using testsupport::write_text;
namespace fs = std::filesystem;

class Import : public FileTree {
protected:
    void SetUp() override {
        FileTree::SetUp();
        src_ = home_.path() / "Src";
        write_text(src_ / "top.pdf", "top");
        write_text(src_ / "~$lock.docx", "lock");
        write_text(src_ / "draft.tmp", "tmp");
        write_text(src_ / "sub/deep.md", "deep");
        write_text(src_ / "sub/.hidden/h.md", "h");
        write_text(src_ / "node_modules/n.md", "n");
        write_text(src_ / "empty/sub/skip.tmp", "s");
        write_text(src_ / "bad\xff.md", "bad");
        fs::create_symlink("top.pdf", src_ / "link.pdf");
        ASSERT_EQ(::mkfifo((src_ / "fifo.md").c_str(), 0600), 0);
        ::chmod((src_ / "top.pdf").c_str(), 0640);
    }
    fs::path src_;
};

TEST_F(Import, RecursiveAndTopLevel) {
    struct Case {
        const char* dest;
        std::optional<bool> sub;
        std::uint64_t copied, skipped;
        std::vector<std::string> present, absent;
        const char* dest_suffix;
    };
    const Case cases[] = {
        {" /Reports/ ", std::nullopt, 3, 3,
         {"Reports/top.pdf", "Reports/sub/deep.md", "Reports/bad\xff.md"},
         {"Reports/link.pdf", "Reports/sub/.hidden", "Reports/node_modules", "Reports/empty", "Reports/fifo.md",
          "Reports/draft.tmp"},
         "Docs/Reports"},
        {"Flat", false, 2, 2, {"Flat/top.pdf", "Flat/bad\xef\xbf\xbd.md"}, {"Flat/sub"}, "Docs/Flat"},
        {"Two/Levels", true, 3, 3, {"Two/Levels/sub/deep.md"}, {}, "Docs/Two/Levels"},
        // again into the same place: everything is copied again and counted the same
        {"Reports", true, 3, 3, {"Reports/top.pdf"}, {"Reports (2)"}, "Docs/Reports"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest);
        auto out = vf::import_folder(src_.string(), c.dest, c.sub);
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ((*out)["copied"], c.copied);
        EXPECT_EQ((*out)["skipped"], c.skipped);
        EXPECT_EQ((*out)["include_subfolders"], c.sub.value_or(true));
        EXPECT_TRUE((*out)["dest"].get<std::string>().ends_with(c.dest_suffix)) << (*out)["dest"];
        for (const auto& p : c.present) EXPECT_TRUE(fs::exists(root() / p)) << p;
        for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(root() / p))) << p;
    }
    EXPECT_EQ(read_text(root() / "Reports/top.pdf"), "top");
    EXPECT_EQ(fs::status(root() / "Reports/top.pdf").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    for (const auto& e : fs::recursive_directory_iterator(root()))
        EXPECT_NE(e.path().extension(), ".part") << e.path();
}

TEST_F(Import, RefusalsInTheirOrder) {
    write_text(root() / "Inside/x.md", "x");
    struct Case {
        std::string source, dest;
        const char* error;
    };
    const Case cases[] = {
        {(home_.path() / "missing").string(), "", "Source folder not found."},
        {(src_ / "top.pdf").string(), "Reports", "Source folder not found."},
        {src_.string() + std::string("\0/sub", 5), "Reports", "Source folder not found."},
        {src_.string(), "   ", "Destination folder is required."},
        {src_.string(), "///", "Destination folder is required."},
        {src_.string(), "../Escape", "Path outside root"},
        {src_.string(), "out/x", "Path outside root"},
        {r(), "Self", "Destination cannot be inside the source folder."},
        {at("Inside"), "Inside", "Destination cannot be inside the source folder."},
        {at("Inside"), "Inside/Deeper", "Destination cannot be inside the source folder."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.dest);
        auto out = vf::import_folder(c.source, c.dest, std::nullopt);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), c.error);
    }
    EXPECT_TRUE(fs::is_directory(root() / "Inside/Deeper")) << "the destination made before the check stays";
    EXPECT_FALSE(fs::exists(home_.path() / "Escape"));
    // Beside the source is not inside it; a link to a folder is accepted as the source.
    write_text(root() / "Inside2/y.md", "y");
    fs::create_directory_symlink(src_, home_.path() / "SrcLink");
    EXPECT_TRUE(vf::import_folder(at("Inside"), "Inside2/From", std::nullopt).ok());
    auto via_link = vf::import_folder((home_.path() / "SrcLink").string(), "ViaLink", std::nullopt);
    ASSERT_TRUE(via_link.ok()) << via_link.error();
    EXPECT_EQ((*via_link)["copied"], 3);
}

TEST_F(Import, TheFirstErrorStopsAndKeepsWhatWasCopied) {
    // The target of b.md is taken by a folder that holds a file: its copy cannot land.
    const fs::path flat = home_.path() / "Flat";
    write_text(flat / "a.md", "a");
    write_text(flat / "b.md", "b");
    write_text(flat / "c.md", "c");
    write_text(root() / "Dest/b.md/inside.md", "i");
    auto out = vf::import_folder(flat.string(), "Dest", false);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "Is a directory (os error 21)");
    EXPECT_EQ(read_text(root() / "Dest/b.md/inside.md"), "i") << "nothing is replaced by a failed copy";
    for (const auto& e : fs::directory_iterator(root() / "Dest")) {
        EXPECT_NE(e.path().extension(), ".part") << e.path();
        if (e.path().filename() != "b.md") {
            EXPECT_EQ(read_text(e.path()), e.path().stem().string()) << "copied before the error, whole";
        }
    }
}

TEST(ImportFilters, EligibilityFollowsTheFoundationsFilters) {
    // The same names through is_allowed_file_name and through an import walk.
    testsupport::TempHome home;
    const std::vector<std::string> names = {"a.pdf", "b.MD", "c.tmp", "~$d.docx", ".e.md", "f.exe", "g.docx", "h"};
    for (const auto& n : names) write_text(home.path() / "S" / n, n);
    auto cfg = vc::DesktopConfig::defaults();
    cfg.use_keychain = false;
    cfg.root_path = (home.path() / "R").string();
    cfg.root_paths = {cfg.root_path};
    ASSERT_TRUE(vc::write_cfg(cfg).ok());
    auto out = vf::import_folder((home.path() / "S").string(), "D", false);
    ASSERT_TRUE(out.ok()) << out.error();
    std::uint64_t allowed = 0;
    for (const auto& n : names) {
        bool ok = vc::is_allowed_file_name(n);
        allowed += ok;
        EXPECT_EQ(fs::exists(home.path() / "R/D" / n), ok) << n;
    }
    EXPECT_EQ((*out)["copied"], allowed);
    EXPECT_EQ((*out)["skipped"], names.size() - allowed);
}

class Counting : public testsupport::TempHomeTest {
protected:
    fs::path root() const { return home_.path() / "R"; }
    void touch(const std::string& rel, const std::string& data, double mtime) {
        write_text(root() / rel, data);
        struct timespec ts[2];
        ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(mtime);
        ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((mtime - static_cast<double>(ts[0].tv_sec)) * 1e9);
        ASSERT_EQ(::utimensat(AT_FDCWD, (root() / rel).c_str(), ts, 0), 0);
    }
    std::string key(const std::string& rel) const { return root().string() + "/" + rel; }
};

TEST_F(Counting, GroupFolderNames) {
    struct Case {
        const char* name;
        bool group;
    };
    const Case cases[] = {{"Report [abc-123]", true}, {"[x]", true},         {"Notes [A_1]", true},
                          {"Report []", false},       {"Report [a b]", false}, {"Report [x]]", false},
                          {"Notes", false},           {"Report [\xc3\xa9]", false}};
    for (const auto& c : cases) EXPECT_EQ(vf::is_group_folder_name(c.name), c.group) << c.name;
}

TEST_F(Counting, NewChangedUnchanged) {
    const double t = 1700000000.25;
    touch("G [g1]/same.pdf", "12345", t);
    touch("G [g1]/near.pdf", "12345", t);
    touch("G [g1]/edge.pdf", "12345", t);
    touch("G [g1]/far.pdf", "12345", t);
    touch("G [g1]/size.pdf", "12345", t);
    touch("G [g1]/notime.pdf", "12345", t);
    touch("G [g1]/fraction.pdf", "12345", t);
    touch("G [g1]/sub/new.md", "n", t);
    touch("G [g1]/notobject.md", "n", t);
    touch("G [g1]/other-form.md", "n", t);
    touch("G [g1]/skip.tmp", "n", t);
    touch("G [g1]/.hidden/h.md", "n", t);
    touch("G [g1]/node_modules/n.md", "n", t);
    touch("G [g1]/.git/x.md", "n", t);
    touch("Plain/p.md", "n", t);
    touch("loose.md", "n", t);
    touch("Plain/Nested [g2]/x.md", "n", t);
    touch("Report [a b]/x.md", "n", t);
    fs::create_symlink(root() / "G [g1]/same.pdf", root() / "G [g1]/link.pdf");
    fs::create_directory_symlink(root() / "G [g1]", root() / "G [g1]/sub/loop");
    fs::create_directory_symlink(root() / "G [g1]", root() / "Linked [g3]");
    json state = {{"files",
                   {{key("G [g1]/same.pdf"), {{"size", 5}, {"mtime", t}}},
                    {key("G [g1]/near.pdf"), {{"size", 5}, {"mtime", t + 0.9}}},
                    {key("G [g1]/edge.pdf"), {{"size", 5}, {"mtime", t - 1.0}}},
                    {key("G [g1]/far.pdf"), {{"size", 5}, {"mtime", t + 1.5}}},
                    {key("G [g1]/size.pdf"), {{"size", 6}, {"mtime", t}}},
                    {key("G [g1]/notime.pdf"), {{"size", 5}}},
                    {key("G [g1]/fraction.pdf"), {{"size", 5.0}, {"mtime", t}}},
                    {key("G [g1]/notobject.md"), 5},
                    {"G [g1]/other-form.md", {{"size", 1}, {"mtime", t}}}}}};
    ASSERT_TRUE(vc::write_state(state).ok());
    auto tracked = vf::read_tracked_file_meta();
    EXPECT_EQ(tracked.size(), 8u) << "the member that is not an object is left out";
    auto counts = vf::estimate_candidate_counts({root().string()}, tracked);
    // same, near, edge unchanged; far, size, notime, fraction changed; new, notobject,
    // other-form new, and the files outside group folders (p, loose, Nested x, Report x)
    // new as well: every eligible file under the root is a candidate.
    EXPECT_EQ(counts, (vf::CandidateCounts{14, 7, 4, 3}));
    // Two roots naming one tree count it twice; an unlistable root adds nothing.
    auto twice = vf::estimate_candidate_counts({root().string(), root().string(), "/nonexistent/root"}, tracked);
    EXPECT_EQ(twice, (vf::CandidateCounts{28, 14, 8, 6}));
    EXPECT_EQ(vf::estimate_candidate_counts({}, tracked), vf::CandidateCounts{});
}

TEST_F(Counting, MissingOrBrokenStateMakesEveryCandidateNew) {
    touch("G [g1]/a.pdf", "a", 1.0);
    touch("G [g1]/b.pdf", "b", 1.0);
    EXPECT_TRUE(vf::read_tracked_file_meta().empty());
    auto none = vf::estimate_candidate_counts({root().string()}, vf::read_tracked_file_meta());
    EXPECT_EQ(none, (vf::CandidateCounts{2, 2, 0, 0}));
    fs::create_directories(vc::state_path().parent_path());
    std::ofstream(vc::state_path()) << "{\"files\": {";
    EXPECT_TRUE(vf::read_tracked_file_meta().empty());
    write_text(root() / "only-loose.md", "x");
    EXPECT_EQ(vf::estimate_candidate_counts({(home_.path() / "empty").string()}, {}), vf::CandidateCounts{});
    EXPECT_EQ(vf::estimate_candidate_counts({root().string()}, {}), (vf::CandidateCounts{3, 3, 0, 0}));
}

// After the guided setup the roots and the folders given groups are plain folders in the
// group map, not "[id]" folders: every eligible file under each root counts, wherever it
// lies and whatever its folder is called.
TEST_F(Counting, EveryFileUnderTheRootsWhateverTheGroupMapSays) {
    const double t = 1700000000.5;
    touch("loose.md", "l", t);
    touch("Field Work/site.md", "s", t);
    touch("Field Work/Sub/deep.txt", "d", t);
    touch("Field Work/Nested Mapped/inner.md", "i", t);
    touch("Project [g3]/plan.md", "p", t);
    touch("Project [g3]/node_modules/skipped.md", "n", t);
    touch("Field Work/.cache/skipped.md", "n", t);
    touch("Plain/unmapped.md", "u", t);
    const fs::path other = home_.path() / "Other";
    write_text(other / "second-root.md", "o");
    json state = {{"groups",
                   {{"g1", key("Field Work")}, {"g2", json::array({key("Field Work/Nested Mapped")})},
                    {"g0", root().string()}}},
                  {"files",
                   {{key("loose.md"), {{"size", 1}, {"mtime", t}}},
                    {key("Field Work/Nested Mapped/inner.md"), {{"size", 1}, {"mtime", t + 3}}}}}};
    ASSERT_TRUE(vc::write_state(state).ok());
    // loose unchanged; inner changed; site, deep, plan, unmapped and second-root new.
    EXPECT_EQ(vf::estimate_candidate_counts({root().string(), other.string()}, vf::read_tracked_file_meta()),
              (vf::CandidateCounts{7, 5, 1, 1}));

    // The walk that counts them hands out each file once per root with its path text,
    // every folder before what lies in it.
    std::vector<std::string> files, folders;
    vf::walk_sync_candidates(
        {root().string()}, [&](const vf::CandidateFile& f) {
            files.push_back(f.key);
            EXPECT_EQ(f.path(), f.key);
            EXPECT_EQ(f.key.rfind(std::string(f.folder->key) + "/", 0), 0u) << f.key;
        },
        [&](const vf::CandidateFolder& d) {
            folders.emplace_back(d.key);
            if (d.depth > 0) {
                const std::string parent = std::string(d.key).substr(0, d.key.rfind('/'));
                EXPECT_NE(std::find(folders.begin(), folders.end(), parent), folders.end()) << d.key;
            }
        });
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{key("Field Work/Nested Mapped/inner.md"), key("Field Work/Sub/deep.txt"),
                                               key("Field Work/site.md"), key("Plain/unmapped.md"),
                                               key("Project [g3]/plan.md"), key("loose.md")}));
    EXPECT_EQ(folders.front(), root().string());
    EXPECT_EQ(folders.size(), 6u) << "the root, Field Work, Sub, Nested Mapped, Project and Plain; skipped folders "
                                     "are not entered";
}

TEST(GroupFolderNames, SharedTableWithThePage) {
    std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/unit/app/files/group_folder_names.json");
    ASSERT_TRUE(in) << "the shared table is missing";
    json doc = json::parse(in);
    ASSERT_GE(doc["rows"].size(), 20u);
    for (const auto& row : doc["rows"]) {
        const std::string name = row["name"];
        EXPECT_EQ(vc::safe_group_folder_name(name, row["group_id"].get<std::string>()), row["folder"].get<std::string>())
            << json(name).dump();
    }
}

}  // namespace
