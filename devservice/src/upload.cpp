// The upload endpoint for the sync-agent stand-in: creates or updates a document from a
// file's content and group, writes a few deterministic feedback items on it, and tells
// the group through notification events and an activity item.
#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "devservice/src/accounts.hpp"
#include "devservice/src/feedback_rules.hpp"
#include "devservice/src/records.hpp"

namespace devservice {

namespace {

// 5,242,880 bytes. It is compared with the byte length of the text, so content with multi-byte
// characters reaches it with fewer characters; a file of exactly this size still passes.
constexpr size_t kMaxContentBytes = 5u * 1024u * 1024u;

// Cuts after the last separator of either kind, so Windows paths work as well: C:\docs\plan.md and
// docs/plan.md both give plan.md. Without a separator the whole path is the name.
std::string base_name(const std::string& path) {
    auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Derives the type from the lower-cased extension: notes/Plan.MD gives "markdown", a.txt gives
// "text", main.CPP gives "cpp", and a path without a dot gives "text".
std::string doc_type_for(const std::string& path) {
    auto dot = path.find_last_of('.');
    if (dot == std::string::npos) return "text";
    std::string ext = path.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "md" || ext == "markdown") return "markdown";
    if (ext == "txt") return "text";
    return ext;
}

}  // namespace

// Saves first, then analyses, then notifies: the document row must exist before the group link,
// feedback, events and activity that carry its id. The caller has to check beforehand that u is a
// member of g and that the content is within the size limit, as register_upload does; here only
// ownership of a named document is checked.
json ingest_document(Service& s, const Row& u, const Row& g, const std::string& path, std::string title,
                     const std::string& content_text, const std::string& doc_type_in, const std::string& document_id) {
    const std::string uid = u["id"].get<std::string>();
    const std::string gid = g["id"].get<std::string>();
    // This holds for updates too: a later upload without a title sets the stored title to the file
    // name.
    if (title.empty()) title = base_name(path);
    const std::string* content = &content_text;
    // A type given by the caller wins over the extension; one made of blanks counts as not given.
    const std::string doc_type = trim(doc_type_in).empty() ? doc_type_for(path) : trim(doc_type_in);

    // The document: the named one, else the one this user uploaded from this path
    // into this group, else a new one.
    std::optional<Row> existing;
    if (!trim(document_id).empty()) {
        Row d = require_document(s, document_id);
        // An id can name anybody's document, so the owner is compared here. The lookup by path
        // below needs no such check because its query filters on owner_id.
        if (d["owner_id"] != uid) throw ApiError(403, "Only the document's owner can change it");
        existing = d;
    } else {
        // The group is part of the match: the same user uploading the same path into a second
        // group gets a separate document there, not a change to the first.
        existing = s.db.query_one(
            "SELECT d.* FROM documents d JOIN document_groups dg ON dg.document_id = d.id"
            " WHERE d.owner_id = ? AND d.source_path = ? AND dg.group_id = ?",
            {uid, path, gid});
    }
    const bool created = !existing;
    // A re-upload of the stored text brings nothing new: the service still records its
    // events, as "drop" deliveries that clients do not show.
    const bool unchanged = !created && (*existing)["content"] == content_text;
    // One timestamp serves the document and its feedback rows, so a new document has equal
    // created_at and updated_at.
    const std::string now = now_iso();
    std::string doc_id;
    if (created) {
        doc_id = new_id("doc");
        // The user's default_publish decides is_published only at creation, with any non-zero
        // value stored as 1. The update below leaves is_published and created_at as they are.
        s.db.exec("INSERT INTO documents (id, owner_id, title, content, doc_type, source_path, is_published,"
                          " created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          {doc_id, uid, title, *content, doc_type, path,
                           std::int64_t{u["default_publish"].get<int>() != 0 ? 1 : 0}, now, now});
    } else {
        doc_id = (*existing)["id"].get<std::string>();
        // source_path is rewritten as well, so a document updated by id from a new path can be
        // found by that path on the next upload without an id.
        s.db.exec("UPDATE documents SET title = ?, content = ?, doc_type = ?, source_path = ?, updated_at = ?"
                          " WHERE id = ?",
                          {title, *content, doc_type, path, now, doc_id});
    }
    // A document named by id may not be in this group yet, so the link is also attempted on
    // updates; OR IGNORE passes over a pair the table's uniqueness rules reject.
    s.db.exec("INSERT OR IGNORE INTO document_groups (document_id, group_id) VALUES (?, ?)", {doc_id, gid});

    // Feedback is regenerated from the new content.
    s.db.exec("DELETE FROM feedback WHERE document_id = ?", {doc_id});
    std::vector<OtherDocument> others;
    // Compares against the rest of the group's documents, including others by the same uploader.
    // The document itself is left out, or its whole text would count as shared; the fixed order
    // keeps the input to the analysis repeatable.
    for (auto& d : s.db.query(
             "SELECT d.id, d.title, d.content, d.owner_id, u.name, u.username FROM document_groups dg"
             " JOIN documents d ON d.id = dg.document_id JOIN users u ON u.id = d.owner_id"
             " WHERE dg.group_id = ? AND d.id <> ? ORDER BY d.created_at, d.id",
             {gid, doc_id})) {
        std::string author = d["name"].get<std::string>();
        if (author.empty()) author = d["username"].get<std::string>();
        others.push_back({d["id"].get<std::string>(), d["title"].get<std::string>(), d["content"].get<std::string>(),
                          d["owner_id"].get<std::string>(), author});
    }
    const Analysis analysis = analyse_document(doc_id, *content, others);
    int index = 0;
    for (const auto& item : analysis.items) {
        // Ids count from 1 per document, such as <doc_id>-f1 and <doc_id>-f2. They repeat on each
        // upload, so the old rows must be deleted before these are inserted.
        s.db.exec("INSERT INTO feedback (id, document_id, feedback, chunk_id, chunk_content, refs, timestamp)"
                          " VALUES (?, ?, ?, ?, ?, ?, ?)",
                          {doc_id + "-f" + std::to_string(++index), doc_id, item.feedback, item.chunk_id,
                           item.chunk_content, item.references.dump(), now});
    }

    // Every member of the group hears of it; overlaps with a member's own document
    // are raised to that member.
    json event_ids = json::array();
    const std::string uploader = u["name"].get<std::string>().empty() ? u["username"].get<std::string>() : u["name"].get<std::string>();
    // Events point at the passage of the first feedback item, or carry an empty chunk id when the
    // analysis found nothing.
    const std::string first_chunk = analysis.items.empty() ? "" : analysis.items.front().chunk_id;
    for (auto& m : s.db.query("SELECT user_id FROM memberships WHERE group_id = ? ORDER BY joined_at", {gid})) {
        const std::string member = m["user_id"].get<std::string>();
        EventSpec e;
        e.user_id = member;
        e.group_id = gid;
        e.document_id = doc_id;
        e.chunk_id = first_chunk;
        // Tested before the other cases, so saving the same text again does not push an overlap to
        // its owner a second time.
        if (unchanged) {
            e.event_type = member == uid ? "quiet_validation" : "relevant_update";
            e.delivery_action = "drop";
            e.severity = "LOW";
            e.relevance = "LOW";
            e.novelty = "LOW";
            e.title = member == uid ? "No changes in " + title : uploader + " saved " + title + " again";
            e.message = "The upload matches the stored version; there is nothing new to review.";
            e.rationale = json::array({"Same content as the stored version"});
        } else if (member == uid) {
            // The uploader is handled before the overlap test, so a passage shared with one of
            // their own other documents does not alert them about themselves.
            e.event_type = "quiet_validation";
            e.delivery_action = "digest";
            e.severity = "LOW";
            e.title = "Feedback ready: " + title;
            e.message = std::to_string(analysis.items.size()) + " feedback items on " + title;
            e.rationale = json::array({"Your upload was processed", std::to_string(analysis.chunk_ids.size()) + " passages checked"});
        } else if (analysis.overlapping_owners.count(member)) {
            // overlapping_owners is looked up by user id, so only members who own a matching
            // document get this stronger event.
            e.event_type = "hidden_overlap";
            e.delivery_action = "push";
            e.severity = "HIGH";
            e.relevance = "HIGH";
            e.title = uploader + " quotes your work in " + title;
            e.message = "A passage of " + title + " also stands in one of your documents.";
            e.rationale = json::array({"Shared passage with your document", "Same group: " + g["name"].get<std::string>()});
        } else {
            e.event_type = "relevant_update";
            e.delivery_action = "push";
            e.title = uploader + (created ? " added " : " updated ") + title;
            e.message = "New content in " + g["name"].get<std::string>() + ".";
            e.rationale = json::array({"Document in your group " + g["name"].get<std::string>()});
        }
        event_ids.push_back(add_event(s, e));
    }
    // Recorded once per upload, not once per member, and also for unchanged content, which appears
    // as "updated".
    const std::string activity_id = add_activity(s, uid, gid, created ? "uploaded" : "updated", title, doc_id,
                                                 "document", std::to_string(analysis.items.size()) + " feedback items");

    return json({{"document_id", doc_id},
             {"created", created},
             {"title", title},
             {"group_id", gid},
             {"status", "completed"},
             {"feedback_count", analysis.items.size()},
             {"chunk_ids", analysis.chunk_ids},
             {"total_chunks", analysis.chunk_ids.size()},
             {"event_ids", event_ids},
             {"activity_id", activity_id}});
}

void register_upload(Service& s) {
    s.api.add("POST", "/sync/upload", [](Call& c) {
        Row u = c.user();
        const std::string uid = u["id"].get<std::string>();
        Row g = require_group(c.service, c.required_text("group_id"));
        const std::string gid = g["id"].get<std::string>();
        // Membership is settled before anything is written, which ingest_document relies on.
        if (!is_member(c.service, gid, uid)) throw ApiError(403, "Not a member of this group");
        const std::string path = trim(c.required_text("path"));
        auto content = c.text("content");
        // Tests for presence, not length: an absent field is refused, while an empty text that is
        // present goes on.
        if (!content) throw ApiError(422, "Missing required field 'content'");
        if (content->size() > kMaxContentBytes) throw ApiError(413, "The content is larger than 5 MiB");
        // A title of blanks becomes empty here, which makes ingest_document fall back to the file
        // name.
        const std::string title = trim(c.text("title").value_or(""));
        const std::string doc_type = c.text("doc_type").value_or("");
        c.reply(ingest_document(c.service, u, g, path, title, *content, doc_type, c.text("document_id").value_or("")));
    });
}

}  // namespace devservice
