#include "app/service/account.hpp"

#include "app/config/api_base.hpp"
#include "app/config/config.hpp"
#include "app/config/keychain.hpp"
#include "app/service/requests.hpp"
#include "app/sync/agents.hpp"
#include "platform/http/curl_client.hpp"
#include "platform/http/status.hpp"

namespace velmora::service {
namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

std::string endpoint(const std::string& base, std::string_view path) {
    std::string url = base;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += path;
    return url;
}

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Runs `body` with a fresh HTTPS client, or fails with the client's text.
template <class Body>
platform::Result<nlohmann::json> with_fresh_client(Body&& body) {
    auto client = platform::http::CurlClient::create();
    if (!client.ok()) return platform::fail(client.error());
    return body(**client);
}

}  // namespace

platform::Result<nlohmann::json> login_user(platform::http::Transport& transport, const std::string& api_base,
                                            const std::string& username, const std::string& password) {
    const std::string base = config::normalize_base(api_base);
    const nlohmann::json body = {{"username", username}, {"password", password}};
    auto exchange = post_json_following_redirects(transport, endpoint(base, "/login"), body, "Login",
                                                  /*carries_credentials=*/true);
    if (!exchange.ok()) return std::move(exchange).take_error();
    const auto& answer = *exchange;
    if (!is_success(answer.status))
        return platform::fail("Login failed at " + answer.url + ": " + platform::http::status_text(answer.status) +
                              " " + parse_api_error(answer.body));

    nlohmann::json reply;
    try {
        reply = nlohmann::json::parse(answer.body);
    } catch (const nlohmann::json::exception& error) {
        return platform::fail("Invalid JSON from " + answer.url + ": " + error.what());
    }
    auto field = [&](const char* key) -> std::optional<std::string> {
        if (!reply.is_object()) return std::nullopt;
        auto it = reply.find(key);
        if (it == reply.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
        return it->get<std::string>();
    };
    std::optional<std::string> token = field("auth_token");
    if (!token) return platform::fail("No auth_token");
    std::optional<std::string> user_id = field("user_id");

    auto written = config::update_cfg([&](config::DesktopConfig& cfg) -> platform::Status {
        cfg.base_url = base;
        cfg.auth_token = token;
        cfg.user_id = user_id;
        return {};
    });
    if (!written.ok()) return std::move(written).take_error();
    return nlohmann::json(nullptr);
}

platform::Result<nlohmann::json> login_user(const std::string& api_base, const std::string& username,
                                            const std::string& password) {
    return with_fresh_client([&](platform::http::Transport& transport) {
        return login_user(transport, api_base, username, password);
    });
}

platform::Result<nlohmann::json> logout_user() {
    // No agent keeps syncing with the token of a user who has signed out.
    sync::stop_all_agents();
    auto written = config::update_cfg([](config::DesktopConfig& cfg) -> platform::Status {
        if (!is_blank(cfg.base_url)) config::keychain_delete_token(cfg.base_url);
        cfg.auth_token.reset();
        cfg.user_id.reset();
        return {};
    });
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
    call.read_body = false;
    auto answer = run_request(transport, call, Redirects::FollowThree, Wording::Account);
    if (!answer.ok()) return std::move(answer).take_error();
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
    if (!auth_token) return platform::fail("missing auth_token");
    Call call;
    call.url = endpoint(config::normalize_base(api_base), "/load_session");
    call.query = {{"auth_token", *auth_token}};
    add_token_if_usable(call.headers, auth_token);
    call.carries_credentials = true;
    call.read_body = false;
    auto answer = run_request(transport, call, Redirects::FollowThree, Wording::Account);
    if (!answer.ok()) return platform::fail(redact_token_in_urls(answer.error()));
    return nlohmann::json(answer->status);
}

platform::Result<nlohmann::json> check_auth_status(const std::string& api_base,
                                                   const std::optional<std::string>& auth_token) {
    if (!auth_token) return platform::fail("missing auth_token");
    return with_fresh_client([&](platform::http::Transport& transport) {
        return check_auth_status(transport, api_base, auth_token);
    });
}

}  // namespace velmora::service
