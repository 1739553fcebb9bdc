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

// Registers an account: posts {groups: null, name, password, referral_code: null,
// username} to {base}/sign-up (our loop, label "Sign-up") and answers the service's reply
// unchanged. Stores nothing. Failures: the loop's text, "Sign-up failed at {url}: {status}
// {service text}", "Invalid JSON from {url}: {parser text}".
platform::Result<nlohmann::json> signup_user(const std::string& api_base, const std::string& username,
                                             const std::string& name, const std::string& password);
platform::Result<nlohmann::json> signup_user(platform::http::Transport& transport, const std::string& api_base,
                                             const std::string& username, const std::string& name,
                                             const std::string& password);

// Asks for a reset e-mail: posts {email: trimmed} to {base}/forgot-password (label "Forgot
// password"). "Email is required" for a blank address (nothing sent); "Password reset
// request failed at {url}: {status} {service text}"; "Invalid JSON from {url}: ...".
platform::Result<nlohmann::json> request_password_reset(const std::string& api_base, const std::string& email);
platform::Result<nlohmann::json> request_password_reset(platform::http::Transport& transport,
                                                        const std::string& api_base, const std::string& email);

// Sets a new password with a reset token: posts {new_password: as typed, token: trimmed}
// to {base}/reset-password (label "Reset password"). "Reset token is required", then "New
// password is required" (blank values, nothing sent); "Password reset failed at {url}:
// {status} {service text}"; "Invalid JSON from {url}: ...".
platform::Result<nlohmann::json> reset_password_user(const std::string& api_base, const std::string& token,
                                                     const std::string& new_password);
platform::Result<nlohmann::json> reset_password_user(platform::http::Transport& transport,
                                                     const std::string& api_base, const std::string& token,
                                                     const std::string& new_password);

// Opens a device sign-in attempt: posts {} to {base}/auth/google/device/start (label
// "Google OAuth start") and answers the reply (auth_url, poll_token, expires_at) unchanged.
// "Google OAuth start failed at {url}: {status} {service text}"; "Invalid JSON from ...".
platform::Result<nlohmann::json> start_google_oauth(const std::string& api_base);
platform::Result<nlohmann::json> start_google_oauth(platform::http::Transport& transport,
                                                    const std::string& api_base);

// Asks about one attempt: GET {base}/auth/google/device/poll?poll_token=trimmed (up to 3
// redirects the standard way, no Auth-Token). The attempt is complete when `status`,
// lower-cased, is "complete" or the reply carries a non-blank `auth_token`; then the
// canonical base, the trimmed token and the trimmed user id (none when the reply has
// none) are stored as a sign-in does. Answers the reply unchanged either way. Failures:
// "poll_token is required" (nothing sent), the client's text, "Google OAuth poll failed
// ({status}): {service text}", "Invalid JSON from {url without query}: ...", "Google OAuth
// completed without auth token", the writer's text.
platform::Result<nlohmann::json> poll_google_oauth(const std::string& api_base, const std::string& poll_token);
platform::Result<nlohmann::json> poll_google_oauth(platform::http::Transport& transport,
                                                   const std::string& api_base, const std::string& poll_token);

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
