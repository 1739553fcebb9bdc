// The reset of all user data against the local service over TLS, with real files, a real
// agent child and a gnome-keyring of this test's own (private_keyring.sh): the answer's
// fields in order for each case, what the service received, and what is left on disk.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "app/config/api_base.hpp"
#include "app/config/config.hpp"
#include "app/config/keychain.hpp"
#include "app/config/paths.hpp"
#include "app/config/state.hpp"
#include "app/service/agents.hpp"
#include "app/service/reset.hpp"
#include "app/shell/commands.hpp"
#include "platform/json/json.hpp"
#include "platform/secret/secret.hpp"
#include "service_fixture.hpp"

namespace {

using devservice::testing::Answer;
using devservice::testing::HeaderList;
using namespace velmora;
using nlohmann::json;
namespace fs = std::filesystem;

// The defaults describe a successful local reset with nothing remote asked, so Expected{} is the
// whole answer of a plain run and a test sets just the fields that differ. Tests compare text()
// with the real answer as one string, so an unexpected warning, a wrong count or a moved field
// fails the same comparison.
struct Expected {
    bool local_reset = true;
    bool remote_requested = false;
    bool account_deleted = false;
    std::uint64_t documents_deleted = 0, groups_deleted = 0, memberships_removed = 0, group_meta_files_removed = 0;
    std::vector<std::string> warnings, errors;

    // The answer's text, fields in their declared order.
    std::string text() const {
        // ordered_json keeps the order of insertion, while plain nlohmann::json sorts its keys.
        // The assignments below are therefore part of what is tested: moving one changes the
        // expected text.
        nlohmann::ordered_json out;
        out["local_reset"] = local_reset;
        out["remote_requested"] = remote_requested;
        // The answer carries the request flag a second time here. Both are true even when no
        // session is found and no request is sent, as the signed-out test shows.
        out["remote_cleanup_attempted"] = remote_requested;
        out["account_deleted"] = account_deleted;
        out["documents_deleted"] = documents_deleted;
        out["groups_deleted"] = groups_deleted;
        out["memberships_removed"] = memberships_removed;
        out["group_meta_files_removed"] = group_meta_files_removed;
        out["warnings"] = warnings;
        out["errors"] = errors;
        return platform::json::dump_compact(out);
    }
};

// Gives a real process that outlives the test body unless something kills it, which is what the
// agent tests need to observe. The caller owns the returned Child and moves it into the sync slot;
// the 60 seconds limit how long a forgotten one could linger.
platform::Result<platform::process::Child> spawn_sleeper() {
    platform::process::SpawnOptions options;
    options.program = "sleep";
    options.args = {"60"};
    return platform::process::spawn(options);
}

// Each test prepares the service, the settings and the local files, runs the reset through run()
// or directly, and then checks three things: the answer, the requests the service recorded, and
// what is left on disk or in the secret store.
class Reset : public servicetest::LocalServiceTest {
protected:
    // The flags are positional: leaving or deleting groups, deleting documents, deleting the
    // account. The first or the third switches the remote cleanup on; the second alone does not.
    static constexpr service::ResetUserDataOptions kRemote{true, false, false};
    static constexpr service::ResetUserDataOptions kEverything{true, true, true};

    // Signs in as the user with the token in the secret store.
    void sign_in(const devservice::testing::SeededUser& user, bool keychain = true) {
        // A reset forgets the token and writes the settings anew, so a test that runs several
        // remote resets has to sign in again before each of them.
        servicetest::write_session(base(), user.auth_token, user.user_id, keychain);
    }

    // On failure the error text is returned in place of the answer, so the caller's comparison
    // shows it. EXPECT is needed rather than ASSERT because a fatal gtest assertion can't be used
    // in a function that returns a value.
    std::string run(const std::optional<service::ResetUserDataOptions>& opts) {
        auto result = service::reset_user_data(opts, sync_);
        EXPECT_TRUE(result.ok()) << result.error();
        return result.ok() ? platform::json::dump_compact(result->to_json()) : result.error();
    }

    // The settings directory holds a default configuration (with the carried base and
    // keychain choice) and an empty local state, and nothing else unless named.
    void expect_fresh_settings(const std::string& base_url, bool use_keychain,
                               std::set<std::string> also = {}) {
        // Directory iteration has no fixed order, so the names go into a set. Comparing whole sets
        // catches both a missing file and a leftover one.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(config::cfg_dir())) names.insert(entry.path().filename());
        // The state lock file stays beside the state it guards.
        also.insert({"config.json", "state.json", "state.json.lock"});
        EXPECT_EQ(names, also);
        // The file is compared as parsed JSON, so its layout and key order don't matter. The
        // expected configuration goes through text as well, which puts both sides in the same
        // form.
        auto cfg = nlohmann::json::parse(testsupport::read_text(config::cfg_path()));
        // Starting from the defaults means that any other setting a test wrote before the reset,
        // such as its root paths, has to be gone afterwards.
        auto fresh = config::DesktopConfig::defaults();
        fresh.base_url = base_url;
        fresh.use_keychain = use_keychain;
        EXPECT_EQ(cfg, nlohmann::json::parse(platform::json::dump_compact(config::config_to_json(fresh))));
        EXPECT_EQ(nlohmann::json::parse(testsupport::read_text(config::state_path())), config::state_skeleton());
    }

    // One slot shared by all resets of a test. The agent tests put a child into it under its mutex
    // and expect the reset to empty it.
    shell::SyncProc sync_;
};

// Being signed out is an error in the answer but doesn't stop the local part: local_reset stays
// true and the settings are written anew.
TEST_F(Reset, SignedOutWithRemoteCleanupResetsLocallyAndSendsNothing) {
    const std::string custom = "https://custom.velmora.example/api";
    auto cfg = config::read_cfg();
    // Written with a trailing slash and expected back without one, so the carried base is checked
    // in its normalised form.
    cfg.base_url = custom + "/";
    cfg.use_keychain = false;
    // A setting that must not survive: expect_fresh_settings compares with defaults in which just
    // the base and the keychain choice are changed.
    cfg.root_paths = {(home_.home() / "Docs").string()};
    ASSERT_TRUE(config::write_cfg(cfg).ok());
    testsupport::write_text(config::cfg_dir() / "metrics.ndjson", "{}\n");
    testsupport::write_text(config::cfg_dir() / "metrics-upload-state.json", "{}");

    // Either of the two flags that switch the remote cleanup on gives the same error without a
    // session. The second round starts from what the first reset wrote, so it also shows that the
    // custom base survives repeated resets.
    for (auto opts : {std::optional<service::ResetUserDataOptions>(kRemote),
                      std::optional<service::ResetUserDataOptions>({false, false, true})}) {
        Expected expected;
        expected.remote_requested = true;
        expected.errors = {"Remote cleanup requested, but no active authenticated session was found."};
        EXPECT_EQ(run(opts), expected.text());
        expect_fresh_settings(custom, false);
    }
    // Without options nothing remote is asked, and a second run finds nothing to report.
    EXPECT_EQ(run(std::nullopt), Expected{}.text());
    // The documents flag is ignored on its own: neither remote_requested nor the missing-session
    // error appears.
    EXPECT_EQ(run(service::ResetUserDataOptions{false, true, false}), Expected{}.text())
        << "documents alone do not switch the remote cleanup on";
    // Covers all four runs above, including the two that asked for remote cleanup.
    EXPECT_TRUE(svc_.requests().empty());
}

// The scripted listings decide what the reset believes, while the deletions and leaves go to the
// seeded service. That is why the ids must be real ones, and why the listed member counts may
// differ from the seeded members.
TEST_F(Reset, RemoteCleanupPagesDeduplicatesAndFollowsTheMemberCounts) {
    auto ids = svc_.seed({{"users", {{{"username", "rc@example.com"}, {"password", "pw"}},
                                     {{"username", "mate@example.com"}, {"password", "pw"}}}},
                          {"groups",
                           {{{"name", "Solo"}, {"owner", "rc@example.com"}},
                            {{"name", "Zero"}, {"owner", "rc@example.com"}},
                            {{"name", "Pair"}, {"owner", "rc@example.com"}, {"members", {"mate@example.com"}}},
                            {{"name", "Unknown"}, {"owner", "rc@example.com"}, {"members", {"mate@example.com"}}},
                            {{"name", "Nul"}, {"owner", "rc@example.com"}, {"members", {"mate@example.com"}}}}},
                          {"documents",
                           {{{"title", "a.md"}, {"owner", "rc@example.com"}, {"group", "Solo"}, {"content", "A"}},
                            {{"title", "b.md"}, {"owner", "rc@example.com"}, {"group", "Solo"}, {"content", "B"}},
                            {{"title", "c.md"}, {"owner", "rc@example.com"}, {"group", "Solo"}, {"content", "C"}},
                            {{"title", "d.md"}, {"owner", "rc@example.com"}, {"group", "Solo"}, {"content", "D"}}}}});
    // The token and user id come from the seeding answer, so the requests that aren't scripted are
    // accepted by the service as this user's.
    devservice::testing::SeededUser user{"rc@example.com", "pw", ids["users"]["rc@example.com"]["user_id"],
                                         ids["users"]["rc@example.com"]["auth_token"]};
    auto doc = [&](const char* title) { return ids["documents"][title].get<std::string>(); };
    auto group = [&](const char* name) { return ids["groups"][name].get<std::string>(); };
    sign_in(user);

    // Three pages for a total of 450 at 200 a page; `files` wins over `documents` even when
    // null, `document_id` over `doc_id`, and a repeated id is deleted once.
    const std::string files = "/api/load_user_files";
    // The third entry has a null document_id, which still wins over its doc_id, so d.md isn't
    // collected here. Nor is it taken from the documents list, because files is present. This page
    // yields a.md and b.md.
    svc_.script(files, Answer::json(200, {{"files", {{{"document_id", doc("a.md")}}, {{"doc_id", doc("b.md")}},
                                                     {{"document_id", nullptr}, {"doc_id", doc("d.md")}}}},
                                          {"documents", {{{"doc_id", doc("d.md")}}}},
                                          {"total_count", 450}}));
    // The id of c.md is trimmed before use, and a.md is already known from page 1. This page adds
    // one id, for three in all.
    svc_.script(files, Answer::json(200, {{"files", {{{"document_id", " " + doc("c.md") + " "}},
                                                     {{"document_id", doc("a.md")}}}},
                                          {"total_count", 450}}));
    // A null files still hides documents, so this page adds nothing. No warning is expected for
    // that: three pages of 200 already cover the total of 450, so the listing ends here anyway.
    svc_.script(files, Answer::json(200, {{"files", nullptr}, {"documents", {{{"doc_id", doc("d.md")}}}},
                                          {"total_count", 450}}));
    // A count of 0 or 1 means the group is deleted: Solo and Zero. A count of 2, a missing count
    // and a null count all mean it is left: Pair, Unknown and Nul. The second Solo is a duplicate
    // and the numeric id is not a string, so both are skipped. That makes two deletions and three
    // leaves.
    svc_.script("/api/load_groups",
                Answer::json(200, {{"groups",
                                    {{{"group_id", group("Solo")}, {"name", "Solo"}, {"user_count", 1}},
                                     {{"group_id", group("Zero")}, {"user_count", 0}},
                                     {{"group_id", group("Pair")}, {"name", "Pair"}, {"user_count", 2}},
                                     {{"group_id", group("Unknown")}, {"name", "Unknown"}},
                                     {{"group_id", " " + group("Nul")}, {"name", "Nul"}, {"user_count", nullptr}},
                                     {{"group_id", group("Solo")}, {"name", "again"}, {"user_count", 1}},
                                     {{"group_id", 5}, {"name", "not an id"}}}},
                                   {"total_count", 1}}));

    // The expected warnings stay empty, so skipped duplicates, ids of the wrong type and the
    // unnamed group Zero must pass silently.
    Expected expected;
    expected.remote_requested = true;
    expected.documents_deleted = 3;
    expected.groups_deleted = 2;
    expected.memberships_removed = 3;
    EXPECT_EQ(run(service::ResetUserDataOptions{true, true, false}), expected.text());

    auto listed = svc_.requests(files);
    ASSERT_EQ(listed.size(), 3u);
    // The parameters are compared as a list, so their order counts too. Pages are numbered from 1,
    // hence i + 1, and connection_id carries the user id.
    for (size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].method, "GET");
        EXPECT_EQ(listed[i].query_params(), (HeaderList{{"connection_id", user.user_id},
                                                        {"page", std::to_string(i + 1)},
                                                        {"page_size", "200"}}));
        EXPECT_EQ(listed[i].header("Auth-Token"), user.auth_token);
    }
    // A vector rather than a set, because the order matters: documents are deleted in the order in
    // which their ids were first listed. A second request for a.md or any request for d.md would
    // show here.
    std::vector<std::string> deleted;
    for (const auto& r : svc_.requests("/api/delete_doc")) deleted.push_back(*r.query_param("doc_id"));
    EXPECT_EQ(deleted, (std::vector<std::string>{doc("a.md"), doc("b.md"), doc("c.md")}));

    auto groups = svc_.requests("/api/load_groups");
    // The total of 1 limits the pages asked for, not the entries used: all seven entries of this
    // one page were looked at.
    ASSERT_EQ(groups.size(), 1u) << "a total of 1 needs no second page";
    EXPECT_EQ(groups[0].query_params(), (HeaderList{{"user_id", user.user_id},
                                                   {"own_groups_only", "true"},
                                                   {"page", "1"},
                                                   {"page_size", "250"}}));
    // A deletion names its group in the query, while a leave names it in a JSON body, so the two
    // lists are read differently.
    std::vector<std::string> removed, left;
    for (const auto& r : svc_.requests("/api/delete_group")) {
        EXPECT_EQ(r.method, "DELETE");
        removed.push_back(*r.query_param("group_id"));
    }
    for (const auto& r : svc_.requests("/api/groups/leave")) left.push_back(r.json()["group_id"]);
    EXPECT_EQ(removed, (std::vector<std::string>{group("Solo"), group("Zero")}));
    // The id of Nul was listed with a leading space and must be sent without it.
    EXPECT_EQ(left, (std::vector<std::string>{group("Pair"), group("Unknown"), group("Nul")}));
    EXPECT_TRUE(svc_.requests("/api/delete_user").empty()) << "the account was not asked for";
    // Member removal is the fallback for a failed leave, and each leave here succeeded.
    EXPECT_TRUE(svc_.requests("/api/admin/remove_member").empty());
}

// The clean-up tells its progress as it goes: each list first with nothing done, then one
// step after each item, each told after that item's request reached the service.
TEST_F(Reset, TheRemoteCleanupTellsItsProgressItemByItem) {
    // Five documents and two groups without other members, so both lists have several steps and
    // each group takes the deletion path that the callback below counts.
    json documents = json::array();
    for (int i = 0; i < 5; ++i)
        documents.push_back({{"title", "d" + std::to_string(i) + ".md"}, {"owner", "pr@example.com"}, {"group", "Solo"},
                             {"content", "text " + std::to_string(i)}});
    auto ids = svc_.seed({{"users", {{{"username", "pr@example.com"}, {"password", "pw"}}}},
                          {"groups", {{{"name", "Solo"}, {"owner", "pr@example.com"}},
                                      {{"name", "Other"}, {"owner", "pr@example.com"}}}},
                          {"documents", documents}});
    sign_in({"pr@example.com", "pw", ids["users"]["pr@example.com"]["user_id"],
             ids["users"]["pr@example.com"]["auth_token"]});
    std::vector<std::string> told;
    auto progress = [&](std::string_view step, std::uint64_t done, std::uint64_t total) {
        // Counts the requests at the moment of the call, which ties each report to the traffic:
        // "documents 3/5 after 3" fails if the report comes before its request or if the next
        // request has already gone out.
        const std::size_t sent = svc_.requests(step == "documents" ? "/api/delete_doc" : "/api/delete_group").size();
        told.push_back(std::string(step) + " " + std::to_string(done) + "/" + std::to_string(total) + " after " +
                       std::to_string(sent));
    };
    auto result = service::reset_user_data(service::ResetUserDataOptions{true, true, false}, sync_, nullptr, progress);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->documents_deleted, 5u);
    // The complete sequence, so it also fixes that the document reports end before the first group
    // report, and that each list opens with a 0 step.
    EXPECT_EQ(told, (std::vector<std::string>{"documents 0/5 after 0", "documents 1/5 after 1", "documents 2/5 after 2",
                                              "documents 3/5 after 3", "documents 4/5 after 4", "documents 5/5 after 5",
                                              "groups 0/2 after 0", "groups 1/2 after 1", "groups 2/2 after 2"}));
}

// Each row scripts the document pages and expects both the warnings and the number of list
// requests. The count is what shows that the listing stopped, since a large total would otherwise
// keep it asking.
TEST_F(Reset, ListingStopsOnAPageWithNothingNewAndOnFailures) {
    auto user = svc_.add_user("pages@example.com", "pw");
    sign_in(user, /*keychain=*/false);
    const std::string files = "/api/load_user_files";
    const std::string at = url("/load_user_files");
    struct Row {
        const char* name;
        std::vector<Answer> pages;
        std::vector<std::string> warnings;
        size_t requests;
    };
    // At 200 a page this total would mean 5000 requests. The one id doesn't exist on the service,
    // so its deletion gives a 404 warning, which proves that ids collected before the listing
    // stopped are still acted on.
    const nlohmann::json page = {{"files", {{{"document_id", "doc_gone"}}}}, {"total_count", 1000000}};
    // The listing's own warning comes before the deletion warnings, because deletions start after
    // the listing ends. The broken JSON is 11 characters long, so the parser meets its end at
    // column 12. In the last two rows a total given as text or as 450.0 leads to no second page,
    // and the ids 7 and "" are skipped without a warning.
    const Row rows[] = {
        {"same_page_again", {Answer::json(200, page).repeat(0)},
         {"Stopped listing remote documents at page 2: it held nothing new.",
          "Failed to delete document doc_gone (404 Not Found): Document not found"},
         2},
        {"status", {Answer::json(200, page), Answer::json(503, {{"detail", "busy"}})},
         {"Failed to list remote documents (503 Service Unavailable): busy",
          "Failed to delete document doc_gone (404 Not Found): Document not found"},
         2},
        {"not_json", {Answer::text(200, "{\"files\": [")},
         {"Could not parse remote document list: [json.exception.parse_error.101] parse error at line 1, column 12: "
          "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
         1},
        {"total_zero", {Answer::json(200, {{"files", nlohmann::json::array()}, {"total_count", 0}})}, {}, 1},
        {"total_as_text", {Answer::json(200, {{"files", {{{"doc_id", 7}}}}, {"total_count", "450"}})}, {}, 1},
        {"total_with_fraction", {Answer::text(200, R"({"files":[{"doc_id":""}],"total_count":450.0})")}, {}, 1},
    };
    // Scripts and recorded requests are cleared for each row, so an unused answer can't serve the
    // next row and the request count belongs to this row alone.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        svc_.clear_scripts();
        svc_.clear_requests();
        // The reset of the row before wiped the session; without a new sign-in this row would get
        // the missing-session error and send nothing.
        sign_in(user, false);
        for (const auto& answer : row.pages) svc_.script(files, answer);
        // An empty group list keeps the group step quiet, so the warnings compared are those of
        // the documents.
        svc_.script("/api/load_groups", Answer::json(200, {{"groups", nlohmann::json::array()}}));
        Expected expected;
        expected.remote_requested = true;
        expected.warnings = row.warnings;
        EXPECT_EQ(run(service::ResetUserDataOptions{true, true, false}), expected.text());
        EXPECT_EQ(svc_.requests(files).size(), row.requests);
    }
}

// Scripted answers are used up one per request to their path, in order, and later requests reach
// the seeded service. The expected result depends on that together with the order of the listed
// groups.
TEST_F(Reset, LeavingFallsBackToMemberRemoval) {
    auto ids = svc_.seed({{"users", {{{"username", "fb@example.com"}, {"password", "pw"}},
                                     {{"username", "mate@example.com"}, {"password", "pw"}}}},
                          {"groups",
                           {{{"name", "Alone"}, {"owner", "fb@example.com"}},
                            {{"name", "Team"}, {"owner", "fb@example.com"}, {"members", {"mate@example.com"}}},
                            {{"name", "Team2"}, {"owner", "fb@example.com"}, {"members", {"mate@example.com"}}}}}});
    devservice::testing::SeededUser user{"fb@example.com", "pw", ids["users"]["fb@example.com"]["user_id"],
                                         ids["users"]["fb@example.com"]["auth_token"]};
    auto group = [&](const char* name) { return ids["groups"][name].get<std::string>(); };
    sign_in(user);
    // The order is chosen for the scripts below: Team2 takes the first leave answer and the one
    // removal answer, and Team takes the second leave answer. Its removal and the later leave of
    // Alone find no script left and succeed on the service.
    svc_.script("/api/load_groups",
                Answer::json(200, {{"groups",
                                    {{{"group_id", group("Team2")}, {"name", "Team2"}, {"user_count", 2}},
                                     {{"group_id", group("Team")}, {"name", "Team"}, {"user_count", 2}},
                                     {{"group_id", group("Alone")}, {"name", "Alone"}, {"user_count", 1}}}}}));
    // Team2: leaving and its removal both fail. Team: leaving fails, the removal reaches
    // the service. Alone: its deletion fails, so it is left.
    svc_.script("/api/groups/leave", Answer::text(502, "bad gateway"));
    svc_.script("/api/groups/leave", Answer::json(500, {{"detail", "nope"}}));
    svc_.script("/api/admin/remove_member", Answer::json(403, {{"detail", "Only admins"}}));
    svc_.script("/api/delete_group", Answer::json(500, {{"detail", "db down"}}));

    // Two memberships end, Team through the fallback and Alone through the leave after its failed
    // deletion. groups_deleted stays 0 because the one deletion tried was refused.
    Expected expected;
    expected.remote_requested = true;
    expected.memberships_removed = 2;
    // The warning keeps both causes, the leave in the brackets and the fallback's detail at the
    // end. A body that isn't JSON is quoted as it came, as "bad gateway" shows. Alone still gives
    // a warning about its deletion although leaving it then worked.
    expected.warnings = {"Could not remove your membership from group 'Team2' (" + group("Team2") +
                             ") (leave=502 Bad Gateway: bad gateway, fallback=403 Forbidden): Only admins",
                         "Could not delete group 'Alone' (" + group("Alone") + ") (500 Internal Server Error): db down"};
    EXPECT_EQ(run(kRemote), expected.text());

    auto removals = svc_.requests("/api/admin/remove_member");
    ASSERT_EQ(removals.size(), 2u);
    // Index 0 is the refused attempt for Team2. This one is checked in full because the fallback
    // has to name the user to remove as well as the group.
    EXPECT_EQ(removals[1].json(), (nlohmann::json{{"group_id", group("Team")}, {"user_id", user.user_id}}));
    EXPECT_EQ(removals[1].header("Content-Type"), "application/json");
    std::vector<std::string> left;
    for (const auto& r : svc_.requests("/api/groups/leave")) left.push_back(r.json()["group_id"]);
    EXPECT_EQ(left, (std::vector<std::string>{group("Team2"), group("Team"), group("Alone")}));
    // A refused deletion is followed by a leave, not by another attempt to delete.
    EXPECT_EQ(svc_.requests("/api/delete_group").size(), 1u);
}

// Leaving and removal fail in different ways in each row, by a status or by no answer at all. All
// of them must end as one warning, with no error and no membership counted.
TEST_F(Reset, BothWaysOutOfAGroupFailingGiveOneWarning) {
    auto ids = svc_.seed({{"users", {{{"username", "two@example.com"}, {"password", "pw"}}}},
                          {"groups", {{{"name", "Crowd"}, {"owner", "two@example.com"}}}}});
    devservice::testing::SeededUser user{"two@example.com", "pw", ids["users"]["two@example.com"]["user_id"],
                                         ids["users"]["two@example.com"]["auth_token"]};
    const std::string crowd = ids["groups"]["Crowd"];
    sign_in(user);
    struct Row {
        const char* name;
        Answer leave, removal;
        std::string warning;  // the start of the one warning
    };
    const std::string named = "Could not remove your membership from group 'Crowd' (" + crowd + ") (leave=";
    // The message is taken from detail in the first row and from message in the second. When the
    // removal gets no answer, the status is replaced by request_error; when the leave gets none,
    // the request's own error text stands after leave=.
    const Row rows[] = {
        {"statuses", Answer::json(409, {{"detail", "owner"}}), Answer::json(403, {{"detail", "Only admins"}}),
         named + "409 Conflict: owner, fallback=403 Forbidden): Only admins"},
        // Dropped twice: the HTTP library tries a dropped reused connection once more.
        {"removal_unanswered", Answer::json(500, {{"message", "x"}}), Answer::dropped().repeat(2),
         named + "500 Internal Server Error: x, fallback=request_error): error sending request for url (" +
             url("/admin/remove_member") + ")"},
        {"leave_unanswered", Answer::dropped().repeat(2), Answer::json(404, {{"detail", "gone"}}),
         named + "error sending request for url (" + url("/groups/leave") + ")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A dropped answer that an earlier row didn't use up would otherwise hit the requests of
        // this one.
        svc_.clear_scripts();
        sign_in(user);
        // The count of 7 sends the reset down the leaving path although the group was seeded with
        // its owner alone. With a count of 1 it would try to delete the group first.
        svc_.script("/api/load_groups",
                    Answer::json(200, {{"groups", {{{"group_id", crowd}, {"name", "Crowd"}, {"user_count", 7}}}}}));
        svc_.script("/api/groups/leave", row.leave);
        svc_.script("/api/admin/remove_member", row.removal);
        auto result = service::reset_user_data(kRemote, sync_);
        ASSERT_TRUE(result.ok()) << result.error();
        // Must be fatal, because the next line reads the first element.
        ASSERT_EQ(result->warnings.size(), 1u) << platform::json::dump_compact(result->to_json());
        // rfind with position 0 tests for a prefix. The end of the text is left open, since the
        // row gives just the start of the warning.
        EXPECT_EQ(result->warnings[0].rfind(row.warning, 0), 0u) << result->warnings[0];
        EXPECT_EQ(result->memberships_removed, 0u);
        EXPECT_TRUE(result->errors.empty());
    }
}

// Documents that could not be removed must block the deletion of the account, because nobody else
// could remove them afterwards. The groups and the local reset are not held back.
TEST_F(Reset, AFailedDocumentDeletionKeepsTheAccount) {
    auto ids = svc_.seed({{"users", {{{"username", "keep@example.com"}, {"password", "pw-keep"}}}},
                          {"groups", {{{"name", "Mine"}, {"owner", "keep@example.com"}}}},
                          {"documents",
                           {{{"title", "one.md"}, {"owner", "keep@example.com"}, {"group", "Mine"}, {"content", "1"}},
                            {{"title", "two.md"}, {"owner", "keep@example.com"}, {"group", "Mine"}, {"content", "2"}}}}});
    devservice::testing::SeededUser user{"keep@example.com", "pw-keep", ids["users"]["keep@example.com"]["user_id"],
                                         ids["users"]["keep@example.com"]["auth_token"]};
    sign_in(user);
    // One scripted refusal for two documents: the first deletion asked for fails and the second
    // reaches the service, giving documents_deleted = 1 and one document left over.
    svc_.script("/api/delete_doc", Answer::json(500, {{"detail", "locked"}}));

    Expected expected;
    expected.remote_requested = true;
    expected.documents_deleted = 1;
    expected.groups_deleted = 1;
    expected.errors = {"Account not deleted: 1 of your documents could not be deleted on the service, and only the "
                       "account can remove them."};
    // Kept for later instead of being compared at once: which document is refused depends on the
    // order the service lists them in, so the warning can be built only from the recorded
    // requests.
    std::string answer = run(kEverything);
    // The first deletion asked for is the one the service refused.
    auto deletions = svc_.requests("/api/delete_doc");
    ASSERT_EQ(deletions.size(), 2u);
    // A set, because the listing order is not fixed by this test. It still shows that the second
    // document was tried after the first had failed.
    std::set<std::string> asked = {*deletions[0].query_param("doc_id"), *deletions[1].query_param("doc_id")};
    EXPECT_EQ(asked, (std::set<std::string>{ids["documents"]["one.md"], ids["documents"]["two.md"]}));
    expected.warnings = {"Failed to delete document " + *deletions[0].query_param("doc_id") +
                         " (500 Internal Server Error): locked"};
    EXPECT_EQ(answer, expected.text());
    EXPECT_TRUE(svc_.requests("/api/delete_user").empty());
    // The account still exists, and with it the one document left.
    sign_in(user);
    // groups_deleted stays 0 here because Mine went in the first run. The refusal was used up too,
    // so the remaining document is deleted and the account may follow.
    Expected again;
    again.remote_requested = true;
    again.documents_deleted = 1;
    again.account_deleted = true;
    EXPECT_EQ(run(kEverything), again.text()) << "a second run removes the rest, then the account";
}

// Starts with the full success and then takes the ways in which the account stays or goes: a
// refused deletion, documents that can't be listed, and documents that weren't asked for.
TEST_F(Reset, TheAccountGoesWhenEverythingBeforeItWent) {
    auto ids = svc_.seed({{"users", {{{"username", "bye@example.com"}, {"password", "pw-bye"}}}},
                          {"groups", {{{"name", "Mine"}, {"owner", "bye@example.com"}}}},
                          {"documents",
                           {{{"title", "one.md"}, {"owner", "bye@example.com"}, {"group", "Mine"}, {"content", "1"}}}}});
    devservice::testing::SeededUser user{"bye@example.com", "pw-bye", ids["users"]["bye@example.com"]["user_id"],
                                         ids["users"]["bye@example.com"]["auth_token"]};
    sign_in(user);
    Expected expected;
    expected.remote_requested = true;
    expected.account_deleted = true;
    expected.documents_deleted = 1;
    expected.groups_deleted = 1;
    EXPECT_EQ(run(kEverything), expected.text());
    // Read before the rows below clear the recorded requests.
    auto gone = svc_.requests("/api/delete_user");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].method, "GET");
    EXPECT_EQ(gone[0].header("Auth-Token"), user.auth_token);

    // Failures of the deletion itself are errors; a missing user id skips documents and
    // groups, and then keeps the account as well (its documents could not be listed).
    auto other = svc_.add_user("again@example.com", "pw");
    struct Row {
        const char* name;
        std::optional<std::string> user_id;
        std::optional<Answer> answer;
        std::vector<std::string> warnings, errors;
    };
    // A failed account deletion is an error, whereas the skipped steps are warnings. The user id
    // of a single space counts as missing. The account survives both rows, which the last part of
    // the test relies on.
    const Row rows[] = {
        {"refused", other.user_id, Answer::json(500, {{"detail", "later"}}), {},
         {"Account deletion failed (500 Internal Server Error): later"}},
        {"no_user_id", std::string(" "), std::nullopt,
         {"Skipped document deletion because user_id is missing in local session.",
          "Skipped group-affiliation cleanup because user_id is missing in local session."},
         {"Account not deleted: your documents on the service could not be listed, and only the account can remove "
          "them."}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        svc_.clear_scripts();
        svc_.clear_requests();
        // The settings are written directly rather than through sign_in so that the token can be
        // combined with a blank user id.
        auto cfg = config::read_cfg();
        cfg.base_url = base();
        cfg.auth_token = other.auth_token;
        cfg.user_id = row.user_id;
        ASSERT_TRUE(config::write_cfg(cfg).ok());
        // The second row has no answer to script, as the reset is expected to stop before asking
        // for the deletion.
        if (row.answer) svc_.script("/api/delete_user", *row.answer);
        Expected e;
        e.remote_requested = true;
        e.warnings = row.warnings;
        e.errors = row.errors;
        EXPECT_EQ(run(kEverything), e.text());
    }
    // Without documents asked for, a missing user id does not keep the account.
    svc_.clear_requests();
    // The previous reset left fresh settings without a user id, and none is set here, so the
    // session has a token alone.
    auto cfg = config::read_cfg();
    cfg.base_url = base();
    cfg.auth_token = other.auth_token;
    ASSERT_TRUE(config::write_cfg(cfg).ok());
    Expected e;
    e.remote_requested = true;
    e.account_deleted = true;
    // There is no warning about documents because they weren't asked for. The one about groups
    // shows that asking for the account brings the group cleanup with it.
    e.warnings = {"Skipped group-affiliation cleanup because user_id is missing in local session."};
    EXPECT_EQ(run(service::ResetUserDataOptions{false, false, true}), e.text());
    // The one request is the account deletion; without a user id no list is asked for.
    EXPECT_EQ(svc_.requests().size(), 1u);
}

// Deleting the settings directory must spare a configured root inside it and must not reach
// through links. Group marker files are removed inside the configured roots, and a folder known
// just from the state is reported and left.
TEST_F(Reset, ARootInsideTheSettingsFolderStaysAndLinksAreNotFollowed) {
    const fs::path dir = config::cfg_dir();
    const fs::path notes = dir / "notes";
    const fs::path outside = home_.home() / "outside";
    const fs::path velmora = home_.home() / "Velmora";
    testsupport::write_text(notes / "keep.md", "mine");
    testsupport::write_text(notes / "G [g1]" / ".velmora-group.json", "{}");
    testsupport::write_text(velmora / "H [g2]" / ".velmora-group.json", "{}");
    testsupport::write_text(outside / "precious.txt", "do not lose");
    testsupport::write_text(outside / "Linked [g3]" / ".velmora-group.json", "{}");
    testsupport::write_text(dir / "metrics.ndjson", "{}\n");
    testsupport::write_text(dir / "cache" / "deep" / "x.bin", "x");
    // Three cases: a directory link at the top level, one inside a directory that is itself
    // deleted, and a link to a file. Following any of the directory links would put precious.txt
    // at risk.
    fs::create_directory_symlink(outside, dir / "link");
    fs::create_directory_symlink(outside, dir / "cache" / "dirlink");
    fs::create_symlink(outside / "precious.txt", dir / "file-link");

    auto cfg = config::read_cfg();
    // The nested root is named here and again in root_path, yet it must give a single warning.
    cfg.root_paths = {notes.string(), velmora.string()};
    cfg.root_path = notes.string();
    ASSERT_TRUE(config::write_cfg(cfg).ok());
    // A group folder known only from the local state, outside every root: left alone.
    ASSERT_TRUE(config::write_state({{"groups", {{"g3", (outside / "Linked [g3]").string()}}}}).ok());

    Expected expected;
    // The markers of G [g1] in the nested root and H [g2] in the other root. The one of g3 lies
    // outside both roots and isn't counted.
    expected.group_meta_files_removed = 2;
    expected.warnings = {
        "Left group folder " + (outside / "Linked [g3]").string() + " alone: it is not inside a configured root.",
        "Left the configured root " + fs::canonical(notes).string() + " in place: it lies inside the settings directory " +
            dir.string() + "."};
    EXPECT_EQ(run(std::nullopt), expected.text());

    // Of the earlier content just notes may remain. The metrics file, the cache and the links must
    // be gone, or the comparison of names fails.
    expect_fresh_settings(std::string(config::kDefaultApiBase), true, {"notes"});
    EXPECT_EQ(testsupport::read_text(notes / "keep.md"), "mine");
    // The root stays in place, but its group markers are removed as in any other root, while the
    // user's own file beside them is kept.
    EXPECT_FALSE(fs::exists(notes / "G [g1]" / ".velmora-group.json"));
    EXPECT_FALSE(fs::exists(velmora / "H [g2]" / ".velmora-group.json"));
    EXPECT_TRUE(fs::exists(outside / "Linked [g3]" / ".velmora-group.json"));
    EXPECT_EQ(testsupport::read_text(outside / "precious.txt"), "do not lose") << "links were removed, not followed";
}

// The link has to be created before any settings are written, since creating it fails if the
// directory already exists.
TEST_F(Reset, ASettingsFolderThatIsALinkLosesOnlyTheLink) {
    const fs::path target = home_.home() / "real-settings";
    testsupport::write_text(target / "precious.txt", "stay");
    fs::create_directory_symlink(target, config::cfg_dir());
    EXPECT_EQ(run(std::nullopt), Expected{}.text());
    // Fresh settings written through the link would land in the target, so the link must be
    // replaced by a real directory first.
    EXPECT_FALSE(fs::is_symlink(config::cfg_dir()));
    expect_fresh_settings(std::string(config::kDefaultApiBase), true);
    EXPECT_EQ(testsupport::read_text(target / "precious.txt"), "stay");
}

// A local failure is recorded in the answer's errors and the next step still runs; the call itself
// succeeds even when local_reset is false.
TEST_F(Reset, LocalFailuresAreErrorsAndTheRestStillRuns) {
    // A settings directory that is a file: it is removed, then everything is written anew.
    testsupport::write_text(config::cfg_dir(), "a file");
    EXPECT_EQ(run(std::nullopt), Expected{}.text());
    expect_fresh_settings(std::string(config::kDefaultApiBase), true);

    // A home below a file cannot hold the settings directory at all.
    testsupport::write_text(home_.path() / "blocker", "");
    ::setenv("HOME", (home_.path() / "blocker" / "home").c_str(), 1);
    // Called directly, because the checks below need single fields: parts of two errors are left
    // open, so the whole text can't be compared.
    auto result = service::reset_user_data(std::nullopt, sync_);
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(result->local_reset);
    // The directory, the configuration and the state, in the order in which they are tried. The
    // writes are attempted although the directory could not be created, and each reports its own
    // failure.
    ASSERT_EQ(result->errors.size(), 3u) << platform::json::dump_compact(result->to_json());
    const std::string dir = (home_.path() / "blocker" / "home" / ".velmora-desktop").string();
    // Error 20 is ENOTDIR: a component of the path, blocker, is a regular file.
    EXPECT_EQ(result->errors[0], "Failed to create local cache directory " + dir + ": Not a directory (os error 20)");
    EXPECT_EQ(result->errors[1].rfind("Failed to write fresh desktop config: ", 0), 0u) << result->errors[1];
    EXPECT_EQ(result->errors[2].rfind("Failed to write fresh local state: ", 0), 0u) << result->errors[2];
}

// The secret store may hold tokens for bases the settings no longer name, so the reset can't work
// from the current base alone. It has to find them by listing, and must then pick out the sign-in
// tokens.
TEST_F(Reset, ForgetsTheTokenOfEveryBaseAndNothingElse) {
    const std::string a = "https://a.velmora.example/api", b = "https://b.velmora.example/api";
    ASSERT_TRUE(config::keychain_store_token(a, "token-a"));
    ASSERT_TRUE(config::keychain_store_token(b, "token-b"));
    ASSERT_TRUE(config::keychain_store_token(base(), "token-here"));
    // Two entries that each match half of what a token looks like: the first has this program's
    // service with another account name, the second has a token's account name under another
    // service. Matching on one half alone would delete one of them.
    ASSERT_TRUE(platform::secret::store({"velmora-desktop", "window-layout"}, "not a token", "x").ok());
    ASSERT_TRUE(platform::secret::store({"another-app", "auth_token|" + a}, "another app", "theirs").ok());
    auto cfg = config::read_cfg();
    cfg.base_url = base();
    ASSERT_TRUE(config::write_cfg(cfg).ok());

    EXPECT_EQ(run(std::nullopt), Expected{}.text());
    // The cache lives in this process; emptying it makes the lookups below ask the secret store
    // itself.
    config::keychain_cache().clear();
    for (const auto& gone : {a, b, base()}) EXPECT_FALSE(config::keychain_get_token(gone)) << gone;
    EXPECT_EQ(platform::secret::lookup({"velmora-desktop", "window-layout"}).secret, "x");
    EXPECT_EQ(platform::secret::lookup({"another-app", "auth_token|" + a}).secret, "theirs");
    // The listing the reset works from names the entry that stays. (gnome-keyring's search
    // may go on naming a just-deleted entry for a moment, so the lookups above are what
    // tells that the tokens are gone.)
    std::vector<std::string> left;
    // Tries the listing up to three times, since a failed or empty answer leaves the vector empty.
    // An answer with entries ends the loop.
    for (int attempt = 0; attempt < 3 && left.empty(); ++attempt) {
        auto listed = platform::secret::accounts("velmora-desktop");
        if (listed.ok()) left = *listed;
    }
    // Looks for the surviving entry alone and makes no claim about the others, because a deleted
    // token may still be listed for a moment.
    EXPECT_NE(std::find(left.begin(), left.end(), "window-layout"), left.end());
}

// Covers three moments around the gate between agent starts and resets: an agent already running,
// a start tried during a reset, and a reset tried during a start.
TEST_F(Reset, AgentsAreKilledAndReapedFirstAndCannotStartMeanwhile) {
    auto child = spawn_sleeper();
    ASSERT_TRUE(child.ok()) << child.error();
    // Taken now because the Child is moved into the slot below and the reset then removes it from
    // there.
    const pid_t pid = child->pid();
    {
        // The slot's child is shared with the reset, so it is set under the slot's mutex. The
        // block releases the mutex before run(), which needs the slot itself.
        std::lock_guard<std::mutex> hold(sync_.slot->mutex);
        sync_.slot->child = std::move(*child);
    }
    EXPECT_EQ(run(std::nullopt), Expected{}.text());
    EXPECT_FALSE(sync_.slot->child.has_value());
    errno = 0;
    // Signal 0 sends nothing and just tests whether the process exists. A killed but unreaped
    // child would still count as existing and give 0, so -1 with ESRCH proves that it was waited
    // for.
    EXPECT_EQ(::kill(pid, 0), -1) << "the agent was killed and reaped, not left a zombie";
    EXPECT_EQ(errno, ESRCH);

    // While a reset holds the gate, no agent may start; afterwards one may.
    {
        // The returned guard holds the gate until the end of this block. A start meanwhile is
        // refused at once with an error instead of waiting.
        auto blocked = service::block_agent_starts();
        auto refused = service::agent_start();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "An agent cannot start while all user data is being reset.");
    }
    // The permission to start is a temporary, released at the end of this statement, so it doesn't
    // stand in the way of the steps below.
    EXPECT_TRUE(service::agent_start().ok());

    // A start under way holds the reset back until the child is registered.
    auto start = service::agent_start();
    ASSERT_TRUE(start.ok());
    // Written by the reset's thread and read by this one, hence atomic.
    std::atomic<bool> reset_done{false};
    std::thread reset([&] {
        (void)service::reset_user_data(std::nullopt, sync_);
        reset_done = true;
    });
    // Gives the reset time to run through if it did not wait. The flag is then still false because
    // start holds the gate.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(reset_done) << "the reset waits for the start under way";
    auto late = spawn_sleeper();
    ASSERT_TRUE(late.ok());
    const pid_t late_pid = late->pid();
    {
        // The waiting reset must not hold this mutex, or the child could not be registered and
        // both sides would block each other.
        std::lock_guard<std::mutex> hold(sync_.slot->mutex);
        sync_.slot->child = std::move(*late);
    }
    // Released after the child is in the slot. The other way round, the reset could find the slot
    // empty and finish, and the new agent would survive it.
    start->unlock();
    // The slot and the process are checked after the thread has ended, so the reset can't still be
    // at work on them.
    reset.join();
    EXPECT_TRUE(reset_done);
    EXPECT_FALSE(sync_.slot->child.has_value());
    EXPECT_EQ(::kill(late_pid, 0), -1);
}

// Goes through the command table as a caller would: find the row, decode the arguments, run it.
// This checks the decoding of opts and that the sync state reaches the reset.
TEST_F(Reset, TheRowReadsItsOptionsAndReachesTheSyncSlot) {
    const shell::CommandRow* row = shell::find_command("reset_user_data");
    ASSERT_NE(row, nullptr);
    // One child for all cases: the first case has to end it, and the later ones start with an
    // empty slot.
    auto child = spawn_sleeper();
    ASSERT_TRUE(child.ok());
    {
        std::lock_guard<std::mutex> hold(sync_.slot->mutex);
        sync_.slot->child = std::move(*child);
    }
    struct Case {
        nlohmann::json args;
        bool remote;
    };
    // The options may come as an array by position, where [true] sets the first flag and the rest
    // keep their defaults, or as an object by name, where an unknown member is ignored. Null and a
    // missing opts both mean that nothing remote is asked.
    const Case cases[] = {
        {{{"opts", nlohmann::json::array({true})}}, true},
        {{{"opts", {{"delete_account", true}, {"unknown", 1}}}}, true},
        {{{"opts", nullptr}}, false},
        {nlohmann::json::object(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto decoded = shell::decode_args(*row, c.args);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        auto answer = shell::run_command(*row, shell::Invocation("reset_user_data", *decoded, nullptr, sync_));
        ASSERT_TRUE(answer.ok()) << answer.error();
        Expected expected;
        expected.remote_requested = c.remote;
        // The test never signs in, so each remote request ends in this error, which is enough to
        // show that the flag was read.
        if (c.remote) expected.errors = {"Remote cleanup requested, but no active authenticated session was found."};
        // The row answers the record itself, members in their declared order.
        EXPECT_EQ(platform::json::dump_compact(answer->value()), expected.text());
        EXPECT_FALSE(sync_.slot->child.has_value()) << "the row hands the reset the program's sync slot";
    }
}

}  // namespace
