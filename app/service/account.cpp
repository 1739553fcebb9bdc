/*
 * Carries out each account command as one HTTP exchange and turns the outcome into one JSON value
 * or one error text. Form posts share post_account, while the Google poll, the capability check
 * and the session check fill in a Call and hand it to run_request. The overloads that take a
 * transport do the work; the others wrap them in with_fresh_client. A successful password login or
 * completed Google poll stores base, token and user id in one config::update_cfg call, and logout
 * clears the last two the same way.
 */
#include "app/service/account.hpp"

#include "app/config/api_base.hpp"
#include "app/config/config.hpp"
#include "app/config/keychain.hpp"
#include "app/config/unicode.hpp"
#include "app/service/requests.hpp"
#include "app/sync/agents.hpp"
#include "platform/http/curl_client.hpp"
#include "platform/http/status.hpp"

namespace velmora::service {
namespace {

// Empty text is blank too, since nothing is found in it. Only these six ASCII characters count
// here, whereas trimmed below relies on config::trim_unicode.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Answers an owned string, so the result does not depend on how long the argument lives.
std::string trimmed(std::string_view text) { return std::string(config::trim_unicode(text)); }

// Posts one account form through our redirect loop and answers the service's JSON reply:
// "{failure} failed at {url}: {status} {service text}" for a non-2xx answer, "Invalid JSON
// from {url}: {parser text}" for a 2xx answer that is not JSON.
platform::Result<nlohmann::json> post_account(platform::http::Transport& transport, const std::string& url,
                                              const nlohmann::json& body, std::string_view label,
                                              std::string_view failure, bool carries_credentials) {
    // `label` goes to the redirect loop for its own error texts, while `failure` opens the text
    // for a refused request. The two can differ: a reset request passes "Forgot password" and
    // "Password reset request".
    auto exchange = post_json_following_redirects(transport, url, body, label, carries_credentials);
    if (!exchange.ok()) return std::move(exchange).take_error();
    const auto& answer = *exchange;
    // The status is tested before any parsing of the reply, so an error page that is not JSON is
    // still reported by its status. The URL quoted is the one recorded in the answer, not the
    // argument.
    if (!is_success(answer.status))
        return platform::fail(std::string(failure) + " failed at " + answer.url + ": " +
                              platform::http::status_text(answer.status) + " " + parse_api_error(answer.body));
    return parse_json_body(answer.body, answer.url);
}

}  // namespace

platform::Result<nlohmann::json> login_user(platform::http::Transport& transport, const std::string& api_base,
                                            const std::string& username, const std::string& password) {
    // The same normalized string builds the request and is stored below, so the token is saved
    // beside the base it was requested from.
    const std::string base = config::normalize_base(api_base);
    const nlohmann::json body = {{"username", username}, {"password", password}};
    auto parsed = post_account(transport, endpoint(base, "/login"), body, "Login", "Login",
                               /*carries_credentials=*/true);
    if (!parsed.ok()) return parsed;
    const nlohmann::json& reply = *parsed;
    // Gives a non-empty string member, or nothing when the reply is not an object or the member is
    // absent, of another type or empty. For example {"user_id": 7} yields no user id. The text is
    // kept as sent, without trimming.
    auto field = [&](const char* key) -> std::optional<std::string> {
        if (!reply.is_object()) return std::nullopt;
        auto it = reply.find(key);
        if (it == reply.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
        return it->get<std::string>();
    };
    std::optional<std::string> token = field("auth_token");
    // Tested before the settings are touched, so a reply without a token leaves an earlier sign-in
    // as it was. A missing user id is no failure.
    if (!token) return platform::fail("No auth_token");
    std::optional<std::string> user_id = field("user_id");

    // The three fields change inside one update, so base, token and user id always come from the
    // same reply. Assigning an empty user_id clears the old one.
    auto written = config::update_cfg([&](config::DesktopConfig& cfg) -> platform::Status {
        cfg.base_url = base;
        cfg.auth_token = token;
        cfg.user_id = user_id;
        return {};
    }, config::TokenSource::issued_by_new_base);
    if (!written.ok()) return std::move(written).take_error();
    // The caller learns only that the sign-in worked; the token is not handed back.
    return nlohmann::json(nullptr);
}

platform::Result<nlohmann::json> login_user(const std::string& api_base, const std::string& username,
                                            const std::string& password) {
    return with_fresh_client([&](platform::http::Transport& transport) {
        return login_user(transport, api_base, username, password);
    });
}

platform::Result<nlohmann::json> signup_user(platform::http::Transport& transport, const std::string& api_base,
                                             const std::string& username, const std::string& name,
                                             const std::string& password) {
    // The two null members are sent explicitly rather than left out of the form.
    const nlohmann::json body = {{"groups", nullptr},
                                 {"name", name},
                                 {"password", password},
                                 {"referral_code", nullptr},
                                 {"username", username}};
    // The reply goes straight back and no setting changes, so signing up does not sign the user
    // in; that takes a separate login_user call.
    return post_account(transport, endpoint(config::normalize_base(api_base), "/sign-up"), body, "Sign-up",
                        "Sign-up", /*carries_credentials=*/true);
}

platform::Result<nlohmann::json> signup_user(const std::string& api_base, const std::string& username,
                                             const std::string& name, const std::string& password) {
    return with_fresh_client([&](platform::http::Transport& transport) {
        return signup_user(transport, api_base, username, name, password);
    });
}

platform::Result<nlohmann::json> request_password_reset(platform::http::Transport& transport,
                                                        const std::string& api_base, const std::string& email) {
    const std::string base = config::normalize_base(api_base);
    // The trimmed copy is both tested and sent, so input of spaces alone fails here and spaces
    // around an address never reach the service.
    const std::string address = trimmed(email);
    if (address.empty()) return platform::fail("Email is required");
    return post_account(transport, endpoint(base, "/forgot-password"), {{"email", address}}, "Forgot password",
                        "Password reset request", /*carries_credentials=*/false);
}

platform::Result<nlohmann::json> request_password_reset(const std::string& api_base, const std::string& email) {
    // Checked here as well, so that a blank address fails before a client is set up. The transport
    // overload keeps its own check because it can be called directly.
    if (trimmed(email).empty()) return platform::fail("Email is required");
    return with_fresh_client([&](platform::http::Transport& transport) {
        return request_password_reset(transport, api_base, email);
    });
}

namespace {
// The token is tested first, so when both values are blank the error names the token. The password
// is trimmed only for the test: three spaces are refused, but " abc " passes and keeps its spaces
// when sent.
platform::Status check_reset_arguments(const std::string& token, const std::string& new_password) {
    if (trimmed(token).empty()) return platform::fail("Reset token is required");
    if (trimmed(new_password).empty()) return platform::fail("New password is required");
    return {};
}
}  // namespace

platform::Result<nlohmann::json> reset_password_user(platform::http::Transport& transport,
                                                     const std::string& api_base, const std::string& token,
                                                     const std::string& new_password) {
    const std::string base = config::normalize_base(api_base);
    if (auto valid = check_reset_arguments(token, new_password); !valid) return std::move(valid).take_error();
    // The new password goes exactly as typed; only the token is trimmed.
    const nlohmann::json body = {{"new_password", new_password}, {"token", trimmed(token)}};
    return post_account(transport, endpoint(base, "/reset-password"), body, "Reset password", "Password reset",
                        /*carries_credentials=*/true);
}

platform::Result<nlohmann::json> reset_password_user(const std::string& api_base, const std::string& token,
                                                     const std::string& new_password) {
    // The same check runs again in the transport overload; doing it first spares setting up a
    // client for input that cannot be sent.
    if (auto valid = check_reset_arguments(token, new_password); !valid) return std::move(valid).take_error();
    return with_fresh_client([&](platform::http::Transport& transport) {
        return reset_password_user(transport, api_base, token, new_password);
    });
}

platform::Result<nlohmann::json> start_google_oauth(platform::http::Transport& transport,
                                                    const std::string& api_base) {
    // An explicit empty object makes the body {}; a default-constructed json value would be sent
    // as null.
    return post_account(transport, endpoint(config::normalize_base(api_base), "/auth/google/device/start"),
                        nlohmann::json::object(), "Google OAuth start", "Google OAuth start",
                        /*carries_credentials=*/false);
}

platform::Result<nlohmann::json> start_google_oauth(const std::string& api_base) {
    return with_fresh_client(
        [&](platform::http::Transport& transport) { return start_google_oauth(transport, api_base); });
}

namespace {

// A reply member as trimmed text; empty when absent or not text.
std::string trimmed_member(const nlohmann::json& reply, const char* key) {
    // A reply that is not an object, an absent member, a value of another type and blank text all
    // come out empty, so callers need a single emptiness test.
    if (!reply.is_object()) return {};
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_string()) return {};
    return trimmed(it->get_ref<const std::string&>());
}

// Either sign is enough. {"status": "Complete"} counts because of the lower-casing, "completed"
// does not, and a status that is not a string is ignored.
bool poll_completed(const nlohmann::json& reply) {
    if (!reply.is_object()) return false;
    if (!trimmed_member(reply, "auth_token").empty()) return true;
    auto status = reply.find("status");
    return status != reply.end() && status->is_string() &&
           config::to_lower_unicode(status->get_ref<const std::string&>()) == "complete";
}

}  // namespace

platform::Result<nlohmann::json> poll_google_oauth(platform::http::Transport& transport,
                                                   const std::string& api_base, const std::string& poll_token) {
    const std::string base = config::normalize_base(api_base);
    const std::string token = trimmed(poll_token);
    // Refused before the Call is built, so no request goes out with an empty poll_token.
    if (token.empty()) return platform::fail("poll_token is required");

    Call call;
    call.url = endpoint(base, "/auth/google/device/poll");
    call.query = {{"poll_token", token}};
    // The query carries the poll token, so the request is marked accordingly.
    call.carries_credentials = true;
    auto answer = run_request(transport, call, Redirects::FollowThree, Wording::Account);
    if (!answer.ok()) return std::move(answer).take_error();
    if (!is_success(answer->status))
        return platform::fail("Google OAuth poll failed (" + platform::http::status_text(answer->status) +
                              "): " + parse_api_error(answer->body));
    // call.url holds no query, because the poll token sits in call.query; a parse error that
    // quotes this URL therefore does not show the token.
    auto parsed = parse_json_body(answer->body, call.url);
    if (!parsed.ok()) return parsed;
    const nlohmann::json& reply = *parsed;
    // The attempt is still open: the reply goes back as it is and the settings stay untouched, so
    // the caller can poll again.
    if (!poll_completed(reply)) return parsed;

    std::string auth_token = trimmed_member(reply, "auth_token");
    // Reached when the status alone said complete, as with {"status": "complete"} and no token.
    // Stopping here keeps the stored sign-in unchanged.
    if (auth_token.empty()) return platform::fail("Google OAuth completed without auth token");
    std::string user_id = trimmed_member(reply, "user_id");
    auto written = config::update_cfg([&](config::DesktopConfig& cfg) -> platform::Status {
        cfg.base_url = base;
        cfg.auth_token = auth_token;
        // As with a password sign-in: a reply without a user id clears the stored one, so
        // that this token is never paired with another user's id.
        if (user_id.empty()) cfg.user_id.reset();
        else cfg.user_id = user_id;
        return {};
    }, config::TokenSource::issued_by_new_base);
    if (!written.ok()) return std::move(written).take_error();
    // Unlike login_user, this answers the whole service reply, including the token it holds.
    return parsed;
}

platform::Result<nlohmann::json> poll_google_oauth(const std::string& api_base, const std::string& poll_token) {
    if (trimmed(poll_token).empty()) return platform::fail("poll_token is required");
    return with_fresh_client(
        [&](platform::http::Transport& transport) { return poll_google_oauth(transport, api_base, poll_token); });
}

platform::Result<nlohmann::json> logout_user() {
    // No agent keeps syncing with the token of a user who has signed out.
    sync::stop_all_agents();
    // The base is read inside the update, so the secret-store entry removed is the one for the
    // base configured at that moment. base_url itself is kept; only the token and the user id are
    // cleared.
    auto written = config::update_cfg([](config::DesktopConfig& cfg) -> platform::Status {
        // Secret-store tokens are looked up by base, so a blank base names no entry to delete.
        if (!is_blank(cfg.base_url)) config::keychain_delete_token(cfg.base_url);
        cfg.auth_token.reset();
        cfg.user_id.reset();
        return {};
    });
    // Runs before the result of the update is looked at, so it happens even when the settings
    // could not be written.
    config::remove_interrupted_writes();
    if (!written.ok()) return std::move(written).take_error();
    return nlohmann::json(nullptr);
}

platform::Result<nlohmann::json> check_capabilities(platform::http::Transport& transport,
                                                    const std::string& api_base,
                                                    const std::optional<std::string>& auth_token) {
    Call call;
    call.url = endpoint(config::normalize_base(api_base), "/capabilities");
    add_token(call.headers, auth_token);
    // Only the status is answered, so the body need not be read.
    call.read_body = false;
    auto answer = run_request(transport, call, Redirects::FollowThree, Wording::Account);
    if (!answer.ok()) return std::move(answer).take_error();
    // A 401 or 500 is a value here, not an error; callers have to judge the number themselves.
    return nlohmann::json(answer->status);
}

platform::Result<nlohmann::json> check_capabilities(const std::string& api_base,
                                                    const std::optional<std::string>& auth_token) {
    return with_fresh_client([&](platform::http::Transport& transport) {
        return check_capabilities(transport, api_base, auth_token);
    });
}

platform::Result<nlohmann::json> check_auth_status(platform::http::Transport& transport,
                                                   const std::string& api_base,
                                                   const std::optional<std::string>& auth_token) {
    // Only an absent token is refused; an empty string counts as given and goes on to the request.
    if (!auth_token) return platform::fail("missing auth_token");
    Call call;
    call.url = endpoint(config::normalize_base(api_base), "/load_session");
    call.query = {{"auth_token", *auth_token}};
    // The token already travels in the query, so one that cannot be a header value is left out of
    // the headers and the request still goes out. check_capabilities uses add_token instead, where
    // such a value is an error.
    add_token_if_usable(call.headers, auth_token);
    call.carries_credentials = true;
    call.read_body = false;
    auto answer = run_request(transport, call, Redirects::FollowThree, Wording::Account);
    // The request URL contains the token in its query and the client's error may quote that URL,
    // so the text is redacted before it leaves this function.
    if (!answer.ok()) return platform::fail(redact_token_in_urls(answer.error()));
    return nlohmann::json(answer->status);
}

platform::Result<nlohmann::json> check_auth_status(const std::string& api_base,
                                                   const std::optional<std::string>& auth_token) {
    // Repeated ahead of the transport overload's own check, so that no client is set up without a
    // token.
    if (!auth_token) return platform::fail("missing auth_token");
    return with_fresh_client([&](platform::http::Transport& transport) {
        return check_auth_status(transport, api_base, auth_token);
    });
}

}  // namespace velmora::service
