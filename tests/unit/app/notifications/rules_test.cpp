// The notification subsystem's own rules: the list's query pairs and result, an action's
// reply, the force-fallback flag and the icon search over real files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/notifications/notifications.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace n = velmora::notifications;
using nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The expected pairs sit in a vector, so the comparison fails on a wrong order as well as on a
// wrong value.
TEST(EventList, QueryPairsInOrder) {
    struct Case {
        n::EventsQuery q;
        Pairs pairs;
    };
    // An empty query still sends four pairs, with page 1, page_size 100 and both flags false.
    // group_id is left out both when it is unset and when it is an empty string, but " g " goes
    // through with its spaces. Numbers are not clamped: page 0 stays "0" and 4294967295, the
    // largest 32-bit unsigned value, is printed in full.
    const Case cases[] = {
        {{}, {{"page", "1"}, {"page_size", "100"}, {"include_acknowledged", "false"}, {"include_dismissed", "false"}}},
        {{std::nullopt, std::string(""), true, false, 0, 200},
         {{"page", "0"}, {"page_size", "200"}, {"include_acknowledged", "true"}, {"include_dismissed", "false"}}},
        {{std::nullopt, std::string(" g "), std::nullopt, true, 4294967295u, 5000},
         {{"page", "4294967295"}, {"page_size", "5000"}, {"group_id", " g "}, {"include_acknowledged", "false"},
          {"include_dismissed", "true"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(n::events_query_pairs(c.q), c.pairs);
}

TEST(EventList, ResultKeepsTwoKeys) {
    const json nulls = {{"events", nullptr}, {"total_count", nullptr}};
    struct Case {
        json reply;
        json result;
    };
    // The result has both keys whatever the reply is: a reply that is no object, or an object
    // without the key, gives null for it. Other top-level keys such as page are dropped, while the
    // value of events is passed on unchecked, with unknown fields inside an event kept and even an
    // object accepted in place of a list.
    const Case cases[] = {
        {json::array(), nulls},
        {nullptr, nulls},
        {42, nulls},
        {json::object(), nulls},
        {{{"events", json::array({{{"event_id", "e1"}, {"extra", {1, 2}}}})}, {"total_count", 1}, {"page", 1}},
         {{"events", json::array({{{"event_id", "e1"}, {"extra", {1, 2}}}})}, {"total_count", 1}}},
        {{{"total_count", nullptr}}, nulls},
        {{{"events", {{"not", "a list"}}}}, {{"events", {{"not", "a list"}}}, {"total_count", nullptr}}},
    };
    for (const auto& c : cases) EXPECT_EQ(n::event_list_from_reply(c.reply), c.result) << c.reply.dump();
}

TEST(EventActions, ReplyWithoutJsonIsNull) {
    struct Case {
        const char* body;
        json result;
    };
    // A body that does not parse gives null, just like the literal null, so a caller cannot tell
    // the two apart. The bare text ok is not JSON and becomes null, while the quoted "done" is a
    // JSON string and is kept.
    const Case cases[] = {
        {"", nullptr},
        {"   ", nullptr},
        {"ok", nullptr},
        {"<html>done</html>", nullptr},
        {"{\"ok\": true", nullptr},
        {"{\"ok\": true}", {{"ok", true}}},
        {"[1]", {1}},
        {"null", nullptr},
        {"\"done\"", "done"},
    };
    for (const auto& c : cases) EXPECT_EQ(n::action_reply(c.body), c.result) << '"' << c.body << '"';
}

TEST(TestNotification, ForceFallbackFlag) {
    struct Case {
        std::optional<bool> argument;
        const char* env;
        bool flag;
    };
    // The argument and the variable are combined as an "or": false with "1" is still true, so an
    // explicit false does not switch the variable off. The variable is matched exactly, with no
    // trimming or case folding: "yes" counts, "yes\n" and "TRUE" do not.
    const Case cases[] = {
        {std::nullopt, nullptr, false}, {false, nullptr, false},   {true, nullptr, true},
        {true, "0", true},              {false, "1", true},        {std::nullopt, "true", true},
        {std::nullopt, "yes", true},    {std::nullopt, "TRUE", false}, {std::nullopt, "True", false},
        {std::nullopt, "on", false},    {std::nullopt, " 1", false},   {std::nullopt, "1 ", false},
        {std::nullopt, "", false},      {std::nullopt, "yes\n", false}, {false, "no", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(n::force_fallback_flag(c.argument, c.env), c.flag)
            << (c.argument ? (*c.argument ? "true" : "false") : "absent") << " / " << (c.env ? c.env : "(unset)");
}

// --- The icon search ---------------------------------------------------------------------

class IconSearch : public testsupport::TempHomeTest {
protected:
    fs::path root() const { return home_.path() / "tree"; }
    // resource dir, exe dir and cwd in a tree of their own:
    //   tree/res  tree/app/bin  tree/work/cwd
    n::IconBases bases() const {
        // The values are positional and all paths, so swapping two of them would still compile and
        // only show up as wrong candidates.
        return {root() / "res", root() / "app" / "bin", root() / "work" / "cwd"};
    }
    void place(const fs::path& file) { testsupport::write_text(file, "png"); }
};

TEST_F(IconSearch, CandidatesInOrder) {
    const fs::path r = root() / "res", e = root() / "app" / "bin", w = root() / "work" / "cwd";
    // Entries 0 to 3 come from the resource directory, 4 and 5 from the executable's, 6 to 9 from
    // the working directory. Entries 2 and 3 spell the same paths as 0 and 1; the list is expected
    // to hold these repeats. Paths compare by their text, so an entry with ".." does not equal its
    // shortened form.
    const std::vector<fs::path> all = {r / "icons" / "icon.png", r / "icon.png", r / "icons/icon.png", r / "icon.png",
                                       e / "icons" / "icon.png", e / ".." / "icons" / "icon.png",
                                       w / "icons" / "icon.png", w / ".." / "icons" / "icon.png",
                                       w / ".." / "src" / "icon.png", w / "src" / "icon.png"};
    EXPECT_EQ(n::icon_candidates(bases()), all);

    // Unknown bases leave their entries out.
    n::IconBases partial = bases();
    partial.resource_dir.reset();
    partial.cwd.reset();
    // Dropping entries 0 to 3 and 6 to 9 leaves the executable's two, still in their order.
    EXPECT_EQ(n::icon_candidates(partial), (std::vector<fs::path>{all[4], all[5]}));
}

// Icons are added from the lowest priority upwards and none is removed, so each new one has to
// beat those already there: entries 9, 8, 5, 1 and 0 of the candidate list win in turn. Reordering
// the steps would hide a wrong priority.
TEST_F(IconSearch, FirstExistingCandidateWins) {
    const fs::path r = root() / "res", e = root() / "app" / "bin", w = root() / "work" / "cwd";
    EXPECT_EQ(n::resolve_notification_icon_in(bases()), std::nullopt) << "nothing placed yet";

    // Beside the executable only icons/ and ../icons/ count.
    place(e / "icon.png");
    EXPECT_EQ(n::resolve_notification_icon_in(bases()), std::nullopt);

    place(w / "src" / "icon.png");
    EXPECT_EQ(n::resolve_notification_icon_in(bases()), (w / "src" / "icon.png").string());
    place(w / ".." / "src" / "icon.png");
    EXPECT_EQ(n::resolve_notification_icon_in(bases()), (w / ".." / "src" / "icon.png").string()) << "kept unresolved";
    // Placed by its direct path but found through app/bin/.., which the system can only follow
    // because app/bin exists since the first icon was placed there.
    place(root() / "app" / "icons" / "icon.png");
    EXPECT_EQ(n::resolve_notification_icon_in(bases()), (e / ".." / "icons" / "icon.png").string());
    place(r / "icon.png");
    EXPECT_EQ(n::resolve_notification_icon_in(bases()), (r / "icon.png").string());
    place(r / "icons" / "icon.png");
    EXPECT_EQ(n::resolve_notification_icon_in(bases()), (r / "icons" / "icon.png").string());
}

TEST_F(IconSearch, DirectoriesCountDanglingLinksDoNot) {
    const fs::path r = root() / "res", w = root() / "work" / "cwd";
    fs::create_directories(r / "icons");
    // The link's target is never created. Checking existence follows the link, so this first
    // candidate is passed over and the search goes on to the working directory.
    fs::create_symlink(root() / "missing.png", r / "icons" / "icon.png");
    place(w / "icons" / "icon.png");
    EXPECT_EQ(n::resolve_notification_icon_in(bases()), (w / "icons" / "icon.png").string());

    // A link to a file counts as the file.
    fs::create_symlink(w / "icons" / "icon.png", r / "icon.png");
    EXPECT_EQ(n::resolve_notification_icon_in(bases()), (r / "icon.png").string());

    // This removes the link itself; while it stands, no directory can be created under that name.
    // The directory then wins as the first candidate, since the search asks only whether the path
    // exists, not whether it is a regular file.
    fs::remove(r / "icons" / "icon.png");
    fs::create_directories(r / "icons" / "icon.png");
    EXPECT_EQ(n::resolve_notification_icon_in(bases()), (r / "icons" / "icon.png").string());
}

TEST_F(IconSearch, PathTextIsUtf8) {
    // The byte e9 followed by a slash is not valid UTF-8. The file is still found under its raw
    // name, but the returned text carries the replacement character U+FFFD (ef bf bd) instead of
    // that byte.
    const fs::path odd = root() / "caf\xe9";
    place(odd / "icons" / "icon.png");
    // With no resource directory and an executable directory that does not exist, only the working
    // directory's entries can match.
    n::IconBases b{std::nullopt, root() / "none", odd};
    EXPECT_EQ(n::resolve_notification_icon_in(b), (root() / "caf\xef\xbf\xbd" / "icons" / "icon.png").string());
}

TEST_F(IconSearch, ProgramBasesFollowTheInstallLayout) {
    const n::IconBases b = n::program_icon_bases(nullptr);
    ASSERT_TRUE(b.resource_dir);
    // This compares path text, so the resource directory need not exist where the tests run.
    EXPECT_EQ(*b.resource_dir, b.exe_dir / ".." / "lib" / "velmora-desktop");
    ASSERT_TRUE(b.cwd);
    EXPECT_EQ(*b.cwd, fs::current_path());
    // The test binary's own directory: /proc/self/exe's parent.
    EXPECT_EQ(fs::equivalent(b.exe_dir, fs::read_symlink("/proc/self/exe").parent_path()), true);
}

}  // namespace
