// The demo data a newcomer starts with, and that it survives a restart.
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "tests/integration/devservice/api_fixture.hpp"

namespace {

using namespace devservice_tests;
using devservice::testing::DevService;
using nlohmann::json;

// Signs in as the demo user of `svc`; answers its token.
std::string demo_token(const DevService& svc) {
    auto login = post_json(svc.ca_file(), svc.api_base() + "/login",
                           {{"username", "demo@velmora.local"}, {"password", "velmora-demo"}});
    // ASSERT macros return without a value and so cannot be used in a function that returns one. A
    // failed login is recorded here, and the empty token lets the caller go on without a JSON
    // exception.
    EXPECT_EQ(login.status, 200) << login.body;
    return login.status == 200 ? login.json()["auth_token"].get<std::string>() : "";
}

// Both include flags are set so that handled events come back along with the unread ones, and the
// page is large so that the counts are taken from a single answer.
json demo_events(const DevService& svc, const std::string& token) {
    auto r = get(svc.ca_file(), svc.api_base() + "/notification_events?page=1&page_size=1000&include_acknowledged=true&include_dismissed=true", token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["events"];
}

TEST(devservice_Demo, DemoEventsOfEveryKind) {
    devservice::testing::Options options;
    options.seed_demo = true;
    DevService svc(options);
    const std::string token = demo_token(svc);
    // operator[] adds a missing kind with the value 0, so a kind that never occurred fails its
    // minimum below and does not throw.
    std::map<std::string, int> unread, handled;
    for (const auto& e : demo_events(svc, token)) {
        const bool done = !e["acknowledged_at"].is_null() || !e["dismissed_at"].is_null();
        // The condition picks the map and the action picks the counter: a push event with
        // dismissed_at set raises handled["push"], one with neither timestamp raises
        // unread["push"].
        ++(done ? handled : unread)[e["delivery_action"].get<std::string>()];
        // Every event names a group of the demo account and has reasons to show.
        EXPECT_TRUE(e["group_name"].is_string()) << e.dump();
        EXPECT_FALSE(e["rationale"].empty()) << e.dump();
    }
    EXPECT_GE(unread["push"], 3);
    EXPECT_GE(unread["digest"], 3);
    EXPECT_GE(unread["drop"], 2);
    // Handled "drop" events are counted above but left out of this minimum.
    EXPECT_GE(handled["push"] + handled["digest"], 3);

    // The live round: the next events one at a time, every kind among them, and the
    // feedback they announce stands on the document with a verbatim passage.
    std::set<std::string> kinds;
    // Each call produces one event and returns it at once, so no waiting is needed. Eight calls
    // must be enough to show every kind.
    for (int i = 0; i < 8; ++i) {
        const json e = svc.control("POST", "/_control/demo_event", json::object())["event"];
        kinds.insert(e["delivery_action"].get<std::string>());
        // The id goes into the URLs below, where a missing one would throw, so the test stops here
        // with the event printed.
        ASSERT_TRUE(e["target_doc_id"].is_string()) << e.dump();
        // Only events with this phrase in the title announce feedback. The others have already
        // been counted in kinds and need no further check.
        if (e["title"].get<std::string>().find(" commented on ") == std::string::npos) continue;
        auto doc = get(svc.ca_file(), svc.api_base() + "/load_document_by_id?document_id=" + e["target_doc_id"].get<std::string>(), token).json();
        auto items = get(svc.ca_file(), svc.api_base() + "/documents/" + e["target_doc_id"].get<std::string>() + "/feedback", token).json()["feedback"];
        bool announced = false;
        for (const auto& f : items) {
            // The event and its feedback are tied together by the chunk id. The loop goes on after
            // a match, so every item on that chunk has its passage checked.
            if (f["chunk_id"] != e["target_chunk_id"]) continue;
            announced = true;
            EXPECT_NE(doc["content"].get<std::string>().find(f["chunk_content"].get<std::string>()), std::string::npos) << f.dump();
        }
        EXPECT_TRUE(announced) << e.dump();
    }
    // Set equality works both ways: a kind that is missing fails, and so does an unexpected fourth
    // one.
    EXPECT_EQ(kinds, (std::set<std::string>{"push", "digest", "drop"}));
}

TEST(devservice_Demo, DemoEventsArriveOverTime) {
    devservice::testing::Options options;
    options.seed_demo = true;
    // With a period of one second, the two events awaited below take about two seconds.
    options.demo_events_sec = 1;
    DevService svc(options);
    const std::string token = demo_token(svc);
    // Events may already have arrived during start-up and sign-in, so growth is measured from this
    // count and not from a fixed number.
    const std::size_t at_start = demo_events(svc, token).size();
    std::size_t now = at_start;
    // Polls every 100 ms and stops at two new events. The limit of 100 rounds allows at least ten
    // seconds, which leaves room for a slow machine.
    for (int i = 0; i < 100 && now < at_start + 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = demo_events(svc, token).size();
    }
    EXPECT_GE(now, at_start + 2) << "two periods brought two events";
    bool said = false;
    for (const auto& line : svc.output()) said = said || line.rfind("[demo] new notification event evt_", 0) == 0;
    EXPECT_TRUE(said);
}

TEST(devservice_Demo, DemoAccountHasALivingWorkspace) {
    devservice::testing::Options options;
    options.seed_demo = true;
    DevService svc(options);
    // The demo account's address must appear in the service's output, as that is where a newcomer
    // learns it.
    bool announced = false;
    for (const auto& line : svc.output()) announced = announced || line.find("demo@velmora.local") != std::string::npos;
    EXPECT_TRUE(announced);

    auto login = post_json(svc.ca_file(), svc.api_base() + "/login",
                           {{"username", "demo@velmora.local"}, {"password", "velmora-demo"}});
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string token = login.json()["auth_token"].get<std::string>();
    const std::string uid = login.json()["user_id"].get<std::string>();
    // Returns the parsed body and notes the path on any status but 200. The check does not stop
    // the test, so a bad answer may also show up as a JSON error in the caller.
    auto api = [&](const std::string& path) {
        auto r = get(svc.ca_file(), svc.api_base() + path, token);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return r.json();
    };

    EXPECT_GE(api("/load_groups?user_id=" + uid + "&own_groups_only=true")["groups"].size(), 2u);
    // Exactly one invitation must be pending: the filter selects groups by state, where the call
    // above selects those the user owns.
    EXPECT_EQ(api("/load_groups?user_id=" + uid + "&filter_type=pending")["groups"].size(), 1u);
    auto files = api("/load_user_files?connection_id=" + uid + "&page=1&page_size=200")["files"];
    ASSERT_GE(files.size(), 2u);
    auto feedback = api("/documents/" + files[0]["document_id"].get<std::string>() + "/feedback")["feedback"];
    EXPECT_FALSE(feedback.empty());
    auto unread = api("/notification_events?page=1&page_size=200&include_acknowledged=false&include_dismissed=false");
    EXPECT_GE(unread["events"].size(), 2u);
    auto history = api("/notification_events?page=1&page_size=200&include_acknowledged=true&include_dismissed=true");
    // Strictly more entries than the unread list means that at least one event has already been
    // acknowledged or dismissed.
    EXPECT_GT(history["events"].size(), unread["events"].size());
    EXPECT_FALSE(api("/get_activity_feed?user_id=" + uid + "&page=1&page_size=20&include_own_activities=false")["activities"].empty());

    // The guide: Markdown content, feedback quoting its own text, with references.
    std::string guide;
    // The guide is found by title because its id is not known beforehand. With no match the string
    // stays empty, and the ASSERT stops the test before a URL is built from it.
    for (const auto& f : files)
        if (f["title"] == "Writing guide.md") guide = f["document_id"];
    ASSERT_FALSE(guide.empty()) << files.dump();
    auto doc = api("/load_document_by_id?document_id=" + guide);
    const std::string content = doc["content"];
    EXPECT_NE(content.find("## Structure"), std::string::npos);
    auto items = api("/documents/" + guide + "/feedback")["feedback"];
    // An exact number, so a change to the guide's text or its feedback has to be matched here.
    ASSERT_EQ(items.size(), 3u);
    bool referenced = false;
    for (const auto& item : items) {
        EXPECT_NE(content.find(item["chunk_content"].get<std::string>()), std::string::npos) << item.dump();
        // Adds up over all items: one item with references is enough.
        referenced = referenced || !item["references"].empty();
    }
    EXPECT_TRUE(referenced);
    // The colleagues' activity names real documents.
    auto feed = api("/get_activity_feed?user_id=" + uid + "&page=1&page_size=20&include_own_activities=false")["activities"];
    bool linked = false;
    // Name and id must match in the same entry; the right name with another document's id would be
    // a dead link.
    for (const auto& a : feed) linked = linked || (a["object_name"] == "Writing guide.md" && a["object_id"] == guide);
    EXPECT_TRUE(linked) << feed.dump();

    // A second start with --seed-demo adds nothing twice.
    const size_t docs = files.size();
    svc.restart();
    // The token and user id from before the restart are used again, so this also fails if the demo
    // account was created anew.
    auto again = get(svc.ca_file(), svc.api_base() + "/load_user_files?connection_id=" + uid + "&page=1&page_size=200", token);
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.json()["files"].size(), docs);
}

TEST(devservice_Demo, DemoPasswordIsASetting) {
    devservice::testing::Options options;
    options.seed_demo = true;
    // Each element is one command-line argument, so the option and its value are separate strings.
    options.extra_args = {"--demo-password", "another-secret"};
    DevService svc(options);
    // The new password must replace the default one, not work beside it.
    EXPECT_EQ(post_json(svc.ca_file(), svc.api_base() + "/login", {{"username", "demo@velmora.local"}, {"password", "velmora-demo"}}).status, 401);
    EXPECT_EQ(post_json(svc.ca_file(), svc.api_base() + "/login", {{"username", "demo@velmora.local"}, {"password", "another-secret"}}).status, 200);
}

TEST(devservice_Restart, EveryKindOfDataSurvivesARestart) {
    DevService svc;
    // The document names its owner by username and its group by title. The answer maps those names
    // to the generated ids and tokens, which are read before the restart. The extra pair of braces
    // around each object makes a list of one.
    auto seeded = svc.seed({{"users", {{{"username", "keep@example.com"}, {"password", "pw"}}}},
                            {"groups", {{{"name", "Kept"}, {"owner", "keep@example.com"}}}},
                            {"documents", {{{"title", "kept.md"}, {"owner", "keep@example.com"}, {"group", "Kept"},
                                            {"content", "Kept text."}}}}});
    const std::string token = seeded["users"]["keep@example.com"]["auth_token"].get<std::string>();
    const std::string uid = seeded["users"]["keep@example.com"]["user_id"].get<std::string>();
    const std::string doc = seeded["documents"]["kept.md"].get<std::string>();
    svc.restart();
    auto api = [&](const std::string& path) { return get(svc.ca_file(), svc.api_base() + path, token); };
    EXPECT_EQ(api("/load_document_by_id?document_id=" + doc).json()["content"], "Kept text.");
    // The seed lists neither feedback nor events; they come from adding the document, and they
    // have to be stored as well.
    EXPECT_FALSE(api("/documents/" + doc + "/feedback").json()["feedback"].empty());
    EXPECT_EQ(api("/load_groups?user_id=" + uid).json()["groups"][0]["name"], "Kept");
    EXPECT_FALSE(api("/notification_events?page=1&page_size=10").json()["events"].empty());
}

TEST(devservice_Restart, BadArgumentsStopWithUsage) {
    devservice::testing::Options options;
    options.extra_args = {"--port", "not-a-port"};
    // The braces matter: DevService(options) as a statement would declare a new variable called
    // options. The constructor throws because the program does not start with this port.
    EXPECT_THROW(DevService{options}, std::runtime_error);
}

}  // namespace
