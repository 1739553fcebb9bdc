// The remote cleanup of the reset of all user data: one request at a time, every problem
// a warning or an error of the answer, nothing stopping the next item.
#include <functional>
#include <memory>
#include <unordered_set>

#include "app/config/api_base.hpp"
#include "app/config/unicode.hpp"
#include "app/service/requests.hpp"
#include "app/service/reset.hpp"
#include "platform/http/status.hpp"
#include "platform/json/json.hpp"

namespace velmora::service {
namespace {

std::string trimmed(std::string_view text) { return std::string(config::trim_unicode(text)); }

// An integer of zero or more written without fraction or exponent.
std::optional<std::uint64_t> whole_count(const nlohmann::json& value) {
    // The parser stores 12 as an unsigned number; the second test admits a signed value that is
    // not negative. -1, 2.0 and "5" all give nothing.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    return std::nullopt;
}

// Binds one transport, one normalized base and one set of headers, so every cleanup request goes
// to the same service with the same token. The transport is only referenced and must outlive the
// session.
class Session {
public:
    Session(http::Transport& transport, std::string base, http::Headers headers)
        : transport_(transport), base_(std::move(base)), headers_(std::move(headers)) {}

    // A refused request still comes back as a response, so callers test both ok() and is_success.
    // The small answer limit suits single actions; page_through passes the larger one for lists.
    platform::Result<http::Response> send(const std::string& method, std::string_view path, const http::Pairs& query,
                                          const std::optional<nlohmann::json>& body, std::string_view label,
                                          std::size_t answer_limit = kSmallAnswerLimit) {
        return send_request_following_redirects(transport_, method, endpoint(base_, path), headers_, query, body,
                                                label, false, answer_limit);
    }

private:
    http::Transport& transport_;
    std::string base_;
    http::Headers headers_;
};

std::string status_of(const http::Response& answer) { return http::status_text(answer.status); }

// Everything in which the document and group listings differ, so that page_through can serve both.
// The query function captures the user id by reference, so a Listing must not outlive the function
// that builds it.
struct Listing {
    std::string_view path;
    std::string_view label;
    // Must equal the page_size that `query` writes as text, because page_through works out from it
    // how many items have been read. Change both together, or the listing stops too early or asks
    // for pages past the end.
    std::uint64_t page_size;
    std::function<http::Pairs(std::uint64_t page)> query;
    std::string_view failed;    // "Failed to list remote documents"
    std::string_view unparsed;  // "Could not parse remote document list"
    std::string_view what;      // "remote documents", in the notes on a stopped listing
};

// Reads pages 1, 2, ... while the known total says there are more. `take` handles one
// reply: nothing stops the listing (no list, or an empty one), else the number of items
// it had not met before. A page that adds nothing new, or the page limit, ends the
// listing with a note. Answers whether the listing ran to its end.
bool page_through(Session& session, const Listing& listing, std::vector<std::string>& warnings,
                  const std::function<std::optional<std::size_t>(const nlohmann::json&)>& take) {
    // The real total is unknown until a reply names it, so the largest value lets the first page
    // through.
    std::uint64_t total = UINT64_MAX;
    for (std::uint64_t page = 1; (page - 1) * listing.page_size < total; ++page) {
        // Tested before sending, so page kMaxListingPages is still read and the one after it is
        // not. Answering false marks the listing as incomplete.
        if (page > kMaxListingPages) {
            warnings.push_back("Stopped listing " + std::string(listing.what) + " after " +
                               std::to_string(kMaxListingPages) + " pages.");
            return false;
        }
        auto answer =
            session.send("GET", listing.path, listing.query(page), std::nullopt, listing.label, kListAnswerLimit);
        // A failed page ends the listing, but what `take` collected from earlier pages stays with
        // the caller, who still works through it.
        if (!answer.ok()) {
            warnings.push_back(std::string(listing.failed) + ": " + answer.error());
            return false;
        }
        if (!is_success(answer->status)) {
            warnings.push_back(std::string(listing.failed) + " (" + status_of(*answer) +
                               "): " + parse_api_error(answer->body));
            return false;
        }
        auto reply = platform::json::parse(answer->body);
        if (!reply.ok()) {
            warnings.push_back(std::string(listing.unparsed) + ": " + reply.error());
            return false;
        }
        std::optional<std::size_t> added = take(*reply);
        // With no list to read, total_count is not consulted: the listing counts as complete.
        if (!added) return true;
        const nlohmann::json* count = nullptr;
        if (reply->is_object()) {
            auto it = reply->find("total_count");
            if (it != reply->end()) count = &*it;
        }
        std::optional<std::uint64_t> known = count ? whole_count(*count) : std::nullopt;
        // Without a usable or non-zero total, this page is taken as the last. With pages of 200
        // and a total of 450, page 2 covers 400 and the loop goes on; page 3 covers 600 and the
        // listing is complete.
        if (!known || *known == 0 || page * listing.page_size >= *known) return true;
        // More pages are announced, but one that brings nothing new would be followed by
        // the same again: a service that ignores the page number is not read forever.
        if (*added == 0) {
            warnings.push_back("Stopped listing " + std::string(listing.what) + " at page " + std::to_string(page) +
                               ": it held nothing new.");
            return false;
        }
        // Taken afresh from each reply, so a total that changes during the listing is followed.
        total = *known;
    }
    return true;
}

// The array under `key` when it is a non-empty array.
const nlohmann::json* listed(const nlohmann::json& reply, const char* key) {
    // An empty array is treated like a missing one, which is how `take` reports that nothing is
    // left. The pointer leads into `reply` and is valid only while that lives.
    if (!reply.is_object()) return nullptr;
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_array() || it->empty()) return nullptr;
    return &*it;
}

// What the caller needs to decide about the account: it may go only when the listing was whole and
// no deletion failed.
struct DocumentsOutcome {
    bool listed_whole = true;
    std::size_t failed = 0;
};

// The progress callback is optional; without one the steps run silently.
void tell(const ResetProgress& progress, std::string_view step, std::uint64_t done, std::uint64_t total) {
    if (progress) progress(step, done, total);
}

// Collects all ids first and deletes afterwards, since deleting between pages could move remaining
// documents onto pages already read. A listing that broke off still has its collected ids deleted,
// and the outcome records that it was not whole.
DocumentsOutcome delete_documents(Session& session, const std::string& user_id, ResetUserDataResult& result,
                                  const ResetProgress& progress) {
    DocumentsOutcome outcome;
    std::vector<std::string> ids;
    // Shared by all pages, so a document listed twice is deleted once, and a page of repeats
    // counts as nothing new.
    std::unordered_set<std::string> seen;
    Listing listing{"/load_user_files",
                    "Load user files",
                    200,
                    [&](std::uint64_t page) -> http::Pairs {
                        return {{"connection_id", user_id}, {"page", std::to_string(page)}, {"page_size", "200"}};
                    },
                    "Failed to list remote documents",
                    "Could not parse remote document list",
                    "remote documents"};
    outcome.listed_whole = page_through(session, listing, result.warnings, [&](const nlohmann::json& reply) {
        // `files` wins whenever it is present, whatever it holds.
        const nlohmann::json* list =
            reply.is_object() && reply.contains("files") ? listed(reply, "files") : listed(reply, "documents");
        if (!list) return std::optional<std::size_t>();
        std::size_t added = 0;
        for (const auto& item : *list) {
            const nlohmann::json* id = nullptr;
            if (item.is_object()) {
                auto it = item.find("document_id");
                // doc_id is looked at only when document_id is absent. A document_id that is
                // present but not a string gives no id, even with a doc_id beside it.
                if (it == item.end()) it = item.find("doc_id");
                if (it != item.end()) id = &*it;
            }
            std::string text = id && id->is_string() ? trimmed(id->get_ref<const std::string&>()) : std::string();
            // The order matters: empty text is turned away before it can enter `seen`. Skipped
            // items are not counted in `added`, which page_through uses to detect a page without
            // news.
            if (text.empty() || !seen.insert(text).second) continue;
            ids.push_back(std::move(text));
            ++added;
        }
        return std::optional<std::size_t>(added);
    });

    std::uint64_t done = 0;
    // Announces the total before the first request; with nothing to delete it reports 0 of 0.
    tell(progress, "documents", done, ids.size());
    for (const auto& id : ids) {
        auto answer = session.send("GET", "/delete_doc", {{"doc_id", id}}, std::nullopt, "Delete document");
        // Counts attempts, not successes, so progress reaches the total even when some deletions
        // fail.
        tell(progress, "documents", ++done, ids.size());
        if (answer.ok() && is_success(answer->status)) {
            ++result.documents_deleted;
            continue;
        }
        // Each failure adds a warning and the loop goes on with the next document; the count later
        // keeps the account from being deleted.
        ++outcome.failed;
        if (!answer.ok())
            result.warnings.push_back("Failed to delete document " + id + ": " + answer.error());
        else
            result.warnings.push_back("Failed to delete document " + id + " (" + status_of(*answer) +
                                      "): " + parse_api_error(answer->body));
    }
    return outcome;
}

struct Group {
    std::string id;
    std::string name;
    // Empty when the service gave no usable user_count; such a group is left, not deleted.
    std::optional<std::uint64_t> members;
};

// Deletes a group the user is alone in; leaves any other (or one whose deletion failed),
// through the member removal when leaving fails.
void end_affiliation(Session& session, const Group& group, const std::string& user_id, ResetUserDataResult& result) {
    const std::string named = "'" + group.name + "' (" + group.id + ")";
    // Deletion needs a known count of 0 or 1. With 2 members, or an unknown number, the group may
    // belong to others too, so the user only leaves it. A failed deletion adds its warning and
    // falls through to leaving.
    if (group.members && *group.members <= 1) {
        auto answer = session.send("DELETE", "/delete_group", {{"group_id", group.id}}, std::nullopt, "Delete group");
        if (answer.ok() && is_success(answer->status)) {
            ++result.groups_deleted;
            return;
        }
        if (!answer.ok())
            result.warnings.push_back("Could not delete group " + named + ": " + answer.error());
        else
            result.warnings.push_back("Could not delete group " + named + " (" + status_of(*answer) +
                                      "): " + parse_api_error(answer->body));
    }
    auto leave = session.send("POST", "/groups/leave", {}, nlohmann::json{{"group_id", group.id}}, "Leave group");
    if (leave.ok() && is_success(leave->status)) {
        ++result.memberships_removed;
        return;
    }
    // Kept back rather than reported, because the member removal may still succeed; then no
    // warning about leaving appears.
    std::string leave_text =
        leave.ok() ? status_of(*leave) + ": " + parse_api_error(leave->body) : leave.error();
    // The fallback names the user's own id as the member to remove.
    auto removal = session.send("POST", "/admin/remove_member", {},
                                nlohmann::json{{"group_id", group.id}, {"user_id", user_id}}, "Remove member");
    if (removal.ok() && is_success(removal->status)) {
        ++result.memberships_removed;
        return;
    }
    // Only reached when both ways out failed, so one warning carries both causes. A group whose
    // deletion had failed before ends up with two warnings.
    const std::string prefix = "Could not remove your membership from group " + named + " (leave=" + leave_text;
    if (!removal.ok())
        result.warnings.push_back(prefix + ", fallback=request_error): " + removal.error());
    else
        result.warnings.push_back(prefix + ", fallback=" + status_of(*removal) +
                                  "): " + parse_api_error(removal->body));
}

// Gathers the groups first and ends each membership afterwards, as delete_documents does. Whether
// the listing was whole is not passed on: a broken group listing leaves a warning but does not
// hold back the account deletion.
void clean_groups(Session& session, const std::string& user_id, ResetUserDataResult& result,
                  const ResetProgress& progress) {
    std::vector<Group> groups;
    std::unordered_set<std::string> seen;
    Listing listing{"/load_groups",
                    "Load groups",
                    250,
                    [&](std::uint64_t page) -> http::Pairs {
                        return {{"user_id", user_id},
                                {"own_groups_only", "true"},
                                {"page", std::to_string(page)},
                                {"page_size", "250"}};
                    },
                    "Failed to list groups for cleanup",
                    "Could not parse group list",
                    "groups for cleanup"};
    page_through(session, listing, result.warnings, [&](const nlohmann::json& reply) {
        const nlohmann::json* list = listed(reply, "groups");
        if (!list) return std::optional<std::size_t>();
        std::size_t added = 0;
        for (const auto& item : *list) {
            if (!item.is_object()) continue;
            auto id = item.find("group_id");
            if (id == item.end() || !id->is_string()) continue;
            Group group{trimmed(id->get_ref<const std::string&>()), {}, std::nullopt};
            // Tested before the other fields are read, so the first entry for an id wins and later
            // ones are dropped.
            if (group.id.empty() || !seen.insert(group.id).second) continue;
            auto name = item.find("name");
            // Falls back to the id, so a group "g7" without a name appears in warnings as 'g7'
            // (g7).
            group.name = name != item.end() && name->is_string() ? name->get<std::string>() : group.id;
            // A count such as -1 or "3" becomes unknown through whole_count, which rules out
            // deleting the group.
            if (auto count = item.find("user_count"); count != item.end()) group.members = whole_count(*count);
            groups.push_back(std::move(group));
            ++added;
        }
        return std::optional<std::size_t>(added);
    });
    std::uint64_t done = 0;
    tell(progress, "groups", done, groups.size());
    for (const auto& group : groups) {
        end_affiliation(session, group, user_id, result);
        tell(progress, "groups", ++done, groups.size());
    }
}

}  // namespace

// Works in the order documents, groups, account. It fails only when no HTTP client can be created;
// every other problem goes into result.warnings or result.errors and the status stays good.
platform::Status cleanup_remote_data(http::Transport* transport, const config::DesktopConfig& cfg, bool documents,
                                     bool account, ResetUserDataResult& result, const ResetProgress& progress) {
    // An absent token and a blank one are treated alike: one error is recorded and nothing is
    // sent.
    const std::string token = trimmed(cfg.auth_token.value_or(""));
    if (token.empty()) {
        result.errors.push_back("Remote cleanup requested, but no active authenticated session was found.");
        return {};
    }
    // Owns a client made here and is declared before the session, so the client outlives the
    // session's reference to it. A transport passed in stays the caller's.
    std::unique_ptr<http::CurlClient> own;
    if (!transport) {
        auto client = http::CurlClient::create();
        if (!client.ok()) return platform::fail(client.error());
        own = std::move(*client);
        transport = own.get();
    }
    http::Headers headers;
    add_token_if_usable(headers, token);
    Session session(*transport, config::normalize_base(cfg.base_url), std::move(headers));

    const std::string user_id = cfg.user_id.value_or("");
    // The listings and the member removal need the user id, so a blank one counts as missing and
    // those steps are skipped with a warning.
    const bool has_user = !config::trim_unicode(user_id).empty();

    // Documents that were to go but may still be on the service keep the account, the
    // only thing that could still remove them.
    std::optional<std::string> keep_account;
    // When documents were not asked for, keep_account stays empty and the account deletion is not
    // held back on their behalf.
    if (documents) {
        if (!has_user) {
            result.warnings.push_back("Skipped document deletion because user_id is missing in local session.");
            keep_account = "Account not deleted: your documents on the service could not be listed, and only "
                           "the account can remove them.";
        } else {
            DocumentsOutcome outcome = delete_documents(session, user_id, result, progress);
            // Failed deletions take precedence over an incomplete listing: with both, the message
            // gives the number that failed.
            if (outcome.failed > 0)
                keep_account = "Account not deleted: " + std::to_string(outcome.failed) +
                               " of your documents could not be deleted on the service, and only the account "
                               "can remove them.";
            else if (!outcome.listed_whole)
                keep_account = "Account not deleted: your documents on the service could not all be listed, and "
                               "only the account can remove them.";
        }
    }

    // Groups are cleaned even when the account is going to be kept.
    if (has_user)
        clean_groups(session, user_id, result, progress);
    else
        result.warnings.push_back("Skipped group-affiliation cleanup because user_id is missing in local session.");

    if (!account) return {};
    // The reason is recorded as an error because the account deletion was asked for and is not
    // done.
    if (keep_account) {
        result.errors.push_back(*keep_account);
        return {};
    }
    // Comes last because the earlier requests rely on this account's token. No user id is sent
    // along.
    auto answer = session.send("GET", "/delete_user", {}, std::nullopt, "Delete account");
    if (answer.ok() && is_success(answer->status))
        result.account_deleted = true;
    else if (!answer.ok())
        result.errors.push_back("Account deletion failed: " + answer.error());
    else
        result.errors.push_back("Account deletion failed (" + status_of(*answer) +
                                "): " + parse_api_error(answer->body));
    return {};
}

}  // namespace velmora::service
