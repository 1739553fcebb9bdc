/*
 * Covers how groups are tied to folders on disk in three ways: an id in brackets at the end of the
 * folder name, a JSON object mapping group ids to paths, and a metadata file inside the folder.
 * The map functions edit the object in place and return whether it changed. The metadata tests use
 * a temporary home and check both the written text and the recursive removal, which adds to a
 * counter and an error list owned by the caller.
 */
#include "app/config/groups.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_home.hpp"

namespace vc = velmora::config;
namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::read_text;
using testsupport::write_text;

// Each unsuitable character becomes one underscore, and so does an invalid byte. Letters and
// digits of other scripts, spaces, hyphens, underscores and square brackets stay. "Group" stands
// in only for a blank name: "!!!" turns into "___" and keeps that.
TEST(GroupFolderName, SafeNames) {
    struct Case {
        // The "bad" literal is split in two because a hex escape takes in every hex digit after
        // it, and the "b" of "byte" is one.
        std::string name, folder;
    } cases[] = {
        {"", "Group [g1]"},
        {"   ", "Group [g1]"},
        {"  Team  ", "Team [g1]"},
        {"a/b:c", "a_b_c [g1]"},
        {"Plan (rev 2)", "Plan _rev 2_ [g1]"},
        {"Équipe Ünïcode", "Équipe Ünïcode [g1]"},
        {"Команда", "Команда [g1]"},
        {"数学 ٣", "数学 ٣ [g1]"},
        {"!!!", "___ [g1]"},
        {"a\tb\\c", "a_b_c [g1]"},
        {"x [y]-_", "x [y]-_ [g1]"},
        {"party 🎉", "party _ [g1]"},
        {"bad\xff" "byte", "bad_byte [g1]"},
        {"Ⅻ chapters", "Ⅻ chapters [g1]"},
    };
    for (const auto& c : cases) EXPECT_EQ(vc::safe_group_folder_name(c.name, "g1"), c.folder) << c.name;
}

// Undoes the naming above by taking the last bracket pair, so a name with brackets of its own,
// like "x [y] [z]", still gives "z". Text after the pair is allowed, as in a copied folder. An
// empty id or one with a slash or backslash gives nothing, while spaces inside the brackets are
// kept.
TEST(GroupFolderName, IdsFromNames) {
    struct Case {
        std::string name;
        std::optional<std::string> id;
    } cases[] = {
        {"Team [abc123]", "abc123"}, {"Team [abc] copy", "abc"}, {"x [y] [z]", "z"},
        {"Team []", std::nullopt},   {"Team", std::nullopt},     {"a [b/c]", std::nullopt},
        {"a [b\\c]", std::nullopt},  {"]", std::nullopt},        {"]x", std::nullopt},
        {"", std::nullopt},          {"no open]", std::nullopt}, {"[ spaced id ]", " spaced id "},
        {"[[x]", "x"},               {"Über [ü-1]", "ü-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(vc::group_id_from_folder_name(c.name), c.id) << c.name;
}

TEST(GroupPathMap, ValuesAsLists) {
    EXPECT_EQ(vc::group_paths_from_value(json("/a")), std::vector<std::string>{"/a"});
    EXPECT_EQ(vc::group_paths_from_value(json("")), std::vector<std::string>{""});
    // Entries that are not strings are skipped and do not spoil the list. A value that is neither
    // a string nor a list gives no paths at all.
    EXPECT_EQ(vc::group_paths_from_value(json({"/a", 1, "/b", nullptr})), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_TRUE(vc::group_paths_from_value(json(5)).empty());
    EXPECT_TRUE(vc::group_paths_from_value(json::object()).empty());
}

TEST(GroupPathMap, Insert) {
    json groups = json::object();
    EXPECT_TRUE(vc::group_paths_insert(groups, "g", "/a"));
    EXPECT_EQ(groups, (json{{"g", "/a"}}));
    EXPECT_FALSE(vc::group_paths_insert(groups, "g", "/a"));
    EXPECT_TRUE(vc::group_paths_insert(groups, "g", "/b"));
    // One path is stored as a bare string and a second turns the value into a list, so code
    // reading the map has to handle both shapes.
    EXPECT_EQ(groups, (json{{"g", {"/a", "/b"}}}));
    // A value that is no list of paths is replaced.
    groups["h"] = 5;
    EXPECT_TRUE(vc::group_paths_insert(groups, "h", "/c"));
    EXPECT_EQ(groups["h"], "/c");
    // Case matters.
    EXPECT_TRUE(vc::group_paths_insert(groups, "h", "/C"));
    EXPECT_EQ(groups["h"], json({"/c", "/C"}));
}

// The prefix matches whole path components: with "/r/a", the entry "/r/a/x" goes but "/r/ab"
// stays, and a backslash is no separator. A list left with one path folds into a bare string,
// which counts as a change even if nothing matched. A group left without paths, or holding a value
// such as 7, is removed.
TEST(GroupPathMap, RemovePrefix) {
    struct Case {
        json before;
        std::string prefix;
        bool changed;
        json after;
    } cases[] = {
        {{{"g", {"/r/a", "/r/ab", "/r/a/x"}}}, "/r/a", true, {{"g", "/r/ab"}}},
        {{{"g", "/r/a"}}, "/r/a", true, json::object()},
        {{{"g", {"/r/keep"}}}, "/r/a", true, {{"g", "/r/keep"}}},
        {{{"g", "/r/keep"}}, "/r/a", false, {{"g", "/r/keep"}}},
        {{{"g", {"/x", "/y"}}}, "/r", false, {{"g", {"/x", "/y"}}}},
        {{{"g", 7}, {"h", "/r/a\\b"}}, "/r/a", true, {{"h", "/r/a\\b"}}},
        {{{"g", "/r/a/deep/er"}, {"h", {"/r/a", "/s"}}}, "/r/a", true, {{"h", "/s"}}},
    };
    for (auto& c : cases) {
        json groups = c.before;
        EXPECT_EQ(vc::group_paths_remove_prefix(groups, c.prefix), c.changed) << c.before.dump();
        EXPECT_EQ(groups, c.after) << c.before.dump();
    }
}

// Only an equal path is replaced, so "/a/x" keeps its prefix. Unlike removal by prefix, this
// leaves a value that is not a path, here 3, where it was.
TEST(GroupPathMap, ReplaceExact) {
    json groups = {{"g", {"/a", "/b"}}, {"h", "/a/x"}, {"i", 3}, {"j", "/a"}};
    EXPECT_TRUE(vc::group_paths_replace_exact(groups, "/a", "/c"));
    EXPECT_EQ(groups, (json{{"g", {"/c", "/b"}}, {"h", "/a/x"}, {"i", 3}, {"j", "/c"}}));
    EXPECT_FALSE(vc::group_paths_replace_exact(groups, "/nothing", "/c"));
    // Nothing is de-duplicated.
    json twice = {{"g", {"/a", "/b"}}};
    EXPECT_TRUE(vc::group_paths_replace_exact(twice, "/b", "/a"));
    EXPECT_EQ(twice, (json{{"g", {"/a", "/a"}}}));
}

class GroupMeta : public testsupport::TempHomeTest {};

TEST_F(GroupMeta, FileHoldsTheIdAndTheTrimmedName) {
    const fs::path folder = home_.path() / "Team [g1]";
    struct Case {
        std::optional<std::string> name;
        std::string text;
    } cases[] = {
        {std::nullopt, "{\n  \"group_id\": \"g1\"\n}"},
        {"   ", "{\n  \"group_id\": \"g1\"\n}"},
        {"  Team  ", "{\n  \"group_id\": \"g1\",\n  \"name\": \"Team\"\n}"},
    };
    for (const auto& c : cases) {
        // The test does not make the folder beforehand, so the first call has to create it. Later
        // rounds overwrite the file, and the text and mode must still be exact.
        ASSERT_TRUE(vc::write_group_meta_file(folder, "g1", c.name).ok());
        EXPECT_EQ(read_text(folder / ".velmora-group.json"), c.text);
        struct stat st;
        ASSERT_EQ(::stat((folder / ".velmora-group.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The target folder is a plain file here, so no metadata file can be created inside it.
    write_text(home_.path() / "file", "x");
    auto st = vc::write_group_meta_file(home_.path() / "file", "g1", std::nullopt);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Not a directory (os error 20)");
}

TEST_F(GroupMeta, RecursiveRemovalSkipsIgnoredFoldersAndLinks) {
    const fs::path top = home_.path() / "root";
    const fs::path outside = home_.path() / "outside";
    for (const fs::path& p : {top, top / "sub", top / "sub" / "deeper", top / ".git", top / "node_modules",
                              top / ".velmora-trash", outside})
        write_text(p / ".velmora-group.json", "{}");
    // Following this link would delete the metadata file of a folder outside the tree.
    fs::create_directory_symlink(outside, top / "link");
    // A metadata "file" that is a folder is no file to delete.
    fs::create_directories(top / "odd" / ".velmora-group.json");

    std::size_t removed = 0;
    std::vector<std::string> errors;
    vc::remove_group_meta_recursive(top, removed, errors);
    // The three are those in root, sub and deeper. The ignored folders, the linked one and the odd
    // directory add nothing.
    EXPECT_EQ(removed, 3u);
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(fs::exists(top / ".velmora-group.json"));
    EXPECT_FALSE(fs::exists(top / "sub" / ".velmora-group.json"));
    EXPECT_FALSE(fs::exists(top / "sub" / "deeper" / ".velmora-group.json"));
    for (const fs::path& p : {top / ".git", top / "node_modules", top / ".velmora-trash", outside})
        EXPECT_TRUE(fs::exists(p / ".velmora-group.json")) << p;
    EXPECT_TRUE(fs::is_directory(top / "odd" / ".velmora-group.json"));
}

// The ignore rule applies to folders met during the walk, not to the starting one, so an explicit
// call on ".git" works.
TEST_F(GroupMeta, TheTopFolderIsExaminedWhateverItsNameAndAMissingOneIsNoFailure) {
    const fs::path top = home_.path() / ".git";
    write_text(top / ".velmora-group.json", "{}");
    std::size_t removed = 0;
    std::vector<std::string> errors;
    vc::remove_group_meta_recursive(top, removed, errors);
    EXPECT_EQ(removed, 1u);
    vc::remove_group_meta_recursive(home_.path() / "missing", removed, errors);
    // The total carries over between calls: it stays at 1 because the missing folder added
    // nothing, and was not reset to 0.
    EXPECT_EQ(removed, 1u);
    EXPECT_TRUE(errors.empty());
}

TEST_F(GroupMeta, FailuresAreCollectedAndTheWalkGoesOn) {
    const fs::path top = home_.path() / "root";
    write_text(top / "b" / ".velmora-group.json", "{}");
    // A top "folder" that is a file cannot be listed.
    write_text(home_.path() / "plain", "x");
    std::size_t removed = 0;
    std::vector<std::string> errors;
    vc::remove_group_meta_recursive(home_.path() / "plain", removed, errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Failed to read " + (home_.path() / "plain").string() + ": Not a directory (os error 20)");
    // The error list still holds the earlier failure, which must not keep this call from doing its
    // work.
    vc::remove_group_meta_recursive(top, removed, errors);
    EXPECT_EQ(removed, 1u);
}
