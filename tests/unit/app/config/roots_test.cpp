/*
 * Pins how root folder texts are cleaned, how a requested path is confined to a root, and which
 * folders are gathered for cleanup. Pure text rules run as tables of input and exact answer; rules
 * that meet the disk run on a temporary home with real folders, files and links. Cleaning comes
 * first in the chain: confinement and root choice then take roots as text and answer either a path
 * or a refusal. Refusals carry a fixed text, while failures of the system keep the system's own
 * message and number.
 */
#include "app/config/roots.hpp"

#include <gtest/gtest.h>

#include "app/config/paths.hpp"
#include "tests/support/temp_home.hpp"

namespace vc = velmora::config;
namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::write_text;

// Blanks are trimmed at both ends, including wide ones such as U+3000 and U+00A0, then trailing
// slashes and backslashes go. A text of separators alone keeps one of them, so "///" becomes "/"
// rather than nothing; a text of blanks alone has no answer. Blanks inside stay, as in "/a b/".
TEST(NormalizeRootPath, Table) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"///", "/"},          {"/", "/"},           {"", std::nullopt},  {" \t\u3000", std::nullopt},
        {" /a/ ", "/a"},       {"/a\\\\/", "/a"},    {"\\\\", "\\"},      {"/a b/", "/a b"},
        {"\u00a0/x\u2003", "/x"}, {"rel/", "rel"},
    };
    for (const auto& c : cases) EXPECT_EQ(vc::normalize_root_path(c.in), c.out) << c.in;
}

class Roots : public testsupport::TempHomeTest {
protected:
    // Only names the folder; each test creates what it needs beneath it.
    fs::path root() const { return home_.path() / "Velmora"; }
    // Plain text joins keep spellings such as "/." and allow a sibling such as r() + "2", which
    // joining as paths would turn into a child.
    std::string r() const { return root().string(); }
};

// The selected root goes first, then the list in its order, each cleaned and kept once. With "/b"
// selected and "/a", "/b", "/a/" listed, the answer is "/b", "/a". Comparison is by exact text
// after cleaning: "/A" and "/a" both stay, and so do "/x/." and "/x". A blank selection leaves the
// first usable list entry in front, and no usable entry at all gives the default root.
TEST_F(Roots, NormalizeRootPaths) {
    struct Case {
        std::string root_path;
        std::vector<std::string> root_paths;
        std::vector<std::string> out;
    } cases[] = {
        {"", {}, {vc::default_root()}},
        {"  /a/  ", {"/a", "/b//", "  "}, {"/a", "/b"}},
        {"/A", {"/a"}, {"/A", "/a"}},
        {" ", {"/x/./", "/x/.", "/x"}, {"/x/.", "/x"}},
        {"/b", {"/a", "/b", "/a/"}, {"/b", "/a"}},
    };
    for (const auto& c : cases) {
        auto n = vc::normalize_root_paths(c.root_path, c.root_paths);
        EXPECT_EQ(n.root_paths, c.out) << c.root_path;
        // The selected root must be the front of the list, whatever the input named.
        EXPECT_EQ(n.root_path, c.out.front());
    }
    // A long list of short and long roots, repeats far from their first and written
    // otherwise (trailing separators, spaces): the first of each is kept, in order.
    std::vector<std::string> many, want;
    for (int i = 0; i < 5000; ++i) {
        // Every third root is long and differs from its kind only at the very end, so a comparison
        // that stops early would merge different roots.
        const std::string root = i % 3 ? "/r" + std::to_string(i) : "/a/long/shared/beginning/of/roots/" + std::string(40, 'x') + std::to_string(i);
        many.push_back(root);
        want.push_back(root);
    }
    // Repeats 715 of the roots behind a leading space: odd indexes end in two slashes, even ones
    // in a backslash and a space. All of them must clean to a text already seen.
    for (int i = 0; i < 5000; i += 7) many.push_back(" " + many[static_cast<std::size_t>(i)] + (i % 2 ? "//" : "\\ "));
    many.push_back(many[1]);
    auto n = vc::normalize_root_paths(many[4999], many);
    // The selected root is the last of the 5000 distinct ones, so it moves to the front and the
    // others keep their order.
    want.erase(want.begin() + 4999);
    want.insert(want.begin(), many[4999]);
    EXPECT_EQ(n.root_paths, want);
    EXPECT_EQ(n.root_path, many[4999]);
    // The default root is used as it is, without the add step.
    setenv("HOME", "/h/", 1);
    EXPECT_EQ(vc::normalize_root_paths("", {}).root_paths, std::vector<std::string>{vc::default_root()});
}

// Relative paths are joined to the root and absolute ones taken as given. A missing path is judged
// with its dots folded, so "docs/sub/../new.txt" answers "docs/new.txt", while one that exists
// keeps its spelling. Links count by where they lead, and a dangling link is refused even when its
// target would lie inside.
TEST_F(Roots, EnsureWithinRootOnATreeWithLinks) {
    const fs::path outside = home_.path() / "outside";
    fs::create_directories(root() / "docs" / "sub");
    fs::create_directories(outside / "dir");
    write_text(root() / "docs" / "a.txt", "a");
    write_text(outside / "secret.txt", "s");
    write_text(root() / "x", "x");
    fs::create_directory_symlink(outside, root() / "out_link");                     // leaves the root
    fs::create_symlink(outside / "secret.txt", root() / "file_link");                // leaves the root
    fs::create_directory_symlink(root() / "docs", root() / "in_link");               // stays inside
    fs::create_symlink(outside / "not-yet-there.txt", root() / "dangling_out");      // dangling, outside
    fs::create_symlink(root() / "docs" / "not-yet.txt", root() / "dangling_in");     // dangling, inside
    // Two links naming each other never resolve; the expected answer is the ordinary refusal, not
    // a system error about links.
    fs::create_symlink("loop_b", root() / "loop_a");
    fs::create_symlink("loop_a", root() / "loop_b");

    const std::string kOut = "Path outside root";
    struct Case {
        std::string path;
        std::optional<std::string> ok;  // the answered path, or nothing for kOut
        std::string error = "Path outside root";
    } cases[] = {
        {"docs/a.txt", r() + "/docs/a.txt"},
        {"a/./b/../c", r() + "/a/c"},
        {"docs/sub/../new.txt", r() + "/docs/new.txt"},
        {"", r() + "/"},
        {".", r() + "/."},
        {"../x", std::nullopt},
        {"../Velmora/x", r() + "/../Velmora/x"},  // exists: returned as written
        {"../Velmora/none", std::nullopt},        // does not exist: ".." leaves the root first
        {r() + "/docs/a.txt", r() + "/docs/a.txt"},
        {r() + "/docs/new/deeper.txt", r() + "/docs/new/deeper.txt"},
        {(home_.path() / "elsewhere.txt").string(), std::nullopt},
        {(outside / "secret.txt").string(), std::nullopt},
        {r() + "2/x", std::nullopt},
        {"out_link", std::nullopt},
        {"out_link/secret.txt", std::nullopt},
        {"out_link/dir/new.txt", std::nullopt},
        {"out_link/new.txt", std::nullopt},
        {"file_link", std::nullopt},
        {"in_link/a.txt", r() + "/in_link/a.txt"},
        {"in_link/new.txt", r() + "/in_link/new.txt"},
        {"dangling_out", std::nullopt},
        {"dangling_in", std::nullopt},
        {"dangling_out/child", std::nullopt},
        {"loop_a", std::nullopt},
        {"loop_a/x", std::nullopt},
        {std::string("docs/a.txt\0/../../x", 19), std::nullopt},
        {"x/child.txt", r() + "/x/child.txt"},
    };
    // The sibling whose name is the root plus "2" is refused, so a shared text prefix is not
    // enough. The row with a NUL byte gives its length, 19, because the literal would otherwise
    // end at "docs/a.txt", which is accepted.
    for (const auto& c : cases) {
        auto got = vc::ensure_within_root(r(), c.path);
        if (c.ok) {
            ASSERT_TRUE(got.ok()) << c.path << ": " << got.error();
            EXPECT_EQ(got->string(), *c.ok) << c.path;
        } else {
            ASSERT_FALSE(got.ok()) << c.path << " -> " << got->string();
            EXPECT_EQ(got.error(), c.error) << c.path;
        }
    }
    // Nothing was created on the way, except what existed.
    EXPECT_FALSE(fs::exists(outside / "not-yet-there.txt"));
    // The row "a/./b/../c" was accepted as "/a/c" without its parent folder being made.
    EXPECT_FALSE(fs::exists(root() / "a"));
}

TEST_F(Roots, EnsureWithinRootCreatesAMissingRootAndReportsOsErrors) {
    // Both levels are missing, so the root has to be created together with its parent.
    const fs::path fresh = home_.path() / "new" / "root";
    auto got = vc::ensure_within_root(fresh.string(), "a.txt");
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, fresh / "a.txt");
    EXPECT_TRUE(fs::is_directory(fresh));

    write_text(home_.path() / "plain", "x");
    // A root beneath a plain file cannot be created, and the system's reason must reach the caller
    // unchanged.
    auto blocked = vc::ensure_within_root((home_.path() / "plain" / "root").string(), "a.txt");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");

    // 300 characters exceed the 255 bytes Linux file systems commonly allow for one name.
    auto too_long = vc::ensure_within_root((home_.path() / std::string(300, 'r')).string(), "a");
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(), "File name too long (os error 36)");

    // The length 6 keeps the NUL and the "x" after it. A C call would read just "/tmp", so the
    // text is refused instead of being cut to another folder.
    auto nul_root = vc::ensure_within_root(std::string("/tmp\0x", 6), "a");
    ASSERT_FALSE(nul_root.ok());
    EXPECT_EQ(nul_root.error(), "Path outside root");
}

TEST_F(Roots, RootWrittenWithATrailingSlashOrThroughALink) {
    fs::create_directories(root());
    fs::create_directory_symlink(root(), home_.path() / "alias");
    auto slash = vc::ensure_within_root(r() + "/", "n.txt");
    ASSERT_TRUE(slash.ok()) << slash.error();
    EXPECT_EQ(*slash, root() / "n.txt");
    // The answer keeps the link's spelling of the root, although confinement has to see through
    // the link.
    auto alias = vc::ensure_within_root((home_.path() / "alias").string(), "n.txt");
    ASSERT_TRUE(alias.ok()) << alias.error();
    EXPECT_EQ(*alias, home_.path() / "alias" / "n.txt");
}

// A "." component names no folder of its own: a root written with one confines absolute
// paths beneath it exactly as its plain spelling does, and a path written with one beneath
// a plain root is beneath it too.
TEST_F(Roots, RootOrPathWrittenWithADotComponent) {
    fs::create_directories(root() / "docs");
    const std::string home = home_.path().string();
    const std::string plain = r();
    struct Case {
        std::string root, path;
        bool inside;
    } cases[] = {
        {home + "/./Velmora", plain + "/new.txt", true},
        {home + "/./Velmora", plain + "/docs/new.txt", true},
        {plain + "/.", plain + "/new.txt", true},
        {plain, home + "/./Velmora/new.txt", true},
        {plain, plain + "/./docs/./new.txt", true},
        {home + "/./Velmora", plain + "2/new.txt", false},
        {home + "/./Velmora", plain + "/../new.txt", false},
        {home + "/./Velmora", home + "/new.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root + " | " + c.path);
        auto got = vc::ensure_within_root(c.root, c.path);
        if (!c.inside) {
            ASSERT_FALSE(got.ok()) << got->string();
            EXPECT_EQ(got.error(), "Path outside root");
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error();
        // Both sides are normalized, so these rows fix which place is meant and not how it is
        // spelled.
        EXPECT_EQ(got->lexically_normal(), fs::path(c.path).lexically_normal());
    }
    EXPECT_FALSE(fs::exists(root() / "new.txt")) << "confinement creates nothing beneath the root";
}

TEST_F(Roots, ResolveRootForPath) {
    const fs::path r1 = home_.path() / "r1";
    const fs::path r2 = home_.path() / "r2";
    fs::create_directories(r2);
    const std::vector<std::string> roots = {r1.string(), r2.string()};
    // Roots are tried in order: the first does not contain the path, the second does.
    auto abs = vc::resolve_root_for_path((r2 / "x").string(), roots);
    ASSERT_TRUE(abs);
    EXPECT_EQ(abs->root, r2.string());
    EXPECT_EQ(abs->path, r2 / "x");
    EXPECT_TRUE(fs::is_directory(r1));  // created on the way

    // A relative path fits beneath whichever root is tried first, so the first root takes it.
    auto rel = vc::resolve_root_for_path("sub/file.txt", roots);
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->root, r1.string());
    EXPECT_EQ(rel->path, r1 / "sub" / "file.txt");

    EXPECT_FALSE(vc::resolve_root_for_path((home_.path() / "elsewhere").string(), roots));
    EXPECT_FALSE(vc::resolve_root_for_path("x", {}));
}

// Blank and dot names are recognized after trimming, so " .. " is invalid, yet " padded " is
// accepted with its blanks. Three dots are an ordinary name. Both kinds of slash are refused,
// whatever the platform uses.
TEST(ValidateSingleComponent, Table) {
    struct Case {
        std::string name;
        std::string error;  // empty: accepted
    } cases[] = {
        {"", "Name cannot be empty"},
        {"  \t", "Name cannot be empty"},
        {" .. ", "Invalid name"},
        {".", "Invalid name"},
        {"a/b", "Name must not contain path separators"},
        {"a\\b", "Name must not contain path separators"},
        {std::string("a\0b", 3), "Invalid name"},
        {"...", ""},
        {".hidden", ""},
        {"inner space", ""},
        {" padded ", ""},
        {"Ünïcode 文件", ""},
    };
    for (const auto& c : cases) {
        auto st = vc::validate_single_component(c.name);
        if (c.error.empty())
            EXPECT_TRUE(st.ok()) << c.name << ": " << st.error();
        else {
            ASSERT_FALSE(st.ok()) << c.name;
            EXPECT_EQ(st.error(), c.error) << c.name;
        }
    }
}

// Configured roots and group folders end up in one list without repeats or blanks. " /b " is
// trimmed, but "/c/" keeps its slash, and "/home/docs" stays beside "/Home/Docs" because case
// counts.
TEST(CollectCleanupRoots, ExactTextsInOrder) {
    auto cfg = vc::DesktopConfig::defaults();
    cfg.root_path = "/Home/Docs";
    cfg.root_paths = {"/Home/Docs", " /b ", "", "/c/"};
    // A group may hold one folder or a list of them; the number in "g3" is neither and adds
    // nothing.
    json state = {{"groups", {{"g2", {"/home/docs", "/b", "  "}}, {"g1", "/g1/folder"}, {"g3", 5}}}};
    EXPECT_EQ(vc::collect_cleanup_roots(cfg, state),
              (std::vector<std::string>{"/Home/Docs", "/b", "/c/", "/g1/folder", "/home/docs"}));
    // A state that is no object, or has no usable groups, adds nothing.
    EXPECT_EQ(vc::collect_cleanup_roots(cfg, json::array()),
              (std::vector<std::string>{"/Home/Docs", "/b", "/c/"}));
    EXPECT_EQ(vc::collect_cleanup_roots(cfg, json{{"groups", "x"}}),
              (std::vector<std::string>{"/Home/Docs", "/b", "/c/"}));
}
