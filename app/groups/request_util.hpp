#pragma once
// Small pieces shared by the groups and documents commands.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/config/settings.hpp"
#include "app/service/requests.hpp"
#include "platform/core/result.hpp"
#include "platform/http/status.hpp"
#include "platform/json/json.hpp"

namespace velmora::groups::detail {

namespace http = platform::http;
using service::Call;
using service::Redirects;
using service::Wording;

inline constexpr const char* kDecodeError = "error decoding response body";

// Our manual loop (Inline texts).
inline platform::Result<http::Response> send_manual(http::Transport& transport, const Call& call) {
    return service::run_request(transport, call, Redirects::Manual, Wording::Inline);
}
// The standard client's own redirect handling (Inline texts).
inline platform::Result<http::Response> send_standard(http::Transport& transport, const Call& call) {
    return service::run_request(transport, call, Redirects::FollowDefault, Wording::Inline);
}

// A 2xx body as JSON, or the decoding text.
inline platform::Result<nlohmann::json> json_body(const http::Response& answer) {
    auto parsed = platform::json::parse(answer.body);
    if (!parsed.ok()) return platform::fail(kDecodeError);
    return std::move(parsed).value();
}

// "{template prefix}{status text}" for a refused answer.
inline platform::Error refused(const std::string& prefix, int status) {
    return platform::fail(prefix + http::status_text(status));
}

// One GET of a listing, `base` + `path` with `query`, through our manual loop, the
// configured token when usable: the 2xx body as JSON, or "{refused_prefix}{status text}",
// or the transport's text.
inline platform::Result<nlohmann::json> manual_get_json(const config::DesktopConfig& cfg, const std::string& base,
                                                        const std::string& path, http::Pairs query,
                                                        const std::string& refused_prefix) {
    return service::with_fresh_client([&](http::Transport& transport) -> platform::Result<nlohmann::json> {
        Call call;
        call.url = base + path;
        call.query = std::move(query);
        call.answer_limit = service::kListAnswerLimit;
        service::add_token_if_usable(call.headers, service::token_for_base(cfg, base));
        auto answer = send_manual(transport, call);
        if (!answer.ok()) return std::move(answer).take_error();
        if (!service::is_success(answer->status)) return refused(refused_prefix, answer->status);
        return json_body(*answer);
    });
}

}  // namespace velmora::groups::detail
