#pragma once
// The groups and documents commands of the page. Each builds its own HTTPS client for the
// call (no pooling across commands) and answers one JSON value or one error text.
//
// Two client set-ups are used: our manual redirect loop (at most 4 requests, Auth-Token
// only when it is a usable header value) and the standard client (it follows 301, 302,
// 303, 307 and 308 by itself, at most 10; Auth-Token attached as configured, so an
// unusable one fails with "builder error" before anything is sent). Auth-Token never
// leaves the origin of the first request.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"

namespace velmora::groups {

using platform::Result;

// --- Setup group listing -----------------------------------------------------------------

struct SetupGroupsQuery {
    std::optional<bool> own_only;
    std::optional<std::string> query;
    std::optional<std::uint64_t> page, page_size;
    std::optional<std::string> category, visibility, sort;
};

// The query pairs of the listing, in the order they are sent.
std::vector<std::pair<std::string, std::string>> setup_groups_query_pairs(const std::string& user_id,
                                                                          const SetupGroupsQuery& q);
// {"groups": [records], "total_count": n} from the service's reply.
nlohmann::json setup_group_list_from_reply(const nlohmann::json& reply);

Result<nlohmann::json> list_setup_groups(const SetupGroupsQuery& q);

// --- Invitations -------------------------------------------------------------------------

// Invites every non-blank address (trimmed) as a member and as a new user; then, when at
// least one address was invited, makes the group "internal". Fails with
// "Invitations failed for: {addresses}" when any address got no 2xx from either request
// (the others stay invited).
Result<nlohmann::json> send_group_invites(const std::string& group_id, const std::vector<std::string>& emails);
Result<nlohmann::json> list_pending_group_invites();
Result<nlohmann::json> accept_group_invite(const std::string& token);

// --- Group creation and folder mapping ---------------------------------------------------

Result<nlohmann::json> create_group_for_setup(const std::string& name);

// The map change of a mapping: `folder` leaves every other group and joins `group_id`.
void move_folder_to_group(nlohmann::json& groups, const std::string& group_id, const std::string& folder);

Result<nlohmann::json> map_folder_to_group(const std::string& folder_path, const std::string& group_id,
                                           const std::optional<std::string>& group_name);

// --- Pending group deletions -------------------------------------------------------------

Result<nlohmann::json> list_pending_group_deletes();
// Deletes every queued group; a 2xx answer takes it out of the queue and the map, any
// other status (404 included) keeps the element queued. A transport failure stops the run: what was done
// so far is written first, then the failure is answered. The state is changed under the
// state lock on a fresh read, so entries others queued meanwhile are kept.
Result<nlohmann::json> apply_pending_group_deletes();

// --- Documents and activity --------------------------------------------------------------

Result<nlohmann::json> get_document_meta(const std::string& doc_id);
Result<nlohmann::json> get_document_feedback(const std::string& doc_id);
Result<nlohmann::json> set_document_publish(const std::string& doc_id, bool is_published);
Result<nlohmann::json> get_activity(const std::optional<std::string>& api_base);

}  // namespace velmora::groups
