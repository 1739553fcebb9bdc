// The pure rules of the groups commands: the listing's query and reply records, the map
// change of a folder mapping, and the path-segment encoding of ids.
#include <gtest/gtest.h>

#include "app/groups/groups.hpp"
#include "platform/url/encode.hpp"

namespace {

using nlohmann::json;
using velmora::groups::SetupGroupsQuery;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Starts from a default query and lets the callable change it, so a table row shows only the field
// it is about. The callable has to take the query by reference, as the lambdas below do; a change
// made to a copy would be lost.
template <class Set>
SetupGroupsQuery with_arg(Set set) {
    SetupGroupsQuery q;
    set(q);
    return q;
}

TEST(SetupGroupsQuery, PairsInOrderWithDefaultsClampsAndFilters) {
    struct Case {
        const char* name;
        SetupGroupsQuery query;
        Pairs expected;
    };
    // What a query with no arguments sends for user u1. Rows whose argument is dropped, or clamped
    // back to its default, expect exactly these four pairs: page 0 becomes 1 and page size 2000
    // becomes 500.
    const Pairs base{{"user_id", "u1"}, {"own_groups_only", "true"}, {"page", "1"}, {"page_size", "500"}};
    // Appends the filter pairs after the fixed ones, since the comparison is between vectors and
    // so depends on order. An empty head stands for base.
    auto with = [&](Pairs extra, Pairs head = {}) {
        Pairs out = head.empty() ? base : head;
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    };
    // Sets every field away from its default, with spaces and capitals that tell the text rules
    // apart: query and sort are trimmed but keep their case, while category is trimmed and
    // lowercased, so " Science " is sent as "science". PUBLIC likewise goes out as "public".
    SetupGroupsQuery all;
    all.own_only = false;
    all.query = "  Lab notes ";
    all.page = 3;
    all.page_size = 40;
    all.category = " Science ";
    all.visibility = "PUBLIC";
    all.sort = " Name ";
    // The word "all" is recognised after trimming and in any case, so "  All " as category adds no
    // pair. Text that is blank after trimming adds none either, rather than a pair with an empty
    // value.
    const Case cases[] = {
        {"no arguments", {}, base},
        {"page size 0 sends 1", with_arg([](SetupGroupsQuery& q) { q.page_size = 0; }), {{"user_id", "u1"}, {"own_groups_only", "true"}, {"page", "1"}, {"page_size", "1"}}},
        {"page size 2000 sends 500", with_arg([](SetupGroupsQuery& q) { q.page_size = 2000; }), base},
        {"page 0 sends 1", with_arg([](SetupGroupsQuery& q) { q.page = 0; }), base},
        {"category all with spaces left out", with_arg([](SetupGroupsQuery& q) { q.category = "  All "; }), base},
        {"visibility all left out", with_arg([](SetupGroupsQuery& q) { q.visibility = "ALL"; }), base},
        {"blank query left out", with_arg([](SetupGroupsQuery& q) { q.query = "   "; }), base},
        {"blank sort left out", with_arg([](SetupGroupsQuery& q) { q.sort = " "; }), base},
        {"sort keeps its case", with_arg([](SetupGroupsQuery& q) { q.sort = " Name "; }), with({{"sort", "Name"}})},
        {"own only false", with_arg([](SetupGroupsQuery& q) { q.own_only = false; }),
         {{"user_id", "u1"}, {"own_groups_only", "false"}, {"page", "1"}, {"page_size", "500"}}},
        {"every argument",
         all,
         {{"user_id", "u1"},
          {"own_groups_only", "false"},
          {"page", "3"},
          {"page_size", "40"},
          {"query", "Lab notes"},
          {"category", "science"},
          {"visibility", "public"},
          {"sort", "Name"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velmora::groups::setup_groups_query_pairs("u1", c.query), c.expected) << c.name;
}

TEST(SetupGroupsReply, RecordsAndCountRules) {
    // Both texts are parsed before they are compared, so their spacing and key order don't matter.
    struct Case {
        const char* name;
        const char* reply;
        const char* expected;
    };
    // A group's count is kept only when it is a JSON integer and not negative: 3 stays, while -1,
    // 2.5, "4" and null are left out. 1e2 goes too, because the library parses an exponent as a
    // floating-point number. An unusable total_count becomes 0 instead of disappearing.
    const Case cases[] = {
        {"id only: name is the id", R"({"groups": [{"group_id": "g1"}], "total_count": 1})",
         R"({"groups": [{"group_id": "g1", "name": "g1"}], "total_count": 1})"},
        {"negative count left out, positive kept",
         R"({"groups": [{"group_id": "g1", "name": "A", "user_count": 3, "document_count": -1}], "total_count": 5})",
         R"({"groups": [{"group_id": "g1", "name": "A", "user_count": 3}], "total_count": 5})"},
        {"fractional, exponent, text and null counts left out",
         R"({"groups": [{"group_id": "g1", "user_count": 2.5, "document_count": "4"},
                        {"group_id": "g2", "user_count": null, "document_count": 1e2}]})",
         R"({"groups": [{"group_id": "g1", "name": "g1"}, {"group_id": "g2", "name": "g2"}], "total_count": 0})"},
        {"numeric id and non-objects dropped, empty id and empty name kept",
         R"({"groups": [{"group_id": 17}, {"group_id": "", "name": ""}, "x", {"name": "no id"}], "total_count": 2})",
         R"({"groups": [{"group_id": "", "name": ""}], "total_count": 2})"},
        {"string fields copied, others dropped, non-string name falls back",
         R"({"groups": [{"group_id": "g9", "name": 4, "visibility": "private", "category": "science",
                         "description": "d", "datetime_created": "2026-01-01", "owner_id": "u1",
                         "role": "admin", "is_member": true}]})",
         R"({"groups": [{"group_id": "g9", "name": "g9", "visibility": "private", "category": "science",
                         "description": "d", "datetime_created": "2026-01-01"}], "total_count": 0})"},
        {"groups a text, total a text", R"({"groups": "x", "total_count": "12"})", R"({"groups": [], "total_count": 0})"},
        {"negative total", R"({"groups": [], "total_count": -3})", R"({"groups": [], "total_count": 0})"},
        {"reply an array", R"([{"group_id": "g1"}])", R"({"groups": [], "total_count": 0})"},
        {"reply null", "null", R"({"groups": [], "total_count": 0})"},
    };
    for (const auto& c : cases) {
        json got = velmora::groups::setup_group_list_from_reply(json::parse(c.reply));
        EXPECT_EQ(got, json::parse(c.expected)) << c.name << ": " << got.dump();
        // Stops the test before begin() is read on an empty result. The library sorts object keys,
        // so "groups" comes before "total_count".
        ASSERT_EQ(got.size(), 2u) << c.name;
        EXPECT_EQ(got.begin().key(), "groups") << c.name;
    }
}

// The expected value is the whole map, so a row also fixes what happens to groups the call doesn't
// name.
TEST(FolderMapping, MovesTheFolderOutOfEveryOtherGroup) {
    struct Case {
        const char* name;
        const char* before;
        const char* group;
        const char* folder;
        const char* after;
    };
    // In the first row g1 loses its only path and its key goes, g2 keeps one path and shrinks to a
    // plain string, and g3 becomes a string too although it never held the folder. The target
    // group differs: its own one-element array stays an array. Paths match whole, so mapping
    // /r/a/sub leaves /r/a where it is.
    const Case cases[] = {
        {"g1..g4", R"({"g1": "/r/a", "g2": ["/r/a", "/r/b"], "g3": ["/r/c"]})", "g4", "/r/a",
         R"({"g2": "/r/b", "g3": "/r/c", "g4": "/r/a"})"},
        {"second folder of a group becomes an array", R"({"g2": "/r/a"})", "g2", "/r/b", R"({"g2": ["/r/a", "/r/b"]})"},
        {"mapping again changes nothing", R"({"g2": ["/r/a", "/r/b"]})", "g2", "/r/b", R"({"g2": ["/r/a", "/r/b"]})"},
        {"own one-element array stays an array", R"({"g1": ["/r/a"]})", "g1", "/r/a", R"({"g1": ["/r/a"]})"},
        {"nested folder of another group untouched", R"({"g1": "/r/a"})", "g2", "/r/a/sub",
         R"({"g1": "/r/a", "g2": "/r/a/sub"})"},
        {"entry without string paths disappears", R"({"g1": [1, null], "g2": 5})", "g3", "/r/x", R"({"g3": "/r/x"})"},
    };
    for (const auto& c : cases) {
        // Parsed anew for each row because the call changes the map in place.
        json groups = json::parse(c.before);
        velmora::groups::move_folder_to_group(groups, c.group, c.folder);
        EXPECT_EQ(groups, json::parse(c.after)) << c.name << ": " << groups.dump();
    }
}

// A slash inside an id must become %2F, or the id would split into two path segments.
TEST(PathSegment, EverythingButUnreservedIsEncoded) {
    // The percent sign is itself encoded, so "50%" gives "50%25" and decoding once returns the id.
    // A space becomes %20 and a plus %2B, which keeps the two distinct. Non-ASCII text is encoded
    // byte by byte: the two UTF-8 bytes C3 A9 give %C3%A9. Dots are unreserved, so ".." comes out
    // unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"doc-1_a.b~c", "doc-1_a.b~c"},
        {"a/b", "a%2Fb"},
        {"a?b=c#d", "a%3Fb%3Dc%23d"},
        {"50%", "50%25"},
        {"..", ".."},
        {"a b+c", "a%20b%2Bc"},
        {"\xC3\xA9", "%C3%A9"},
        {"", ""},
    };
    for (const auto& [raw, encoded] : cases) EXPECT_EQ(platform::url::encode_path_segment(raw), encoded) << raw;
}

}  // namespace
