#pragma once
// The reset of all user data: stop every agent, optionally clean the user's data on the
// service (documents, group memberships, the account), then return the desktop program to
// the state of a first start. Problems along the way are gathered in the answer's
// `warnings` and `errors`; the remaining steps still run.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config/settings.hpp"
#include "app/shell/sync_proc.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"

namespace velmora::service {

namespace http = platform::http;

struct ResetUserDataOptions {
    bool delete_remote_data = false;
    bool delete_own_documents = false;
    bool delete_account = false;
};

// From an object (unknown keys ignored, a present key must be a boolean) or an array of at
// most three booleans in field order; the record reader's texts otherwise ("invalid type:
// string \"x\", expected struct ResetUserDataOptions", "invalid length 4, ...").
platform::Result<ResetUserDataOptions> read_reset_options(const nlohmann::json& value);

struct ResetUserDataResult {
    bool local_reset = false;
    bool remote_requested = false;
    bool remote_cleanup_attempted = false;
    bool account_deleted = false;
    std::uint64_t documents_deleted = 0;
    std::uint64_t groups_deleted = 0;
    std::uint64_t memberships_removed = 0;
    std::uint64_t group_meta_files_removed = 0;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;

    // The answer: the fields above, in this order.
    nlohmann::ordered_json to_json() const;
};

// Told as the remote cleanup goes through its lists, so that a slow service shows as
// progress: `step` "documents" (deleting the user's documents) or "groups" (deleting or
// leaving the user's groups), with the items done and the items listed. Called on the
// command's thread, first with 0 done, then after each item.
using ResetProgress = std::function<void(std::string_view step, std::uint64_t done, std::uint64_t total)>;

// Most pages one listing of the remote cleanup reads.
inline constexpr std::uint64_t kMaxListingPages = 1000;

// The service side, with the session of `cfg`: deletes the user's documents (when
// `documents`), deletes the groups the user is alone in and leaves the others, and deletes
// the account (when `account`) unless documents that were to be deleted could not be
// listed or deleted. Fails only when no HTTPS client can be made (`transport` null: a fresh
// one is made).
platform::Status cleanup_remote_data(http::Transport* transport, const config::DesktopConfig& cfg, bool documents,
                                     bool account, ResetUserDataResult& result, const ResetProgress& progress = {});

// The command. `opts` absent: no remote cleanup. Answers the result record (the page gets
// its to_json()), or the HTTPS client's text when the remote cleanup could not make one.
platform::Result<ResetUserDataResult> reset_user_data(const std::optional<ResetUserDataOptions>& opts,
                                                 const shell::SyncProc& sync,
                                                 http::Transport* transport = nullptr,
                                                 const ResetProgress& progress = {});

}  // namespace velmora::service
