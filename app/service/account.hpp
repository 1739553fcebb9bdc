#pragma once
// The account commands as plain functions: each takes its decoded arguments and answers
// one JSON value or one error text. They block on the network (and the secret store), so
// the dispatcher runs them on worker threads.
//
// Each has a second form that sends through a given transport instead of a fresh HTTPS
// client (tests, benchmarks).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"
#include "platform/http/client.hpp"

namespace velmora::service {

// Signs in: posts {password, username} to {base}/login (our redirect loop, label "Login")
// and stores the canonical base, the returned token and user id through the settings
// writer (the token goes to the secret store when use_keychain is set). An answer
// without a non-empty string user_id clears the stored user id, so that one user's token
// is never paired with another user's id. Answers null. Failures: the loop's text,
// "Login failed at {url}: {status} {service text}", "Invalid JSON from {url}: {parser
// text}", "No auth_token" (missing, not a string, or empty), the writer's text.
platform::Result<nlohmann::json> login_user(const std::string& api_base, const std::string& username,
                                            const std::string& password);
platform::Result<nlohmann::json> login_user(platform::http::Transport& transport, const std::string& api_base,
                                            const std::string& username, const std::string& password);

// Signs out, locally: forgets the secret-store token of the configured base and clears
// the stored token and user id. Answers null, or the writer's text. This is the one place
// that signs the user out: whatever must end with the session (the continuous sync
// agent) hooks in here.
platform::Result<nlohmann::json> logout_user();

// GET {base}/capabilities, following up to 3 redirects the standard way; Auth-Token is
// sent when a token is given (an unusable value fails before sending). Answers the final
// HTTP status as a number, whatever it is; fails only when no answer arrives.
platform::Result<nlohmann::json> check_capabilities(const std::string& api_base,
                                                    const std::optional<std::string>& auth_token);
platform::Result<nlohmann::json> check_capabilities(platform::http::Transport& transport,
                                                    const std::string& api_base,
                                                    const std::optional<std::string>& auth_token);

// GET {base}/load_session?auth_token=..., following up to 3 redirects the standard way;
// Auth-Token too when the token is usable as a header value. Answers the final HTTP
// status as a number; "missing auth_token" when no token is given. Error texts never
// show the token: a quoted URL reads auth_token=***.
platform::Result<nlohmann::json> check_auth_status(const std::string& api_base,
                                                   const std::optional<std::string>& auth_token);
platform::Result<nlohmann::json> check_auth_status(platform::http::Transport& transport,
                                                   const std::string& api_base,
                                                   const std::optional<std::string>& auth_token);

}  // namespace velmora::service
