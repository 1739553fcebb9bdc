// The groups and documents rows of the command table, decoded from page-style argument
// objects and run against the local service over TLS: request shapes, error texts, the
// folder mapping and the pending group deletions in state.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/config/config.hpp"
#include "app/config/state.hpp"
#include "tests/integration/service/service_fixture.hpp"
#include "tests/support/command_rows.hpp"

namespace {

using namespace velmora;
using devservice::testing::Answer;
using nlohmann::json;
namespace fs = std::filesystem;

// Runs command rows by name and checks the answer together with what the service received and what
// state.json holds afterwards. A test first writes a session, then may script answers for a path;
// these are used in order before the service's own. Most tables rest on error_of, which turns a
// success into text as well, so one string can describe either outcome. MappingRows adds a
// configured root with three folders, and DocumentRows a signed-in owner with one document.
class GroupRows : public servicetest::LocalServiceTest {
protected:
    platform::Result<json> call(const std::string& name, const json& args = json::object()) {
        return testsupport::run_row(name, args);
    }
    // Gives the error text of a failed row, or "ok: " and the result as compact JSON when it
    // succeeds. A row without a result therefore reads "ok: null", and a table can list both
    // outcomes in one column.
    std::string error_of(const std::string& name, const json& args = json::object()) {
        return testsupport::row_error(name, args);
    }
    // Signs in as a fresh account of the local service.
    devservice::testing::SeededUser sign_in(const std::string& username = "ada@example.com") {
        auto user = svc_.add_user(username);
        servicetest::write_session(base(), user.auth_token, user.user_id, false);
        return user;
    }
    // Keeps the service's address while dropping the token and the user id, so a refusal that
    // follows is about the missing sign-in and not about a missing address.
    void sign_out_keep_base() { servicetest::write_session(base(), std::nullopt, std::nullopt, false); }
    // Ends inside the parenthesis on purpose: a query may follow the path in the real text, so
    // callers compare this as a beginning.
    std::string send_failure(const std::string& path) {
        return "error sending request for url (" + url(path);
    }
};

// --- Setup group listing -----------------------------------------------------------------

TEST_F(GroupRows, SetupGroupsQueryShapes) {
    auto user = sign_in();
    struct Case {
        json args;
        std::string query;
    };
    const std::string id = "user_id=" + user.user_id;
    // Sizes are held between 1 and 500 and a page of 0 becomes 1. In the third case pageSize wins
    // over page_size: 2000 is cut to 500 and the 5 is ignored. Texts are trimmed, category and
    // visibility put in lower case, and a blank query, a null sort and the category "all" are left
    // out of the request.
    const Case cases[] = {
        {json::object(), id + "&own_groups_only=true&page=1&page_size=500"},
        // Numbers as the page sends them (parsed JSON text: unsigned).
        {json::parse(R"({"pageSize": 0, "page": 0})"), id + "&own_groups_only=true&page=1&page_size=1"},
        {json::parse(R"({"pageSize": 2000, "page_size": 5})"), id + "&own_groups_only=true&page=1&page_size=500"},
        {json::parse(R"({"ownOnly": false, "query": " Lab & notes ", "pageSize": 40, "category": " All ", "sort": null})"),
         id + "&own_groups_only=false&page=1&page_size=40&query=Lab+%26+notes"},
        {{{"category", " Science "}, {"visibility", "PUBLIC"}, {"sort", " popular "}, {"query", "   "}},
         id + "&own_groups_only=true&page=1&page_size=500&category=science&visibility=public&sort=popular"},
    };
    for (const auto& c : cases) {
        // The log is emptied for each case so that exactly one request can be expected and sent[0]
        // belongs to this case.
        svc_.clear_requests();
        auto r = call("list_setup_groups", c.args);
        ASSERT_TRUE(r.ok()) << r.error();
        auto sent = svc_.requests("/api/load_groups");
        ASSERT_EQ(sent.size(), 1u);
        // The raw query is compared, which fixes the order of the parameters and their encoding:
        // "Lab & notes" has to arrive as Lab+%26+notes.
        EXPECT_EQ(sent[0].query, c.query) << c.args.dump();
        EXPECT_EQ(sent[0].header("Auth-Token"), user.auth_token);
    }
    EXPECT_NE(error_of("list_setup_groups", {{"page", -1}}), "ok: ") << "a negative page is an argument error";
    // The one request is still that of the last table case, so the negative page was turned down
    // before anything was sent.
    EXPECT_TRUE(svc_.requests("/api/load_groups").size() == 1u);
}

TEST_F(GroupRows, SetupGroupsRecordsFromTheService) {
    sign_in("ada@example.com");
    // Both groups belong to the signed-in account, since the listing asks for own groups by
    // default and others could be missing from the reply.
    svc_.seed(json::parse(R"({"groups": [{"name": "Lab", "owner": "ada@example.com", "category": "science",
                                          "description": "Lab notes"},
                                         {"name": "Design", "owner": "ada@example.com"}]})"));
    auto r = call("list_setup_groups");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ((*r)["groups"].size(), 2u) << r->dump();
    EXPECT_EQ((*r)["total_count"], 2);
    for (const auto& g : (*r)["groups"]) {
        EXPECT_TRUE(g["group_id"].is_string());
        EXPECT_FALSE(g.contains("owner_id")) << "only the record's keys pass";
        EXPECT_TRUE(g["user_count"].is_number_unsigned()) << g.dump();
    }

    // The count rules on a scripted reply.
    svc_.script("/api/load_groups", Answer::json(200, json::parse(R"({"groups": [{"group_id": "g1"}, {"group_id": 17},
        {"group_id": "g2", "user_count": 3, "document_count": -1}], "total_count": "12"})")));
    // The group with the numeric id 17 is dropped, and a group without a name takes its id as the
    // name. A count of -1 is left out while 3 stays, and the total given as the text "12" becomes
    // 0, not 12.
    r = call("list_setup_groups");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, json::parse(R"({"groups": [{"group_id": "g1", "name": "g1"},
                                             {"group_id": "g2", "name": "g2", "user_count": 3}],
                                  "total_count": 0})"));
}

TEST_F(GroupRows, SetupGroupsFailureTexts) {
    sign_in();
    struct Case {
        Answer answer;
        std::string text;
        bool prefix;
    };
    // A 304 counts as a failure here although it is no redirect to follow, and a status without a
    // known name gets a placeholder text. Four redirects are one too many: the fourth request is
    // the last allowed, and its answer is a redirect again. The dropped connection is compared by
    // its beginning, as the address follows.
    const Case cases[] = {
        {Answer::json(401, {{"detail", "no"}}), "list_setup_groups failed: 401 Unauthorized", false},
        {Answer::json(503, json::object()), "list_setup_groups failed: 503 Service Unavailable", false},
        {Answer::json(599, json::object()), "list_setup_groups failed: 599 <unknown status code>", false},
        {Answer::text(304, ""), "list_setup_groups failed: 304 Not Modified", false},
        {Answer::text(200, ""), "error decoding response body", false},
        {Answer::text(200, "not json"), "error decoding response body", false},
        {Answer::redirect(302, "/api/load_groups").repeat(4), "Too many redirects", false},
        {Answer::dropped(), "error sending request for url (", true},
    };
    for (const auto& c : cases) {
        // Removes answers the previous case did not use up, which would otherwise be served to
        // this one.
        svc_.clear_scripts();
        svc_.script("/api/load_groups", c.answer);
        servicetest::expect_error_text(error_of("list_setup_groups"), c.text, c.prefix);
    }
    // Three redirects and then the endpoint: four requests, the query on each.
    svc_.clear_scripts();
    svc_.clear_requests();
    svc_.script("/api/load_groups", Answer::redirect(302, "/api/load_groups").repeat(3));
    ASSERT_TRUE(call("list_setup_groups").ok());
    auto sent = svc_.requests("/api/load_groups");
    ASSERT_EQ(sent.size(), 4u);
    // The redirect target has no query of its own, so finding page_size on the fourth request
    // shows that the loop adds the parameters again each time.
    EXPECT_EQ(sent[3].query_param("page_size"), "500");

    svc_.clear_requests();
    sign_out_keep_base();
    EXPECT_EQ(error_of("list_setup_groups"), "Missing user_id");
    EXPECT_EQ(error_of("list_pending_group_invites"), "Missing user_id");
    EXPECT_EQ(error_of("send_group_invites", {{"groupId", "g"}, {"emails", {"a@b.c"}}}), "Missing user_id");
    EXPECT_EQ(error_of("create_group_for_setup", {{"name", "X"}}), "Missing user_id");
    // Same signed-out session as the line before, yet another error: the blank name is checked
    // before the user id.
    EXPECT_EQ(error_of("create_group_for_setup", {{"name", "  "}}), "Group name cannot be empty");
    EXPECT_TRUE(svc_.requests().empty()) << "nothing is sent without a user id";
}

// --- Invitations -------------------------------------------------------------------------

TEST_F(GroupRows, InvitationsReachTheServiceAndAreAccepted) {
    auto admin = sign_in("ada@example.com");
    auto bob = svc_.add_user("bob@example.com");
    // The seeding answers the new ids by kind and name, which is how the test learns the group's
    // id.
    auto ids = svc_.seed(json::parse(R"({"groups": [{"name": "Lab", "owner": "ada@example.com"}]})"));
    const std::string gid = ids["groups"]["Lab"];

    // Of the three entries the blank one is skipped and the second loses its spaces, which leaves
    // two addresses. Each goes to both invitation paths, hence two requests on either list below.
    auto r = call("send_group_invites", {{"groupId", gid}, {"emails", {" ", "  bob@example.com ", "new@example.com"}}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    auto member = svc_.requests("/api/admin/invite_member");
    auto fresh = svc_.requests("/api/admin/invite_new_user");
    ASSERT_EQ(member.size(), 2u);
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(member[0].json(), json({{"admin_id", admin.user_id}, {"group_id", gid}, {"username", "bob@example.com"}}));
    EXPECT_EQ(fresh[1].json(), json({{"admin_id", admin.user_id}, {"email", "new@example.com"}, {"group_id", gid}}));
    // The earlier comparison parses the JSON and would accept any spacing or key order; this one
    // fixes the bytes of the body.
    EXPECT_EQ(member[0].body, R"({"admin_id":")" + admin.user_id + R"(","group_id":")" + gid +
                                  R"(","username":"bob@example.com"})")
        << "compact JSON, keys sorted";
    auto update = svc_.requests("/api/admin/update_group");
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(update[0].body, "group_id=" + gid + "&admin_id=" + admin.user_id + "&visibility=internal");
    // The order: per address member then new user, the visibility last.
    EXPECT_LT(member[0].seq, fresh[0].seq);
    EXPECT_LT(fresh[0].seq, member[1].seq);
    EXPECT_LT(fresh[1].seq, update[0].seq);

    // Bob finds the invitation in his pending list and accepts it.
    servicetest::write_session(base(), bob.auth_token, bob.user_id, false);
    // The session was switched to Bob just above. The rows take the account from it, so the same
    // kind of call now answers for him.
    auto pending = call("list_pending_group_invites");
    ASSERT_TRUE(pending.ok()) << pending.error();
    ASSERT_EQ((*pending)["groups"].size(), 1u) << pending->dump();
    EXPECT_EQ((*pending)["groups"][0]["group_id"], gid);
    auto accepted = call("accept_group_invite", {{"token", (*pending)["groups"][0]["token"]}});
    ASSERT_TRUE(accepted.ok()) << accepted.error();
    auto mine = call("list_setup_groups");
    ASSERT_TRUE(mine.ok()) << mine.error();
    // The group shows up in the ordinary listing, which proves that the acceptance took effect on
    // the service and not just that the call succeeded.
    EXPECT_EQ((*mine)["groups"].at(0)["group_id"], gid);
}

TEST_F(GroupRows, PendingInvitesAndAccept) {
    svc_.add_user("ada@example.com");
    // Seeds an account that already has an open invitation, so this test does not depend on the
    // sending row. The reply carries the token and user id that the session below needs.
    auto invited = svc_.seed(json::parse(R"({"users": [{"username": "cy@example.com", "password": "pw-cy-123"}],
        "groups": [{"name": "Lab", "owner": "ada@example.com", "invite": ["cy@example.com"]}]})"));
    const auto& cy = invited["users"]["cy@example.com"];
    servicetest::write_session(base(), cy["auth_token"].get<std::string>(), cy["user_id"].get<std::string>(), false);

    auto pending = call("list_pending_group_invites");
    ASSERT_TRUE(pending.ok()) << pending.error();
    ASSERT_EQ((*pending)["groups"].size(), 1u) << pending->dump();
    // The pending list uses the same endpoint as the setup listing, told apart by
    // filter_type=pending, and has a fixed page size of 50.
    EXPECT_EQ(svc_.requests("/api/load_groups").at(0).query,
              "user_id=" + cy["user_id"].get<std::string>() +
                  "&own_groups_only=true&filter_type=pending&page=1&page_size=50");
    const std::string token = (*pending)["groups"][0]["token"];

    auto accepted = call("accept_group_invite", {{"token", token}});
    ASSERT_TRUE(accepted.ok()) << accepted.error();
    EXPECT_TRUE(accepted->is_null());
    EXPECT_EQ(svc_.requests("/api/accept_group_invitation").at(0).query_param("token"), token);
    EXPECT_EQ(error_of("accept_group_invite", {{"token", token}}), "accept failed: 404 Not Found") << "used already";

    pending = call("list_pending_group_invites");
    ASSERT_TRUE(pending.ok());
    EXPECT_TRUE((*pending)["groups"].empty());

    // The reply passes unchanged, whatever it is; the failure texts.
    svc_.script("/api/load_groups", Answer::json(200, json::array({1, 2})));
    // An array is no usable group list, but the row hands it on as it came; unlike
    // list_setup_groups it does not filter or repair records.
    EXPECT_EQ(*call("list_pending_group_invites"), json::array({1, 2}));
    svc_.script("/api/load_groups", Answer::json(401, json::object()));
    EXPECT_EQ(error_of("list_pending_group_invites"), "list_invites failed: 401 Unauthorized");
    svc_.script("/api/accept_group_invitation", Answer::text(200, "not json"));
    // The reply is "not json" and the call still succeeds, so a 2xx status is enough and the body
    // is not parsed. The empty token is not refused on the client's side either.
    EXPECT_TRUE(call("accept_group_invite", {{"token", ""}}).ok());
    svc_.script("/api/accept_group_invitation", Answer::json(409, json::object()));
    EXPECT_EQ(error_of("accept_group_invite", {{"token", "t"}}), "accept failed: 409 Conflict");

    // A token with a line feed: the manual loop leaves it out, the standard client refuses.
    servicetest::write_session(base(), std::string("bad\ntoken"), cy["user_id"].get<std::string>(), false);
    svc_.clear_requests();
    EXPECT_EQ(error_of("accept_group_invite", {{"token", "t"}}), "builder error");
    EXPECT_TRUE(svc_.requests("/api/accept_group_invitation").empty());
    (void)call("list_pending_group_invites");
    ASSERT_EQ(svc_.requests("/api/load_groups").size(), 1u);
    // The two rows treat the same unusable token differently: accepting fails before a request is
    // made, while the listing is sent without the header.
    EXPECT_FALSE(svc_.requests("/api/load_groups")[0].header("Auth-Token"));
}

TEST_F(GroupRows, InvitationFailuresAreNamed) {
    const std::string admin_id = sign_in("ada@example.com").user_id;
    struct Case {
        const char* name;
        std::vector<Answer> member, fresh;
        std::vector<std::string> emails;
        std::string outcome;
        std::size_t updates;
    };
    const Case cases[] = {
        {"both refused for every address",
         {Answer::json(404, json::object()).repeat(0)},
         {Answer::json(404, json::object()).repeat(0)},
         {"a@example.com", "b@example.com"},
         "Invitations failed for: a@example.com, b@example.com",
         1},
        {"second address fails, first invited by the new-user path",
         {Answer::json(404, json::object()).repeat(0)},
         {Answer::json(200, json::object()), Answer::dropped()},
         {"a@example.com", "b@example.com"},
         "Invitations failed for: b@example.com",
         1},
        {"member path is enough",
         {Answer::json(200, json::object())},
         {Answer::json(409, json::object())},
         {"a@example.com"},
         "ok: null",
         1},
        {"no address: only the visibility update", {}, {}, {" ", ""}, "ok: null", 1},
    };
    for (const auto& c : cases) {
        svc_.clear_scripts();
        svc_.clear_requests();
        for (const auto& a : c.member) svc_.script("/api/admin/invite_member", a);
        for (const auto& a : c.fresh) svc_.script("/api/admin/invite_new_user", a);
        // The id "g/1 x" belongs to no group of the service, so the update needs a scripted
        // success; otherwise its refusal could mix with the outcome under test.
        svc_.script("/api/admin/update_group", Answer::json(200, json::object()));
        EXPECT_EQ(error_of("send_group_invites", {{"groupId", "g/1 x"}, {"emails", c.emails}}), c.outcome) << c.name;
        auto updates = svc_.requests("/api/admin/update_group");
        ASSERT_EQ(updates.size(), c.updates) << c.name;
        // The form is compared after decoding, so the slash and the space in the id must have
        // survived the encoding.
        EXPECT_EQ(updates[0].form(), (devservice::testing::HeaderList{{"group_id", "g/1 x"},
                                                                      {"admin_id", admin_id},
                                                                      {"visibility", "internal"}}))
            << c.name;
        for (const char* path : {"/api/admin/invite_member", "/api/admin/invite_new_user"})
            for (const auto& invite : svc_.requests(path)) EXPECT_LT(invite.seq, updates[0].seq) << c.name;
    }
}

// --- Group creation and mapping ----------------------------------------------------------

TEST_F(GroupRows, CreateGroupForSetup) {
    auto user = sign_in();
    auto r = call("create_group_for_setup", {{"name", "  Design  "}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["name"], "Design");
    EXPECT_TRUE((*r)["group_id"].is_string());
    // Two keys and no more: the service's reply is reduced to the id and the name.
    EXPECT_EQ(r->size(), 2u);
    auto sent = svc_.requests("/api/create_group");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].form(), (devservice::testing::HeaderList{{"name", "Design"},
                                                               {"category", "Other"},
                                                               {"description", "Created from desktop setup by " + user.user_id},
                                                               {"visibility", "private"}}));

    struct Case {
        Answer answer;
        std::string outcome;
        bool prefix = false;
    };
    // The id has to be a text: 42 is refused, "42" accepted. The name falls back to the trimmed
    // requested one when the reply has none or null, but an empty text from the service is kept as
    // it is. For a refusal the reply's "detail" is put after the status.
    const Case cases[] = {
        {Answer::json(400, {{"detail", "Name taken"}}), "create_group_for_setup failed (400 Bad Request): Name taken"},
        {Answer::json(200, {{"group_id", 42}}), "group_id missing"},
        {Answer::json(200, json::array()), "group_id missing"},
        {Answer::json(200, {{"group_id", "42"}}), R"(ok: {"group_id":"42","name":"Design"})"},
        {Answer::json(200, {{"group_id", "42"}, {"name", ""}}), R"(ok: {"group_id":"42","name":""})"},
        {Answer::json(200, {{"group_id", "42"}, {"name", nullptr}}), R"(ok: {"group_id":"42","name":"Design"})"},
        {Answer::redirect(303, "/api/create_group").repeat(4), "Too many redirects"},
    };
    for (const auto& c : cases) {
        svc_.clear_scripts();
        svc_.script("/api/create_group", c.answer);
        servicetest::expect_error_text(error_of("create_group_for_setup", {{"name", "  Design  "}}), c.outcome, c.prefix);
    }
    // An empty 2xx body gives the JSON reader's own text, not the decoding text.
    svc_.clear_scripts();
    svc_.script("/api/create_group", Answer::text(200, ""));
    auto empty = error_of("create_group_for_setup", {{"name", "X"}});
    // Checks that the text does not begin with "ok:", that is, that the row failed. The reader's
    // own wording is not fixed here, just that it differs from the usual decoding text.
    EXPECT_NE(empty.rfind("ok:", 0), 0u);
    EXPECT_NE(empty, "error decoding response body");

    // Three redirects then the endpoint: the form goes with all four requests.
    svc_.clear_scripts();
    svc_.clear_requests();
    svc_.script("/api/create_group", Answer::redirect(303, "/api/create_group").repeat(3));
    ASSERT_TRUE(call("create_group_for_setup", {{"name", "Four"}}).ok());
    sent = svc_.requests("/api/create_group");
    ASSERT_EQ(sent.size(), 4u);
    // An ordinary client turns a POST into a GET after a 303. The row must not, since the endpoint
    // would then get neither the method nor the form.
    for (const auto& s : sent) {
        EXPECT_EQ(s.method, "POST");
        EXPECT_EQ(s.form().at(0).second, "Four");
    }
}

// Gives the mapping tests a configured root with the folders a, b and c. No session is written,
// because mapping works on the configuration, the disk and the state and needs no signed-in user.
class MappingRows : public GroupRows {
protected:
    void SetUp() override {
        // Mapped folders are stored under their resolved path, so the root is resolved too;
        // otherwise a link somewhere above the temporary home would make p() differ from the
        // state. The weak form is needed because "docs" does not exist yet.
        root_ = fs::weakly_canonical(home_.path() / "docs");
        fs::create_directories(root_ / "a");
        fs::create_directories(root_ / "b");
        fs::create_directories(root_ / "c");
        // Starts from the stored configuration so that its other settings survive when the roots
        // are replaced.
        auto cfg = config::read_cfg();
        cfg.root_path = root_.string();
        cfg.root_paths = {root_.string()};
        ASSERT_TRUE(config::write_cfg(cfg).ok());
    }
    std::string p(const char* sub) const { return (root_ / sub).string(); }
    fs::path root_;
};

TEST_F(MappingRows, MapsAndMovesFolders) {
    // g1 holds a, g2 holds a and b, g3 the one-element array c; the agent's keys stay.
    json initial = json::parse(R"({"files": {"x": {"size": 1}}, "agent": {"running": true}})");
    // Covers the shapes a mapping can have: a single path as text, and an array of two or of one.
    // Folder a is deliberately listed under two groups.
    initial["groups"] = {{"g1", p("a")}, {"g2", json::array({p("a"), p("b")})}, {"g3", json::array({p("c")})}};
    ASSERT_TRUE(config::write_state(initial).ok());
    auto r = call("map_folder_to_group", {{"folderPath", " " + p("a") + " "}, {"groupId", " g4 "}, {"groupName", " Four  "}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    auto state = config::read_state();
    // A folder belongs to one group, so a leaves both g1 and g2. g1 has nothing left and
    // disappears, g2 keeps b and shrinks from an array to a text, and g3, though not involved, has
    // its one-element array turned into a text as well.
    EXPECT_EQ(state["groups"], json({{"g2", p("b")}, {"g3", p("c")}, {"g4", p("a")}}));
    EXPECT_EQ(state["files"], initial["files"]);
    EXPECT_EQ(state["agent"], initial["agent"]);
    std::ifstream meta(root_ / "a" / ".velmora-group.json");
    EXPECT_EQ(json::parse(meta), json({{"group_id", "g4"}, {"name", "Four"}}));

    ASSERT_TRUE(call("map_folder_to_group", {{"folderPath", p("b")}, {"groupId", "g4"}, {"groupName", " "}}).ok());
    // Taking b empties g2, which goes, while g4 now holds two folders and changes from a text to
    // an array with the newer one last. The blank group name means that the metadata file below
    // has no "name" key.
    EXPECT_EQ(config::read_state()["groups"], json({{"g3", p("c")}, {"g4", json::array({p("a"), p("b")})}}));
    std::ifstream meta_b(root_ / "b" / ".velmora-group.json");
    EXPECT_EQ(json::parse(meta_b), json({{"group_id", "g4"}}));

    // The root itself is accepted; a link inside the root is stored under its target.
    fs::create_symlink(root_ / "c", root_ / "link");
    ASSERT_TRUE(call("map_folder_to_group", {{"folderPath", p("link")}, {"groupId", "g5"}}).ok());
    EXPECT_EQ(config::read_state()["groups"]["g5"], p("c"));
    // c was the only folder of g3, so mapping it through the link to g5 removes g3 altogether.
    EXPECT_FALSE(config::read_state()["groups"].contains("g3"));
    ASSERT_TRUE(call("map_folder_to_group", {{"folderPath", root_.string()}, {"groupId", "g6"}}).ok());
}

TEST_F(MappingRows, RefusalsWriteNothing) {
    ASSERT_TRUE(config::write_state({{"groups", {{"g1", p("a")}}}}).ok());
    const auto before = config::read_state();
    fs::create_directories(home_.path() / "outside");
    std::ofstream(root_ / "file.txt") << "x";
    // Lies inside the root but leads out of it, so a check on the path's text alone would let it
    // through.
    fs::create_symlink(home_.path() / "outside", root_ / "out-link");
    struct Case {
        json args;
        std::string text;
    };
    // The first case has two faults and reports the group id, which is therefore checked before
    // the folder. A file counts as a missing folder. The last case is judged by the link's target
    // and gets the same refusal as the outside folder named directly.
    const Case cases[] = {
        {{{"folderPath", "/nowhere"}, {"groupId", "  "}}, "group_id is required"},
        {{{"folderPath", p("missing")}, {"groupId", "g"}}, "Folder not found."},
        {{{"folderPath", ""}, {"groupId", "g"}}, "Folder not found."},
        {{{"folderPath", p("file.txt")}, {"groupId", "g"}}, "Folder not found."},
        {{{"folderPath", (home_.path() / "outside").string()}, {"groupId", "g"}}, "Folder must be within a configured root."},
        {{{"folderPath", p("out-link")}, {"groupId", "g"}}, "Folder must be within a configured root."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of("map_folder_to_group", c.args), c.text) << c.args.dump();
    EXPECT_EQ(config::read_state(), before);
    EXPECT_FALSE(fs::exists(home_.path() / "outside" / ".velmora-group.json"));

    // A state that is not an object: the metadata file is written, the state left alone.
    ASSERT_TRUE(config::write_state(json::array({1})).ok());
    ASSERT_TRUE(call("map_folder_to_group", {{"folderPath", p("a")}, {"groupId", "g"}}).ok());
    // The call succeeds because the folder's metadata file can be written without the state, but a
    // state of the wrong shape is not replaced by a new object.
    EXPECT_EQ(config::read_state(), json::array({1}));
    EXPECT_TRUE(fs::exists(root_ / "a" / ".velmora-group.json"));
}

// --- Pending group deletions -------------------------------------------------------------

TEST_F(GroupRows, ListPendingGroupDeletes) {
    struct Case {
        json state;
        json expected;
    };
    // The count is the length of the queue when it is an array, whatever its elements are, so the
    // bare 7 counts too. An object in its place is handed on unchanged with a count of 0, and a
    // missing key or a state that is itself an array gives an empty queue.
    const Case cases[] = {
        {json::object(), {{"count", 0}, {"pending", json::array()}}},
        {{{"pending_group_deletes", {{"k", 1}}}}, {{"count", 0}, {"pending", {{"k", 1}}}}},
        {{{"pending_group_deletes", {{{"group_id", "g1"}, {"name", "A"}, {"reason", "multiple_members"}}, 7}}},
         {{"count", 2}, {"pending", {{{"group_id", "g1"}, {"name", "A"}, {"reason", "multiple_members"}}, 7}}}},
        {json::array(), {{"count", 0}, {"pending", json::array()}}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(config::write_state(c.state).ok());
        auto r = call("list_pending_group_deletes");
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, c.expected) << c.state.dump();
        EXPECT_EQ(r->begin().key(), "count");
    }
}

TEST_F(GroupRows, ApplyPendingGroupDeletesOutcomes) {
    sign_in();
    // The order matters, because the scripted answers below are handed out in queue order: g1 gets
    // 200, "g 2/?" gets 403, g3 gets 204 and g4 gets 404. The number and the empty text are no
    // usable ids and take no answer.
    const json queue = {{{"group_id", "g1"}, {"name", "One"}},
                        {{"group_id", "g 2/?"}, {"name", "Two"}, {"user_count", 3}, {"reason", "multiple_members"}},
                        {{"group_id", "g3"}},
                        {{"group_id", "g4"}},
                        {{"group_id", 7}},
                        {{"group_id", ""}}};
    // g5 is mapped but not queued, and "files" has nothing to do with groups; both are there to
    // show that the run leaves them alone.
    ASSERT_TRUE(config::write_state({{"pending_group_deletes", queue},
                                     {"groups", {{"g1", "/r/a"}, {"g 2/?", "/r/b"}, {"g3", "/r/c"}, {"g4", "/r/d"}, {"g5", "/r/e"}}},
                                     {"files", {{"f", 1}}}})
                    .ok());
    svc_.script("/api/delete_group", Answer::json(200, json::object()));
    svc_.script("/api/delete_group", Answer::json(403, json::object()));
    svc_.script("/api/delete_group", Answer::text(204, ""));
    svc_.script("/api/delete_group", Answer::json(404, json::object()));
    auto r = call("apply_pending_group_deletes");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, 2) << "only the 200 and the 204 count as deleted";
    auto sent = svc_.requests("/api/delete_group");
    ASSERT_EQ(sent.size(), 4u) << "unusable elements send nothing";
    EXPECT_EQ(sent[1].method, "DELETE");
    // Form encoding: the space becomes "+", the slash %2F and the question mark %3F. Left as they
    // are, the characters could be read as a different id.
    EXPECT_EQ(sent[1].query, "group_id=g+2%2F%3F");
    auto state = config::read_state();
    // The two unusable elements are gone as well. They can never be deleted on the service, and
    // keeping them would leave the queue non-empty for good.
    EXPECT_EQ(state["pending_group_deletes"], json::array({queue[1], queue[3]}))
        << "the 403 and the 404 stay queued, unchanged, with all their keys";
    // A mapping goes with its group: g1 and g3 were deleted, while the two refused groups keep
    // theirs.
    EXPECT_EQ(state["groups"], json({{"g 2/?", "/r/b"}, {"g4", "/r/d"}, {"g5", "/r/e"}}));
    EXPECT_EQ(state["files"], json({{"f", 1}}));

    // Everything deleted: the key goes.
    svc_.script("/api/delete_group", Answer::json(200, json::object()));
    svc_.script("/api/delete_group", Answer::json(200, json::object()));
    // The queue still holds the two refused groups from the first run, so both scripted answers
    // are used and the result is 2 again.
    EXPECT_EQ(*call("apply_pending_group_deletes"), 2);
    EXPECT_FALSE(config::read_state().contains("pending_group_deletes"));

    // An empty queue (or an object in its place): nothing sent, the key removed, 0.
    ASSERT_TRUE(config::write_state({{"pending_group_deletes", {{"k", 1}}}}).ok());
    svc_.clear_requests();
    EXPECT_EQ(*call("apply_pending_group_deletes"), 0);
    EXPECT_TRUE(svc_.requests("/api/delete_group").empty());
    EXPECT_FALSE(config::read_state().contains("pending_group_deletes"));
}

TEST_F(GroupRows, ApplyPendingGroupDeletesKeepsWorkDoneBeforeADroppedConnection) {
    sign_in();
    ASSERT_TRUE(config::write_state({{"pending_group_deletes", {{{"group_id", "g1"}}, {{"group_id", "g2"}}, {{"group_id", "g3"}}}},
                                     {"groups", {{"g1", "/r/a"}, {"g2", "/r/b"}, {"g3", "/r/c"}}}})
                    .ok());
    // One success and one dropped connection for a queue of three. g3 gets no script, because the
    // run must not reach it.
    svc_.script("/api/delete_group", Answer::json(200, json::object()));
    svc_.script("/api/delete_group", Answer::dropped());
    auto text = error_of("apply_pending_group_deletes");
    EXPECT_EQ(text.rfind(send_failure("/delete_group"), 0), 0u) << text;
    EXPECT_EQ(svc_.requests("/api/delete_group").size(), 2u) << "the run stops at the failure";
    auto state = config::read_state();
    EXPECT_EQ(state["pending_group_deletes"], json({{{"group_id", "g2"}}, {{"group_id", "g3"}}}))
        << "the group deleted before the failure left the queue";
    // The mapping follows the queue: g1 was really deleted and loses both entries, g2 and g3 keep
    // both so that a later run can try them again.
    EXPECT_EQ(state["groups"], json({{"g2", "/r/b"}, {"g3", "/r/c"}}));

    // A token that is no header value fails before anything is sent, and changes nothing.
    servicetest::write_session(base(), std::string("bad\x7f"), std::string("u"), false);
    svc_.clear_requests();
    // The byte 0x7f is a control character and not allowed in a header, so the request cannot even
    // be built.
    EXPECT_EQ(error_of("apply_pending_group_deletes"), "builder error");
    EXPECT_TRUE(svc_.requests("/api/delete_group").empty());
    EXPECT_EQ(config::read_state(), state);
}

TEST_F(GroupRows, ApplyPendingGroupDeletesKeepsWhatOthersWroteMeanwhile) {
    sign_in();
    ASSERT_TRUE(config::write_state(json::parse(R"({"pending_group_deletes": [{"group_id": "g1"}, {"group_id": "g2"}],
                                                    "groups": {"g1": "/r/a", "g2": "/r/b"}})"))
                    .ok());
    // The second answer is held back, which leaves the main thread time to write the state while
    // the row is still waiting.
    svc_.script("/api/delete_group", Answer::json(200, json::object()));
    svc_.script("/api/delete_group", Answer::json(200, json::object()).after(1500));
    // Starts as a failure, so a worker that never stored its result could not pass as a success.
    platform::Result<json> result = platform::fail("not run");
    std::thread worker([&] { result = call("apply_pending_group_deletes"); });
    // While the second deletion is under way the sync agent queues g3, maps it and
    // records a file.
    ASSERT_TRUE(svc_.wait_for_requests("/api/delete_group", 2));
    // The agent's version still lists g1, whose deletion has already been answered. The row
    // therefore has to take the state as it is at the end and remove g1 and g2 from that: writing
    // back its own earlier copy would lose g3, and removing just g2 would bring g1 back.
    ASSERT_TRUE(config::write_state(json::parse(R"({"pending_group_deletes": [{"group_id": "g1"}, {"group_id": "g2"},
                                                                             {"group_id": "g3", "name": "Three"}],
                                                    "groups": {"g1": "/r/a", "g2": "/r/b", "g3": "/r/c"},
                                                    "files": {"/r/c/x.md": {"size": 3}}})"))
                    .ok());
    // The worker writes to result through a reference, so it must have ended before result is
    // read.
    worker.join();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, 2);
    EXPECT_EQ(config::read_state(), json::parse(R"({"pending_group_deletes": [{"group_id": "g3", "name": "Three"}],
                                                    "groups": {"g3": "/r/c"},
                                                    "files": {"/r/c/x.md": {"size": 3}}})"));
}

// --- Documents ---------------------------------------------------------------------------

class DocumentRows : public GroupRows {
protected:
    void SetUp() override {
        // Signing in comes first: it creates the account that the seeded group and document name
        // as their owner, and the tests then act as that owner.
        sign_in("ada@example.com");
        auto ids = svc_.seed(json::parse(R"({"groups": [{"name": "Lab", "owner": "ada@example.com"}],
            "documents": [{"title": "Notes", "owner": "ada@example.com", "group": "Lab",
                           "content": "# Notes\n\nSome text.", "path": "Lab/notes.md"}]})"));
        doc_ = ids["documents"]["Notes"];
    }
    std::string doc_;
};

TEST_F(DocumentRows, MetaFeedbackAndPublishAgainstTheService) {
    auto meta = call("get_document_meta", {{"docId", doc_}});
    ASSERT_TRUE(meta.ok()) << meta.error();
    EXPECT_EQ((*meta)["title"], "Notes");
    EXPECT_EQ(svc_.requests("/api/load_document_by_id").at(0).query_param("document_id"), doc_);

    auto feedback = call("get_document_feedback", {{"docId", doc_}});
    ASSERT_TRUE(feedback.ok()) << feedback.error();
    EXPECT_TRUE((*feedback)["feedback"].is_array());

    // Setting true and then false shows that the flag travels both ways; with one value, the check
    // could pass on the document's initial state.
    for (bool flag : {true, false}) {
        svc_.clear_requests();
        auto r = call("set_document_publish", {{"docId", doc_}, {"isPublished", flag}});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(r->is_null());
        auto sent = svc_.requests("/api/update_doc");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body, "doc_id=" + doc_ + "&is_published=" + (flag ? "true" : "false"));
        // Asks the service again, so the change is seen to be stored and not just accepted.
        EXPECT_EQ((*call("get_document_meta", {{"docId", doc_}}))["is_published"], flag);
    }
    EXPECT_NE(error_of("set_document_publish", {{"docId", doc_}, {"isPublished", "true"}}).rfind("ok", 0), 0u)
        << "a text where a boolean belongs is an argument error";
}

TEST_F(DocumentRows, IdsTravelAsOneSegmentOrEncodedInQueries) {
    // Holds the characters that would end a path segment, start a query or a fragment, or look
    // like an escape if they were sent as they are.
    const std::string odd = "a/b?c=d#e%f";
    (void)call("get_document_feedback", {{"docId", odd}});
    auto all = svc_.requests();
    ASSERT_FALSE(all.empty());
    // The raw target is compared here, because a decoded path could not show whether "/" was
    // escaped. With a plain slash the id would become two segments and with a plain "?" the rest
    // would turn into a query.
    EXPECT_EQ(all.back().target, "/api/documents/a%2Fb%3Fc%3Dd%23e%25f/feedback");
    (void)call("get_document_meta", {{"docId", odd}});
    // query_param gives the decoded value, so the odd id must come back exactly as it was passed
    // in.
    EXPECT_EQ(svc_.requests("/api/load_document_by_id").back().query_param("document_id"), odd);
    (void)call("set_document_publish", {{"docId", odd}, {"isPublished", true}});
    EXPECT_EQ(svc_.requests("/api/update_doc").back().form().at(0).second, odd);

    // Signed out: the service refuses. (The feedback request then carries an empty
    // Auth-Token; the local service's HTTP library does not report empty-valued headers, so
    // that part is not visible here.)
    sign_out_keep_base();
    svc_.clear_requests();
    EXPECT_EQ(error_of("get_document_feedback", {{"docId", doc_}}), "Feedback failed: 401 Unauthorized");
    (void)call("get_document_meta", {{"docId", doc_}});
    EXPECT_FALSE(svc_.requests("/api/load_document_by_id").at(0).header("Auth-Token"));
}

// The metadata request goes through the standard client, which follows the ordinary
// redirects by itself; the four-request loop runs only over the 3xx answers that client
// hands back, and the document id is appended once per request of that loop.
TEST_F(DocumentRows, MetaRedirectsFollowedByTheClientAndByTheLoop) {
    const std::string path = "/api/load_document_by_id";
    // The client follows a 302 to its target as written, so such a target has to carry the id
    // itself. The targets of the 300s leave it out, since the loop appends it.
    const std::string with_id = path + "?document_id=" + doc_;
    const std::string id_query = "document_id=" + doc_;
    struct Case {
        const char* name;
        std::vector<Answer> answers;  // then the service's own answer
        std::string outcome;          // "title" for success
        std::vector<std::string> queries;
    };
    // The third case makes eight requests: three rounds of a 302 the client follows and a 300 it
    // hands back, then a last 302 and the service's answer. In the fourth case three 300s use
    // three loop requests, and the fourth request meets a 302 and then a 300, so five requests end
    // in the loop's limit. In the last case the client follows ten redirects and gives up at the
    // eleventh, which is its own error and not the loop's.
    const Case cases[] = {
        {"four ordinary 302s: the client follows them, the query stays single",
         {Answer::redirect(302, with_id).repeat(4)},
         "title",
         {id_query, id_query, id_query, id_query, id_query}},
        {"a 300 is the loop's: its target gets the query appended once more",
         {Answer::redirect(300, path + "?from=300")},
         "title",
         {id_query, "from=300&" + id_query}},
        {"302s and 300s mixed: four loop requests, each with the client's own hops",
         {Answer::redirect(302, with_id), Answer::redirect(300, path), Answer::redirect(302, with_id),
          Answer::redirect(300, path), Answer::redirect(302, with_id), Answer::redirect(300, path),
          Answer::redirect(302, with_id)},
         "title",
         {id_query, id_query, id_query, id_query, id_query, id_query, id_query, id_query}},
        {"the fourth loop request handed a 300 again",
         {Answer::redirect(300, path).repeat(3), Answer::redirect(302, with_id), Answer::redirect(300, path)},
         "Too many redirects",
         {id_query, id_query, id_query, id_query, id_query}},
        {"eleven 302s in a row are the client's limit",
         {Answer::redirect(302, with_id).repeat(11)},
         "error following redirect for url (" + url("/load_document_by_id") + "?" + id_query + ")",
         std::vector<std::string>(11, id_query)},
    };
    for (const auto& c : cases) {
        svc_.clear_scripts();
        svc_.clear_requests();
        for (const auto& a : c.answers) svc_.script(path, a);
        auto meta = call("get_document_meta", {{"docId", doc_}});
        // The word "title" in the table marks a success; other outcomes are compared as the exact
        // error text.
        if (c.outcome == "title") {
            ASSERT_TRUE(meta.ok()) << c.name << ": " << meta.error();
            EXPECT_EQ((*meta)["title"], "Notes") << c.name;
        } else {
            ASSERT_FALSE(meta.ok()) << c.name;
            EXPECT_EQ(meta.error(), c.outcome) << c.name;
        }
        std::vector<std::string> queries;
        for (const auto& r : svc_.requests(path)) {
            queries.push_back(r.query);
            EXPECT_EQ(r.method, "GET") << c.name;
            EXPECT_TRUE(r.header("Auth-Token")) << c.name << ": the token stays on its own origin";
        }
        // Comparing the whole list checks the number of requests and the query of each at once, so
        // a doubled id would show here.
        EXPECT_EQ(queries, c.queries) << c.name;
    }
}

TEST_F(DocumentRows, FailureTexts) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Answer>> scripts;
        std::string command;
        std::string outcome;
        // The number of requests expected on /api/publish_doc, the second path for publishing.
        std::size_t fallbacks = 0;
    };
    const std::string feedback_path = "/api/documents/" + doc_ + "/feedback";
    // Publishing moves on to the second path after a 404 or a 405, and another failure is final. A
    // failure text ends with the reply's body when there is one: "Forbidden\n" is trimmed and
    // added after a dash, while a body of blanks adds nothing. An empty body is an error for the
    // two reading commands, which need JSON, but fine for publishing.
    const Case cases[] = {
        {"meta refused", {{"/api/load_document_by_id", Answer::json(404, json::object())}}, "get_document_meta",
         "Load document failed: 404 Not Found"},
        {"meta empty body", {{"/api/load_document_by_id", Answer::text(200, "")}}, "get_document_meta",
         "error decoding response body"},
        {"meta 300 four times", {{"/api/load_document_by_id", Answer::redirect(300, "/api/load_document_by_id").repeat(4)}},
         "get_document_meta", "Too many redirects"},
        {"feedback refused", {{feedback_path, Answer::json(403, json::object())}}, "get_document_feedback",
         "Feedback failed: 403 Forbidden"},
        {"feedback empty body", {{feedback_path, Answer::text(200, "")}}, "get_document_feedback",
         "error decoding response body"},
        {"publish 404 then 200", {{"/api/update_doc", Answer::json(404, json::object())}}, "set_document_publish", "ok: null", 1},
        {"publish 405 then 403 with a body",
         {{"/api/update_doc", Answer::json(405, json::object())}, {"/api/publish_doc", Answer::text(403, "Forbidden\n")}},
         "set_document_publish", "Publish update failed: 403 Forbidden - Forbidden", 1},
        {"publish 500 empty: no fallback", {{"/api/update_doc", Answer::text(500, "")}}, "set_document_publish",
         "Publish update failed: 500 Internal Server Error", 0},
        {"publish 400 blanks", {{"/api/update_doc", Answer::text(400, "   \n")}}, "set_document_publish",
         "Publish update failed: 400 Bad Request", 0},
        {"publish 2xx empty body", {{"/api/update_doc", Answer::text(200, "")}}, "set_document_publish", "ok: null", 0},
    };
    for (const auto& c : cases) {
        svc_.clear_scripts();
        svc_.clear_requests();
        for (const auto& [path, answer] : c.scripts) svc_.script(path, answer);
        json args = {{"docId", doc_}};
        // The other two commands take the document id alone, so the flag is added just for the one
        // that needs it.
        if (c.command == "set_document_publish") args["isPublished"] = true;
        EXPECT_EQ(error_of(c.command, args), c.outcome) << c.name;
        EXPECT_EQ(svc_.requests("/api/publish_doc").size(), c.fallbacks) << c.name;
    }
    // The fallback carries the same pairs as a query.
    svc_.clear_scripts();
    svc_.clear_requests();
    svc_.script("/api/update_doc", Answer::json(404, json::object()));
    ASSERT_TRUE(call("set_document_publish", {{"docId", doc_}, {"isPublished", false}}).ok());
    // The first path takes the pairs as a form body, so finding them in the query here shows that
    // the second request was built anew and not just sent elsewhere.
    EXPECT_EQ(svc_.requests("/api/publish_doc").at(0).query, "doc_id=" + doc_ + "&is_published=false");
}

// --- Activity ----------------------------------------------------------------------------

TEST_F(GroupRows, ActivityPrefersTheLocalList) {
    // Signed out with local entries: answered from the state, nothing sent.
    sign_out_keep_base();
    // The second entry has no user. It must come back unchanged, as the local list is passed on
    // without checking its entries.
    const json local = {{{"action", "uploaded"}, {"user", "Sam"}}, {{"action", "commented"}}};
    ASSERT_TRUE(config::write_state({{"activities", local}}).ok());
    auto r = call("get_activity");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, json({{"activities", local}, {"source", "state"}}));
    EXPECT_TRUE(svc_.requests().empty());

    // None of these is a list with something in it, so the row turns to the service and stops at
    // the missing user id. The error shows which way was taken without a request being needed.
    for (const json& other : {json::array(), json::object(), json("x"), json(nullptr)}) {
        ASSERT_TRUE(config::write_state({{"activities", other}}).ok());
        EXPECT_EQ(error_of("get_activity"), "Missing user_id. Please sign in.") << other.dump();
    }
    EXPECT_TRUE(svc_.requests().empty());
}

TEST_F(GroupRows, ActivityFromTheService) {
    auto user = sign_in();
    // The state of this fresh home has no "activities", which is why the row asks the service
    // here.
    auto r = call("get_activity");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["source"], "api");
    EXPECT_TRUE((*r)["activities"].is_array());
    EXPECT_EQ(svc_.requests("/api/get_activity_feed").at(0).query,
              "user_id=" + user.user_id + "&page=1&page_size=20&include_own_activities=false");

    auto cfg = config::read_cfg();
    cfg.include_own_activities = true;
    ASSERT_TRUE(config::write_cfg(cfg).ok());
    svc_.clear_requests();
    // The slashes at the end of the given address must be dropped, or the path would begin with
    // several and the request would not be found under its usual name below.
    ASSERT_TRUE(call("get_activity", {{"apiBase", base() + "///"}}).ok());
    EXPECT_EQ(svc_.requests("/api/get_activity_feed").at(0).query_param("include_own_activities"), "true");
    EXPECT_EQ(svc_.requests("/api/get_activity_feed").at(0).header("Auth-Token"), user.auth_token);

    struct Case {
        Answer answer;
        std::string outcome;
    };
    // A 2xx reply without a usable "activities" is still a success and gives null, even if the
    // reply is an array. An empty body is not JSON at all and fails.
    const Case cases[] = {
        {Answer::json(200, {{"total_count", 0}}), R"(ok: {"activities":null,"source":"api"})"},
        {Answer::json(200, json::array()), R"(ok: {"activities":null,"source":"api"})"},
        {Answer::json(401, json::object()), "Activity failed: 401 Unauthorized"},
        {Answer::text(200, ""), "error decoding response body"},
        {Answer::redirect(307, "/api/get_activity_feed").repeat(4), "Too many redirects"},
    };
    for (const auto& c : cases) {
        svc_.clear_scripts();
        svc_.script("/api/get_activity_feed", c.answer);
        // The state stays without local activities through the loop, so each case really reaches
        // the scripted answer.
        EXPECT_EQ(error_of("get_activity"), c.outcome);
    }
    EXPECT_NE(error_of("get_activity", {{"apiBase", 5}}).rfind("ok", 0), 0u) << "argument error";
}

}  // namespace
