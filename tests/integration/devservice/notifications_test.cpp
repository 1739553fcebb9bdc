// Notification events (list, include flags, paging, acknowledge, dismiss, share) and the
// metrics batch, through a real HTTPS client.
#include <algorithm>
#include <set>

#include "tests/integration/devservice/api_fixture.hpp"

namespace {

using namespace devservice_tests;
using nlohmann::json;

// Seeds one user, "me", with two groups and four events in different states, plus a mate who
// shares the group Crew and has an event of his own. Tests read events back through the listing,
// mostly by title, and address single events by the ids kept in seed order.
class devservice_Notifications : public ApiTest {
protected:
    void SetUp() override {
        // The event times rise in seed order, so a newest-first listing is the reverse of it. One
        // event is acknowledged and one dismissed, which lets each include flag add exactly one
        // title. Solo exists so that the group filter has something to leave out.
        seeded = svc.seed(
            {{"users", {{{"username", "me@example.com"}, {"password", "pw"}, {"name", "Me"}},
                        {{"username", "mate@example.com"}, {"password", "pw"}, {"name", "Mate"}}}},
             {"groups", {{{"name", "Crew"}, {"owner", "me@example.com"}, {"members", {"mate@example.com"}}},
                         {{"name", "Solo"}, {"owner", "me@example.com"}}}},
             {"events",
              {{{"user", "me@example.com"}, {"group", "Crew"}, {"title", "oldest"}, {"created_at", "2026-01-01T00:00:00Z"},
                {"intent", "potential_conflict"}, {"delivery_action", "push"}, {"severity", "HIGH"},
                {"rationale", {"why"}}, {"chunk_id", "c-1"}},
               {{"user", "me@example.com"}, {"group", "Solo"}, {"title", "acked"}, {"created_at", "2026-01-02T00:00:00Z"},
                {"acknowledged", true}},
               {{"user", "me@example.com"}, {"group", "Crew"}, {"title", "dismissed"}, {"created_at", "2026-01-03T00:00:00Z"},
                {"dismissed", true}},
               {{"user", "me@example.com"}, {"group", "Crew"}, {"title", "newest"}, {"created_at", "2026-01-04T00:00:00Z"}},
               {{"user", "mate@example.com"}, {"group", "Crew"}, {"title", "not mine"}}}}});
        me = seeded["users"]["me@example.com"]["auth_token"].get<std::string>();
        mate = seeded["users"]["mate@example.com"]["auth_token"].get<std::string>();
        for (const auto& e : seeded["events"]) events.push_back(e.get<std::string>());
    }
    // Returns the titles in the order the service lists them. The status check is EXPECT because
    // gtest's ASSERT macros work only in functions returning void; after a failure the code goes
    // on and tries to parse the answer.
    std::vector<std::string> titles(const std::string& query, const std::string& token) {
        auto r = GET("/notification_events?" + query, token);
        EXPECT_EQ(r.status, 200) << r.body;
        const json body = r.json();
        std::vector<std::string> out;
        for (const auto& e : body["events"]) out.push_back(e["title"].get<std::string>());
        return out;
    }

    json seeded;
    std::string me, mate;
    // Ids in seed order: 0 is oldest, 1 acked, 2 dismissed, 3 newest, and 4 belongs to the mate.
    std::vector<std::string> events;
};

TEST_F(devservice_Notifications, ListHonoursIncludeFlagsGroupAndPaging) {
    using V = std::vector<std::string>;
    const std::string crew = seeded["groups"]["Crew"].get<std::string>();
    struct Case {
        std::string query;
        V titles;
    };
    // The last case gives no flags and expects the same as both set to false. With both set to
    // true there are four events, so page 2 of size 3 holds just the fourth, "oldest". The Crew
    // filter drops "acked", the only event in Solo. The mate's event must not appear in any case.
    const Case cases[] = {
        {"page=1&page_size=200&include_acknowledged=false&include_dismissed=false", V{"newest", "oldest"}},
        {"page=1&page_size=200&include_acknowledged=true&include_dismissed=false", V{"newest", "acked", "oldest"}},
        {"page=1&page_size=200&include_acknowledged=true&include_dismissed=true", V{"newest", "dismissed", "acked", "oldest"}},
        {"page=1&page_size=200&group_id=" + crew + "&include_acknowledged=true&include_dismissed=true", V{"newest", "dismissed", "oldest"}},
        {"page=2&page_size=3&include_acknowledged=true&include_dismissed=true", V{"oldest"}},
        {"page=1&page_size=100", V{"newest", "oldest"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(titles(c.query, me), c.titles);
    }
    // titles() drops the total, so the request is repeated here: one event is on this page, but
    // the count before paging is 4.
    auto all = GET("/notification_events?page=2&page_size=3&include_acknowledged=true&include_dismissed=true", me).json();
    EXPECT_EQ(all["total_count"], 4);
    EXPECT_FAILS_WITH(GET("/notification_events?page=1&page_size=200"), 401);
    EXPECT_FAILS_WITH(GET("/notification_events?include_dismissed=often", me), 422);
}

TEST_F(devservice_Notifications, EventsCarryTheFieldsThePageReads) {
    auto body = GET("/notification_events?page=1&page_size=200", me).json();
    const json e = body["events"][1];  // "oldest"
    // Index 1 is "oldest" in the listing, which hides the acknowledged and dismissed events, but
    // it was seeded first and so has id index 0.
    EXPECT_EQ(e["event_id"], events[0]);
    EXPECT_EQ(e["intent"], "potential_conflict");
    EXPECT_EQ(e["delivery_action"], "push");
    EXPECT_EQ(e["severity"], "HIGH");
    // These three were not seeded; the service must still fill them with strings.
    EXPECT_TRUE(e["certainty"].is_string());
    EXPECT_TRUE(e["relevance"].is_string());
    EXPECT_TRUE(e["novelty"].is_string());
    EXPECT_EQ(e["created_at"], "2026-01-01T00:00:00Z");
    // The times of actions not yet taken are present as null.
    EXPECT_TRUE(e["acknowledged_at"].is_null());
    EXPECT_TRUE(e["dismissed_at"].is_null());
    EXPECT_EQ(e["rationale"], json::array({"why"}));
    EXPECT_EQ(e["group_name"], "Crew");
    EXPECT_EQ(e["group_id"], seeded["groups"]["Crew"]);
    // The seed calls this field "chunk_id"; the listing returns it as "target_chunk_id".
    EXPECT_EQ(e["target_chunk_id"], "c-1");
}

// Starts with two visible events, newest and oldest, and takes them away one at a time:
// acknowledging the first leaves "oldest", and dismissing that leaves an empty default listing.
TEST_F(devservice_Notifications, AcknowledgeAndDismissAnswerJsonAndStick) {
    const std::string newest = events[3];
    auto ack = POST_RAW("/notification_events/" + newest + "/acknowledge", "", "application/json", me);
    ASSERT_EQ(ack.status, 200) << ack.body;
    EXPECT_TRUE(ack.json()["event"]["acknowledged_at"].is_string());
    EXPECT_EQ(titles("page=1&page_size=200", me), std::vector<std::string>{"oldest"});

    auto dismiss = POST_RAW("/notification_events/" + events[0] + "/dismiss", "", "application/json", me);
    ASSERT_EQ(dismiss.status, 200) << dismiss.body;
    EXPECT_TRUE(titles("page=1&page_size=200", me).empty());

    // Acknowledging twice keeps the first time.
    const std::string first = ack.json()["event"]["acknowledged_at"].get<std::string>();
    auto again = POST_RAW("/notification_events/" + newest + "/acknowledge", "", "application/json", me);
    EXPECT_EQ(again.json()["event"]["acknowledged_at"], first);

    // The mate gets 404, the same as for an unknown id, so the answer does not reveal that another
    // user's event exists.
    EXPECT_FAILS_WITH(POST_RAW("/notification_events/" + newest + "/acknowledge", "", "application/json", mate), 404);
    EXPECT_FAILS_WITH(POST_RAW("/notification_events/evt_missing/dismiss", "", "application/json", me), 404);
    EXPECT_FAILS_WITH(POST_RAW("/notification_events/" + newest + "/dismiss", "", "application/json"), 401);
}

TEST_F(devservice_Notifications, ShareRecordsTheNoteAndTellsTheGroup) {
    auto r = POST("/notification_events/" + events[0] + "/share", {{"note", "Look at this"}}, me);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["event"]["share_note"], "Look at this");
    // Crew has two members and the one who shares is not counted, which leaves 1.
    EXPECT_EQ(r.json()["shared_with"], 1);
    auto mates = titles("page=1&page_size=200", mate);
    // The mate receives a new event whose title joins the sharer's display name, "Me", with the
    // title of the shared event.
    EXPECT_NE(std::find(mates.begin(), mates.end(), "Me shared: oldest"), mates.end());

    // A null note is allowed and stays null. A number is well-formed JSON of the wrong type, 422,
    // while a body that cannot be parsed gives 400.
    auto null_note = POST("/notification_events/" + events[3] + "/share", {{"note", nullptr}}, me);
    EXPECT_EQ(null_note.status, 200) << null_note.body;
    EXPECT_TRUE(null_note.json()["event"]["share_note"].is_null());
    EXPECT_FAILS_WITH(POST("/notification_events/" + events[3] + "/share", {{"note", 3}}, me), 422);
    EXPECT_FAILS_WITH(POST_RAW("/notification_events/" + events[3] + "/share", "{", "application/json", me), 400);
}

TEST_F(devservice_Notifications, ControlAddsOneEventOnDemand) {
    // The document has to exist first, since the event made below refers to it by title and to one
    // of its passages.
    auto doc = POST("/sync/upload", {{"group_id", seeded["groups"]["Crew"]}, {"path", "plan.md"},
                                     {"content", "# Plan\n\nShip it.\n"}}, me);
    ASSERT_EQ(doc.status, 200) << doc.body;
    const std::string doc_id = doc.json()["document_id"];
    // Users by name or id, groups by name, documents by title; "-cN" is the document's passage N.
    const json made = svc.control("POST", "/_control/notification_events",
                                  {{"user", seeded["users"]["me@example.com"]["user_id"]}, {"group", "Crew"},
                                   {"document", "plan.md"}, {"chunk_id", "-c2"}, {"intent", "hidden_overlap"},
                                   {"delivery_action", "drop"}, {"title", "on demand"}, {"rationale", {"r"}}})["event"];
    EXPECT_EQ(made["title"], "on demand");
    EXPECT_EQ(made["delivery_action"], "drop");
    EXPECT_EQ(made["target_doc_id"], doc_id);
    EXPECT_EQ(made["target_doc_title"], "plan.md");
    // The short form "-c2" was expanded by putting the document's id in front.
    EXPECT_EQ(made["target_chunk_id"], doc_id + "-c2");
    EXPECT_EQ(made["group_name"], "Crew");
    auto listed = titles("page=1&page_size=200", me);
    // Searches the list instead of comparing it whole, because the seeded events are listed too
    // and the upload adds an event for its uploader.
    EXPECT_NE(std::find(listed.begin(), listed.end(), "on demand"), listed.end());
    // svc.control throws when the service refuses, unlike the request helpers, which return the
    // status. An event needs a user, and that user must exist.
    EXPECT_THROW(svc.control("POST", "/_control/notification_events", {{"title", "nobody's"}}), std::runtime_error);
    EXPECT_THROW(svc.control("POST", "/_control/notification_events", {{"user", "ghost@example.com"}}), std::runtime_error);
}

// Switches the answer format of the event actions through the control endpoint and checks that
// only the answer changes, not the effect of the action.
TEST_F(devservice_Notifications, ActionsAnswerInTheFormTheControlChose) {
    struct Case {
        const char* form;
        int status;
        std::string body;  // "" with status 200: no body at all
    };
    const Case cases[] = {{"empty", 200, ""}, {"no_content", 204, ""}, {"text", 200, "ok"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        svc.control("POST", "/_control/notification_replies", {{"actions", c.form}});
        // Each form gets a new event, so an acknowledgement or note left by an earlier round
        // cannot satisfy the checks below.
        const std::string id = svc.control("POST", "/_control/notification_events",
                                           {{"user", "me@example.com"}, {"title", c.form}})["event"]["event_id"];
        auto ack = POST_RAW("/notification_events/" + id + "/acknowledge", "", "application/json", me);
        EXPECT_EQ(ack.status, c.status);
        EXPECT_EQ(ack.body, c.body);
        auto share = POST("/notification_events/" + id + "/share", {{"note", "n"}}, me);
        EXPECT_EQ(share.status, c.status);
        EXPECT_EQ(share.body, c.body);
        // The actions were carried out all the same.
        auto all = GET("/notification_events?page=1&page_size=200&include_acknowledged=true", me).json();
        // The short answers carry no event to inspect, so the result is read from the listing,
        // which must include acknowledged events because the default hides them. The flag catches
        // the case where the event is not listed and the loop checks nothing.
        bool found = false;
        for (const auto& e : all["events"]) {
            if (e["event_id"] != id) continue;
            found = true;
            EXPECT_TRUE(e["acknowledged_at"].is_string());
            EXPECT_EQ(e["share_note"], "n");
        }
        EXPECT_TRUE(found);
        // Refusals keep their JSON detail.
        EXPECT_FAILS_WITH(POST_RAW("/notification_events/evt_missing/dismiss", "", "application/json", me), 404);
    }
    // An unknown form is refused, and "json" selects the usual answer with "ok" in it.
    EXPECT_THROW(svc.control("POST", "/_control/notification_replies", {{"actions", "xml"}}), std::runtime_error);
    svc.control("POST", "/_control/notification_replies", {{"actions", "json"}});
    auto ack = POST_RAW("/notification_events/" + events[0] + "/acknowledge", "", "application/json", me);
    EXPECT_EQ(ack.json()["ok"], true);
    // A reset brings the usual answers back.
    svc.control("POST", "/_control/notification_replies", {{"actions", "empty"}});
    // The form was set to "empty" just before, so a JSON answer below can come only from the
    // reset. The user and event are made anew after it.
    svc.reset();
    auto user = svc.add_user("again@example.com");
    const std::string id = svc.control("POST", "/_control/notification_events",
                                       {{"user", "again@example.com"}, {"title", "t"}})["event"]["event_id"];
    EXPECT_EQ(POST_RAW("/notification_events/" + id + "/dismiss", "", "application/json", user.auth_token).json()["ok"], true);
}

// Uploads the same text twice and then a changed one, and compares the events each upload made for
// the uploader and for the other member of Crew.
TEST_F(devservice_Notifications, UnchangedUploadGivesDropEvents) {
    const json upload = {{"group_id", seeded["groups"]["Crew"]}, {"path", "notes.md"}, {"content", "Same words."}};
    auto first = POST("/sync/upload", upload, me);
    ASSERT_EQ(first.status, 200) << first.body;
    auto again = POST("/sync/upload", upload, me);
    ASSERT_EQ(again.status, 200) << again.body;
    auto changed = POST("/sync/upload", {{"group_id", seeded["groups"]["Crew"]}, {"path", "notes.md"}, {"content", "New words."}}, me);
    ASSERT_EQ(changed.status, 200) << changed.body;
    // Picks the events in the given user's list whose ids the upload reply names, and reduces each
    // to "delivery intent". Both users' ids come in one reply, and the listing separates them
    // because each token shows only its own user's events. Being a set, the result ignores order
    // and repeats.
    auto delivery = [&](const json& made, const std::string& token) {
        std::set<std::string> out;
        auto list = GET("/notification_events?page=1&page_size=200", token).json();
        for (const auto& id : made["event_ids"])
            for (const auto& e : list["events"])
                if (e["event_id"] == id) out.insert(e["delivery_action"].get<std::string>() + " " + e["intent"].get<std::string>());
        return out;
    };
    using S = std::set<std::string>;
    // A first upload gives the uploader a quiet digest entry and pushes an update to the mate.
    // Repeating the same text makes events with the same intents, but with delivery "drop"; they
    // are still listed. New text under the same path pushes to the mate again.
    EXPECT_EQ(delivery(first.json(), me), (S{"digest quiet_validation"}));
    EXPECT_EQ(delivery(first.json(), mate), (S{"push relevant_update"}));
    EXPECT_EQ(delivery(again.json(), me), (S{"drop quiet_validation"}));
    EXPECT_EQ(delivery(again.json(), mate), (S{"drop relevant_update"}));
    EXPECT_EQ(delivery(changed.json(), mate), (S{"push relevant_update"}));
}

using devservice_Metrics = ApiTest;

// Sends one batch twice, then several malformed ones, and looks at what the service kept through
// svc.metrics_batches().
TEST_F(devservice_Metrics, BatchIsStoredAsReceived) {
    auto user = svc.add_user("metrics@example.com");
    // The null app_version and the empty payload are there to show that such values survive
    // storage unchanged.
    const json batch = {{"client", "desktop"},
                        {"schema_version", 1},
                        {"events",
                         {{{"app_version", "0.2.21"}, {"client_event_id", "e1"}, {"event", "app_start"}, {"kind", "usage"},
                           {"payload", json::object()}, {"source", "desktop"}, {"ts", 1.5}},
                          {{"app_version", nullptr}, {"client_event_id", "e2"}, {"event", "crash"}, {"kind", "issue"},
                           {"payload", {{"where", "x"}}}, {"source", "desktop"}, {"ts", 2.0}}}}};
    auto r = POST("/desktop-metrics/batch", batch, user.auth_token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["accepted"], 2);
    // The identical batch is accepted as a request, but both its events count as duplicates and
    // none as new.
    auto again = POST("/desktop-metrics/batch", batch, user.auth_token);
    EXPECT_EQ(again.json()["accepted"], 0);
    EXPECT_EQ(again.json()["duplicates"], 2);

    auto stored = svc.metrics_batches();
    // Batches are stored per request, so the repeat makes a second entry although it added no
    // event.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["body"], batch);
    EXPECT_EQ(stored[0]["user_id"], user.user_id);

    struct Case {
        std::string body;
        std::string token;
        int status;
    };
    // The first case has a valid body and no token, so only the 401 can apply. Text that is not
    // JSON gives 400. The rest parse but have the wrong shape, 422: an array at the top, "events"
    // as an object, an event without client_event_id, and a number as the event name.
    const Case cases[] = {{batch.dump(), "", 401},
                          {"not json", user.auth_token, 400},
                          {"[]", user.auth_token, 422},
                          {R"({"events":{}})", user.auth_token, 422},
                          {R"({"events":[{"event":"x"}]})", user.auth_token, 422},
                          {R"({"events":[{"client_event_id":"a","event":3}]})", user.auth_token, 422}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_FAILS_WITH(POST_RAW("/desktop-metrics/batch", c.body, "application/json", c.token), c.status);
    }
    EXPECT_EQ(svc.metrics_batches().size(), 2u);  // refused batches are not stored
}

}  // namespace
