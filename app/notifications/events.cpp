// The service's notification events: one page of the list, and the acknowledge, dismiss
// and share actions on one event.
#include <string>

#include "app/config/api_base.hpp"
#include "app/config/config.hpp"
#include "app/notifications/notifications.hpp"
#include "app/service/requests.hpp"
#include "platform/http/status.hpp"
#include "platform/json/json.hpp"
#include "platform/url/encode.hpp"

namespace velmora::notifications {
namespace {

namespace http = platform::http;

constexpr const char* kDecodeError = "error decoding response body";

std::string flag_text(std::optional<bool> flag) { return flag.value_or(false) ? "true" : "false"; }

// One request to `path` below the API base (the argument when given, an empty one
// included, else the configured base_url) through the manual redirect loop, with the
// configured token when it belongs to that base and is a usable header value. Answers the
// 2xx answer, or "{refused_prefix}{status text}" for any other final status, or the
// transport's text.
Result<http::Response> send_event_request(const std::optional<std::string>& api_base, service::Call call,
                                          const std::string& path, const std::string& refused_prefix) {
    const auto cfg = config::read_cfg();
    const std::string base = config::normalize_base(api_base ? *api_base : cfg.base_url);
    call.url = service::endpoint(base, path);
    service::add_token_if_usable(call.headers, service::token_for_base(cfg, base));
    auto client = http::CurlClient::create();
    if (!client.ok()) return platform::fail(client.error());
    auto answer = service::run_request(**client, call, service::Redirects::Manual, service::Wording::Inline);
    if (!answer.ok()) return answer;
    if (!service::is_success(answer->status)) return platform::fail(refused_prefix + http::status_text(answer->status));
    return answer;
}

// The path of an action on one event; the id fills exactly one segment.
std::string action_path(const std::string& event_id, const char* action) {
    return "/notification_events/" + platform::url::encode_path_segment(event_id) + "/" + action;
}

Result<nlohmann::json> post_action(const std::string& event_id, const std::optional<std::string>& api_base,
                                   const char* action, const std::string& refused_prefix,
                                   std::optional<nlohmann::json> body = std::nullopt) {
    service::Call call;
    call.method = "POST";
    if (body) {
        call.headers.push_back(service::json_content_type());
        call.body = service::compact_json(*body);
    }
    auto answer = send_event_request(api_base, std::move(call), action_path(event_id, action), refused_prefix);
    if (!answer.ok()) return std::move(answer).take_error();
    return action_reply(answer->body);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> events_query_pairs(const EventsQuery& q) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.emplace_back("page", std::to_string(q.page.value_or(1)));
    pairs.emplace_back("page_size", std::to_string(q.page_size.value_or(100)));
    if (q.group_id && !q.group_id->empty()) pairs.emplace_back("group_id", *q.group_id);
    pairs.emplace_back("include_acknowledged", flag_text(q.include_acknowledged));
    pairs.emplace_back("include_dismissed", flag_text(q.include_dismissed));
    return pairs;
}

nlohmann::json event_list_from_reply(const nlohmann::json& reply) {
    nlohmann::json out = {{"events", nullptr}, {"total_count", nullptr}};
    if (!reply.is_object()) return out;
    for (const char* key : {"events", "total_count"}) {
        auto it = reply.find(key);
        if (it != reply.end()) out[key] = *it;
    }
    return out;
}

nlohmann::json action_reply(std::string_view body) {
    auto parsed = platform::json::parse(body);
    if (!parsed.ok()) return nullptr;
    return std::move(parsed).value();
}

Result<nlohmann::json> get_notification_events(const EventsQuery& q) {
    service::Call call;
    call.answer_limit = service::kListAnswerLimit;  // up to 1000 events
    call.query = events_query_pairs(q);
    auto answer = send_event_request(q.api_base, std::move(call), "/notification_events", "Notifications failed: ");
    if (!answer.ok()) return std::move(answer).take_error();
    auto parsed = platform::json::parse(answer->body);
    if (!parsed.ok()) return platform::fail(kDecodeError);
    return event_list_from_reply(*parsed);
}

Result<nlohmann::json> acknowledge_notification_event(const std::string& event_id,
                                                      const std::optional<std::string>& api_base) {
    return post_action(event_id, api_base, "acknowledge", "Acknowledge failed: ");
}

Result<nlohmann::json> dismiss_notification_event(const std::string& event_id,
                                                  const std::optional<std::string>& api_base) {
    return post_action(event_id, api_base, "dismiss", "Dismiss failed: ");
}

Result<nlohmann::json> share_notification_event(const std::string& event_id, const std::optional<std::string>& note,
                                                const std::optional<std::string>& api_base) {
    const nlohmann::json body = {{"note", note ? nlohmann::json(*note) : nlohmann::json(nullptr)}};
    return post_action(event_id, api_base, "share", "Share failed: ", body);
}

}  // namespace velmora::notifications
