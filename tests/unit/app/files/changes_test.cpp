// write_file, create_folder, rename_entry, move_entry and delete_entry (without the
// service) over the small tree, each mend as a row: nothing replaced, nothing written
// through a link or outside the root, the root never deleted, state records following.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "app/config/state.hpp"
#include "app/files/base64.hpp"
#include "app/files/beneath.hpp"
#include "app/files/files.hpp"
#include "files_fixture.hpp"

namespace {

namespace vf = velmora::files;
namespace vc = velmora::config;
using nlohmann::json;
using filestest::FileTree;
using testsupport::read_text;
using velmora::files::Fd;
namespace fs = std::filesystem;

// write_file takes its content as base64 text, so plain test bytes go through here first.
std::string b64(const std::string& s) { return vf::base64_encode(s); }

using WriteFile = FileTree;

// One tree serves every row, and the rows run in order: a name taken by an earlier row is what
// forces the number in a later one, so reordering them changes the expected places.
TEST_F(WriteFile, NewFilesFoldersAndUniqueNames) {
    struct Case {
        const char* rel;
        std::string data;
        // Differs from rel when the name was already taken, when dot parts fold away, or when a
        // folder on the way is a link.
        const char* lands_at;  // where the bytes end up
    };
    // Numbering starts at 2. The first report.pdf takes the plain name, the second finds it taken
    // and becomes "report (2).pdf", the third finds both taken and becomes "report (3).pdf". A
    // dotfile gets its number at the end, and bytes written under "inner" land in Reports, where
    // that link leads.
    const Case cases[] = {
        {"Remote/2024/report.pdf", "r1", "Remote/2024/report.pdf"},
        {"Remote/2024/report.pdf", "r2", "Remote/2024/report (2).pdf"},
        {"Remote/2024/report.pdf", "r3", "Remote/2024/report (3).pdf"},
        {"a.txt", "second", "a (2).txt"},
        {".hidden", "h", ".hidden"},
        {".hidden", "h2", ".hidden (2)"},
        {"empty.md", "", "empty.md"},
        {"./Reports/../x/../n.md", "dots", "n.md"},
        {"inner/2024/via-link.txt", "v", "Reports/2024/via-link.txt"},
        {"Blank [x] \xc3\xbc.md", "u", "Blank [x] \xc3\xbc (2).md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        auto out = vf::write_file(c.rel, b64(c.data));
        ASSERT_TRUE(out.ok()) << out.error();
        // Success carries JSON null, so a caller is not told through the result that a numbered
        // name was used.
        EXPECT_TRUE(out->is_null());
        EXPECT_EQ(read_text(root() / c.lands_at), c.data);
    }
    EXPECT_EQ(read_text(root() / "a.txt"), "alpha") << "the existing file is untouched";
    // Two later rows asked for this same path; the first content must outlive both.
    EXPECT_EQ(read_text(root() / "Remote/2024/report.pdf"), "r1");
    // No temporary file is left beside the targets.
    for (const auto& e : fs::recursive_directory_iterator(root(), fs::directory_options::none))
        EXPECT_NE(e.path().extension(), ".part") << e.path();
}

TEST_F(WriteFile, Refusals) {
    struct Case {
        // A std::string and not a C string, because one row holds a NUL: its eight bytes are
        // "nul", the NUL and ".txt", and a plain literal would end after "nul".
        std::string rel;
        // Already in the form write_file receives, since the last two rows need base64 that the
        // encoder would not produce.
        std::string data;
        const char* error;
    };
    // The texts are compared whole, so a changed wording or error number fails here. "Zm9vYg" has
    // six characters where padded base64 needs a multiple of four; in "Zm9v\nYg==" the newline is
    // byte 10 and stands after four valid characters, hence "symbol 10, offset 4".
    const Case cases[] = {
        {"../Docs2/evil.txt", b64("x"), "Path outside root"},
        {(home_.path() / "Docs2/evil.txt").string(), b64("x"), "Path outside root"},
        {"out/evil.txt", b64("x"), "Path outside root"},
        {"dangling", b64("x"), "Path outside root"},
        {"inner", b64("x"), "Cannot write through a symbolic link"},
        {std::string("nul\0.txt", 8), b64("x"), "Path outside root"},
        {"", b64("x"), "Is a directory (os error 21)"},
        {"Reports", b64("x"), "Is a directory (os error 21)"},
        {"a.txt/inside", b64("x"), "Not a directory (os error 20)"},
        {"Made/unpadded.txt", "Zm9vYg", "Invalid input length"},
        {"Made2/broken.txt", "Zm9v\nYg==", "Invalid symbol 10, offset 4."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        auto out = vf::write_file(c.rel, c.data);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), c.error);
    }
    // An error alone does not show that nothing was written, so both outside folders are looked
    // at: Docs2 for the ".." and absolute rows, Outside for the row through the link "out".
    EXPECT_FALSE(fs::exists(home_.path() / "Docs2/evil.txt"));
    EXPECT_FALSE(fs::exists(home_.path() / "Outside/evil.txt"));
    EXPECT_TRUE(fs::is_directory(root() / "Made")) << "folders come before the data is decoded";
    // The folder made for the unpadded row stays behind, but no file, not even an empty one, may
    // remain in it.
    EXPECT_TRUE(fs::is_empty(root() / "Made"));
}

// The check and the opening are called separately here, so that the folder can be swapped between
// the two, which a single write_file call would not allow.
TEST_F(WriteFile, AFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
    // The confined path names Docs/Swap/f.txt; Swap then becomes a link to the sibling.
    fs::create_directory(root() / "Swap");
    auto confined = vc::ensure_within_root(r(), "Swap/f.txt");
    ASSERT_TRUE(confined.ok());
    // fs::remove takes away an empty folder only, which is enough as nothing was written into
    // Swap. The name must be free before the link can be made.
    fs::remove(root() / "Swap");
    fs::create_directory_symlink(home_.path() / "Docs2", root() / "Swap");
    // Given the path approved before the swap. The refusal therefore has to come from the opening
    // itself, which must notice the link while it walks down from the root.
    auto dir = vf::open_dir_beneath(root(), confined->parent_path(), true);
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error(), "Path outside root");
    // A missing part of the path swapped for a link is not followed either.
    auto later = vc::ensure_within_root(r(), "Later/deep/f.txt");
    ASSERT_TRUE(later.ok());
    // Unlike Swap, Later did not exist when the path was checked, so the link takes the place of a
    // folder that was still to be made.
    fs::create_directory_symlink(home_.path() / "Docs2", root() / "Later");
    auto dir2 = vf::open_dir_beneath(root(), later->parent_path(), true);
    ASSERT_FALSE(dir2.ok());
    EXPECT_EQ(dir2.error(), "Path outside root");
    // Had the link been followed, "deep" would have been made in the sibling folder.
    EXPECT_FALSE(fs::exists(home_.path() / "Docs2/deep"));
}

TEST_F(WriteFile, NumberedNames) {
    EXPECT_EQ(vf::numbered_name("a.txt", 2), "a (2).txt");
    // Only the last dot starts the extension, so "archive.tar" counts as the stem.
    EXPECT_EQ(vf::numbered_name("archive.tar.gz", 3), "archive.tar (3).gz");
    // A leading dot starts no extension; otherwise the result would be " (2).env", which is no
    // longer a hidden file.
    EXPECT_EQ(vf::numbered_name(".env", 2), ".env (2)");
    EXPECT_EQ(vf::numbered_name("README", 9), "README (9)");
}

using CreateFolder = FileTree;

TEST_F(CreateFolder, Table) {
    struct Case {
        std::string name;
        // Absent and empty both mean the root, as the two "New" rows show.
        std::optional<std::string> parent;
        const char* error;       // or nullptr
        const char* made;        // folder expected afterwards
    };
    // A folder that exists already is a success: the second "New" and "Reports" pass. A file in
    // the way is an error. Missing parents are made, and a name may hold a separator ("a/b"),
    // which rename_entry refuses. The NUL row is four bytes long and is refused as a name, not as
    // a path.
    const Case cases[] = {
        {"New", std::nullopt, nullptr, "New"},
        {"New", std::string(""), nullptr, "New"},
        {"a/b", std::nullopt, nullptr, "a/b"},
        {"Kid", std::string("Fresh/Parent"), nullptr, "Fresh/Parent/Kid"},
        {"Q1 & Q2 [x] \xc3\xa9", std::string("Reports"), nullptr, "Reports/Q1 & Q2 [x] \xc3\xa9"},
        {"Reports", std::nullopt, nullptr, "Reports"},
        {"../outside", std::nullopt, "Path outside root", nullptr},
        {"x", std::string("out"), "Path outside root", nullptr},
        {"x", std::string("../Docs2"), "Path outside root", nullptr},
        {"a.txt", std::nullopt, "Not a directory (os error 20)", nullptr},
        {std::string("n\0ul", 4), std::nullopt, "Invalid name", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        auto out = vf::create_folder(c.name, c.parent);
        // Taken back before the first ASSERT: a failed ASSERT leaves the test at once and would
        // leave standard output captured.
        std::string printed = testing::internal::GetCapturedStdout();
        // The line is expected for refused rows too, so it has to be printed whatever the outcome.
        EXPECT_TRUE(printed.starts_with("[create_folder] root=" + r() + " parent=")) << printed;
        if (c.error) {
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.error(), c.error);
            // Error rows have a null `made`, which must not reach the path expression below.
            continue;
        }
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_TRUE(fs::is_directory(root() / c.made));
    }
    EXPECT_FALSE(fs::exists(home_.path() / "Docs2/x"));
    EXPECT_FALSE(fs::exists(home_.path() / "outside"));
    // The result is dropped on purpose: this call is made for its log, which must carry the same
    // error text that the table expects in the result.
    testing::internal::CaptureStdout();
    (void)vf::create_folder("a.txt", std::nullopt);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[create_folder] error: Not a directory (os error 20)"),
              std::string::npos);
}

// The file tree plus a state.json that describes it, so a test can compare what moved on disk with
// what moved in the records. Delete uses the same fixture under another name.
class Moves : public FileTree {
protected:
    void SetUp() override {
        // First, because root() and the settings that write_state uses have to be in place before
        // the lines below.
        FileTree::SetUp();
        testsupport::write_text(root() / "Reports/2024/q1.pdf", "q1");
        testsupport::write_text(root() / "Project [g1]/Sub [g2]/doc.md", "d");
        testsupport::write_text(root() / "Inbox/x.pdf", "x");
        json state = vc::state_skeleton();
        // Reports2/keep.txt is here as a trap: its key begins with the same characters as the
        // folder Reports, so a prefix match that ignores the separator would carry it along.
        for (const char* rel : {"a.txt", "Reports/2024/q1.pdf", "Reports2/keep.txt", "Inbox/x.pdf",
                                "Project [g1]/Sub [g2]/doc.md"})
            state["files"][at(rel)] = {{"size", 1}, {"mtime", 2.5}};
        // Both shapes a group's folder can have: one path as a string, or an array of paths. g2
        // lies inside g1, and g3 mixes a path elsewhere with one in the root.
        state["groups"] = {{"g1", at("Project [g1]")},
                           {"g2", at("Project [g1]/Sub [g2]")},
                           {"g3", json::array({"/elsewhere", at("Reports")})}};
        // Holds the same path as a file record, to show that a rename leaves tasks alone.
        state["tasks"] = {{"t", {{"path", at("a.txt")}}}};
        ASSERT_TRUE(vc::write_state(state).ok());
    }
    // Reads state.json anew at each call, so a check sees what the command saved and not what the
    // test wrote.
    json files() { return vc::read_state()["files"]; }
    json groups() { return vc::read_state()["groups"]; }
};

// The rows form a chain: a.txt becomes b.txt, then c.txt, then " spaced name.txt ", while Reports
// becomes Archive and then Reports again. A row that fails or is moved breaks the ones after it.
TEST_F(Moves, RenameTable) {
    struct Case {
        const char* name;
        std::string rel, new_name;
        const char* error;
        std::vector<std::string> now_at;    // paths that exist afterwards
        std::vector<std::string> keys;      // state keys that exist afterwards
    };
    // The first row's source is six bytes, "a.txt" and a NUL; code that cut it at the NUL would
    // rename the real a.txt and spoil the next row. Renaming an entry to its own name succeeds
    // although that name exists. A name of blanks only is refused, yet blanks around a name are
    // kept.
    const Case cases[] = {
        {"NUL in the source", std::string("a.txt\0", 6), "z.txt", "Path outside root", {"a.txt"}, {"a.txt"}},
        {"file record follows", "a.txt", "b.txt", nullptr, {"b.txt"}, {"b.txt"}},
        {"dot forms match their records", "./b.txt", "c.txt", nullptr, {"c.txt"}, {"c.txt"}},
        {"folder records follow, the sibling stays", "Reports", "Archive", nullptr, {"Archive/2024/q1.pdf"},
         {"Archive/2024/q1.pdf", "Reports2/keep.txt"}},
        {"x/../ form of a folder", "Reports2/../Archive", "Reports", nullptr, {"Reports/2024/q1.pdf"},
         {"Reports/2024/q1.pdf"}},
        {"blanks kept", "c.txt", " spaced name.txt ", nullptr, {" spaced name.txt "}, {" spaced name.txt "}},
        {"own name", "Reports2", "Reports2", nullptr, {"Reports2/keep.txt"}, {"Reports2/keep.txt"}},
        {"onto an existing file", "Blank [x] \xc3\xbc.md", " spaced name.txt ",
         "An entry with that name already exists", {"Blank [x] \xc3\xbc.md"}, {}},
        {"onto an existing folder", "Reports", "Reports2", "An entry with that name already exists",
         {"Reports/2024/q1.pdf", "Reports2/keep.txt"}, {"Reports/2024/q1.pdf"}},
        {"separators", "Reports", "a/b", "Name must not contain path separators", {}, {}},
        {"blank", "Reports", "   ", "Name cannot be empty", {}, {}},
        {"dot-dot", "Reports", "..", "Invalid name", {}, {}},
        {"NUL", "Reports", std::string("a\0b", 3), "Invalid name", {}, {}},
        {"the root", "", "Elsewhere", "Path outside root", {}, {}},
        {"the root as a/..", "Reports/..", "Elsewhere", "Path outside root", {}, {}},
        {"outside", "../Docs2", "x", "Path outside root", {}, {}},
        {"missing", "missing", "y", "No such file or directory (os error 2)", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = vf::rename_entry(c.rel, c.new_name);
        if (c.error) {
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.error(), c.error);
        } else {
            ASSERT_TRUE(out.ok()) << out.error();
        }
        // Checked for refused rows as well: after a rename onto a taken name both entries must
        // still be there.
        for (const auto& p : c.now_at) EXPECT_TRUE(fs::exists(root() / p)) << p;
        for (const auto& k : c.keys) EXPECT_TRUE(files().contains(at(k))) << k;
    }
    EXPECT_EQ(read_text(root() / "Reports2/keep.txt"), "k");
    // After three renames the record is still whole: size and mtime travel with the key and are
    // not reset.
    EXPECT_EQ(files()[at(" spaced name.txt ")], json({{"mtime", 2.5}, {"size", 1}}));
    EXPECT_FALSE(files().contains(at("a.txt")));
    EXPECT_EQ(vc::read_state()["tasks"]["t"]["path"], at("a.txt")) << "tasks are not touched";
}

TEST_F(Moves, GroupFoldersFollowByPrefix) {
    ASSERT_TRUE(vf::rename_entry("Project [g1]", "Study [g1]").ok());
    // The first part of the path is replaced and the rest kept: "Project [g1]/Sub [g2]" becomes
    // "Study [g1]/Sub [g2]", so one rename changes two groups and the file record below them.
    EXPECT_EQ(groups()["g1"], at("Study [g1]"));
    EXPECT_EQ(groups()["g2"], at("Study [g1]/Sub [g2]")) << "a nested group folder follows too";
    EXPECT_TRUE(files().contains(at("Study [g1]/Sub [g2]/doc.md")));
    ASSERT_TRUE(vf::rename_entry("Reports", "Old Reports").ok());
    EXPECT_EQ(groups()["g3"], json::array({"/elsewhere", at("Old Reports")})) << "order and shape kept";

    // A move must rewrite the records as a rename does, only with a new parent in front.
    ASSERT_TRUE(vf::move_entry("Study [g1]", "Inbox").ok());
    EXPECT_EQ(groups()["g1"], at("Inbox/Study [g1]"));
    EXPECT_EQ(groups()["g2"], at("Inbox/Study [g1]/Sub [g2]"));
}

TEST_F(Moves, MoveTable) {
    // Different contents under the same name, so that a replaced file would show as "u" in
    // Projects.
    testsupport::write_text(root() / "Projects/taken.txt", "t");
    testsupport::write_text(root() / "taken.txt", "u");
    struct Case {
        const char* name;
        std::string src, dst;
        const char* error;
        // For refused rows this is an entry that must have stayed where it was.
        const char* lands;  // path that exists afterwards
    };
    // Order matters here too: x.pdf, moved by the first row, later serves as a destination that is
    // a file. The row through "inner" puts a.txt into Reports on disk, while its record is filed
    // under "inner/a.txt".
    const Case cases[] = {
        {"file into folder", "Inbox/x.pdf", "Projects", nullptr, "Projects/x.pdf"},
        {"folder into folder", "Reports2", "Projects", nullptr, "Projects/Reports2/keep.txt"},
        {"through an inner link", "a.txt", "inner", nullptr, "Reports/a.txt"},
        {"onto a taken name", "taken.txt", "Projects", "An entry with that name already exists", "taken.txt"},
        {"into itself", "Reports", "Reports/2024", "Invalid argument (os error 22)", "Reports/2024"},
        {"destination a file", "Blank [x] \xc3\xbc.md", "Projects/x.pdf", "Destination is not a directory",
         "Blank [x] \xc3\xbc.md"},
        {"destination missing", "Blank [x] \xc3\xbc.md", "nowhere", "Destination is not a directory",
         "Blank [x] \xc3\xbc.md"},
        {"source a/..", "Reports/..", "Projects", "Invalid source", "Reports"},
        {"source the root", "", "Projects", "Invalid source", "Projects"},
        {"destination outside", "taken.txt", "out", "Path outside root", "taken.txt"},
        {"source outside", "../Docs2/secret.txt", "Projects", "Path outside root", "Projects"},
        {"NUL in the source", std::string("taken.txt\0", 10), "Inbox", "Path outside root", "taken.txt"},
        {"a dangling link, as itself", "dangling", "Projects", nullptr, "Projects/dangling"},
        {"a link that leads outside, as itself", "out", "Projects", nullptr, "Projects/out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = vf::move_entry(c.src, c.dst);
        if (c.error) {
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.error(), c.error);
        } else {
            ASSERT_TRUE(out.ok()) << out.error();
        }
        // symlink_status looks at the entry itself. Plain fs::exists follows links and would call
        // the moved dangling link missing.
        EXPECT_TRUE(fs::exists(fs::symlink_status(root() / c.lands))) << c.lands;
    }
    EXPECT_EQ(read_text(root() / "Projects/taken.txt"), "t");
    // The NUL row names ten bytes, "taken.txt" and a NUL. Cut at the NUL, it would have moved the
    // real file to Inbox.
    EXPECT_FALSE(fs::exists(root() / "Inbox/taken.txt"));
    // The links moved are the links: what they point to is where it was.
    EXPECT_TRUE(fs::is_symlink(root() / "Projects/dangling"));
    // The link's own text is compared: it is relative and is carried over unchanged, not rewritten
    // for the new folder.
    EXPECT_EQ(fs::read_symlink(root() / "Projects/out"), "../Outside");
    EXPECT_EQ(read_text(home_.path() / "Outside/o.txt"), "o");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "out")));
    EXPECT_TRUE(files().contains(at("Projects/x.pdf")));
    // The folder itself was moved; the record of the file inside it has to follow.
    EXPECT_TRUE(files().contains(at("Projects/Reports2/keep.txt")));
    // Keys are built from the path as written, folded lexically, never through links.
    EXPECT_TRUE(files().contains(at("inner/a.txt")));
}

using testsupport::lock_folder;

TEST_F(Moves, FailedStateWriteFailsTheRenameButKeepsIt) {
    // The settings folder locked: state.json reads, but its replacement cannot be made.
    const fs::path dir = vc::state_path().parent_path();
    if (!lock_folder(dir, true)) GTEST_SKIP() << "this file system cannot lock a folder";
    auto out = vf::rename_entry("a.txt", "z.txt");
    // Unlocked before any check of the result, since a failed ASSERT would leave the folder locked
    // for the rest of the test and its clean-up.
    ASSERT_TRUE(lock_folder(dir, false));
    ASSERT_FALSE(out.ok());
    // Two texts, as the system may refuse with either error, depending on how the folder is
    // locked.
    EXPECT_TRUE(out.error() == "Permission denied (os error 13)" || out.error() == "Operation not permitted (os error 1)")
        << out.error();
    // The entry is renamed before the state is saved, and a failed save does not undo it. A caller
    // that gets this error must not assume that the old name still exists.
    EXPECT_TRUE(fs::exists(root() / "z.txt"));
    EXPECT_TRUE(files().contains(at("a.txt"))) << "state.json keeps its old records";
}

using Delete = Moves;

TEST_F(Delete, LocalTable) {
    testsupport::write_text(root() / "report.pdf", "r");
    // This name begins with the whole of "report.pdf", so deleting the shorter one by bare prefix
    // would drop this file's record too.
    testsupport::write_text(root() / "report.pdf.bak", "b");
    json state = vc::read_state();
    state["files"][at("report.pdf")] = json::object();
    state["files"][at("report.pdf.bak")] = json::object();
    ASSERT_TRUE(vc::write_state(state).ok());
    struct Case {
        const char* name;
        std::string rel;
        const char* error;
        const char* gone;   // path that no longer exists (or nullptr)
        const char* kept;   // path that still exists (or nullptr)
    };
    // The row for "inner" has to come before the one for "Reports", because it checks that a file
    // in Reports outlived the link. The row for the root's own path leaves rel empty; the loop
    // puts in r(), picked by the row's name.
    const Case cases[] = {
        {"the root", "", "The root folder cannot be deleted", nullptr, "a.txt"},
        {"the root as .", ".", "The root folder cannot be deleted", nullptr, "a.txt"},
        {"the root as a/..", "Reports/..", "The root folder cannot be deleted", nullptr, "a.txt"},
        {"the root by its own path", "", "The root folder cannot be deleted", nullptr, "a.txt"},
        {"outside", "../x", "Path outside root", nullptr, nullptr},
        {"NUL in the path", std::string("report.pdf\0", 11), "Path outside root", nullptr, "report.pdf"},
        {"a file, its sibling's record survives", "report.pdf", nullptr, "report.pdf", "report.pdf.bak"},
        {"an inner link is removed, not followed", "inner", nullptr, "inner", "Reports/2024/q1.pdf"},
        {"a dangling link is removed itself", "dangling", nullptr, "dangling", nullptr},
        {"a link that leads outside is removed, not followed", "out", nullptr, "out", nullptr},
        {"a FIFO", "pipe", nullptr, "pipe", nullptr},
        {"a folder with its content", "Reports", nullptr, "Reports", "Reports2/keep.txt"},
        {"a nested group folder, without the service", "Project [g1]/Sub [g2]", nullptr, "Project [g1]/Sub [g2]",
         "Project [g1]"},
        {"missing", "missing", "No such file or directory (os error 2)", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        auto out = vf::delete_entry(std::string(c.name) == "the root by its own path" ? r() : c.rel);
        EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("[delete_entry] rel_path="));
        if (c.error) {
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.error(), c.error);
        } else {
            ASSERT_TRUE(out.ok()) << out.error();
        }
        if (c.gone) {
            // Asks about the entry itself: with fs::exists a dangling link would count as gone
            // even if it had not been deleted.
            EXPECT_FALSE(fs::exists(fs::symlink_status(root() / c.gone))) << c.gone;
        }
        if (c.kept) {
            EXPECT_TRUE(fs::exists(root() / c.kept)) << c.kept;
        }
    }
    EXPECT_TRUE(fs::is_directory(root()));
    EXPECT_TRUE(fs::exists(home_.path() / "Outside/o.txt"));
    EXPECT_FALSE(files().contains(at("report.pdf")));
    EXPECT_TRUE(files().contains(at("report.pdf.bak")));
    // Deleting a folder drops the records of what was inside it, not just one under its own path.
    EXPECT_FALSE(files().contains(at("Reports/2024/q1.pdf")));
    EXPECT_FALSE(groups().contains("g2"));
    // The array held two paths; with Reports gone a single one is left, and it is stored as a
    // plain string. g2, whose one folder was deleted, disappears altogether.
    EXPECT_EQ(groups()["g3"], "/elsewhere");
    // Deleting the nested folder must not touch the group of the folder around it.
    EXPECT_EQ(groups()["g1"], at("Project [g1]"));
}

// A link whose target is gone is seen as itself: no preview, renamed and deleted as the
// link; writing or making a folder through it stays refused, wherever it points.
TEST_F(Delete, DanglingLinksAreHandledAsThemselves) {
    // Its target lies outside the root and even the target's folder is missing, so a write that
    // followed the link would have to make "missing" in Docs2.
    fs::create_symlink(home_.path() / "Docs2/missing/far.txt", root() / "far");
    for (const std::string link : {"dangling", "far"}) {
        SCOPED_TRACE(link);
        // Read before the rename, to compare with the renamed link's target afterwards.
        const std::string target = fs::read_symlink(root() / link).string();
        auto preview = vf::read_file(link, std::nullopt);
        ASSERT_FALSE(preview.ok());
        EXPECT_EQ(preview.error(), "File not found");

        EXPECT_FALSE(vf::write_file(link, b64("x")).ok());
        // Here the link stands as a folder on the way, not as the last part of the path.
        EXPECT_FALSE(vf::write_file(link + "/inner.txt", b64("x")).ok());
        EXPECT_FALSE(vf::create_folder("made", link).ok());
        EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "nowhere")));
        EXPECT_FALSE(fs::exists(home_.path() / "Docs2/missing"));

        auto renamed = vf::rename_entry(link, link + "-renamed");
        ASSERT_TRUE(renamed.ok()) << renamed.error();
        EXPECT_FALSE(fs::exists(fs::symlink_status(root() / link)));
        // An ASSERT, because read_symlink throws when the entry is not a link.
        ASSERT_TRUE(fs::is_symlink(root() / (link + "-renamed")));
        EXPECT_EQ(fs::read_symlink(root() / (link + "-renamed")).string(), target);

        auto deleted = vf::delete_entry(link + "-renamed");
        ASSERT_TRUE(deleted.ok()) << deleted.error();
        EXPECT_FALSE(fs::exists(fs::symlink_status(root() / (link + "-renamed"))));
    }
    // A link to an existing folder outside is renamed itself too; what it leads to stays.
    ASSERT_TRUE(vf::rename_entry("out", "out2").ok());
    EXPECT_TRUE(fs::is_symlink(root() / "out2"));
    EXPECT_EQ(read_text(home_.path() / "Outside/o.txt"), "o");
    // The link as the last part of the path is the entry itself, but as a folder on the way it is
    // followed, and the result is judged by where it leads.
    auto through = vf::rename_entry("out2/o.txt", "p.txt");
    ASSERT_FALSE(through.ok()) << "an entry beyond the link is still outside";
    EXPECT_EQ(through.error(), "Path outside root");
}

TEST_F(Delete, ALinkToTheRootIsRefused) {
    fs::create_directory_symlink(root(), root() / "self");
    // Other links are deleted as themselves, even those that lead outside; one that resolves to
    // the root is refused like the root, and the link stays.
    auto out = vf::delete_entry("self");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "The root folder cannot be deleted");
    EXPECT_TRUE(fs::exists(fs::symlink_status(root() / "self")));
}

TEST_F(Delete, UnknownBracketFolderInTheRootIsLocal) {
    // "[zz]" is no group of the state and has no metadata file: no service is asked (the
    // configured base does not exist, so a request would fail the command).
    fs::create_directory(root() / "Notes [zz]");
    // A user and a base are set, so a request would be possible; success below then shows that the
    // folder was deleted without one.
    configure(r(), {}, std::string("u1"), "https://127.0.0.1:9/api");
    auto out = vf::delete_entry("Notes [zz]");
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_FALSE(fs::exists(root() / "Notes [zz]"));
}

}  // namespace
