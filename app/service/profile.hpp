#pragma once
// The signed-in user's record on the service: the account profile the page shows (name,
// user name, role, avatar), its update, and the two user flags kept on the service.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"
#include "platform/http/client.hpp"

namespace velmora::service {

// AccountProfile: {name, profile_image_url, role, signed_in, user_id, username}. Signed in
// means a non-blank configured token and user id; signed out answers at once with the
// configured user id and empty texts. Signed in, GET {base}/load_user_by_id?user_id=...
// (no token) fills username, name and role, and GET {base}/get_profile_image?variant=avatar
// (with the token) fills profile_image_url; either failing only leaves its fields empty.
// `api_base` absent: the configured base. The token goes only to its own base.
platform::Result<nlohmann::json> load_account_profile(const std::optional<std::string>& api_base);
platform::Result<nlohmann::json> load_account_profile(platform::http::Transport& transport,
                                                      const std::optional<std::string>& api_base);

// POSTs the trimmed name and/or role (a present argument is sent even when empty) as a
// form to {base}/update_user with the token, then answers the freshly loaded profile.
// Failures: "Not signed in.", "No profile fields to update.", the client's text, "Failed to
// update profile ({status}): {service text}".
platform::Result<nlohmann::json> update_account_profile(const std::optional<std::string>& api_base,
                                                        const std::optional<std::string>& name,
                                                        const std::optional<std::string>& role);
platform::Result<nlohmann::json> update_account_profile(platform::http::Transport& transport,
                                                        const std::optional<std::string>& api_base,
                                                        const std::optional<std::string>& name,
                                                        const std::optional<std::string>& role);

// POSTs include_own_documents_in_feedback and default_publish ("true"/"false") as a form to
// the configured base's /update_user (up to 10 redirects the standard way), with the
// token when one is configured. Answers null. Failures: the client's text, "Failed to
// update settings: {status} {trimmed body}", "Failed to update settings: {status}".
platform::Result<nlohmann::json> update_user_flags(bool include_own_documents_in_feedback, bool default_publish);
platform::Result<nlohmann::json> update_user_flags(platform::http::Transport& transport,
                                                   bool include_own_documents_in_feedback, bool default_publish);

}  // namespace velmora::service
