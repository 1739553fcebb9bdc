// import_folder, the sync candidate counting, and the shared table of group folder names.
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>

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

// Adds a source folder beside the root, laid out so that one walk meets files to copy, files to
// skip and entries to pass over. Three files are eligible: top.pdf, sub/deep.md and the one whose
// name is not UTF-8. Three are refused by name and counted as skipped: ~$lock.docx, draft.tmp and
// empty/sub/skip.tmp. The link, the FIFO and whatever lies in .hidden and node_modules appear in
// neither count. The tests below rest on these numbers, so a file added here changes what they
// must expect.
class Import : public FileTree {
protected:
    void SetUp() override {
        // The base goes first: it builds the root and writes the configuration that makes it the
        // active one, which the relative destinations below are resolved against.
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
        // The target is relative, so a link copied as a link would resolve to the new top.pdf
        // beside it and pass for a real file.
        fs::create_symlink("top.pdf", src_ / "link.pdf");
        // The name alone is eligible. Opening a FIFO to read blocks until a writer comes, so the
        // walk has to judge the entry by its kind before it opens it.
        ASSERT_EQ(::mkfifo((src_ / "fifo.md").c_str(), 0600), 0);
        ::chmod((src_ / "top.pdf").c_str(), 0640);
    }
    fs::path src_;
};

// Runs four imports one after another into the same root, so the order of the table matters: the
// last case imports over what the first one left. The counts are for one import and do not add up
// over the runs.
TEST_F(Import, RecursiveAndTopLevel) {
    struct Case {
        const char* dest;
        std::optional<bool> sub;
        std::uint64_t copied, skipped;
        std::vector<std::string> present, absent;
        const char* dest_suffix;
    };
    // The first destination has blanks and slashes around it, which are stripped, and no choice
    // about subfolders, which means with them. Without subfolders only the top level is looked at:
    // top.pdf and the oddly named file are copied, the lock file and draft.tmp skipped, giving 2
    // and 2. Note the odd name: the recursive import keeps its raw byte, the flat one writes
    // U+FFFD in its place. Reports/empty is absent since a folder with nothing eligible below it
    // is not made.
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
        // Only the end of the path is compared, because the home in front of it is a temporary
        // folder.
        EXPECT_TRUE((*out)["dest"].get<std::string>().ends_with(c.dest_suffix)) << (*out)["dest"];
        for (const auto& p : c.present) EXPECT_TRUE(fs::exists(root() / p)) << p;
        // symlink_status looks at the entry itself. A plain exists would follow a copied link and
        // miss one whose target is gone.
        for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(root() / p))) << p;
    }
    EXPECT_EQ(read_text(root() / "Reports/top.pdf"), "top");
    // The set-up gave the source mode 0640, and the copy has to carry it: read and write for the
    // owner, read for the group. The mask leaves out the bits beyond the nine permission bits.
    EXPECT_EQ(fs::status(root() / "Reports/top.pdf").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Looks over the whole root after all four imports for leftovers named .part. The iterator
    // does not enter linked folders by default, so the links inside the fixture's tree add
    // nothing.
    for (const auto& e : fs::recursive_directory_iterator(root()))
        EXPECT_NE(e.path().extension(), ".part") << e.path();
}

// Each row breaks one rule, and the first breaks two: the source is missing and the destination is
// empty. The answer there names the source, which fixes that the source is checked before the
// destination.
TEST_F(Import, RefusalsInTheirOrder) {
    write_text(root() / "Inside/x.md", "x");
    struct Case {
        std::string source, dest;
        const char* error;
    };
    // The explicit length keeps the NUL inside the third source. Built from the bare literal, the
    // string would end at the NUL and name the valid source folder. The last three rows show that
    // the source itself counts as inside it, as does a folder below it, also when the source is
    // the root.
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
    // The climbing destination has to be refused before a folder is made for it, unlike the one
    // just checked.
    EXPECT_FALSE(fs::exists(home_.path() / "Escape"));
    // Beside the source is not inside it; a link to a folder is accepted as the source.
    write_text(root() / "Inside2/y.md", "y");
    fs::create_directory_symlink(src_, home_.path() / "SrcLink");
    // The path of Inside2 begins with the text of Inside, so a bare prefix comparison would refuse
    // this import. The check has to compare whole path components.
    EXPECT_TRUE(vf::import_folder(at("Inside"), "Inside2/From", std::nullopt).ok());
    auto via_link = vf::import_folder((home_.path() / "SrcLink").string(), "ViaLink", std::nullopt);
    ASSERT_TRUE(via_link.ok()) << via_link.error();
    // The link leads to the same source tree, so the recursive count of three holds here too.
    EXPECT_EQ((*via_link)["copied"], 3);
}

// Makes the copy fail on one of three files. Directory order is not fixed, so a.md and c.md may
// come before or after the failing b.md, and the test must not expect either of them to be there.
// It checks only that whatever did land is complete.
TEST_F(Import, TheFirstErrorStopsAndKeepsWhatWasCopied) {
    // The target of b.md is taken by a folder that holds a file: its copy cannot land.
    const fs::path flat = home_.path() / "Flat";
    write_text(flat / "a.md", "a");
    write_text(flat / "b.md", "b");
    write_text(flat / "c.md", "c");
    write_text(root() / "Dest/b.md/inside.md", "i");
    auto out = vf::import_folder(flat.string(), "Dest", false);
    ASSERT_FALSE(out.ok());
    // 21 is EISDIR on Linux; the error text carries the system's number and wording.
    EXPECT_EQ(out.error(), "Is a directory (os error 21)");
    EXPECT_EQ(read_text(root() / "Dest/b.md/inside.md"), "i") << "nothing is replaced by a failed copy";
    for (const auto& e : fs::directory_iterator(root() / "Dest")) {
        EXPECT_NE(e.path().extension(), ".part") << e.path();
        if (e.path().filename() != "b.md") {
            // Each source file holds its own stem as content, a.md holding "a", so a cut or
            // mixed-up copy shows here.
            EXPECT_EQ(read_text(e.path()), e.path().stem().string()) << "copied before the error, whole";
        }
    }
}

// Ties the import to the name filter without writing down a verdict: the expected result of each
// name is whatever is_allowed_file_name says. A change to the filter's list needs no change here,
// but a second rule inside the import would fail.
TEST(ImportFilters, EligibilityFollowsTheFoundationsFilters) {
    // The same names through is_allowed_file_name and through an import walk.
    testsupport::TempHome home;
    const std::vector<std::string> names = {"a.pdf", "b.MD", "c.tmp", "~$d.docx", ".e.md", "f.exe", "g.docx", "h"};
    // The name serves as the content too; only presence at the destination matters here.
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
        // The bool adds 1 or 0, so this ends as the number of eligible names.
        allowed += ok;
        EXPECT_EQ(fs::exists(home.path() / "R/D" / n), ok) << n;
    }
    EXPECT_EQ((*out)["copied"], allowed);
    // A refused name must still be counted. With eight names, copied and skipped have to add up to
    // eight, including the one that starts with a dot.
    EXPECT_EQ((*out)["skipped"], names.size() - allowed);
}

// Holds a root R in a temporary home for the counting tests. The roots are passed to the functions
// under test directly, so no configuration is written here; what is on disk and the state file
// decide the counts.
class Counting : public testsupport::TempHomeTest {
protected:
    fs::path root() const { return home_.path() / "R"; }
    // Writes a file and sets its times, so that the comparison with a recorded mtime does not
    // depend on when the test runs. The whole seconds and the fraction are split by truncation:
    // 1700000000.25 gives 1700000000 s and 250000000 ns. A negative time with a fraction would
    // give negative nanoseconds, which utimensat rejects. A failed assertion here leaves only this
    // helper, not the test that called it.
    void touch(const std::string& rel, const std::string& data, double mtime) {
        write_text(root() / rel, data);
        struct timespec ts[2];
        ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(mtime);
        ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((mtime - static_cast<double>(ts[0].tv_sec)) * 1e9);
        ASSERT_EQ(::utimensat(AT_FDCWD, (root() / rel).c_str(), ts, 0), 0);
    }
    // Joins by text, since the records in the state are looked up by the path as a string. The
    // root has no slash at its end, so exactly one separates the parts.
    std::string key(const std::string& rel) const { return root().string() + "/" + rel; }
};

TEST_F(Counting, GroupFolderNames) {
    struct Case {
        const char* name;
        bool group;
    };
    // The table fixes the form: the name ends in brackets around an id that is not empty and holds
    // letters, digits, hyphen or underscore in these examples. Text before the bracket is
    // optional. A blank, a second closing bracket or a non-ASCII letter in the id rules the name
    // out.
    const Case cases[] = {{"Report [abc-123]", true}, {"[x]", true},         {"Notes [A_1]", true},
                          {"Report []", false},       {"Report [a b]", false}, {"Report [x]]", false},
                          {"Notes", false},           {"Report [\xc3\xa9]", false}};
    for (const auto& c : cases) EXPECT_EQ(vf::is_group_folder_name(c.name), c.group) << c.name;
}

// Ten files in one group folder cover the ways a file can differ from its record. Everything else
// in the tree is there to be left out, and would raise the first count above ten if the walk took
// it up.
TEST_F(Counting, NewChangedUnchanged) {
    // A quarter second is exact in binary, so the time survives the trip through timespec and JSON
    // and the record one second away differs by exactly 1.0.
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
    // This link points back to its own ancestor. A walk that followed it would meet the same files
    // again and again.
    fs::create_directory_symlink(root() / "G [g1]", root() / "G [g1]/sub/loop");
    fs::create_directory_symlink(root() / "G [g1]", root() / "Linked [g3]");
    // The modification times allow a difference of up to one second, inclusive: 0.9 and 1.0 count
    // as unchanged, 1.5 as changed. A record without mtime, or with its size written as 5.0 rather
    // than 5, matches nothing and makes the file changed, not new. A record under a relative path
    // is read but belongs to no file, because files are looked up by their full path.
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
    // Nine records are written. The relative one is among the eight kept, although no file will
    // match it.
    EXPECT_EQ(tracked.size(), 8u) << "the member that is not an object is left out";
    auto counts = vf::estimate_candidate_counts({root().string()}, tracked);
    // same, near, edge unchanged; far, size, notime, fraction changed; new, notobject,
    // other-form new. Nothing outside the group folder counts: not the loose file, the plain
    // folder, the group folder inside it, "Report [a b]", the links or what the skipped
    // folders hold.
    EXPECT_EQ(counts, (vf::CandidateCounts{10, 3, 4, 3}));
    // Two roots naming one tree count it twice; an unlistable root adds nothing.
    auto twice = vf::estimate_candidate_counts({root().string(), root().string(), "/nonexistent/root"}, tracked);
    // Each count is double that of the single root: the roots are walked one by one and files are
    // not compared across them.
    EXPECT_EQ(twice, (vf::CandidateCounts{20, 6, 8, 6}));
    EXPECT_EQ(vf::estimate_candidate_counts({}, tracked), vf::CandidateCounts{});
}

// Nothing readable in the state means nothing is known as synced, so each candidate counts as new.
// A missing file and a broken one give the same empty result, not an error.
TEST_F(Counting, MissingOrBrokenStateMakesEveryCandidateNew) {
    touch("G [g1]/a.pdf", "a", 1.0);
    touch("G [g1]/b.pdf", "b", 1.0);
    EXPECT_TRUE(vf::read_tracked_file_meta().empty());
    auto none = vf::estimate_candidate_counts({root().string()}, vf::read_tracked_file_meta());
    EXPECT_EQ(none, (vf::CandidateCounts{2, 2, 0, 0}));
    // The broken text is written by hand, past write_state, so the folder for the state file has
    // to be made first.
    fs::create_directories(vc::state_path().parent_path());
    std::ofstream(vc::state_path()) << "{\"files\": {";
    EXPECT_TRUE(vf::read_tracked_file_meta().empty());
    write_text(root() / "only-loose.md", "x");
    EXPECT_EQ(vf::estimate_candidate_counts({(home_.path() / "empty").string()}, {}), vf::CandidateCounts{});
    // The loose file was added meanwhile, yet the count stays at two because it lies in no group
    // folder.
    EXPECT_EQ(vf::estimate_candidate_counts({root().string()}, {}), (vf::CandidateCounts{2, 2, 0, 0}));
}

// The state file as it lies on disk, read whole whatever its size or form.
TEST_F(Counting, TheStateFileIsReadWholeInEveryForm) {
    const std::string record = "{\"files\": {\"" + key("G [g1]/a.md") + "\": {\"size\": 1, \"mtime\": 2}}}";
    std::string large = "{\"files\": {";
    for (int i = 0; i < 5000; ++i) large += "\"" + key("G [g1]/" + std::to_string(i)) + "\": {\"size\": " + std::to_string(i) + "},";
    // The long text comes after the records and is 3 MiB, so a reader with a fixed limit would cut
    // the document inside it and lose all 5001 records: the 5000 of the loop and a.md.
    large += "\"" + key("G [g1]/a.md") + "\": {\"size\": 1}}, \"tasks\": \"" + std::string(3 << 20, 't') + "\"}";
    struct Case {
        const char* what;
        std::string text;
        std::size_t tracked;
    };
    // The cut record loses two of its three closing braces and is no longer JSON. It then yields
    // no records at all, not the one that was complete before the cut.
    const Case cases[] = {
        {"a record", record, 1},
        {"empty", "", 0},
        {"a byte-order mark first", "\xef\xbb\xbf" + record, 1},
        {"cut short", record.substr(0, record.size() - 2), 0},
        {"several megabytes", large, 5001},
    };
    fs::create_directories(vc::state_path().parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The inner block closes the stream, so the bytes are written out before the rename.
            // The rename puts a complete new file in place of the last case's in one step.
            std::ofstream out(vc::state_path().string() + ".new", std::ios::binary);
            out << c.text;
        }
        fs::rename(vc::state_path().string() + ".new", vc::state_path());
        const auto read = vf::read_sync_record();
        EXPECT_EQ(read->tracked.size(), c.tracked);
        // Guarded because at() throws for a key that is not there, as in the cases that expect no
        // records.
        if (c.tracked) {
            EXPECT_EQ(read->tracked.at(key("G [g1]/a.md")).size, 1u);
        }
    }
}

// The setup dialog asks for an estimate at each of its refresh points: the records of an
// unchanged state are read once, and any write of the file is read anew.
TEST_F(Counting, TheRecordsOfAnUnchangedStateAreReadOnce) {
    ASSERT_TRUE(vc::write_state({{"files", {{key("G [g1]/a.md"), {{"size", 1}, {"mtime", 1.0}}}}}}).ok());
    // The returned owner is gone at the end of this statement. A weak pointer that still finds the
    // object proves that something else keeps it, which is how the test sees the cache without
    // holding the record alive itself.
    std::weak_ptr<const vf::SyncRecord> first = vf::read_sync_record();
    ASSERT_FALSE(first.expired()) << "the records are let go of after each read";
    // The same address means the same object, so the second call did not parse the file again.
    EXPECT_EQ(vf::read_sync_record().get(), first.lock().get());
    EXPECT_EQ(first.lock()->tracked.size(), 1u);
    // The new state differs both in a value and in its set of members. Serving the old object
    // would fail on the size as well as on the map.
    ASSERT_TRUE(vc::write_state({{"files", {{key("G [g1]/a.md"), {{"size", 2}, {"mtime", 1.0}}}}},
                                 {"groups", {{"g2", key("Plain")}}}}).ok());
    const auto second = vf::read_sync_record();
    EXPECT_EQ(second->tracked.at(key("G [g1]/a.md")).size, 2u);
    // The state lists a path under each group; the record turns that round and looks up the group
    // by the folder's path.
    EXPECT_EQ(second->mapped.at(key("Plain")), "g2");
}

// The estimate reads a state just written while it walks, with the group map of the state
// read before: whatever was written, its counts are those of a whole read and then a walk.
TEST_F(Counting, TheEstimateOfEachWrittenStateCountsAsAfterAWholeRead) {
    const double t = 1700000000.5;
    touch("G [g1]/a.pdf", "a", t);
    touch("G [g1]/b.pdf", "b", t);
    touch("G [g1]/c.pdf", "c", t);
    touch("Mapped/m.md", "m", t);
    touch("Mapped/.cache/x.md", "x", t);
    const json mapped = {{"g2", key("Mapped")}};
    // Records enough that the read outlasts the walk of this small tree.
    json filler = json::object();
    // These records name files that do not exist. They make the state large but add nothing to the
    // counts, since only files found on disk are counted.
    for (int i = 0; i < 30000; ++i) filler[key("Old [g9]/gone " + std::to_string(i) + ".pdf")] = {{"size", i}, {"mtime", t}};
    const auto with_filler = [&](json files) {
        for (const auto& [k, v] : filler.items()) files[k] = v;
        return files;
    };
    // Each file holds one byte. The first record therefore matches any of them, and the second,
    // with size 2, makes whichever file it is given to changed.
    const json a_same = {{"size", 1}, {"mtime", t}}, b_other = {{"size", 2}, {"mtime", t}};
    struct Case {
        const char* what;
        std::optional<json> state;  // nothing: no state file
        vf::CandidateCounts counts;
    };
    // The counts are total, new, changed and unchanged. In the first case a.pdf matches, b.pdf
    // differs in size, and c.pdf and Mapped/m.md have no record: 4, 2, 1, 1. With the group map
    // gone, the record of Mapped/m.md stays but its file is no longer walked, so three candidates
    // remain, of which a.pdf is unchanged.
    const Case cases[] = {
        {"groups and two records", json{{"files", {{key("G [g1]/a.pdf"), a_same}, {key("G [g1]/b.pdf"), b_other}}}, {"groups", mapped}},
         {4, 2, 1, 1}},
        {"the same groups, every file recorded",
         json{{"files", {{key("G [g1]/a.pdf"), a_same}, {key("G [g1]/b.pdf"), a_same}, {key("G [g1]/c.pdf"), b_other},
                         {key("Mapped/m.md"), a_same}}},
              {"groups", mapped}},
         {4, 0, 1, 3}},
        {"the group map gone", json{{"files", {{key("G [g1]/a.pdf"), a_same}, {key("Mapped/m.md"), a_same}}}}, {3, 2, 0, 1}},
        {"the group map back, many records",
         json{{"files", with_filler({{key("G [g1]/a.pdf"), a_same}, {key("Mapped/m.md"), b_other}})}, {"groups", mapped}},
         {4, 2, 1, 1}},
        {"the same again, rewritten", json{{"files", with_filler({{key("G [g1]/c.pdf"), a_same}})}, {"groups", mapped}}, {4, 3, 0, 1}},
        {"not JSON", std::nullopt, {3, 3, 0, 0}},
        {"the group map back", json{{"groups", mapped}}, {4, 4, 0, 0}},
        {"no state file", std::nullopt, {3, 3, 0, 0}},
    };
    // Two cases carry no state. The first of them leaves broken text in the file, the second
    // removes it, and this flag tells them apart.
    bool broken = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.state) {
            ASSERT_TRUE(vc::write_state(*c.state).ok());
        } else if (!broken) {
            std::ofstream(vc::state_path()) << "{\"files\": {\"" << key("G [g1]/a.pdf") << "\": {\"size\": 1, \"mtime\": " << t;
            broken = true;
        } else {
            fs::remove(vc::state_path());
        }
        // This has to be the first read after the write. If the record were read before it, the
        // estimate would find the new state already known and its path for a state just written
        // would go untested.
        EXPECT_EQ(vf::estimate_state_counts({root().string()}), c.counts);
        const auto record = vf::read_sync_record();
        // The plain way as the yardstick: read the whole record, then walk with its map.
        EXPECT_EQ(vf::estimate_candidate_counts({root().string()}, record->tracked, record->mapped), c.counts);
        EXPECT_EQ(vf::estimate_state_counts({root().string()}), c.counts) << "read once more, unchanged";
    }
}

TEST_F(Counting, GroupFolderNamesDecideWhatCounts) {
    // Each case: a folder directly in the root (or deeper), holding one eligible file.
    struct Case {
        const char* folder;
        bool counted;
    };
    const Case cases[] = {
        {"Report [abc-123]", true}, {"[x]", true},           {"Notes [A_1]", true},
        {"Report []", false},       {"Report [a b]", false}, {"Report [x]]", false},
        {"Notes", false},           {"Plain/Inner [g9]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // Starts from an empty root, or the group folder of the case before would be counted
        // again.
        fs::remove_all(root());
        touch(std::string(c.folder) + "/doc.md", "d", 1.0);
        touch(std::string(c.folder) + "/deeper/more.md", "m", 1.0);
        touch("loose.md", "l", 1.0);
        // The file in the folder and the one a level deeper count, the loose one does not. The
        // name only matters directly in the root: Inner [g9] below Plain gives nothing.
        const std::uint64_t n = c.counted ? 2 : 0;
        EXPECT_EQ(vf::estimate_candidate_counts({root().string()}, {}), (vf::CandidateCounts{n, n, 0, 0}));
    }
}

// After the guided setup the roots and the folders given groups are plain folders in the
// group map, not "[id]" folders. A pass takes up the group folders and the mapped folders
// of each root, each file once, in the group of its innermost mapped or group folder.
TEST_F(Counting, MappedFoldersCountBesideTheGroupFolders) {
    const double t = 1700000000.5;
    touch("loose.md", "l", t);
    touch("Field Work/site.md", "s", t);
    touch("Field Work/Sub/deep.txt", "d", t);
    touch("Field Work/.cache/skipped.md", "n", t);
    touch("Project [g3]/plan.md", "p", t);
    touch("Project [g3]/node_modules/skipped.md", "n", t);
    touch("Project [g3]/Drafts/draft.md", "r", t);
    touch("Project [g3]/.hidden/mapped/inside.md", "h", t);
    touch("Renamed [g4]/renamed.md", "r", t);
    touch("Plain/unmapped.md", "u", t);
    const fs::path other = home_.path() / "Other";
    const fs::path outside = home_.path() / "Outside";
    write_text(other / "second-root.md", "o");
    write_text(outside / "never.md", "n");
    // The setup stores canonical paths; the root is also given through a link.
    const fs::path linked = home_.path() / "RootLink";
    fs::create_directory_symlink(root(), linked);
    // A group's value may be one path or an array of paths, and both forms appear here.
    json state = {{"groups",
                   {{"g1", key("Field Work")},
                    // inside a group folder: counted once, in its own group
                    {"g2", json::array({key("Project [g3]/Drafts"), key("Project [g3]/.hidden/mapped/")})},
                    // a group folder mapped to another group than its name says
                    {"g5", key("Renamed [g4]")},
                    // outside every root, and a path that goes up out of the root
                    {"g6", json::array({outside.string(), key("Field Work/../../Outside")})}}},
                  {"files",
                   {{key("Field Work/site.md"), {{"size", 1}, {"mtime", t}}},
                    {key("Project [g3]/plan.md"), {{"size", 1}, {"mtime", t + 3}}}}}};
    ASSERT_TRUE(vc::write_state(state).ok());
    const auto kept = vf::read_sync_record();
    const vf::SyncRecord& record = *kept;
    // All six paths are kept, also the two that lead outside the root. They are two entries
    // because the one with dot-dot is not folded into the other. Leaving them out is the work of
    // the walk.
    EXPECT_EQ(record.mapped.size(), 6u);
    EXPECT_EQ(record.mapped.at(key("Project [g3]/.hidden/mapped")), "g2") << "stored without the trailing slash";
    // site unchanged; plan changed; deep, draft, inside, renamed new. Not loose, unmapped,
    // the skipped folders' files, second-root or never.
    EXPECT_EQ(vf::estimate_candidate_counts({root().string(), other.string()}, record.tracked, record.mapped),
              (vf::CandidateCounts{6, 4, 1, 1}));
    // Through the root's link the same folders are found, under the link's path.
    EXPECT_EQ(vf::estimate_candidate_counts({linked.string()}, {}, record.mapped), (vf::CandidateCounts{6, 6, 0, 0}));

    // The walk that counts them hands out each file once with its path text and group,
    // every folder before what lies in it.
    std::map<std::string, std::string> files;
    std::vector<std::string> folders;
    vf::walk_sync_candidates(
        {root().string()}, record.mapped,
        [&](const vf::CandidateFile& f) {
            // emplace reports false for a key already present, so a file handed out twice fails at
            // once instead of overwriting its first group.
            EXPECT_TRUE(files.emplace(f.key, std::string(f.folder->group_id)).second) << "twice: " << f.key;
            EXPECT_EQ(f.path(), f.key);
            // rfind from position 0 tests for a prefix: the folder handed over with a file lies on
            // that file's path.
            EXPECT_EQ(f.key.rfind(std::string(f.folder->key) + "/", 0), 0u) << f.key;
        },
        [&](const vf::CandidateFolder& d) { folders.emplace_back(d.key); });
    EXPECT_EQ(files, (std::map<std::string, std::string>{{key("Field Work/Sub/deep.txt"), "g1"},
                                                         {key("Field Work/site.md"), "g1"},
                                                         {key("Project [g3]/.hidden/mapped/inside.md"), "g2"},
                                                         {key("Project [g3]/Drafts/draft.md"), "g2"},
                                                         {key("Project [g3]/plan.md"), "g3"},
                                                         {key("Renamed [g4]/renamed.md"), "g5"}}));
    // Sorted because the order of siblings is not fixed. The list keeps duplicates, so a folder
    // reported twice would fail too. Project [g3]/.hidden is absent although the mapped folder
    // inside it is there: a skipped folder is passed through only to reach a mapped one.
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{key("Field Work"), key("Field Work/Sub"), key("Project [g3]"),
                                                 key("Project [g3]/.hidden/mapped"), key("Project [g3]/Drafts"),
                                                 key("Renamed [g4]")}));

    // A root mapped as a whole takes up everything under it that is eligible, still once
    // per file, the mapped and group folders in their own groups.
    json whole = state;
    whole["groups"]["g0"] = root().string();
    ASSERT_TRUE(vc::write_state(whole).ok());
    const auto all = vf::read_sync_record();
    files.clear();
    vf::walk_sync_candidates({root().string()}, all->mapped, [&](const vf::CandidateFile& f) {
        EXPECT_TRUE(files.emplace(f.key, std::string(f.folder->group_id)).second) << "twice: " << f.key;
    });
    // The six files from before plus loose.md and Plain/unmapped.md. The files in .cache and
    // node_modules stay out even when the root itself is mapped.
    EXPECT_EQ(files.size(), 8u);
    // The size is checked first because operator[] adds a missing key, with an empty group that
    // then fails the comparison.
    EXPECT_EQ(files[key("loose.md")], "g0");
    EXPECT_EQ(files[key("Plain/unmapped.md")], "g0");
    EXPECT_EQ(files[key("Project [g3]/Drafts/draft.md")], "g2");
}

TEST_F(Counting, LinksOnTheWayToAMappedFolderAreNotFollowed) {
    touch("Real/doc.md", "d", 1.0);
    const fs::path elsewhere = home_.path() / "Elsewhere";
    write_text(elsewhere / "Inner/secret.md", "s");
    fs::create_directory_symlink(elsewhere, root() / "Via");
    fs::create_directory_symlink(root() / "Real", root() / "RealLink");
    // One mapped path runs through a link, one is a link itself, and one is a real folder. Only
    // the last gives a file. Following RealLink as well would count doc.md twice.
    const vf::MappedFolders mapped = {{key("Via/Inner"), "g1"}, {key("RealLink"), "g2"}, {key("Real"), "g3"}};
    EXPECT_EQ(vf::estimate_candidate_counts({root().string()}, {}, mapped), (vf::CandidateCounts{1, 1, 0, 0}));
}

TEST(GroupFolderNames, SharedTableWithThePage) {
    std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/unit/app/files/group_folder_names.json");
    ASSERT_TRUE(in) << "the shared table is missing";
    json doc = json::parse(in);
    // Guards against a table that is empty or was cut down, with which the loop would pass while
    // checking little or nothing.
    ASSERT_GE(doc["rows"].size(), 20u);
    for (const auto& row : doc["rows"]) {
        // The name and the id go in as the table gives them, and the folder name must match to the
        // byte. On failure the name is printed as JSON, which makes blanks and control characters
        // visible.
        const std::string name = row["name"];
        EXPECT_EQ(vc::safe_group_folder_name(name, row["group_id"].get<std::string>()), row["folder"].get<std::string>())
            << json(name).dump();
    }
}

}  // namespace
