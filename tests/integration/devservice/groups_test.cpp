// Groups, invitations and memberships through a real HTTPS client.
#include <set>

#include "tests/integration/devservice/api_fixture.hpp"

namespace {

using namespace devservice_tests;
using nlohmann::json;

// Runs each test against a service freshly seeded with two users and four groups, then checks the
// status codes and JSON of the group endpoints. Alice owns Alpha, with Bob as a member, and beta;
// Bob alone is in Gamma and Delta. SetUp keeps the tokens and ids from the seed reply, and the
// helpers build requests and reduce replies to group names. The tests change memberships as they
// go, so the order of calls inside a test matters.
class devservice_Groups : public ApiTest {
protected:
    void SetUp() override {
        // The seed covers the listing rules: names in mixed case, "Science" beside "science",
        // creation times out of name order, and one group of each visibility. Alpha names no
        // visibility, so it gets the service's default, which a later test expects to be
        // "private".
        seeded = svc.seed({{"users",
                            {{{"username", "alice@example.com"}, {"password", "pw-alice"}, {"name", "Alice"}},
                             {{"username", "bob@example.com"}, {"password", "pw-bob"}, {"name", "Bob"}}}},
                           {"groups",
                            {{{"name", "Alpha"}, {"owner", "alice@example.com"}, {"members", {"bob@example.com"}},
                              {"category", "Science"}, {"description", "first letters"}, {"created_at", "2026-01-01T00:00:00Z"}},
                             {{"name", "beta"}, {"owner", "alice@example.com"}, {"visibility", "internal"},
                              {"created_at", "2026-03-01T00:00:00Z"}},
                             {{"name", "Gamma"}, {"owner", "bob@example.com"}, {"visibility", "public"},
                              {"category", "science"}, {"created_at", "2026-02-01T00:00:00Z"}},
                             {{"name", "Delta"}, {"owner", "bob@example.com"}, {"visibility", "private"}}}}});
        alice = seeded["users"]["alice@example.com"]["auth_token"].get<std::string>();
        alice_id = seeded["users"]["alice@example.com"]["user_id"].get<std::string>();
        bob = seeded["users"]["bob@example.com"]["auth_token"].get<std::string>();
        bob_id = seeded["users"]["bob@example.com"]["user_id"].get<std::string>();
    }
    // Looks up the id the seed reply gave for a group name. A name that was not seeded yields a
    // JSON null, and the string conversion then throws instead of returning an empty id.
    std::string gid(const std::string& name) { return seeded["groups"][name].get<std::string>(); }
    std::vector<std::string> names(const Reply& r) {
        std::vector<std::string> out;
        // The parsed document needs a name of its own: json() returns a temporary, and looping
        // straight over its "groups" element would leave a reference into a destroyed object.
        const json body = r.json();
        for (const auto& g : body["groups"]) out.push_back(g["name"].get<std::string>());
        return out;
    }
    // The token and the user id are separate arguments so that a test can pair one user's token
    // with another user's id.
    Reply list(const std::string& extra, const std::string& token, const std::string& uid) {
        return GET("/load_groups?user_id=" + uid + "&" + extra, token);
    }

    // The seed reply: "users" is keyed by username and holds tokens and ids, "groups" maps each
    // name to its id.
    json seeded;
    std::string alice, alice_id, bob, bob_id;
};

// Every query runs as Alice, who can see Alpha, beta and the public Gamma but not Bob's private
// Delta, so no case expects more than three groups. Without a sort parameter the names come in
// order regardless of case; plain ASCII order would put Gamma before beta.
TEST_F(devservice_Groups, ListingScopesFiltersOrderAndPaging) {
    using V = std::vector<std::string>;
    struct Case {
        std::string query;
        V names;
        // Counts the matches before paging, so page 2 with size 2 returns one name but a total of
        // 3, and page 9 returns none with the same total.
        int total;
    };
    // "LETTERS" finds Alpha through its description, and "All" switches the category filter off.
    // Newest first gives March, February, January: beta, Gamma, Alpha. By popularity Alpha leads
    // with two members, while beta and Gamma have one each and fall back to name order. Page 0
    // with size 0 acts as page 1 with size 1, hence Alpha alone.
    const Case cases[] = {
        {"own_groups_only=true&page=1&page_size=500", V{"Alpha", "beta"}, 2},
        {"own_groups_only=false&page=1&page_size=500", V{"Alpha", "beta", "Gamma"}, 3},
        {"own_groups_only=false&query=LETTERS", V{"Alpha"}, 1},
        {"own_groups_only=false&query=a", V{"Alpha", "beta", "Gamma"}, 3},
        {"own_groups_only=false&category=science", V{"Alpha", "Gamma"}, 2},
        {"own_groups_only=false&category=All", V{"Alpha", "beta", "Gamma"}, 3},
        {"own_groups_only=false&visibility=public", V{"Gamma"}, 1},
        {"own_groups_only=false&sort=recently_created", V{"beta", "Gamma", "Alpha"}, 3},
        {"own_groups_only=false&sort=popular", V{"Alpha", "beta", "Gamma"}, 3},
        {"own_groups_only=false&page=2&page_size=2", V{"Gamma"}, 3},
        {"own_groups_only=false&page=0&page_size=0", V{"Alpha"}, 3},
        {"own_groups_only=false&page=9&page_size=2", V{}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = list(c.query, alice, alice_id);
        // A wrong status ends the whole test here, because names() would go on to parse an error
        // answer as a listing.
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(names(r), c.names);
        EXPECT_EQ(r.json()["total_count"], c.total);
    }
}

TEST_F(devservice_Groups, ListedGroupsCarryTheFieldsThePageReads) {
    auto r = list("own_groups_only=true", alice, alice_id);
    ASSERT_EQ(r.status, 200);
    // Alpha is first because it sorts before beta, Alice's other group.
    const json g = r.json()["groups"][0];
    EXPECT_EQ(g["group_id"], gid("Alpha"));
    EXPECT_EQ(g["visibility"], "private");
    EXPECT_EQ(g["category"], "Science");
    EXPECT_EQ(g["description"], "first letters");
    EXPECT_TRUE(g["datetime_created"].is_string());
    // The owner counts as a user: Alice plus Bob makes 2.
    EXPECT_EQ(g["user_count"], 2);
    EXPECT_EQ(g["document_count"], 0);
    EXPECT_EQ(g["role"], "admin");
    // Group ids fit in folder names: ASCII letters, digits, "-" and "_".
    for (char ch : g["group_id"].get<std::string>()) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-');
}

TEST_F(devservice_Groups, ListingRefusesBadRequests) {
    EXPECT_FAILS_WITH(list("", "", alice_id), 401);
    // The user_id must belong to the token's user; a valid token does not open another user's
    // listing.
    EXPECT_FAILS_WITH(list("", alice, bob_id), 403);
    EXPECT_FAILS_WITH(list("sort=sideways", alice, alice_id), 422);
    // Text that is not a number is refused, whereas the number 0 is accepted and raised to 1 in
    // the listing test above.
    EXPECT_FAILS_WITH(list("page=abc", alice, alice_id), 422);
    EXPECT_FAILS_WITH(list("own_groups_only=perhaps", alice, alice_id), 422);
}

TEST_F(devservice_Groups, CreateGroupFromAForm) {
    auto r = FORM("/create_group",
                  {{"name", "Reports"}, {"category", "Other"}, {"description", "Created from desktop by " + alice_id},
                   {"visibility", "private"}},
                  alice);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = r.json()["group_id"].get<std::string>();
    EXPECT_EQ(r.json()["name"], "Reports");
    // The creator must find the new group among her own groups, which shows that creating it also
    // made her a member.
    auto own = names(list("own_groups_only=true", alice, alice_id));
    EXPECT_NE(std::find(own.begin(), own.end(), "Reports"), own.end());

    EXPECT_FAILS_WITH(FORM("/create_group", {{"name", "No token"}}), 401);
    // A name made only of spaces counts as missing.
    EXPECT_FAILS_WITH(FORM("/create_group", {{"name", "  "}}, alice), 422);
    EXPECT_FAILS_WITH(FORM("/create_group", {{"name", "x"}, {"visibility", "secret"}}, alice), 422);
    // JSON bodies work too.
    EXPECT_EQ(POST("/create_group", {{"name", "From JSON"}}, alice).status, 200);
    // A number is refused as a name, not converted to the text "12".
    EXPECT_FAILS_WITH(POST("/create_group", {{"name", 12}}, alice), 422);
}

// Follows two invitations to beta: Bob has an account and accepts his, while Carol has none until
// the end. The refusals in between must leave no invitation behind, since Bob's pending list is
// later expected to hold exactly one entry.
TEST_F(devservice_Groups, InvitationsForMembersAndNewUsers) {
    const std::string alpha = gid("Alpha"), beta = gid("beta");
    auto member = POST("/admin/invite_member", {{"admin_id", alice_id}, {"group_id", beta}, {"username", "bob@example.com"}}, alice);
    ASSERT_EQ(member.status, 200) << member.body;
    // Bob already has an account, so the endpoint for new users answers with a conflict.
    EXPECT_FAILS_WITH(POST("/admin/invite_new_user", {{"admin_id", alice_id}, {"email", "bob@example.com"}, {"group_id", beta}}, alice), 409);
    auto fresh = POST("/admin/invite_new_user", {{"admin_id", alice_id}, {"email", "carol@example.com"}, {"group_id", beta}}, alice);
    EXPECT_EQ(fresh.status, 200) << fresh.body;
    // Carol's invitation does not create an account, so inviting her as an existing user still
    // finds nobody.
    EXPECT_FAILS_WITH(POST("/admin/invite_member", {{"admin_id", alice_id}, {"group_id", beta}, {"username", "carol@example.com"}}, alice), 404);
    // Bob was seeded as a member of Alpha, so this is a conflict, unlike his invitation to beta.
    EXPECT_FAILS_WITH(POST("/admin/invite_member", {{"admin_id", alice_id}, {"group_id", alpha}, {"username", "bob@example.com"}}, alice), 409);
    // Bob is only a plain member of Alpha. The invited name has no account either, so the 403 also
    // shows that rights are checked before the name is looked up.
    EXPECT_FAILS_WITH(POST("/admin/invite_member", {{"admin_id", bob_id}, {"group_id", alpha}, {"username", "x@example.com"}}, bob), 403);
    // Alice does administer beta, but admin_id names Bob, and it has to match the token's user.
    EXPECT_FAILS_WITH(POST("/admin/invite_member", {{"admin_id", bob_id}, {"group_id", beta}, {"username", "bob@example.com"}}, alice), 403);
    EXPECT_FAILS_WITH(POST("/admin/invite_member", {{"admin_id", alice_id}, {"group_id", "grp_nope"}, {"username", "bob@example.com"}}, alice), 404);

    auto vis = FORM("/admin/update_group", {{"group_id", beta}, {"admin_id", alice_id}, {"visibility", "internal"}}, alice);
    EXPECT_EQ(vis.status, 200) << vis.body;
    EXPECT_FAILS_WITH(FORM("/admin/update_group", {{"group_id", beta}, {"admin_id", bob_id}, {"visibility", "public"}}, bob), 403);

    // Bob sees the pending invitation with its token and accepts it.
    auto pending = GET("/load_groups?user_id=" + bob_id + "&own_groups_only=true&filter_type=pending&page=1&page_size=50", bob);
    ASSERT_EQ(pending.status, 200) << pending.body;
    // The pending filter lists invitations only; Bob's own groups Alpha, Gamma and Delta stay out
    // even though own_groups_only is set.
    ASSERT_EQ(pending.json()["groups"].size(), 1u);
    const json invite = pending.json()["groups"][0];
    EXPECT_EQ(invite["group_id"], beta);
    EXPECT_EQ(invite["name"], "beta");
    EXPECT_EQ(invite["visibility"], "internal");
    const std::string token = invite["token"].get<std::string>();
    EXPECT_EQ(invite["invitation_token"], token);

    // The two refused attempts must not use the token up, because Bob accepts with the same one
    // right after. Once accepted it is spent and answers 404, while an empty token is a malformed
    // request, 422.
    EXPECT_FAILS_WITH(GET("/accept_group_invitation?token=" + enc(token)), 401);
    EXPECT_FAILS_WITH(GET("/accept_group_invitation?token=" + enc(token), alice), 403);  // not hers
    EXPECT_EQ(GET("/accept_group_invitation?token=" + enc(token), bob).status, 200);
    EXPECT_FAILS_WITH(GET("/accept_group_invitation?token=" + enc(token), bob), 404);
    EXPECT_FAILS_WITH(GET("/accept_group_invitation?token=", bob), 422);
    auto own = names(list("own_groups_only=true", bob, bob_id));
    EXPECT_NE(std::find(own.begin(), own.end(), "beta"), own.end());
    EXPECT_TRUE(GET("/load_groups?user_id=" + bob_id + "&filter_type=pending", bob).json()["groups"].empty());

    // Carol's invitation waits for her sign-up; the mail went to the outbox.
    bool mailed = false;
    for (const auto& m : svc.outbox()) mailed = mailed || (m["kind"] == "group_invitation" && m["to"] == "carol@example.com");
    EXPECT_TRUE(mailed);
    // Signing up with the invited address is what links the waiting invitation to the new account.
    auto carol = svc.add_user("carol@example.com");
    auto carol_pending = GET("/load_groups?user_id=" + carol.user_id + "&filter_type=pending", carol.auth_token).json();
    ASSERT_EQ(carol_pending["groups"].size(), 1u);
    EXPECT_EQ(carol_pending["groups"][0]["group_id"], beta);
}

// The steps build on each other: Bob leaves Alpha, is invited back and is then removed by Alice;
// after that Delta is deleted and Gamma is emptied.
TEST_F(devservice_Groups, LeaveRemoveAndDelete) {
    const std::string alpha = gid("Alpha"), gamma = gid("Gamma"), delta = gid("Delta");
    // Gamma is public and visible to Alice, yet leaving it needs a membership.
    EXPECT_FAILS_WITH(POST("/groups/leave", {{"group_id", gamma}}, alice), 404);  // not a member
    EXPECT_EQ(POST("/groups/leave", {{"group_id", alpha}}, bob).status, 200);
    EXPECT_FAILS_WITH(POST("/groups/leave", {{"group_id", alpha}}, bob), 404);
    EXPECT_FAILS_WITH(POST("/groups/leave", json::object(), bob), 422);

    // remove_member: admins remove anyone, others only themselves.
    EXPECT_FAILS_WITH(POST("/admin/remove_member", {{"group_id", delta}, {"user_id", bob_id}}, alice), 403);
    // This succeeds only because Bob left Alpha above; a current member would get 409.
    EXPECT_EQ(POST("/admin/invite_member", {{"admin_id", alice_id}, {"group_id", alpha}, {"username", "bob@example.com"}}, alice).status, 200);
    auto token = GET("/load_groups?user_id=" + bob_id + "&filter_type=pending", bob).json()["groups"][0]["token"].get<std::string>();
    ASSERT_EQ(GET("/accept_group_invitation?token=" + enc(token), bob).status, 200);
    EXPECT_EQ(POST("/admin/remove_member", {{"group_id", alpha}, {"user_id", bob_id}}, alice).status, 200);

    // An existing group gives 403 to an outsider and an unknown id gives 404, so the group is
    // looked up before rights are checked.
    EXPECT_FAILS_WITH(DELETE("/delete_group?group_id=" + delta, alice), 403);
    EXPECT_FAILS_WITH(DELETE("/delete_group?group_id=grp_missing", alice), 404);
    EXPECT_FAILS_WITH(DELETE("/delete_group", alice), 422);
    EXPECT_EQ(DELETE("/delete_group?group_id=" + delta, bob).status, 200);
    EXPECT_FAILS_WITH(DELETE("/delete_group?group_id=" + delta, bob), 404);

    // The last member leaving removes the group.
    EXPECT_EQ(POST("/groups/leave", {{"group_id", gamma}}, bob).status, 200);
    auto all = names(list("own_groups_only=false", alice, alice_id));
    // Gamma was public and would still show in Alice's full listing if it had survived Bob's
    // leaving.
    EXPECT_EQ(std::find(all.begin(), all.end(), "Gamma"), all.end());
}

// Alpha starts with Alice as owner and Bob as member. After she leaves, Bob must be its owner and
// admin and its only user.
TEST_F(devservice_Groups, OwnerLeavingPassesTheGroupOn) {
    const std::string alpha = gid("Alpha");
    EXPECT_EQ(POST("/groups/leave", {{"group_id", alpha}}, alice).status, 200);
    auto bobs = list("own_groups_only=true", bob, bob_id).json()["groups"];
    // Without this flag the test would pass silently if Alpha were missing from Bob's list, as no
    // check in the loop would run.
    bool found = false;
    for (const auto& g : bobs) {
        if (g["group_id"] != alpha) continue;
        found = true;
        EXPECT_EQ(g["role"], "admin");
        EXPECT_EQ(g["owner_id"], bob_id);
        EXPECT_EQ(g["user_count"], 1);
    }
    EXPECT_TRUE(found);
}

}  // namespace
