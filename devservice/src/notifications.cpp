// Notification events: the list with its include flags and paging, and the acknowledge,
// dismiss and share actions.
#include "devservice/src/accounts.hpp"
#include "devservice/src/records.hpp"

namespace devservice {

// Stores notification events, turns them into JSON and serves the user's own list plus the
// acknowledge, dismiss and share actions. add_event writes a row, with empty group, document and
// chunk ids as NULL, and event_json tests for that NULL before it looks up a name. The three
// actions load the event through own_event, update the row, read it again and answer through
// reply_action. Sharing calls add_event in turn for the group's other members, so a shared event
// becomes new rows in their lists.
std::string add_event(Service& s, const EventSpec& e) {
    std::string id = new_id("evt");
    // The rationale goes in as JSON text, which event_json parses back. An empty created_at takes
    // the current time, so the share action can leave it unset while seeding passes past times.
    s.db.exec("INSERT INTO events (id, user_id, group_id, document_id, chunk_id, intent, delivery_action, severity,"
              " certainty, relevance, novelty, title, message, rationale, created_at)"
              " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {id, e.user_id, e.group_id.empty() ? DbValue(nullptr) : DbValue(e.group_id),
               e.document_id.empty() ? DbValue(nullptr) : DbValue(e.document_id),
               e.chunk_id.empty() ? DbValue(nullptr) : DbValue(e.chunk_id), e.event_type, e.delivery_action,
               e.severity, e.certainty, e.relevance, e.novelty, e.title, e.message, e.rationale.dump(),
               e.created_at.empty() ? now_iso() : e.created_at});
    return id;
}

json event_json(Service& s, const Row& e) {
    json out = {{"event_id", e["id"]},
                {"user_id", e["user_id"]},
                {"intent", e["intent"]},
                {"delivery_action", e["delivery_action"]},
                {"severity", e["severity"]},
                {"certainty", e["certainty"]},
                {"relevance", e["relevance"]},
                {"novelty", e["novelty"]},
                {"title", e["title"]},
                {"message", e["message"]},
                {"created_at", e["created_at"]},
                {"acknowledged_at", e["acknowledged_at"]},
                {"dismissed_at", e["dismissed_at"]},
                {"shared_at", e["shared_at"]},
                {"share_note", e["share_note"]},
                {"group_id", e["group_id"]},
                {"group_name", nullptr},
                {"target_doc_id", e["document_id"]},
                {"target_doc_title", nullptr},
                {"target_chunk_id", e["chunk_id"]}};
    // The false turns parse exceptions off: text that isn't JSON gives a discarded value, which is
    // no array, so the rationale becomes [] and the list still loads.
    json rationale = json::parse(e["rationale"].get<std::string>(), nullptr, false);
    out["rationale"] = rationale.is_array() ? rationale : json::array();
    if (e["group_id"].is_string()) {
        if (auto g = s.db.query_one("SELECT name FROM groups WHERE id = ?", {e["group_id"].get<std::string>()})) {
            out["group_name"] = (*g)["name"];
        }
    }
    if (e["document_id"].is_string()) {
        if (auto d = s.db.query_one("SELECT title FROM documents WHERE id = ?", {e["document_id"].get<std::string>()})) {
            out["target_doc_title"] = (*d)["title"];
        }
    }
    return out;
}

namespace {

// Matches id and owner in one query, so another user's event gives the same 404 as an unknown id.
// The actions' UPDATE statements filter by id alone and rely on this check having run first.
Row own_event(Call& c, const Row& user) {
    auto e = c.service.db.query_one("SELECT * FROM events WHERE id = ? AND user_id = ?",
                                    {c.params.at(0), user["id"].get<std::string>()});
    if (!e) throw ApiError(404, "Notification event not found");
    return *e;
}

// The answer of an action that has been carried out, in the form the test control chose.
void reply_action(Call& c, const json& answer) {
    const std::string form = c.service.control.action_reply();
    if (form == "empty") {
        c.res.status = 200;
        c.res.body.clear();
    } else if (form == "no_content") {
        c.res.status = 204;
        c.res.body.clear();
    } else if (form == "text") {
        c.res.status = 200;
        c.res.set_content("ok", "text/plain");
    } else {
        c.reply(answer);
    }
}

// Column names can't be bound as parameters, so column is pasted into the SQL and must be a fixed
// literal, as both routes pass. COALESCE keeps a time that is already set: acknowledging at 10:00
// and again at 11:00 leaves 10:00. The row is then read again so that the answer shows the stored
// time.
void mark(Call& c, const char* column) {
    Row u = c.user();
    Row e = own_event(c, u);
    const std::string id = e["id"].get<std::string>();
    c.service.db.exec(std::string("UPDATE events SET ") + column + " = COALESCE(" + column + ", ?) WHERE id = ?",
                      {now_iso(), id});
    reply_action(c, {{"ok", true}, {"event", event_json(c.service, *c.service.db.query_one("SELECT * FROM events WHERE id = ?", {id}))}});
}

}  // namespace

void register_notifications(Service& s) {
    s.api.add("GET", "/notification_events", [](Call& c) {
        Row u = c.user();
        const Page page = read_page(c, 100, 1000);
        std::string where = "user_id = ?1";
        std::vector<DbValue> params = {u["id"].get<std::string>()};
        if (auto g = c.query("group_id"); g && !trim(*g).empty()) {
            params.push_back(trim(*g));
            where += " AND group_id = ?2";
        }
        // An absent flag counts as false. delivery_action isn't filtered, so drop events are
        // listed too.
        if (!c.flag("include_acknowledged").value_or(false)) where += " AND acknowledged_at IS NULL";
        if (!c.flag("include_dismissed").value_or(false)) where += " AND dismissed_at IS NULL";
        // Has to run before the page values are pushed, because this statement has no placeholders
        // for them. COUNT gives a row even when nothing matches, so total can be dereferenced.
        auto total = c.service.db.query_one("SELECT COUNT(*) AS n FROM events WHERE " + where, params);
        // Placeholder numbers are positions in params, so they depend on the group filter: ?2 and
        // ?3 without a group, ?3 and ?4 with one. The id in the ORDER BY settles ties in
        // created_at, so events of the same time keep their order from page to page.
        const std::string limit = " LIMIT ?" + std::to_string(params.size() + 1) + " OFFSET ?" + std::to_string(params.size() + 2);
        params.push_back(page.size);
        params.push_back(page.offset());
        json events = json::array();
        for (auto& e : c.service.db.query("SELECT * FROM events WHERE " + where + " ORDER BY created_at DESC, id" + limit, params)) {
            events.push_back(event_json(c.service, e));
        }
        c.reply({{"events", events}, {"total_count", (*total)["n"]}, {"page", page.page}, {"page_size", page.size}});
    });

    s.api.add("POST", R"(/notification_events/([^/]+)/acknowledge)", [](Call& c) { mark(c, "acknowledged_at"); });
    s.api.add("POST", R"(/notification_events/([^/]+)/dismiss)", [](Call& c) { mark(c, "dismissed_at"); });

    s.api.add("POST", R"(/notification_events/([^/]+)/share)", [](Call& c) {
        Row u = c.user();
        Row e = own_event(c, u);
        const std::string id = e["id"].get<std::string>();
        const std::string uid = u["id"].get<std::string>();
        auto note = c.text("note");
        // A repeated share overwrites the earlier time and note, unlike mark; without a note it
        // sets share_note back to NULL. e still holds the row from before, whose group, document
        // and title don't change here.
        c.service.db.exec("UPDATE events SET shared_at = ?, share_note = ? WHERE id = ?",
                          {now_iso(), note ? DbValue(*note) : DbValue(nullptr), id});
        // The group's other members hear about it.
        int told = 0;
        // An event without a group is marked as shared but tells nobody: told stays 0 and no
        // activity is added.
        if (e["group_id"].is_string()) {
            const std::string gid = e["group_id"].get<std::string>();
            std::string sharer = u["name"].get<std::string>().empty() ? u["username"].get<std::string>() : u["name"].get<std::string>();
            for (auto& m : c.service.db.query("SELECT user_id FROM memberships WHERE group_id = ? AND user_id <> ?", {gid, uid})) {
                EventSpec spec;
                spec.user_id = m["user_id"].get<std::string>();
                spec.group_id = gid;
                spec.document_id = e["document_id"].is_string() ? e["document_id"].get<std::string>() : "";
                spec.chunk_id = e["chunk_id"].is_string() ? e["chunk_id"].get<std::string>() : "";
                spec.event_type = "relevant_update";
                spec.delivery_action = "push";
                spec.title = sharer + " shared: " + e["title"].get<std::string>();
                spec.message = note.value_or("");
                spec.rationale = json::array({"Shared by " + sharer});
                add_event(c.service, spec);
                ++told;
            }
            // One activity item per share, however many members were told, even if there were
            // none.
            add_activity(c.service, uid, gid, "shared", e["title"].get<std::string>(),
                         e["document_id"].is_string() ? e["document_id"].get<std::string>() : "", "document",
                         note.value_or(""));
        }
        reply_action(c, {{"ok", true}, {"shared_with", told},
                 {"event", event_json(c.service, *c.service.db.query_one("SELECT * FROM events WHERE id = ?", {id}))}});
    });
}

}  // namespace devservice
