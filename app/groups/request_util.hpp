#pragma once
// Small pieces shared by the groups and documents commands.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace velmora::groups::detail
