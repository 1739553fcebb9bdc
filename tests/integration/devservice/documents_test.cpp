// Documents, feedback, the publish flag, the owner's file list, the activity feed and the
// sync agent's upload endpoint, through a real HTTPS client.
#include "tests/integration/devservice/api_fixture.hpp"

namespace {

using namespace devservice_tests;
using nlohmann::json;

// Has to stay one sentence with no full stop inside, because a test expects the whole string back
// as a single feedback passage.
const char* kLong =
    "This opening sentence keeps going for a very long time because it wants to show that the feedback "
    "generator notices sentences which carry far too many words for a reader to follow comfortably at once.";

// Sets up three accounts with different rights to one group: the owner, a member and a user
// outside it. The access tests compare what each of them gets.
class devservice_Documents : public ApiTest {
protected:
    void SetUp() override {
        seeded = svc.seed({{"users",
                            {{{"username", "owner@example.com"}, {"password", "pw"}, {"name", "Olive Owner"}},
                             {{"username", "peer@example.com"}, {"password", "pw"}, {"name", "Pete Peer"}},
                             {{"username", "out@example.com"}, {"password", "pw"}}}},
                           {"groups", {{{"name", "Team"}, {"owner", "owner@example.com"}, {"members", {"peer@example.com"}}}}}});
        // token() reads from seeded, so these lines can run only after seed() has returned.
        owner = token("owner@example.com");
        peer = token("peer@example.com");
        outsider = token("out@example.com");
        owner_id = seeded["users"]["owner@example.com"]["user_id"].get<std::string>();
        team = seeded["groups"]["Team"].get<std::string>();
    }
    // For a name that was not seeded, operator[] adds a null entry and get() then throws, so a
    // misspelt address fails here and not later as a puzzling 401.
    std::string token(const std::string& u) { return seeded["users"][u]["auth_token"].get<std::string>(); }
    // Every upload goes to the group "Team", so the path and the user are what tell documents
    // apart. A failed status is recorded, but the body is still returned.
    json upload(const std::string& path, const std::string& content, const std::string& who) {
        auto r = POST("/sync/upload", {{"group_id", team}, {"path", path}, {"content", content}}, who);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }

    json seeded;
    std::string owner, peer, outsider, owner_id, team;
};

TEST_F(devservice_Documents, UploadCreatesThenUpdatesOneDocument) {
    auto first = upload("notes/plan.md", "# Plan\n\nShort text.", owner);
    EXPECT_TRUE(first["created"].get<bool>());
    // The title is the last part of the path: "notes/plan.md" gives "plan.md".
    EXPECT_EQ(first["title"], "plan.md");
    EXPECT_EQ(first["status"], "completed");
    EXPECT_GE(first["total_chunks"].get<int>(), 1);
    const std::string id = first["document_id"].get<std::string>();

    auto second = upload("notes/plan.md", "# Plan\n\nLonger text now.", owner);
    // The same user, group and path mean the same document, so the second upload keeps the id and
    // replaces the text as a whole.
    EXPECT_FALSE(second["created"].get<bool>());
    EXPECT_EQ(second["document_id"], id);

    auto doc = GET("/load_document_by_id?document_id=" + id, owner).json();
    EXPECT_EQ(doc["content"], "# Plan\n\nLonger text now.");
    EXPECT_EQ(doc["doc_type"], "markdown");
}

TEST_F(devservice_Documents, UploadRefusesBadRequests) {
    struct Case {
        json body;
        std::string token;
        int status;
    };
    // Each row has one thing wrong, so its status has a single cause: no token 401, not a member
    // 403, unknown group or document 404, a missing or mistyped field 422.
    const Case cases[] = {
        {{{"group_id", team}, {"path", "a.txt"}, {"content", "x"}}, "", 401},
        {{{"group_id", team}, {"path", "a.txt"}, {"content", "x"}}, outsider, 403},
        {{{"group_id", "grp_missing"}, {"path", "a.txt"}, {"content", "x"}}, owner, 404},
        {{{"path", "a.txt"}, {"content", "x"}}, owner, 422},
        {{{"group_id", team}, {"content", "x"}}, owner, 422},
        {{{"group_id", team}, {"path", "a.txt"}}, owner, 422},
        {{{"group_id", team}, {"path", "a.txt"}, {"content", 5}}, owner, 422},
        {{{"group_id", team}, {"path", "a.txt"}, {"content", "x"}, {"document_id", "doc_missing"}}, owner, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        EXPECT_FAILS_WITH(POST("/sync/upload", c.body, c.token), c.status);
    }
    // A peer cannot overwrite the owner's document by naming it.
    const std::string id = upload("own.txt", "Mine.", owner)["document_id"].get<std::string>();
    // The peer belongs to the group and may upload to it, so this 403 comes from the ownership of
    // the document, not from membership.
    EXPECT_FAILS_WITH(POST("/sync/upload", {{"group_id", team}, {"path", "own.txt"}, {"content", "x"}, {"document_id", id}}, peer), 403);
    // The refused upload must also leave the text alone; the status by itself would not show that.
    EXPECT_EQ(GET("/load_document_by_id?document_id=" + id, owner).json()["content"], "Mine.");
}

TEST_F(devservice_Documents, GeneratedFeedbackQuotesTheTextAndReferencesOverlaps) {
    const std::string quote = "the weekly sync takes longer than the work it plans";
    // The peer's document has to be there first: the owner's text can refer to the passage only if
    // it is already stored when feedback is made.
    const std::string peer_doc =
        upload("peer.md", "Our finding: \"" + quote + "\".", peer)["document_id"].get<std::string>();
    // Built to draw three kinds of feedback: an overlong sentence, "notes" used three times in
    // short sentences, and a quotation that also stands in the peer's document.
    const std::string content = std::string(kLong) +
                                "\n\nThe notes were short. The notes were late. The notes were lost.\n\n"
                                "We quote \"" + quote + "\" here.";
    auto made = upload("owner.md", content, owner);
    const std::string id = made["document_id"].get<std::string>();

    auto r = GET("/documents/" + id + "/feedback", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    const json items = r.json()["feedback"];
    ASSERT_EQ(made["feedback_count"], items.size());
    bool long_sentence = false, repeated = false, quoted = false;
    for (const auto& f : items) {
        SCOPED_TRACE(f.dump());
        EXPECT_TRUE(f["feedback_id"].is_string());
        EXPECT_TRUE(f["timestamp"].is_string());
        // Chunk ids begin with the document's id and "-c"; rfind() with position 0 tests just that
        // prefix.
        EXPECT_EQ(f["chunk_id"].get<std::string>().rfind(id + "-c", 0), 0u);
        // Every passage stands in the text as it is, so the page can highlight it.
        EXPECT_NE(content.find(f["chunk_content"].get<std::string>()), std::string::npos);
        const std::string text = f["feedback"].get<std::string>();
        // This is an assignment, not an "or", so the last such item decides. A second overlong
        // sentence in the content could turn the flag false again.
        if (text.find("Long sentence") != std::string::npos) long_sentence = f["chunk_content"] == kLong;
        if (text.find("\"notes\" appears 3 times") != std::string::npos) repeated = true;
        // The passage is the text between the quotation marks, without the marks themselves.
        if (f["chunk_content"] == quote) {
            // Must hold before element 0 is read. The single reference leads to the peer's
            // document, not back to the owner's own.
            ASSERT_EQ(f["references"].size(), 1u);
            EXPECT_EQ(f["references"][0]["document_id"], peer_doc);
            EXPECT_EQ(f["references"][0]["author"], "Pete Peer");
            EXPECT_EQ(f["references"][0]["title"], "peer.md");
            EXPECT_EQ(f["references"][0]["content"], quote);
            EXPECT_TRUE(f["references"][0]["type"].is_string());
            quoted = true;
        }
    }
    // The three flags are needed because the checks inside the loop say nothing about a kind of
    // feedback that never appears.
    EXPECT_TRUE(long_sentence);
    EXPECT_TRUE(repeated);
    EXPECT_TRUE(quoted);

    // The same content gives the same feedback.
    auto again = upload("owner.md", content, owner);
    auto items_again = GET("/documents/" + id + "/feedback", owner).json()["feedback"];
    ASSERT_EQ(items_again.size(), items.size());
    // Compared index by index, so the order has to be repeatable too. The feedback ids are left
    // out of the comparison.
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items_again[i]["feedback"], items[i]["feedback"]);
        EXPECT_EQ(items_again[i]["chunk_content"], items[i]["chunk_content"]);
    }
}

TEST_F(devservice_Documents, UploadTellsTheGroup) {
    const std::string quote = "a passage both documents share word for word";
    upload("peer.md", "\"" + quote + "\"", peer);
    auto made = upload("owner.md", "Owner writes \"" + quote + "\".", owner);
    const std::string id = made["document_id"].get<std::string>();
    EXPECT_EQ(made["event_ids"].size(), 2u);

    auto peer_events = GET("/notification_events?page=1&page_size=200&include_acknowledged=false&include_dismissed=false", peer).json();
    bool overlap = false;
    for (const auto& e : peer_events["events"]) {
        // Skips events about other documents, so only the owner's upload is judged.
        if (e["target_doc_id"] != id) continue;
        // Intent, action and severity must all fit the same event; spread over several events they
        // would not count.
        overlap = e["intent"] == "hidden_overlap" && e["delivery_action"] == "push" && e["severity"] == "HIGH";
        EXPECT_EQ(e["target_doc_title"], "owner.md");
        EXPECT_EQ(e["group_name"], "Team");
        EXPECT_FALSE(e["rationale"].empty());
    }
    EXPECT_TRUE(overlap);

    auto feed = GET("/get_activity_feed?user_id=" + seeded["users"]["peer@example.com"]["user_id"].get<std::string>() +
                        "&page=1&page_size=20&include_own_activities=false",
                    peer)
                    .json();
    ASSERT_FALSE(feed["activities"].empty());
    // The peer's own earlier upload is filtered out by include_own_activities=false, which makes
    // the owner's upload the first entry.
    const json a = feed["activities"][0];
    // The feed shows the display name, not the username.
    EXPECT_EQ(a["user"], "Olive Owner");
    EXPECT_EQ(a["action"], "uploaded");
    EXPECT_EQ(a["object_name"], "owner.md");
    EXPECT_EQ(a["object_id"], id);
    EXPECT_EQ(a["object_type"], "document");
    EXPECT_TRUE(a["timestamp"].is_string());
    EXPECT_TRUE(a["tooltip"].is_string());
}

TEST_F(devservice_Documents, LoadDocumentAnswersThePageFieldsAndGuardsAccess) {
    const std::string id = upload("doc.txt", "Hello there.", owner)["document_id"].get<std::string>();
    // Read by the peer and not the owner: membership in the group is enough while the document is
    // unpublished.
    auto r = GET("/load_document_by_id?document_id=" + id, peer);
    ASSERT_EQ(r.status, 200) << r.body;
    const json d = r.json();
    EXPECT_EQ(d["document_id"], id);
    EXPECT_EQ(d["title"], "doc.txt");
    EXPECT_EQ(d["is_published"], false);
    EXPECT_EQ(d["user"]["name"], "Olive Owner");
    EXPECT_EQ(d["user"]["username"], "owner@example.com");
    EXPECT_EQ(d["groups"][0]["group_id"], team);
    EXPECT_EQ(d["groups"][0]["name"], "Team");
    EXPECT_EQ(d["content"], "Hello there.");
    EXPECT_EQ(d["doc_type"], "text");

    // The outsider is signed in and gets 403, while a request without a token gets 401. An unknown
    // id gives 404 and a missing parameter 422.
    EXPECT_FAILS_WITH(GET("/load_document_by_id?document_id=" + id, outsider), 403);
    EXPECT_FAILS_WITH(GET("/documents/" + id + "/feedback", outsider), 403);
    EXPECT_FAILS_WITH(GET("/load_document_by_id?document_id=" + id), 401);
    EXPECT_FAILS_WITH(GET("/documents/" + id + "/feedback", ""), 401);
    EXPECT_FAILS_WITH(GET("/load_document_by_id?document_id=doc_missing", owner), 404);
    EXPECT_FAILS_WITH(GET("/documents/doc_missing/feedback", owner), 404);
    EXPECT_FAILS_WITH(GET("/load_document_by_id", owner), 422);
}

TEST_F(devservice_Documents, PublishFlagThroughBothEndpoints) {
    const std::string id = upload("pub.txt", "Public soon.", owner)["document_id"].get<std::string>();
    // Asks the service again on each call, so the checks see the stored flag and not what an
    // endpoint claimed to have done.
    auto published = [&] { return GET("/load_document_by_id?document_id=" + id, owner).json()["is_published"].get<bool>(); };

    // Both endpoints write the same flag. A new document starts unpublished, so setting it through
    // one and clearing it through the other makes each of them cause a visible change.
    EXPECT_EQ(FORM("/update_doc", {{"doc_id", id}, {"is_published", "true"}}, owner).status, 200);
    EXPECT_TRUE(published());
    EXPECT_EQ(GET("/publish_doc?doc_id=" + id + "&is_published=false", owner).status, 200);
    EXPECT_FALSE(published());

    // A published document is readable by any signed-in user.
    EXPECT_EQ(GET("/publish_doc?doc_id=" + id + "&is_published=true", owner).status, 200);
    // The same outsider is refused with 403 while a document is unpublished.
    EXPECT_EQ(GET("/load_document_by_id?document_id=" + id, outsider).status, 200);

    // The peer may read the document, but publishing it is left to its owner.
    EXPECT_FAILS_WITH(FORM("/update_doc", {{"doc_id", id}, {"is_published", "true"}}, peer), 403);
    EXPECT_FAILS_WITH(FORM("/update_doc", {{"doc_id", id}, {"is_published", "sometimes"}}, owner), 422);
    EXPECT_FAILS_WITH(FORM("/update_doc", {{"doc_id", id}}, owner), 422);
    EXPECT_FAILS_WITH(FORM("/update_doc", {{"is_published", "true"}}, owner), 422);
    EXPECT_FAILS_WITH(GET("/publish_doc?doc_id=doc_missing&is_published=true", owner), 404);
    EXPECT_FAILS_WITH(FORM("/update_doc", {{"doc_id", id}, {"is_published", "true"}}), 401);
}

TEST_F(devservice_Documents, OwnFilesArePagedAndDeletable) {
    std::vector<std::string> ids;
    // The ids are kept in upload order, which is the order the list is expected to follow.
    for (int i = 0; i < 3; ++i) ids.push_back(upload("f" + std::to_string(i) + ".txt", "Text.", owner)["document_id"].get<std::string>());
    upload("peer.txt", "Not the owner's.", peer);

    auto page1 = GET("/load_user_files?connection_id=" + owner_id + "&page=1&page_size=2", owner).json();
    auto page2 = GET("/load_user_files?connection_id=" + owner_id + "&page=2&page_size=2", owner).json();
    // total_count covers all of the owner's files, not the page: three files at two per page give
    // pages of 2 and 1. The peer's file in the same group is not counted.
    EXPECT_EQ(page1["total_count"], 3);
    ASSERT_EQ(page1["files"].size(), 2u);
    ASSERT_EQ(page2["files"].size(), 1u);
    EXPECT_EQ(page1["files"][0]["document_id"], ids[0]);
    // Page 2 starts after the first two files, so its only entry is the third upload, ids[2].
    EXPECT_EQ(page2["files"][0]["document_id"], ids[2]);
    EXPECT_FAILS_WITH(GET("/load_user_files?connection_id=someone_else&page=1&page_size=2", owner), 403);

    EXPECT_FAILS_WITH(GET("/delete_doc?doc_id=" + ids[0], peer), 403);
    EXPECT_EQ(GET("/delete_doc?doc_id=" + ids[0], owner).status, 200);
    // Deleting twice is an error, not a silent success, and the feedback goes with the document.
    EXPECT_FAILS_WITH(GET("/delete_doc?doc_id=" + ids[0], owner), 404);
    EXPECT_FAILS_WITH(GET("/documents/" + ids[0] + "/feedback", owner), 404);
    EXPECT_EQ(GET("/load_user_files?connection_id=" + owner_id + "&page=1&page_size=200", owner).json()["total_count"], 2);
}

TEST_F(devservice_Documents, ActivityFeedOwnEntriesOnlyWhenAsked) {
    upload("mine.txt", "Mine.", owner);
    // Leaves the status unchecked and returns the whole reply, so each caller picks its own value
    // for the flag.
    auto feed = [&](const char* include) {
        return GET("/get_activity_feed?user_id=" + owner_id + "&page=1&page_size=20&include_own_activities=" + include, owner);
    };
    // The only activity so far is the owner's own upload, so the feed is empty until own entries
    // are asked for.
    EXPECT_TRUE(feed("false").json()["activities"].empty());
    auto with_own = feed("true").json()["activities"];
    ASSERT_EQ(with_own.size(), 1u);
    EXPECT_EQ(with_own[0]["object_name"], "mine.txt");
    // A feed can be read only by the user it belongs to: another id is refused even with a valid
    // token.
    EXPECT_FAILS_WITH(GET("/get_activity_feed?user_id=other&page=1&page_size=20", owner), 403);
    EXPECT_FAILS_WITH(GET("/get_activity_feed?user_id=" + owner_id), 401);
}

}  // namespace
