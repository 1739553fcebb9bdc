#pragma once
// Shared reads and writes of groups, documents, events and activity, used by several
// endpoint files, the upload and the seeding.
#include <optional>
#include <string>

#include "devservice/src/service.hpp"

namespace devservice {

// Groups
json group_json(Service& service, const Row& group);
Row require_group(Service& service, const std::string& group_id);  // 404 when missing
bool is_member(Service& service, const std::string& group_id, const std::string& user_id);
bool is_admin(Service& service, const std::string& group_id, const std::string& user_id);
std::string create_group(Service& service, const std::string& owner_id, const std::string& name,
                         const std::string& category, const std::string& description,
                         const std::string& visibility);
void add_member(Service& service, const std::string& group_id, const std::string& user_id,
                const std::string& role);
// Removes a membership; a group left without members is deleted, and one left without
// its owner passes to the longest-standing remaining member.
void remove_member(Service& service, const std::string& group_id, const std::string& user_id);
// Creates (or returns the pending) invitation of an address into a group; mails it.
std::string invite(Service& service, const std::string& group_id, const std::string& email,
                   const std::string& invited_by);

// Documents
Row require_document(Service& service, const std::string& document_id);  // 404 when missing
bool can_read_document(Service& service, const Row& document, const std::string& user_id);
json document_json(Service& service, const Row& document, bool with_content);

// Creates or updates a document of user u in group g from a file's content, writes its
// feedback, and adds the group's notification events and an activity item. An empty
// title takes the file name; document_id, when not empty, names the document to update.
json ingest_document(Service& service, const Row& user, const Row& group, const std::string& path,
                     std::string title, const std::string& content, const std::string& doc_type,
                     const std::string& document_id);

// Notification events and activity items
struct EventSpec {
    std::string user_id;
    std::string group_id;
    std::string document_id;
    std::string chunk_id;
    std::string event_type = "relevant_update";  // the intent
    std::string delivery_action = "digest";
    std::string severity = "MEDIUM", certainty = "MEDIUM", relevance = "MEDIUM", novelty = "MEDIUM";
    std::string title;
    std::string message;
    json rationale = json::array();
    std::string created_at;  // empty: now
};
std::string add_event(Service& service, const EventSpec& spec);
json event_json(Service& service, const Row& event);

std::string add_activity(Service& service, const std::string& user_id, const std::string& group_id,
                         const std::string& action, const std::string& object_name,
                         const std::string& object_id, const std::string& object_type,
                         const std::string& tooltip, const std::string& timestamp = "");

// Paging: page from 1, page size clamped to 1..max.
struct Page {
    std::int64_t page = 1;
    std::int64_t size = 50;
    std::int64_t offset() const { return (page - 1) * size; }
};
Page read_page(Call& call, std::int64_t default_size, std::int64_t max_size);

}  // namespace devservice
