// Documents (metadata, feedback, the publish switch) and the activity feed.
#include <string>

#include "app/config/api_base.hpp"
#include "app/config/config.hpp"
#include "app/config/state.hpp"
#include "app/config/unicode.hpp"
#include "app/groups/groups.hpp"
#include "app/groups/request_util.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/encode.hpp"

namespace velmora::groups {
namespace {

using namespace detail;

// " - {body}" for a refused publish whose body holds text, else nothing.
std::string error_detail(const http::Response& answer) {
    // The body can hold any bytes, so it is repaired before it is trimmed and joined to the
    // message. A body of "  no rights" and a line break gives " - no rights"; one of whitespace
    // alone gives nothing, so the message never ends in a bare dash.
    const std::string body = platform::text::repair_utf8(answer.body);
    const std::string shown(config::trim_unicode(body));
    return shown.empty() ? std::string() : " - " + shown;
}

}  // namespace

// Answers the body of a 2xx reply as JSON. The address and the token are both chosen from the one
// normalized base, so they must be changed together.
Result<nlohmann::json> get_document_meta(const std::string& doc_id) {
    const auto cfg = config::read_cfg();
    const std::string base = config::normalize_base(cfg.base_url);
    return service::with_fresh_client([&](http::Transport& transport) -> Result<nlohmann::json> {
        Call call;
        call.url = base + "/load_document_by_id";
        call.query = {{"document_id", doc_id}};
        call.answer_limit = service::kDocumentAnswerLimit;  // the document's content, for its preview
        service::add_token(call.headers, service::token_for_base(cfg, base));
        // The standard client follows the ordinary redirects by itself; our loop takes only
        // the 3xx answers it hands back.
        auto answer = service::run_request(transport, call, Redirects::ManualOverDefault, Wording::Inline);
        if (!answer.ok()) return std::move(answer).take_error();
        // An answer that is ok() only means that a reply arrived; a 404 gets this far too, so the
        // status needs its own check before the body is parsed.
        if (!service::is_success(answer->status)) return refused("Load document failed: ", answer->status);
        return json_body(*answer);
    });
}

Result<nlohmann::json> get_document_feedback(const std::string& doc_id) {
    const auto cfg = config::read_cfg();
    const std::string base = config::normalize_base(cfg.base_url);
    return service::with_fresh_client([&](http::Transport& transport) -> Result<nlohmann::json> {
        Call call;
        // The id is part of the path here, not a query value, so it is encoded as one segment; a
        // "/" or "?" left in it would change which address is called.
        call.url = base + "/documents/" + platform::url::encode_path_segment(doc_id) + "/feedback";
        call.answer_limit = service::kListAnswerLimit;
        // The header goes along even when signed out, then empty.
        service::add_token(call.headers, service::token_for_base(cfg, base).value_or(""));
        auto answer = send_standard(transport, call);
        if (!answer.ok()) return std::move(answer).take_error();
        if (!service::is_success(answer->status)) return refused("Feedback failed: ", answer->status);
        return json_body(*answer);
    });
}

// Answers null once either of two requests gets a 2xx. POST 405 then GET 200 succeeds; POST 403
// fails at once with that reply's text; POST 404 then GET 500 reports only the 500.
Result<nlohmann::json> set_document_publish(const std::string& doc_id, bool is_published) {
    const auto cfg = config::read_cfg();
    const std::string base = config::normalize_base(cfg.base_url);
    const std::string flag = is_published ? "true" : "false";
    return service::with_fresh_client([&](http::Transport& transport) -> Result<nlohmann::json> {
        const auto token = service::token_for_base(cfg, base);
        Call post;
        post.method = "POST";
        post.url = base + "/update_doc";
        post.headers = {service::form_content_type()};
        service::add_token(post.headers, token);
        post.body = http::form_encode({{"doc_id", doc_id}, {"is_published", flag}});
        auto answer = send_standard(transport, post);
        // A POST that got no usable answer ends here, without trying the second address.
        if (!answer.ok()) return std::move(answer).take_error();
        if (service::is_success(answer->status)) return nlohmann::json(nullptr);
        // Any 404 or 405 leads on to the second request, whatever its body says, and that body is
        // dropped.
        if (answer->status != 404 && answer->status != 405)
            return platform::fail("Publish update failed: " + http::status_text(answer->status) +
                                  error_detail(*answer));

        // The service without /update_doc takes the same change as a GET.
        Call fallback;
        fallback.url = base + "/publish_doc";
        fallback.query = {{"doc_id", doc_id}, {"is_published", flag}};
        service::add_token(fallback.headers, token);
        auto second = send_standard(transport, fallback);
        if (!second.ok()) return std::move(second).take_error();
        if (service::is_success(second->status)) return nlohmann::json(nullptr);
        return platform::fail("Publish update failed: " + http::status_text(second->status) + error_detail(*second));
    });
}

// Answers {activities, source}, where source tells which list was used. A local list is returned
// whole, without the page size or the own-activities setting that the service request carries;
// api_base matters only when there is no such list.
Result<nlohmann::json> get_activity(const std::optional<std::string>& api_base) {
    // The sync agent's own list comes first; it needs no sign-in.
    const auto shared_state = config::read_state_polled_members();
    // A reference into what shared_state holds, so shared_state has to outlive it and the iterator
    // below.
    const nlohmann::json& state = *shared_state;
    if (state.is_object()) {
        auto local = state.find("activities");
        // An empty list counts as none: "activities": [] goes on to the service.
        if (local != state.end() && local->is_array() && !local->empty())
            return nlohmann::json{{"activities", *local}, {"source", "state"}};
    }

    const auto cfg = config::read_cfg();
    // Must stay ahead of the query below, which dereferences user_id.
    if (!cfg.user_id) return platform::fail("Missing user_id. Please sign in.");
    // A given api_base replaces the configured one even when it is empty text. Trailing slashes
    // are then dropped because the path passed below starts with its own.
    std::string base = config::normalize_base(api_base ? *api_base : cfg.base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto reply = manual_get_json(cfg, base, "/get_activity_feed",
                                 {{"user_id", *cfg.user_id},
                                  {"page", "1"},
                                  {"page_size", "20"},
                                  {"include_own_activities", cfg.include_own_activities ? "true" : "false"}},
                                 "Activity failed: ");
    if (!reply.ok()) return reply;
    // Stays null when the reply is no object or lacks the member. That is still a success, so
    // callers must accept null as well as a list.
    nlohmann::json activities = nullptr;
    if (reply->is_object()) {
        auto it = reply->find("activities");
        if (it != reply->end()) activities = *it;
    }
    return nlohmann::json{{"activities", std::move(activities)}, {"source", "api"}};
}

}  // namespace velmora::groups
