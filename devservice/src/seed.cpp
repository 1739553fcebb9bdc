// Seeding: the control interface's seed, and the demo account for newcomers.
#include <chrono>
#include <ctime>

#include "devservice/src/accounts.hpp"
#include "devservice/src/records.hpp"

namespace devservice {

namespace {

// Creates users, groups, documents, events and activities from a JSON spec and reports their ids
// and tokens. seed_data works through the sections in that order because later ones name earlier
// records; user_id_of and group_id_of look those names up first in the result so far, then in the
// database, and throw a 422 when neither has them. seed_demo assembles such a spec from the
// constants and large_demo_document, with event times from iso_minutes_ago, and passes it to
// seed_data inside a transaction. Seeding goes mostly through the shared record functions,
// followed by updates for what they don't take.
std::string user_id_of(Service& s, const json& result, const std::string& username) {
    if (result["users"].contains(username)) return result["users"][username]["user_id"].get<std::string>();
    auto u = s.db.query_one("SELECT id FROM users WHERE username = ? OR id = ?", {username, username});
    if (!u) throw ApiError(422, "Seed names an unknown user: " + username);
    return (*u)["id"].get<std::string>();
}

// A stored group matches by name or id, and where several share a name the oldest wins. Two groups
// of the same name in one spec leave the later one in result, and that one is found first.
std::string group_id_of(Service& s, const json& result, const std::string& name) {
    if (result["groups"].contains(name)) return result["groups"][name].get<std::string>();
    auto g = s.db.query_one("SELECT id FROM groups WHERE name = ? OR id = ? ORDER BY created_at LIMIT 1", {name, name});
    if (!g) throw ApiError(422, "Seed names an unknown group: " + name);
    return (*g)["id"].get<std::string>();
}

// Missing and null both give the fallback, while a present empty string is kept as it is. Another
// type is a 422, so "title": 5 is refused rather than turned into text.
std::string text_of(const json& o, const char* key, const std::string& fallback = "") {
    if (!o.contains(key) || o[key].is_null()) return fallback;
    if (!o[key].is_string()) throw ApiError(422, std::string("Seed field '") + key + "' must be a string");
    return o[key].get<std::string>();
}

}  // namespace

// The spec's sections are optional. The returned object holds ids by username, group name and
// document title, plus session and invitation tokens. seed_data opens no transaction of its own,
// so a caller that needs all or nothing has to wrap the call, as seed_demo does.
json seed_data(Service& s, const json& spec) {
    // The sections exist from the start, so lookups can index "users" or "groups" in result even
    // when the spec leaves them out.
    json result = {{"users", json::object()},
                   {"groups", json::object()},
                   {"documents", json::object()},
                   {"events", json::array()},
                   {"invitations", json::array()},
                   {"activities", json::array()}};

    for (const auto& u : spec.value("users", json::array())) {
        const std::string username = text_of(u, "username");
        const std::string id = create_user(s, username, text_of(u, "password"), text_of(u, "name"),
                                           text_of(u, "role", "member"));
        // create_user takes neither flag, so they are set afterwards, as the integers 1 and 0; an
        // absent flag is written as 0.
        s.db.exec("UPDATE users SET include_own_documents_in_feedback = ?, default_publish = ? WHERE id = ?",
                  {std::int64_t{u.value("include_own_documents_in_feedback", false) ? 1 : 0},
                   std::int64_t{u.value("default_publish", false) ? 1 : 0}, id});
        // A picture of the user's own in place of the generated avatar.
        if (const std::string picture = text_of(u, "profile_image_url"); !picture.empty())
            s.db.exec("INSERT OR REPLACE INTO profile_images (user_id, url) VALUES (?, ?)", {id, picture});
        // Filed under the username, which is where user_id_of looks for the sections below.
        result["users"][username] = {{"user_id", id}, {"auth_token", create_session(s, id)}};
    }

    for (const auto& g : spec.value("groups", json::array())) {
        const std::string name = text_of(g, "name");
        const std::string owner = user_id_of(s, result, text_of(g, "owner"));
        const std::string id = create_group(s, owner, name, text_of(g, "category", "Other"), text_of(g, "description"),
                                            text_of(g, "visibility", "private"));
        // Overrides the time create_group stored. It also decides which group wins in group_id_of
        // when names repeat, as the oldest is taken there.
        if (g.contains("created_at")) s.db.exec("UPDATE groups SET created_at = ? WHERE id = ?", {text_of(g, "created_at"), id});
        for (const auto& m : g.value("members", json::array())) add_member(s, id, user_id_of(s, result, m.get<std::string>()), "member");
        for (const auto& m : g.value("admins", json::array())) {
            const std::string uid = user_id_of(s, result, m.get<std::string>());
            add_member(s, id, uid, "admin");
            // Sets the role directly as well, for a user who already has a membership, such as one
            // also listed under members, so the outcome doesn't depend on what add_member does
            // with an existing row.
            s.db.exec("UPDATE memberships SET role = 'admin' WHERE group_id = ? AND user_id = ?", {id, uid});
        }
        for (const auto& email : g.value("invite", json::array())) {
            const std::string token = invite(s, id, email.get<std::string>(), owner);
            result["invitations"].push_back({{"email", email}, {"group_id", id}, {"token", token}});
        }
        result["groups"][name] = id;
    }

    for (const auto& d : spec.value("documents", json::array())) {
        const std::string title = text_of(d, "title");
        auto owner = find_user(s, user_id_of(s, result, text_of(d, "owner")));
        Row group = require_group(s, group_id_of(s, result, text_of(d, "group")));
        // The path falls back to the title, and the empty last argument names no document to
        // update. Ingesting also writes feedback, notification events and an activity item; those
        // events are not listed in result.
        json made = ingest_document(s, *owner, group, text_of(d, "path", title), title, text_of(d, "content"),
                                    text_of(d, "doc_type"), "");
        const std::string id = made["document_id"].get<std::string>();
        if (d.value("is_published", false)) s.db.exec("UPDATE documents SET is_published = 1 WHERE id = ?", {id});
        if (d.contains("feedback")) {  // given feedback replaces the generated items
            // The test is for the key, not its content: an empty feedback list still clears the
            // generated items and leaves the document with none.
            s.db.exec("DELETE FROM feedback WHERE document_id = ?", {id});
            int n = 0;
            for (const auto& f : d["feedback"]) {
                // Row ids count up from the document id, so document abc gets abc-s1, abc-s2 and
                // so on. An item without a chunk_id is tied to the first passage, abc-c1, and the
                // references are stored as JSON text.
                s.db.exec("INSERT INTO feedback (id, document_id, feedback, chunk_id, chunk_content, refs, timestamp)"
                          " VALUES (?, ?, ?, ?, ?, ?, ?)",
                          {id + "-s" + std::to_string(++n), id, text_of(f, "feedback"), text_of(f, "chunk_id", id + "-c1"),
                           text_of(f, "chunk_content"), f.value("references", json::array()).dump(),
                           text_of(f, "timestamp", now_iso())});
            }
        }
        result["documents"][title] = id;
    }

    for (const auto& e : spec.value("events", json::array())) {
        EventSpec ev;
        ev.user_id = user_id_of(s, result, text_of(e, "user"));
        if (e.contains("group")) ev.group_id = group_id_of(s, result, text_of(e, "group"));
        if (e.contains("document")) {
            // A title seeded in this call, else a stored document's title, else an id as given.
            const std::string doc = text_of(e, "document");
            if (result["documents"].contains(doc)) {
                ev.document_id = result["documents"][doc].get<std::string>();
            } else if (auto d = s.db.query_one("SELECT id FROM documents WHERE title = ? ORDER BY created_at LIMIT 1", {doc})) {
                ev.document_id = (*d)["id"].get<std::string>();
            } else {
                ev.document_id = doc;
            }
        }
        ev.chunk_id = text_of(e, "chunk_id");
        // "-cN" names passage N of the event's document.
        if (ev.chunk_id.rfind("-c", 0) == 0 && !ev.document_id.empty()) ev.chunk_id = ev.document_id + ev.chunk_id;
        // These fallbacks have to match EventSpec's defaults, because the assignments overwrite
        // the members: without a fallback, a missing severity would replace MEDIUM with an empty
        // string.
        ev.event_type = text_of(e, "intent", "relevant_update");
        ev.delivery_action = text_of(e, "delivery_action", "digest");
        ev.severity = text_of(e, "severity", "MEDIUM");
        ev.certainty = text_of(e, "certainty", "MEDIUM");
        ev.relevance = text_of(e, "relevance", "MEDIUM");
        ev.novelty = text_of(e, "novelty", "MEDIUM");
        ev.title = text_of(e, "title");
        ev.message = text_of(e, "message");
        ev.rationale = e.value("rationale", json::array());
        ev.created_at = text_of(e, "created_at");
        const std::string id = add_event(s, ev);
        // EventSpec has no field for these marks, so they follow as updates once the row and its
        // id exist. They carry the time of seeding, not one near created_at: a demo event from 300
        // minutes ago counts as acknowledged just now.
        if (e.value("acknowledged", false)) s.db.exec("UPDATE events SET acknowledged_at = ? WHERE id = ?", {now_iso(), id});
        if (e.value("dismissed", false)) s.db.exec("UPDATE events SET dismissed_at = ? WHERE id = ?", {now_iso(), id});
        result["events"].push_back(id);
    }

    for (const auto& a : spec.value("activities", json::array())) {
        const std::string gid = a.contains("group") ? group_id_of(s, result, text_of(a, "group")) : "";
        // Without an object_id, a document or group seeded in the same call is found by name.
        const std::string type = text_of(a, "object_type", "document");
        const std::string object_name = text_of(a, "object_name");
        std::string object_id = text_of(a, "object_id");
        // Anything other than group is looked up among the documents. Both sections map a name to
        // an id string, so the same lookup serves either. A name not seeded in this call leaves
        // object_id empty; the database is not searched.
        const char* made_kind = type == "group" ? "groups" : "documents";
        if (object_id.empty() && result[made_kind].contains(object_name))
            object_id = result[made_kind][object_name].get<std::string>();
        result["activities"].push_back(add_activity(s, user_id_of(s, result, text_of(a, "user")), gid,
                                                    text_of(a, "action", "updated"), object_name, object_id, type,
                                                    text_of(a, "tooltip"), text_of(a, "timestamp")));
    }
    return result;
}

namespace {

// Parsed by seed_demo at run time, so a slip in the JSON shows up as an exception there, not when
// compiling. Owners and groups must be among those seed_demo creates. The chunk_content passages
// quote the content word for word, and kDemoEvents refers to the ids wg-2, wg-3 and rc-1, so text,
// quotes and ids have to change together. References are plain copies of titles and text, not
// lookups.
constexpr const char* kDemoDocuments = R"json([
  {"title": "Writing guide.md", "owner": "demo@velmora.local", "group": "Research Notes",
   "content": "# Writing guide\n\nHow we write documents that reviewers can finish in one sitting.\n\n## Structure\n\n- Start with the decision you need.\n- Keep each section under a page.\n- Put open questions **last**, in a list of their own.\n\n1. Draft\n2. Review\n3. Publish\n\n## Style\n\nUse *plain words* and short sentences. Name files in `kebab-case.md` and link sources, for example [the handbook](https://example.com/handbook).\n\n> A document nobody finishes reading has not been reviewed.\n\n```\nreview: 2 people\ndue: Friday\n```\n\nThe weekly sync takes longer than the work it plans, so written reviews replace the meeting where they can.\n",
   "feedback": [
     {"feedback": "**Consistent with the interviews.** The interview summary reports the same finding in the participants' own words.",
      "chunk_id": "wg-1",
      "chunk_content": "The weekly sync takes longer than the work it plans, so written reviews replace the meeting where they can.",
      "timestamp": "2026-12-14T09:30:00Z",
      "references": [
        {"title": "Interview summary.md", "author": "Sam Rivera", "type": "document",
         "content": "Every participant said that \"the weekly sync takes longer than the work it plans\". Several asked for shorter agendas."},
        {"title": "Field study plan.md", "author": "Dana Demo", "type": "document",
         "content": "Our starting point is the finding that \"the weekly sync takes longer than the work it plans\"."}]},
     {"feedback": "Consider saying *who* decides when a section is too long; the roadmap uses a two-reviewer rule.",
      "chunk_id": "wg-2",
      "chunk_content": "Keep each section under a page.",
      "timestamp": "2026-12-14T10:05:00Z",
      "references": [
        {"title": "Welcome.md", "author": "Lee Chen", "type": "document",
         "content": "This handbook collects how we write, review and publish documents."}]},
     {"feedback": "The quote has no source. Add where it comes from, or mark it as the team's own rule.",
      "chunk_id": "wg-3",
      "chunk_content": "A document nobody finishes reading has not been reviewed.",
      "timestamp": "2026-12-15T08:12:00Z",
      "references": []}]},
  {"title": "Release checklist.md", "owner": "sam@velmora.local", "group": "Product Team",
   "content": "# Release checklist\n\n- Freeze the roadmap dates.\n- Ship offline review, then shared comments, then the review dashboard.\n- Announce the release in the handbook.\n",
   "feedback": [
     {"feedback": "**Possible conflict:** the roadmap calls its dates estimates, while this checklist freezes them.",
      "chunk_id": "rc-1",
      "chunk_content": "Freeze the roadmap dates.",
      "timestamp": "2026-12-15T11:40:00Z",
      "references": [
        {"title": "Roadmap Q3.md", "author": "Dana Demo", "type": "document", "content": "Dates are estimates."}]}]}
])json";

// The entries carry no object_id, so seed_data finds it by object_name, among the groups or the
// documents depending on object_type. The names must therefore match seeded groups and titles
// exactly, or the item ends up without an object id. The timestamps are fixed, while the demo
// events get times relative to now.
constexpr const char* kDemoActivities = R"json([
  {"user": "sam@velmora.local", "group": "Research Notes", "action": "commented", "object_name": "Writing guide.md",
   "object_type": "document", "tooltip": "Sam left a note on the guide", "timestamp": "2026-12-15T12:10:00Z"},
  {"user": "lee@velmora.local", "group": "Research Notes", "action": "joined", "object_name": "Research Notes",
   "object_type": "group", "tooltip": "Lee joined the group", "timestamp": "2026-12-15T12:40:00Z"},
  {"user": "sam@velmora.local", "group": "Product Team", "action": "updated", "object_name": "Release checklist.md",
   "object_type": "document", "tooltip": "Sam changed the checklist", "timestamp": "2026-12-15T13:05:00Z"},
  {"user": "lee@velmora.local", "group": "Research Notes", "action": "published", "object_name": "Interview summary.md",
   "object_type": "document", "tooltip": "Lee published the summary", "timestamp": "2026-12-15T14:20:00Z"}
])json";

// The demo account's own notification events: push events (the Priority tab), digests,
// drop events (recorded, never shown), and a few already handled (the History tab).
constexpr const char* kDemoEvents = R"json([
  {"group": "Product Team", "document": "Roadmap Q3.md", "intent": "potential_conflict", "delivery_action": "push",
   "severity": "HIGH", "certainty": "MEDIUM", "relevance": "HIGH", "title": "Roadmap dates clash with the release calendar",
   "message": "Two plans name different dates for shared comments.",
   "rationale": ["Dates differ between Roadmap Q3.md and Release checklist.md", "Both documents are in Product Team"],
   "minutes_ago": 12},
  {"group": "Research Notes", "document": "Interview summary.md", "chunk_id": "-c2", "intent": "hidden_overlap",
   "delivery_action": "push", "severity": "HIGH", "certainty": "HIGH", "relevance": "HIGH", "novelty": "HIGH",
   "title": "Sam Rivera's interview summary repeats your study plan's starting point",
   "message": "\"The weekly sync takes longer than the work it plans\" stands in both documents.",
   "rationale": ["Shared passage with Field study plan.md", "Same group: Research Notes"], "minutes_ago": 35},
  {"group": "Research Notes", "document": "Writing guide.md", "chunk_id": "wg-3", "intent": "relevant_update",
   "delivery_action": "push", "severity": "MEDIUM", "relevance": "HIGH",
   "title": "Sam Rivera asked for a source in Writing guide.md",
   "message": "The quote in the Style section has no source yet.",
   "rationale": ["New feedback on your document", "Sam Rivera is in Research Notes"], "minutes_ago": 55},
  {"group": "Research Notes", "document": "Field study plan.md", "intent": "quiet_validation",
   "delivery_action": "digest", "severity": "LOW", "title": "Your study plan matches the interview notes",
   "rationale": ["Interview summary.md reports the same finding"], "acknowledged": true, "minutes_ago": 300},
  {"group": "Product Team", "document": "Release checklist.md", "chunk_id": "rc-1", "intent": "relevant_update",
   "delivery_action": "digest", "severity": "MEDIUM", "title": "Sam Rivera updated Release checklist.md",
   "message": "The checklist now freezes the roadmap dates.",
   "rationale": ["Document in your group Product Team"], "minutes_ago": 80},
  {"group": "Research Notes", "document": "Writing guide.md", "chunk_id": "wg-2", "intent": "quiet_validation",
   "delivery_action": "digest", "severity": "LOW", "relevance": "MEDIUM",
   "title": "Writing guide.md agrees with the Open Handbook",
   "message": "Lee Chen's handbook gives the same advice on section length.",
   "rationale": ["Welcome.md says the same", "2 reviewers read the guide"], "minutes_ago": 140},
  {"group": "Product Team", "document": "Roadmap Q3.md", "intent": "relevant_update", "delivery_action": "digest",
   "severity": "LOW", "title": "Roadmap Q3.md was read by Sam Rivera", "rationale": ["Weekly digest of Product Team"],
   "dismissed": true, "minutes_ago": 600},
  {"group": "Research Notes", "document": "Interview summary.md", "intent": "relevant_update",
   "delivery_action": "drop", "severity": "LOW", "relevance": "LOW", "novelty": "LOW",
   "title": "Sam Rivera saved Interview summary.md again",
   "message": "The upload matches the stored version; there is nothing new to review.",
   "rationale": ["Same content as the stored version"], "minutes_ago": 20},
  {"group": "Product Team", "document": "Release checklist.md", "intent": "potential_conflict",
   "delivery_action": "drop", "severity": "LOW", "relevance": "LOW",
   "title": "Release checklist.md: the date clash again",
   "rationale": ["Duplicate of an earlier event"], "minutes_ago": 10},
  {"group": "Research Notes", "intent": "relevant_update", "delivery_action": "push", "severity": "LOW",
   "title": "Lee Chen joined Research Notes", "rationale": ["New member in your group"], "acknowledged": true,
   "minutes_ago": 240}
])json";

// A long Markdown document (about 1 MB): field notes of many visits, each a heading, a few
// paragraphs with inline formatting, a list and now and then a code block, ending with the
// passage that its feedback quotes. It shows how the client copes with a large document.
json large_demo_document(const std::string& owner) {
    // Fixed tables and arithmetic on the visit number stand in for random values, so the text is
    // the same on each run and the feedback can quote it. The passage of fna-2 depends on the
    // order of both lists.
    static const char* teams[] = {"Atlas", "Birch", "Cobalt", "Dune", "Ember", "Fjord", "Granite", "Harbor"};
    static const char* topics[] = {"the weekly plan", "review turnaround", "decision records", "shared agendas",
                                   "handover notes", "the release calendar", "onboarding guides", "meeting load"};
    std::string text = "# Field notes archive\n\nEvery visit of the field study, in the order they happened.\n\n";
    // The size is checked before a visit starts, so the last visit is written in full and the text
    // ends a little over 1,000,000 bytes.
    for (int visit = 1; text.size() < 1000000; ++visit) {
        const std::string team = teams[visit % 8];
        // Visit 1 gives teams[1], Birch, and topics[3], shared agendas. Since 3 and 8 have no
        // common factor, eight visits in a row cover the eight topics, and visit 9 starts the same
        // pairs again.
        const std::string topic = topics[(visit * 3) % 8];
        text += "## Visit " + std::to_string(visit) + ": team " + team + "\n\n";
        for (int p = 1; p <= 4; ++p) {
            // For visit 1 and note 2 this gives (1 * 2) % 9 + 1 = 3 hours and week 1 % 52 + 1 = 2.
            // The + 1 keeps hours within 1 to 9 and weeks within 1 to 52, with no zero.
            text += "Note " + std::to_string(visit) + "." + std::to_string(p) + ": the " + team +
                    " team talked about *" + topic + "*; they keep a `status.md` per project and say that **written "
                    "reviews** save them " + std::to_string((visit * p) % 9 + 1) + " hours a week, although the "
                    "notes of week " + std::to_string(visit % 52 + 1) + " disagree.\n\n";
        }
        text += "- Asked: who owns " + topic + "?\n- Seen: " + std::to_string(visit % 7 + 2) +
                " open reviews on the board\n- Next: a follow-up in two weeks\n\n";
        // One visit in five gets a code block; visit 5 has 5 open reviews and the owner Fjord.
        if (visit % 5 == 0) text += "```\nreviews: " + std::to_string(visit % 11) + " open\nowner: " + team + "\n```\n\n";
    }
    // Held in a variable because the document text and the chunk_content of fna-1 must be the same
    // words. The passage sits at the very end, past the megabyte of visits.
    const std::string closing = "The last visit showed that teams who write their decisions down stop asking the same "
                                "question in every meeting.";
    text += "## Closing remarks\n\n" + closing + "\n";
    // The owner must be a user the spec creates. The quote of fna-2 leaves out the asterisks that
    // the text has around the topic, so it matches the rendered note rather than the Markdown
    // source.
    return {{"title", "Field notes archive.md"}, {"owner", owner}, {"group", "Research Notes"}, {"content", text},
            {"feedback",
             {{{"feedback", "This is the study's main finding; move it to the summary at the top."},
               {"chunk_id", "fna-1"}, {"chunk_content", closing}, {"timestamp", "2026-12-01T09:30:00.000Z"}},
              {{"feedback", "Which project was this? Name it."},
               {"chunk_id", "fna-2"},
               {"chunk_content", "Note 1.2: the Birch team talked about shared agendas"},
               {"timestamp", "2026-12-01T09:40:00.000Z"}}}}};
}

// UTC ISO-8601 time `minutes` before now.
std::string iso_minutes_ago(int minutes) {
    const auto when = std::chrono::system_clock::now() - std::chrono::minutes(minutes);
    const std::time_t secs = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    // The fraction is a literal .000, since the time was cut to whole seconds. The text takes 24
    // characters plus the terminator, within the 32 of buf, and its fixed-width fields sort as
    // text in time order, which matters to the event list's ORDER BY created_at.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return buf;
}

}  // namespace

// Can be called repeatedly: the demo username marks the whole set as seeded, so a later call
// returns the name and password without user_id, which is filled in just when this call made the
// account. Demo groups or documents deleted since are not brought back.
json seed_demo(Service& s) {
    const std::string username = "demo@velmora.local";
    const std::string password = s.options.demo_password;
    json out = {{"username", username}, {"password", password}};
    return s.db.transaction([&] {
        if (s.db.query_one("SELECT id FROM users WHERE username = ?", {username})) return out;
        // The groups cover different relations to the demo user, who owns Research Notes and
        // Product Team, is not listed in the public Open Handbook and is merely invited to Design
        // Reviews. The JSON constants refer to these names, so a renamed user or group must be
        // changed there as well, or seed_data throws a 422.
        json spec = {
            {"users",
             {{{"username", username}, {"password", password}, {"name", "Dana Demo"}, {"role", "Researcher"}},
              {{"username", "sam@velmora.local"}, {"password", password}, {"name", "Sam Rivera"}, {"role", "Editor"}},
              {{"username", "lee@velmora.local"}, {"password", password}, {"name", "Lee Chen"}, {"role", "Analyst"}}}},
            {"groups",
             {{{"name", "Research Notes"}, {"owner", username}, {"members", {"sam@velmora.local", "lee@velmora.local"}},
               {"visibility", "internal"}, {"category", "Science"}, {"description", "Field work and interview notes"}},
              {{"name", "Product Team"}, {"owner", username}, {"members", {"sam@velmora.local"}},
               {"visibility", "private"}, {"category", "Other"}, {"description", "Plans and roadmaps"}},
              {{"name", "Open Handbook"}, {"owner", "lee@velmora.local"}, {"visibility", "public"},
               {"category", "Education"}, {"description", "A handbook anyone can read and join"}},
              {{"name", "Design Reviews"}, {"owner", "sam@velmora.local"}, {"visibility", "private"},
               {"category", "Design"}, {"description", "Weekly design critique"}, {"invite", {username}}}}},
            {"documents",
             {{{"title", "Interview summary.md"}, {"owner", "sam@velmora.local"}, {"group", "Research Notes"},
               {"content",
                "# Interview summary\n\nEvery participant said that \"the weekly sync takes longer than the work it plans\". "
                "Several asked for shorter agendas.\n\nThe notes from the second round of interviews repeat what the first "
                "round found, and the notes also show that the notes were taken by different people, so the notes differ in "
                "tone.\n"}},
              {{"title", "Field study plan.md"}, {"owner", username}, {"group", "Research Notes"},
               {"content",
                "# Field study plan\n\nWe will visit four teams over two weeks and observe how they plan, write and review "
                "documents together, taking notes on the tools they use, the meetings they hold and the moments when work "
                "stalls because a reviewer is missing or a decision has not been written down anywhere.\n\nOur starting "
                "point is the finding that \"the weekly sync takes longer than the work it plans\". We want to know "
                "whether that holds outside the pilot group.\n\nEach visit ends with a short debrief.\n"}},
              {{"title", "Roadmap Q3.md"}, {"owner", username}, {"group", "Product Team"},
               {"content",
                "# Roadmap Q3\n\nShip offline review, then shared comments, then the review dashboard. The review "
                "dashboard depends on shared comments, and shared comments depend on the review service.\n\nDates are "
                "estimates.\n"}},
              {{"title", "Welcome.md"}, {"owner", "lee@velmora.local"}, {"group", "Open Handbook"},
               {"is_published", true},
               {"content", "# Welcome\n\nThis handbook collects how we write, review and publish documents.\n"}}}}
        };
        // A document with the whole Markdown subset and hand-written feedback (passages
        // quoted verbatim, references to the other documents), feedback on the roadmap,
        // and the colleagues' recent activity, so every view of the page has real rows.
        for (auto& doc : json::parse(kDemoDocuments)) spec["documents"].push_back(std::move(doc));
        spec["documents"].push_back(large_demo_document(username));
        spec["activities"] = json::parse(kDemoActivities);
        // Events of every kind, a little apart in time, after the ones the documents made.
        json events = json::parse(kDemoEvents);
        // kDemoEvents stores ages instead of dates, so the events look recent whenever the account
        // is made. The loop adds the demo user and works created_at out from the age; minutes_ago
        // is then dropped, as seed_data doesn't read it.
        for (auto& e : events) {
            e["user"] = username;
            e["created_at"] = iso_minutes_ago(e.value("minutes_ago", 0));
            e.erase("minutes_ago");
        }
        spec["events"] = std::move(events);
        // Needs the complete spec: documents are ingested before the events section, so the demo
        // events can name them by title and find them in result.
        json made = seed_data(s, spec);
        out["user_id"] = made["users"][username]["user_id"];
        return out;
    });
}

}  // namespace devservice
