// Documents: load by id, feedback, publish flag (both endpoints), the owner's file list
// and deletion (used by the remote cleanup), and the activity feed.
#include <algorithm>

#include "devservice/src/accounts.hpp"
#include "devservice/src/records.hpp"

namespace devservice {

// ---------------------------------------------------------------------------------------
// Shared document and activity operations

Row require_document(Service& s, const std::string& document_id) {
    // A blank id is the caller's mistake (422) and an unknown one is 404. This checks existence
    // and not access, so a handler must follow it with can_read_document or an owner check.
    if (trim(document_id).empty()) throw ApiError(422, "Missing required field 'document_id'");
    auto d = s.db.query_one("SELECT * FROM documents WHERE id = ?", {trim(document_id)});
    if (!d) throw ApiError(404, "Document not found");
    return *d;
}

// Owner and published are decided from the row already loaded; only otherwise is the database
// asked. The join then needs one group that holds the document and has the user as a member, so an
// unpublished document in no group is readable by its owner alone.
bool can_read_document(Service& s, const Row& d, const std::string& user_id) {
    if (d["owner_id"] == user_id || d["is_published"].get<int>() != 0) return true;
    return s.db
        .query_one("SELECT 1 FROM document_groups dg JOIN memberships m ON m.group_id = dg.group_id"
                   " WHERE dg.document_id = ? AND m.user_id = ?",
                   {d["id"].get<std::string>(), user_id})
        .has_value();
}

// Runs a group query and an owner lookup for each document, which adds up when a list is built.
// Without with_content the content key is absent, not empty. user is null when the owner is not
// found, and source_path is null when the column is.
json document_json(Service& s, const Row& d, bool with_content) {
    const std::string id = d["id"].get<std::string>();
    json groups = json::array();
    for (auto& g : s.db.query("SELECT g.id, g.name FROM document_groups dg JOIN groups g ON g.id = dg.group_id"
                              " WHERE dg.document_id = ? ORDER BY g.name",
                              {id})) {
        groups.push_back({{"group_id", g["id"]}, {"name", g["name"]}});
    }
    json user = nullptr;
    if (auto owner = find_user(s, d["owner_id"].get<std::string>())) {
        user = {{"user_id", (*owner)["id"]}, {"name", (*owner)["name"]}, {"username", (*owner)["username"]}};
    }
    json out = {{"document_id", id},
                {"title", d["title"]},
                {"doc_type", d["doc_type"]},
                {"is_published", d["is_published"].get<int>() != 0},
                {"user", user},
                {"groups", groups},
                {"source_path", d["source_path"]},
                {"datetime_created", d["created_at"]},
                {"datetime_updated", d["updated_at"]}};
    if (with_content) out["content"] = d["content"];
    return out;
}

std::string add_activity(Service& s, const std::string& user_id, const std::string& group_id, const std::string& action,
                         const std::string& object_name, const std::string& object_id, const std::string& object_type,
                         const std::string& tooltip, const std::string& timestamp) {
    // The name is copied into the activity, so a later rename does not alter old entries. An empty
    // name falls back to the user name, and an unknown user leaves it empty.
    std::string actor;
    if (auto u = find_user(s, user_id)) {
        actor = (*u)["name"].get<std::string>();
        if (actor.empty()) actor = (*u)["username"].get<std::string>();
    }
    std::string id = new_id("act");
    // An empty group is stored as NULL, which the feed's group test cannot match, so such an entry
    // shows up only for its own author. An empty timestamp means now; passing one lets an entry be
    // dated differently.
    s.db.exec("INSERT INTO activities (id, user_id, actor_name, group_id, action, object_name, object_id, object_type,"
              " tooltip, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {id, user_id, actor, group_id.empty() ? DbValue(nullptr) : DbValue(group_id), action, object_name,
               object_id, object_type, tooltip, timestamp.empty() ? now_iso() : timestamp});
    return id;
}

// ---------------------------------------------------------------------------------------
// Endpoints

namespace {

// For changes, being able to read is not enough: group members and readers of a published document
// get 403. An unknown id gives 404 before ownership is looked at.
Row owned_document(Call& c, const Row& user, const std::string& key) {
    Row d = require_document(c.service, c.required_text(key));
    if (d["owner_id"] != user["id"]) throw ApiError(403, "Only the document's owner can change it");
    return d;
}

// Serves two routes, so a change here affects both. A missing flag is refused with 422 and not
// read as false, since that would unpublish the document by accident.
void set_published(Call& c) {
    Row u = c.user();
    Row d = owned_document(c, u, "doc_id");
    auto flag = c.flag("is_published");
    if (!flag) throw ApiError(422, "Missing required field 'is_published'");
    const std::string id = d["id"].get<std::string>();
    c.service.db.exec("UPDATE documents SET is_published = ?, updated_at = ? WHERE id = ?",
                      {std::int64_t{*flag ? 1 : 0}, now_iso(), id});
    // The empty group keeps this entry out of the other members' feeds. It is written even when
    // the flag already had the requested value.
    add_activity(c.service, u["id"].get<std::string>(), "", *flag ? "published" : "unpublished",
                 d["title"].get<std::string>(), id, "document", "");
    c.reply({{"document_id", id}, {"doc_id", id}, {"is_published", *flag}, {"message", "Publish flag updated."}});
}

}  // namespace

// The handlers capture nothing and reach the service through Call, so they hold no state between
// requests. They fetch the user before touching a document, because the access checks need the id.
void register_documents(Service& s) {
    s.api.add("GET", "/load_document_by_id", [](Call& c) {
        Row u = c.user();
        // A missing parameter becomes an empty string, which require_document turns into its 422.
        Row d = require_document(c.service, c.query("document_id").value_or(""));
        if (!can_read_document(c.service, d, u["id"].get<std::string>())) throw ApiError(403, "No access to this document");
        c.reply(document_json(c.service, d, true));
    });

    s.api.add("GET", R"(/documents/([^/]+)/feedback)", [](Call& c) {
        Row u = c.user();
        // The first parameter is the part of the path matched by the bracketed group in the route
        // pattern, which cannot contain a slash.
        Row d = require_document(c.service, c.params.at(0));
        if (!can_read_document(c.service, d, u["id"].get<std::string>())) throw ApiError(403, "No access to this document");
        json items = json::array();
        for (auto& f : c.service.db.query("SELECT * FROM feedback WHERE document_id = ? ORDER BY timestamp, id",
                                          {d["id"].get<std::string>()})) {
            // With exceptions switched off, text that does not parse gives a discarded value. That
            // is not an array, so the item goes out with empty references and one bad row does not
            // fail the whole list.
            json refs = json::parse(f["refs"].get<std::string>(), nullptr, false);
            items.push_back({{"feedback_id", f["id"]},
                             {"feedback", f["feedback"]},
                             {"timestamp", f["timestamp"]},
                             {"chunk_id", f["chunk_id"]},
                             {"chunk_content", f["chunk_content"]},
                             {"references", refs.is_array() ? refs : json::array()}});
        }
        c.reply({{"document_id", d["id"]}, {"title", d["title"]}, {"feedback", items}, {"total_count", items.size()}});
    });

    s.api.add("POST", "/update_doc", set_published);
    s.api.add("GET", "/publish_doc", set_published);

    s.api.add("GET", "/load_user_files", [](Call& c) {
        Row u = c.user();
        const std::string uid = u["id"].get<std::string>();
        // connection_id is optional and is only compared. The queries below use the signed-in
        // user's id, so leaving it out gives the same list.
        if (auto conn = c.query("connection_id"); conn && trim(*conn) != uid) {
            throw ApiError(403, "connection_id does not match the signed-in user");
        }
        const Page page = read_page(c, 50, 500);
        // Counts the user's documents over all pages, so total_count can be larger than the number
        // of files returned.
        auto total = c.service.db.query_one("SELECT COUNT(*) AS n FROM documents WHERE owner_id = ?", {uid});
        json files = json::array();
        // The id breaks ties between equal creation times; without it a document could appear on
        // two pages or on none.
        for (auto& d : c.service.db.query("SELECT * FROM documents WHERE owner_id = ? ORDER BY created_at, id LIMIT ? OFFSET ?",
                                          {uid, page.size, page.offset()})) {
            files.push_back(document_json(c.service, d, false));
        }
        c.reply({{"files", files}, {"total_count", (*total)["n"]}, {"page", page.page}, {"page_size", page.size}});
    });

    s.api.add("GET", "/delete_doc", [](Call& c) {
        Row u = c.user();
        Row d = owned_document(c, u, "doc_id");
        const std::string id = d["id"].get<std::string>();
        // Feedback and group links go with the document through ON DELETE CASCADE.
        // events.document_id has no foreign key, so those rows need the separate delete that
        // follows; activities about the document stay.
        c.service.db.exec("DELETE FROM documents WHERE id = ?", {id});
        c.service.db.exec("DELETE FROM events WHERE document_id = ?", {id});
        c.reply({{"message", "Document deleted."}, {"doc_id", id}});
    });

    s.api.add("GET", "/get_activity_feed", [](Call& c) {
        Row u = c.user();
        const std::string uid = u["id"].get<std::string>();
        if (auto named = c.query("user_id"); named && trim(*named) != uid) {
            throw ApiError(403, "user_id does not match the signed-in user");
        }
        // When set, the OR branch also brings in the user's entries without a group. Either branch
        // closes the bracket opened at the start of the condition, so it stays one unit when more
        // SQL is appended.
        const bool include_own = c.flag("include_own_activities").value_or(false);
        const Page page = read_page(c, 20, 200);
        // Activity in the user's groups, and the user's own when asked for.
        std::string where = "((a.group_id IN (SELECT group_id FROM memberships WHERE user_id = ?1) AND a.user_id <> ?1)";
        where += include_own ? " OR a.user_id = ?1)" : ")";
        // Count and page share the same condition, so the total fits the list. ?1 occurs several
        // times but is bound once, which is why the page query numbers its own values ?2 and ?3.
        auto total = c.service.db.query_one("SELECT COUNT(*) AS n FROM activities a WHERE " + where, {uid});
        json items = json::array();
        for (auto& a : c.service.db.query("SELECT * FROM activities a WHERE " + where +
                                              " ORDER BY a.timestamp DESC, a.id LIMIT ?2 OFFSET ?3",
                                          {uid, page.size, page.offset()})) {
            items.push_back({{"activity_id", a["id"]},
                             {"user", a["actor_name"]},
                             {"user_id", a["user_id"]},
                             {"action", a["action"]},
                             {"object_name", a["object_name"]},
                             {"object_id", a["object_id"]},
                             {"object_type", a["object_type"]},
                             {"group_id", a["group_id"]},
                             {"timestamp", a["timestamp"]},
                             {"tooltip", a["tooltip"]}});
        }
        c.reply({{"activities", items}, {"total_count", (*total)["n"]}, {"page", page.page}, {"page_size", page.size}});
    });
}

}  // namespace devservice
