// The notification-event rows of the command table, decoded from page-style argument
// objects and run against the local service over TLS: the request shapes (query pairs in
// order, the optional group, encoded ids, the share body), the result shapes, the failure
// texts, the answers without a JSON body, redirects and the token rules.
#include <gtest/gtest.h>

#include <set>

#include "tests/support/command_rows.hpp"
#include "tests/integration/service/service_fixture.hpp"

namespace {

using devservice::testing::Answer;
using devservice::testing::HeaderList;
using nlohmann::json;

// Fixture in which the tests start signed in as one user. A test calls a command by its row name
// through call or error_of, then checks two sides: the result handed back, and the requests that
// svc_ recorded on the way.
class EventRows : public servicetest::LocalServiceTest {
protected:
    void SetUp() override {
        // The user has to exist before the session is written, because the session takes its token
        // and id from it. The final false keeps the token in the config file instead of the secret
        // store.
        user_ = svc_.add_user("ada@example.com", "pass-word-1", "Ada Lovelace");
        servicetest::write_session(base(), user_.auth_token, user_.user_id, false);
    }

    platform::Result<json> call(const std::string& name, const json& args = json::object()) {
        return testsupport::run_row(name, args);
    }
    // Counterpart of call for the paths that must fail: it hands back the command's error text, so
    // a test can compare it directly.
    std::string error_of(const std::string& name, const json& args = json::object()) {
        return testsupport::row_error(name, args);
    }

    // One event of the signed-in user, made through the test control; answers its id.
    std::string add_event(json spec = json::object()) {
        // The owner is overwritten whatever the spec says, while the title is filled in only when
        // absent. So add_event({{"title", "Study plan matches"}}) keeps its title, and a bare
        // add_event() gets the default one.
        spec["user"] = user_.username;
        if (!spec.contains("title")) spec["title"] = "Roadmap dates clash";
        return svc_.control("POST", "/_control/notification_events", spec)["event"]["event_id"].get<std::string>();
    }
    // The user's events with the history included, by id.
    json stored_event(const std::string& id) {
        // Both flags are needed: by default the list leaves handled events out, so an event just
        // dismissed would not be found. This goes through the list command itself, so it adds a
        // request to the service's log and sees just the default first page of 100.
        auto list = call("get_notification_events", {{"includeAcknowledged", true}, {"includeDismissed", true}});
        EXPECT_TRUE(list.ok()) << list.error();
        // ASSERT macros need a void function, so the failure is recorded above and null is
        // returned here. A caller that indexes this null gets null again, so its is_string() check
        // fails instead of throwing.
        if (!list.ok()) return nullptr;
        for (const auto& e : (*list)["events"])
            if (e["event_id"] == id) return e;
        return nullptr;
    }
    // Changes how the service answers the three actions while it still carries them out. The
    // setting holds for later calls too: one call of this covers a whole round of commands.
    void set_action_replies(const std::string& form) {
        svc_.control("POST", "/_control/notification_replies", {{"actions", form}});
    }

    devservice::testing::SeededUser user_;
};

// The part of each name before the first underscore is also the last segment of its path, taken
// out by action_of. A command added here must follow that pattern for the expected paths to hold.
const char* const kActions[] = {"acknowledge_notification_event", "dismiss_notification_event",
                                "share_notification_event"};

// The path segment after the command's name: acknowledge_notification_event -> acknowledge.
std::string action_of(const std::string& command) { return command.substr(0, command.find('_')); }

// --- The list ---------------------------------------------------------------------------

TEST_F(EventRows, ListQueryPairsInOrder) {
    struct Case {
        json args;
        HeaderList pairs;  // decoded, in the order sent
    };
    // What goes out when an argument is absent, null or, for the group, empty. The group has no
    // default pair: it is left out altogether.
    const HeaderList defaults = {{"page", "1"}, {"page_size", "100"}, {"include_acknowledged", "false"},
                                 {"include_dismissed", "false"}};
    // Numbers pass through unclamped, so 0 and 5000 arrive as given. The group is dropped when
    // empty but is not trimmed: "" sends no pair, while " " sends group_id with one space. The u
    // suffix gives the unsigned kind that nlohmann::json's parser also produces for non-negative
    // integers.
    const Case cases[] = {
        {json::object(), defaults},
        // The page sends both spellings; only the camelCase keys count.
        {{{"page_size", 5}, {"include_acknowledged", true}, {"group_id", "g"}}, defaults},
        {{{"page", 0u}, {"pageSize", 200u}},
         {{"page", "0"}, {"page_size", "200"}, {"include_acknowledged", "false"}, {"include_dismissed", "false"}}},
        {{{"page", 3u}, {"pageSize", 5000u}, {"includeAcknowledged", true}, {"includeDismissed", true}},
         {{"page", "3"}, {"page_size", "5000"}, {"include_acknowledged", "true"}, {"include_dismissed", "true"}}},
        {{{"groupId", ""}, {"includeAcknowledged", nullptr}}, defaults},
        {{{"groupId", " "}},
         {{"page", "1"}, {"page_size", "100"}, {"group_id", " "}, {"include_acknowledged", "false"},
          {"include_dismissed", "false"}}},
        {{{"groupId", "grp 1&x=y"}, {"includeDismissed", true}},
         {{"page", "1"}, {"page_size", "100"}, {"group_id", "grp 1&x=y"}, {"include_acknowledged", "false"},
          {"include_dismissed", "true"}}},
    };
    for (const auto& c : cases) {
        // Without this the requests of earlier cases would still be in the log, and the count of
        // one below would fail from the second case on.
        svc_.clear_requests();
        auto r = call("get_notification_events", c.args);
        ASSERT_TRUE(r.ok()) << c.args.dump() << ": " << r.error();
        auto sent = svc_.requests("/api/notification_events");
        ASSERT_EQ(sent.size(), 1u) << c.args.dump();
        EXPECT_EQ(sent[0].method, "GET");
        // The pairs are compared as an ordered list, so group_id has to stand between page_size
        // and include_acknowledged, not merely be present.
        EXPECT_EQ(sent[0].query_params(), c.pairs) << c.args.dump();
        EXPECT_EQ(sent[0].header("Auth-Token"), user_.auth_token);
    }
    // The raw form of the defaults, and of a blank group (form-encoded).
    svc_.clear_requests();
    ASSERT_TRUE(call("get_notification_events", {{"groupId", " "}}).ok());
    // In the query a space becomes a plus sign. The path segments of the actions differ: there a
    // space becomes %20.
    EXPECT_EQ(svc_.requests("/api/notification_events").at(0).query,
              "page=1&page_size=100&group_id=+&include_acknowledged=false&include_dismissed=false");
}

TEST_F(EventRows, ListArgumentErrorsSendNothing) {
    svc_.clear_requests();
    // The page must fit an unsigned 32-bit integer: -1 is below the range, 4294967296 is one above
    // its top, and 1.5 is no integer. Types are not converted either, so the text "200" is refused
    // as a page size.
    const json bad[] = {{{"page", -1}},           {{"page", 1.5}},         {{"pageSize", "200"}},
                        {{"includeAcknowledged", "yes"}}, {{"groupId", 7}}, {{"page", 4294967296ull}}};
    for (const auto& args : bad) {
        const std::string text = error_of("get_notification_events", args);
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // rest of the text depends on the argument.
        EXPECT_EQ(text.rfind("invalid args `", 0), 0u) << args.dump() << " -> " << text;
    }
    // An empty log shows that the arguments are checked before anything is sent, not refused by
    // the service.
    EXPECT_TRUE(svc_.requests("/api/notification_events").empty());
    // The largest 32-bit page still goes out.
    ASSERT_TRUE(call("get_notification_events", {{"page", 4294967295ull}}).ok());
    EXPECT_EQ(svc_.requests("/api/notification_events").at(0).query_param("page"), "4294967295");
}

TEST_F(EventRows, ListResultKeepsEventsAndTotalOnly) {
    const std::string first = add_event({{"intent", "potential_conflict"}, {"delivery_action", "push"}});
    const std::string second = add_event({{"title", "Study plan matches"}, {"delivery_action", "digest"}});
    auto r = call("get_notification_events");
    ASSERT_TRUE(r.ok()) << r.error();
    // On a JSON object size() counts keys, so any further key let through from the reply, such as
    // the page, would fail here.
    EXPECT_EQ(r->size(), 2u) << "only events and total_count: " << r->dump();
    EXPECT_EQ((*r)["total_count"], 2);
    ASSERT_EQ((*r)["events"].size(), 2u);
    // A set is used because this test makes no claim about the order in which the events come
    // back.
    std::set<std::string> ids;
    for (const auto& e : (*r)["events"]) ids.insert(e["event_id"].get<std::string>());
    EXPECT_EQ(ids, (std::set<std::string>{first, second}));
    // Events pass unchanged: every key the service sends is there.
    EXPECT_TRUE((*r)["events"][0].contains("rationale"));
    EXPECT_TRUE((*r)["events"][0].contains("delivery_action"));

    struct Case {
        json reply;
        json result;
    };
    // The two keys are copied without a check of their type, and whatever is missing becomes null.
    // So {"events": "x", "page": 1} gives events "x", total_count null and no page, and a reply
    // that is no object at all gives two nulls, not an error.
    const Case cases[] = {
        {json::array({1, 2}), {{"events", nullptr}, {"total_count", nullptr}}},
        {json::object(), {{"events", nullptr}, {"total_count", nullptr}}},
        {"text", {{"events", nullptr}, {"total_count", nullptr}}},
        {{{"events", "x"}, {"page", 1}}, {{"events", "x"}, {"total_count", nullptr}}},
        {{{"events", json::array({{{"odd", true}}})}, {"total_count", "12"}, {"page_size", 9}},
         {{"events", json::array({{{"odd", true}}})}, {"total_count", "12"}}},
    };
    for (const auto& c : cases) {
        svc_.script("/api/notification_events", Answer::json(200, c.reply));
        auto got = call("get_notification_events");
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, c.result) << c.reply.dump();
    }
}

// --- The actions ------------------------------------------------------------------------

TEST_F(EventRows, ActionsPostToOneEncodedSegment) {
    struct Case {
        std::string id;
        std::string segment;  // as it stands in the request target
    };
    // The id must stay one segment whatever it holds. Slashes become %2F, so "../../admin" cannot
    // climb the path, though its dots stay. A percent sign becomes %25, and "é" is encoded as its
    // two UTF-8 bytes, C3 and A9. An empty id is still sent and leaves two slashes in a row.
    const Case cases[] = {
        {"evt_123", "evt_123"},
        {"", ""},
        {"a/b", "a%2Fb"},
        {"x?y=1#z", "x%3Fy%3D1%23z"},
        {"50% off", "50%25%20off"},
        {"../../admin", "..%2F..%2Fadmin"},
        {"é", "%C3%A9"},
    };
    for (const char* command : kActions) {
        for (const auto& c : cases) {
            // The result of the call below is dropped because these ids were never added; what
            // matters is the request that went out.
            svc_.clear_requests();
            (void)call(command, {{"eventId", c.id}, {"event_id", "ignored"}});
            // Read without a path filter, so a request that landed on a wrong path would be
            // counted as well.
            auto sent = svc_.requests();
            ASSERT_EQ(sent.size(), 1u) << command << " " << c.id;
            EXPECT_EQ(sent[0].method, "POST");
            // The raw target is compared, since a decoded path would hide the encoding. It also
            // shows that the segment comes from eventId and not from the event_id passed beside
            // it.
            EXPECT_EQ(sent[0].target, "/api/notification_events/" + c.segment + "/" + action_of(command))
                << command << " " << c.id;
            EXPECT_EQ(sent[0].header("Auth-Token"), user_.auth_token);
        }
    }
    // A missing key fails inside the command, unlike the empty id above, which is sent. The
    // snake_case spelling does not count as the key, so the share call below fails in the same
    // way.
    EXPECT_EQ(error_of("acknowledge_notification_event"), "command acknowledge_notification_event missing required key eventId");
    EXPECT_EQ(error_of("share_notification_event", {{"event_id", "e"}}),
              "command share_notification_event missing required key eventId");
}

TEST_F(EventRows, ActionsActOnTheServiceAndPassItsReply) {
    const std::string ack = add_event();
    auto r = call("acknowledge_notification_event", {{"eventId", ack}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["ok"], true);
    EXPECT_EQ((*r)["event"]["event_id"], ack);
    EXPECT_TRUE((*r)["event"]["acknowledged_at"].is_string());
    // Acknowledging and dismissing send no body.
    auto sent = svc_.requests("/api/notification_events/" + ack + "/acknowledge");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "");

    const std::string dis = add_event();
    r = call("dismiss_notification_event", {{"eventId", dis}});
    ASSERT_TRUE(r.ok()) << r.error();
    // The stamp is read back from the service, so the check does not rest on the reply alone. It
    // needs the history, because the default list no longer holds a dismissed event.
    EXPECT_TRUE(stored_event(dis)["dismissed_at"].is_string());
    EXPECT_TRUE(svc_.requests("/api/notification_events/" + dis + "/dismiss").at(0).body.empty());

    // Left unhandled by the list, kept by the history.
    auto unread = call("get_notification_events");
    ASSERT_TRUE(unread.ok());
    // Both events of this test are handled by now, one acknowledged and one dismissed, so the
    // default list has nothing left.
    EXPECT_TRUE((*unread)["events"].empty()) << unread->dump();
}

TEST_F(EventRows, ShareSendsTheNoteAsGiven) {
    struct Case {
        json args;         // besides eventId
        json note;         // the body's note
    };
    // A missing note and a null one both send null, while an empty text stays an empty text.
    // Blanks and markup characters arrive as typed, without trimming or HTML escaping.
    const Case cases[] = {
        {json::object(), nullptr},
        {{{"note", nullptr}}, nullptr},
        {{{"note", ""}}, ""},
        {{{"note", "  see the roadmap  "}}, "  see the roadmap  "},
        {{{"note", "<b>&\"quotes\"</b>\n"}}, "<b>&\"quotes\"</b>\n"},
    };
    for (const auto& c : cases) {
        // A new event for each case gives each its own share path, so the count of one below holds
        // without clearing the log.
        const std::string id = add_event();
        json args = c.args;
        args["eventId"] = id;
        auto r = call("share_notification_event", args);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ((*r)["ok"], true);
        auto sent = svc_.requests("/api/notification_events/" + id + "/share");
        ASSERT_EQ(sent.size(), 1u);
        // The whole parsed body is compared, so the note must be its sole key; a null note must
        // still appear as a key.
        EXPECT_EQ(sent[0].json(), json({{"note", c.note}})) << sent[0].body;
        EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
        EXPECT_EQ(stored_event(id)["share_note"], c.note);
    }
}

// The service has acted but answers without a JSON body: the action succeeds with null.
TEST_F(EventRows, ActionAnswersWithoutJsonBodyAreSuccess) {
    struct Check {
        const char* command;
        const char* stamp;  // the key the action sets on the event
    };
    const Check checks[] = {{"acknowledge_notification_event", "acknowledged_at"},
                            {"dismiss_notification_event", "dismissed_at"},
                            {"share_notification_event", "shared_at"}};
    // Three reply forms times three commands give nine calls, each on an event of its own, so a
    // stamp found below can come only from the call just made.
    for (const char* form : {"empty", "no_content", "text"}) {
        set_action_replies(form);
        for (const auto& c : checks) {
            const std::string id = add_event();
            auto r = call(c.command, {{"eventId", id}, {"note", "fyi"}});
            ASSERT_TRUE(r.ok()) << form << " " << c.command << ": " << r.error();
            // Null tells this outcome apart from a reply that was passed on, while ok() tells it
            // apart from a failure.
            EXPECT_TRUE(r->is_null()) << form << " " << c.command << ": " << r->dump();
            EXPECT_TRUE(stored_event(id)[c.stamp].is_string()) << "the service acted: " << form << " " << c.command;
        }
    }
    // The list still needs its JSON.
    for (const Answer& a : {Answer::text(204, ""), Answer::text(200, ""), Answer::text(200, "<html>")}) {
        svc_.script("/api/notification_events", a);
        // Answers that count as success for an action are an error for the list, which has to read
        // its events from the body. A 204, an empty 200 and an HTML page give the same text.
        EXPECT_EQ(error_of("get_notification_events"), "error decoding response body");
    }
}

// --- Failures ---------------------------------------------------------------------------

TEST_F(EventRows, RefusalsNameTheStatusOnly) {
    struct Command {
        const char* name;
        const char* prefix;
    };
    const Command commands[] = {{"get_notification_events", "Notifications failed: "},
                                {"acknowledge_notification_event", "Acknowledge failed: "},
                                {"dismiss_notification_event", "Dismiss failed: "},
                                {"share_notification_event", "Share failed: "}};
    struct Case {
        Answer answer;
        std::string status;
    };
    // The bodies must not show up in the text, so "boom" is absent from the expectation. 599 has
    // no registered reason phrase. The 302 has no Location and the 301 has one that starts with
    // the control byte 0x7F; neither is followed, so both are reported by status like any other
    // refusal.
    const Case cases[] = {
        {Answer::json(500, {{"detail", "boom"}, {"message", "the database is down"}}), "500 Internal Server Error"},
        {Answer::json(403, {{"message", "not yours"}}), "403 Forbidden"},
        {Answer::text(599, ""), "599 <unknown status code>"},
        {Answer::text(302, ""), "302 Found"},
        {Answer::redirect(301, "\x7f/api/elsewhere"), "301 Moved Permanently"},
        {Answer::text(304, ""), "304 Not Modified"},
    };
    const std::string id = add_event();
    for (const auto& command : commands) {
        const std::string path = std::string(command.name) == "get_notification_events"
                                     ? "/api/notification_events"
                                     : "/api/notification_events/" + id + "/" + action_of(command.name);
        for (const auto& c : cases) {
            // Clears what an earlier case scripted for this path, so that the answer below is the
            // one the command meets.
            svc_.clear_scripts();
            svc_.script(path, c.answer);
            // The list gets the eventId too, as a key it ignores, which lets one call serve the
            // four commands.
            EXPECT_EQ(error_of(command.name, {{"eventId", id}}), command.prefix + c.status);
        }
        // An unknown event: the service's own 404.
        if (std::string(command.name) != "get_notification_events") {
            // No script covers this id's path, so the answer is the service's own. The prefix is
            // wrapped in std::string because two plain character pointers cannot be added.
            EXPECT_EQ(error_of(command.name, {{"eventId", "evt_missing"}}), std::string(command.prefix) + "404 Not Found");
        }
        // A dropped connection: the transport's text.
        svc_.clear_scripts();
        svc_.script(path, Answer::dropped());
        // substr(4) cuts "/api", which url() supplies itself: "/api/notification_events" becomes
        // "/notification_events". The final true asks for a prefix match, since the list's URL
        // goes on with its query and the transport's detail follows.
        servicetest::expect_error_text(error_of(command.name, {{"eventId", id}}), "error sending request for url (" + url(path.substr(4)),
                                       true);
    }
    // An id with a slash reaches another path, which the service does not know.
    EXPECT_EQ(error_of("dismiss_notification_event", {{"eventId", id + "/x"}}), "Dismiss failed: 404 Not Found");

    // Signed out: the request goes without a token and the service refuses it.
    servicetest::write_session(base(), std::nullopt, std::nullopt, false);
    svc_.clear_requests();
    EXPECT_EQ(error_of("get_notification_events"), "Notifications failed: 401 Unauthorized");
    EXPECT_EQ(error_of("share_notification_event", {{"eventId", id}}), "Share failed: 401 Unauthorized");
    // The header must be absent, not present with an empty value.
    for (const auto& r : svc_.requests()) EXPECT_FALSE(r.header("Auth-Token")) << r.target;
}

TEST_F(EventRows, TokenRules) {
    // A token that is no valid header value is left out; the request still goes.
    servicetest::write_session(base(), std::string("bad\ntoken"), user_.user_id, false);
    svc_.clear_requests();
    // The event "e" does not exist, yet the answer is 401 and not 404, so the missing token is
    // what the service objects to.
    EXPECT_EQ(error_of("acknowledge_notification_event", {{"eventId", "e"}}), "Acknowledge failed: 401 Unauthorized");
    auto sent = svc_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].header("Auth-Token"));

    // The token belongs to the configured base: an apiBase of another form of the same
    // base carries it, another base does not.
    servicetest::write_session(base(), user_.auth_token, user_.user_id, false);
    svc_.clear_requests();
    // Trailing slashes do not make it another base: with three added, the address still matches
    // the configured one and the token goes along.
    ASSERT_TRUE(call("get_notification_events", {{"apiBase", base() + "///"}}).ok());
    EXPECT_EQ(svc_.requests().at(0).header("Auth-Token"), user_.auth_token);
    devservice::testing::DevService other;
    // This must come before the call. The 401 below shows that the second service was reached and
    // answered, so it is no transport failure.
    trust_also(other);
    EXPECT_EQ(error_of("get_notification_events", {{"apiBase", other.api_base()}}),
              "Notifications failed: 401 Unauthorized");
    // The request itself is not held back, just the token: the other service sees one request
    // without the header.
    ASSERT_EQ(other.requests("/api/notification_events").size(), 1u);
    EXPECT_FALSE(other.requests("/api/notification_events")[0].header("Auth-Token"));
}

// --- Redirects --------------------------------------------------------------------------

TEST_F(EventRows, RedirectsRepeatTheRequest) {
    // A relative location with a query of its own: followed on the same origin, the pairs
    // appended after that query.
    svc_.script("/api/notification_events", Answer::redirect(302, "/api/v2/events?tenant=a"));
    svc_.script("/api/v2/events", Answer::json(200, {{"events", json::array()}, {"total_count", 0}}));
    // A page size other than the default of 100 shows that the caller's own pairs are repeated
    // after the redirect, not rebuilt from defaults.
    auto r = call("get_notification_events", {{"pageSize", 200u}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, json({{"events", json::array()}, {"total_count", 0}}));
    auto moved = svc_.requests("/api/v2/events");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].query, "tenant=a&page=1&page_size=200&include_acknowledged=false&include_dismissed=false");
    EXPECT_EQ(moved[0].header("Auth-Token"), user_.auth_token);

    // Four redirects: four requests and "Too many redirects"; three and then the endpoint
    // answer.
    const std::string id = add_event();
    const std::string share_path = "/api/notification_events/" + id + "/share";
    for (const char* command : kActions) {
        const std::string path = "/api/notification_events/" + id + "/" + action_of(command);
        svc_.clear_requests();
        // The path redirects to itself. The first request and three followed redirects make four
        // requests; the fourth redirect is one too many and ends the call.
        svc_.script(path, Answer::redirect(307, path).repeat(4));
        EXPECT_EQ(error_of(command, {{"eventId", id}}), "Too many redirects");
        EXPECT_EQ(svc_.requests(path).size(), 4u);
    }
    svc_.clear_requests();
    // One redirect fewer than above, so the fourth request reaches the real endpoint. With 303 a
    // client commonly switches to GET and drops the body, which would lose the note; here the POST
    // is kept.
    svc_.script(share_path, Answer::redirect(303, share_path).repeat(3));
    r = call("share_notification_event", {{"eventId", id}, {"note", "for the team"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["ok"], true);
    auto sent = svc_.requests(share_path);
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& s : sent) {
        // The same method and body on every request, whatever the redirect status.
        EXPECT_EQ(s.method, "POST");
        EXPECT_EQ(s.json(), json({{"note", "for the team"}}));
        EXPECT_EQ(s.header("Auth-Token"), user_.auth_token);
    }

    // The list keeps the same limit as the actions, here with a 308.
    svc_.script("/api/notification_events", Answer::redirect(308, "/api/notification_events").repeat(4));
    EXPECT_EQ(error_of("get_notification_events"), "Too many redirects");
}

}  // namespace
