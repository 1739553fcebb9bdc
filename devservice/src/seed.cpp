// Seeding: the control interface's seed, and the demo account for newcomers.
#include "devservice/src/accounts.hpp"
#include "devservice/src/records.hpp"

namespace devservice {

namespace {

std::string user_id_of(Service& s, const json& result, const std::string& username) {
    if (result["users"].contains(username)) return result["users"][username]["user_id"].get<std::string>();
    auto u = s.db.query_one("SELECT id FROM users WHERE username = ?", {username});
    if (!u) throw ApiError(422, "Seed names an unknown user: " + username);
    return (*u)["id"].get<std::string>();
}

std::string group_id_of(Service& s, const json& result, const std::string& name) {
    if (result["groups"].contains(name)) return result["groups"][name].get<std::string>();
    auto g = s.db.query_one("SELECT id FROM groups WHERE name = ? OR id = ? ORDER BY created_at LIMIT 1", {name, name});
    if (!g) throw ApiError(422, "Seed names an unknown group: " + name);
    return (*g)["id"].get<std::string>();
}

std::string text_of(const json& o, const char* key, const std::string& fallback = "") {
    if (!o.contains(key) || o[key].is_null()) return fallback;
    if (!o[key].is_string()) throw ApiError(422, std::string("Seed field '") + key + "' must be a string");
    return o[key].get<std::string>();
}

}  // namespace

json seed_data(Service& s, const json& spec) {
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
        s.db.exec("UPDATE users SET include_own_documents_in_feedback = ?, default_publish = ? WHERE id = ?",
                  {std::int64_t{u.value("include_own_documents_in_feedback", false) ? 1 : 0},
                   std::int64_t{u.value("default_publish", false) ? 1 : 0}, id});
        // A picture of the user's own in place of the generated avatar.
        if (const std::string picture = text_of(u, "profile_image_url"); !picture.empty())
            s.db.exec("INSERT OR REPLACE INTO profile_images (user_id, url) VALUES (?, ?)", {id, picture});
        result["users"][username] = {{"user_id", id}, {"auth_token", create_session(s, id)}};
    }

    for (const auto& g : spec.value("groups", json::array())) {
        const std::string name = text_of(g, "name");
        const std::string owner = user_id_of(s, result, text_of(g, "owner"));
        const std::string id = create_group(s, owner, name, text_of(g, "category", "Other"), text_of(g, "description"),
                                            text_of(g, "visibility", "private"));
        if (g.contains("created_at")) s.db.exec("UPDATE groups SET created_at = ? WHERE id = ?", {text_of(g, "created_at"), id});
        for (const auto& m : g.value("members", json::array())) add_member(s, id, user_id_of(s, result, m.get<std::string>()), "member");
        for (const auto& m : g.value("admins", json::array())) {
            const std::string uid = user_id_of(s, result, m.get<std::string>());
            add_member(s, id, uid, "admin");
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
        json made = ingest_document(s, *owner, group, text_of(d, "path", title), title, text_of(d, "content"),
                                    text_of(d, "doc_type"), "");
        const std::string id = made["document_id"].get<std::string>();
        if (d.value("is_published", false)) s.db.exec("UPDATE documents SET is_published = 1 WHERE id = ?", {id});
        if (d.contains("feedback")) {  // given feedback replaces the generated items
            s.db.exec("DELETE FROM feedback WHERE document_id = ?", {id});
            int n = 0;
            for (const auto& f : d["feedback"]) {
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
            const std::string doc = text_of(e, "document");
            ev.document_id = result["documents"].contains(doc) ? result["documents"][doc].get<std::string>() : doc;
        }
        ev.chunk_id = text_of(e, "chunk_id");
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

}  // namespace

json seed_demo(Service& s) {
    const std::string username = "demo@velmora.local";
    const std::string password = s.options.demo_password;
    json out = {{"username", username}, {"password", password}};
    return s.db.transaction([&] {
        if (s.db.query_one("SELECT id FROM users WHERE username = ?", {username})) return out;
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
               {"content", "# Welcome\n\nThis handbook collects how we write, review and publish documents.\n"}}}},
            {"events",
             {{{"user", username}, {"group", "Product Team"}, {"document", "Roadmap Q3.md"},
               {"intent", "potential_conflict"}, {"delivery_action", "push"}, {"severity", "HIGH"},
               {"certainty", "MEDIUM"}, {"title", "Roadmap dates clash with the release calendar"},
               {"message", "Two plans name different dates for shared comments."},
               {"rationale", {"Dates differ between two documents", "Both documents are in Product Team"}}},
              {{"user", username}, {"group", "Research Notes"}, {"intent", "quiet_validation"},
               {"delivery_action", "digest"}, {"severity", "LOW"}, {"title", "Your study plan matches the interview notes"},
               {"acknowledged", true}}}},
        };
        // A document with the whole Markdown subset and hand-written feedback (passages
        // quoted verbatim, references to the other documents), feedback on the roadmap,
        // and the colleagues' recent activity, so every view of the page has real rows.
        for (auto& doc : json::parse(kDemoDocuments)) spec["documents"].push_back(std::move(doc));
        spec["activities"] = json::parse(kDemoActivities);
        json made = seed_data(s, spec);
        out["user_id"] = made["users"][username]["user_id"];
        return out;
    });
}

}  // namespace devservice
