/*
 * Turns the configured account into HTTP calls and the service's answers into JSON results. Each
 * public function has two forms: one works on a transport it is handed, the other obtains one
 * through with_fresh_client. Configuration is read at the start of a load or update, the request
 * goes through run_request, and both loading and a successful profile update end in load_profile.
 * A failed update becomes an error result, whereas a failed read inside load_profile shows up as
 * empty fields.
 */
#include "app/service/profile.hpp"

#include "app/config/api_base.hpp"
#include "app/config/config.hpp"
#include "app/config/unicode.hpp"
#include "app/service/requests.hpp"
#include "platform/http/curl_client.hpp"
#include "platform/http/status.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/encode.hpp"

namespace velmora::service {
namespace {

// Absent, empty and whitespace-only values count alike, so a token or user id of "  " in the
// configuration means signed out.
bool blank(const std::optional<std::string>& text) {
    return !text || config::trim_unicode(*text).empty();
}

// A present api_base wins even when it is an empty string; cfg.base_url is used only when the
// optional holds nothing.
std::string base_of(const config::DesktopConfig& cfg, const std::optional<std::string>& api_base) {
    return config::normalize_base(api_base ? *api_base : cfg.base_url);
}

// Builds the object with the same six keys whatever the outcome, so a reader can tell signed out
// from a failed lookup by signed_in alone, not by a missing key.
nlohmann::json profile(bool signed_in, std::string user_id, std::string username, std::string name,
                       std::string role, std::string image) {
    return {{"name", std::move(name)},          {"profile_image_url", std::move(image)},
            {"role", std::move(role)},          {"signed_in", signed_in},
            {"user_id", std::move(user_id)},    {"username", std::move(username)}};
}

// The JSON object of a 2xx answer, or nothing.
std::optional<nlohmann::json> object_answer(const platform::Result<http::Response>& answer) {
    if (!answer.ok() || !is_success(answer->status)) return std::nullopt;
    // The value may be any JSON type here, for example an array; string_member makes the check for
    // an object.
    auto parsed = platform::json::parse(answer->body);
    if (!parsed.ok()) return std::nullopt;
    return std::move(parsed).value();
}

// Gives an empty string for a lost answer, a value that is not an object, a missing key or a
// member of another type. The is_string test matters because get<std::string>() throws on other
// types: {"name": null} has to yield "" and not end the whole load.
std::string string_member(const std::optional<nlohmann::json>& value, const char* key) {
    if (!value || !value->is_object()) return {};
    auto it = value->find(key);
    return it != value->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Makes two independent requests and merges them. Neither result is tested before the next step,
// so a record that fails with 500 still lets the picture through, and the profile then says
// signed_in true with empty name, username and role.
platform::Result<nlohmann::json> load_profile(http::Transport& transport, const config::DesktopConfig& cfg,
                                              const std::string& base) {
    // Kept exactly as configured, since the signed-out answer returns it too; blank() trims only
    // for its test.
    const std::string user_id = cfg.user_id.value_or("");
    if (blank(cfg.auth_token) || blank(cfg.user_id)) return profile(false, user_id, "", "", "", "");

    Call user;
    user.url = endpoint(base, "/load_user_by_id");
    user.query = {{"user_id", user_id}};
    auto record = object_answer(run_request(transport, user, Redirects::FollowThree, Wording::Account));

    Call image;
    image.url = endpoint(base, "/get_profile_image");
    image.query = {{"variant", "avatar"}};
    image.answer_limit = kListAnswerLimit;  // the picture may come as a data URL
    // token_for_base yields nothing when the base in use is not the one the token belongs to, and
    // add_token then adds no header. The picture is still requested in that case.
    add_token(image.headers, token_for_base(cfg, base));
    auto picture = object_answer(run_request(transport, image, Redirects::FollowThree, Wording::Account));

    return profile(true, user_id, string_member(record, "username"), string_member(record, "name"),
                   string_member(record, "role"), string_member(picture, "url"));
}

}  // namespace

platform::Result<nlohmann::json> load_account_profile(http::Transport& transport,
                                                      const std::optional<std::string>& api_base) {
    config::DesktopConfig cfg = config::read_cfg();
    return load_profile(transport, cfg, base_of(cfg, api_base));
}

platform::Result<nlohmann::json> load_account_profile(const std::optional<std::string>& api_base) {
    config::DesktopConfig cfg = config::read_cfg();
    // load_profile repeats this test for callers that bring their own transport. Testing here
    // first lets a signed-out user be answered without setting up a client.
    if (blank(cfg.auth_token) || blank(cfg.user_id))
        return profile(false, cfg.user_id.value_or(""), "", "", "", "");
    return with_fresh_client(
        [&](http::Transport& transport) { return load_profile(transport, cfg, base_of(cfg, api_base)); });
}

// Checks run in a fixed order: a blank token is reported before missing fields, and both before
// anything is sent. The user id is not needed for the update itself; load_profile looks at it
// afterwards.
platform::Result<nlohmann::json> update_account_profile(http::Transport& transport,
                                                        const std::optional<std::string>& api_base,
                                                        const std::optional<std::string>& name,
                                                        const std::optional<std::string>& role) {
    config::DesktopConfig cfg = config::read_cfg();
    if (blank(cfg.auth_token)) return platform::fail("Not signed in.");
    const std::string base = base_of(cfg, api_base);

    http::Pairs fields;
    // An absent argument leaves its field out of the form, while a present one is sent trimmed.
    // With name "  Ann " and no role the form holds only name "Ann"; with name " " it holds name
    // with an empty value.
    if (name) fields.emplace_back("name", std::string(config::trim_unicode(*name)));
    if (role) fields.emplace_back("role", std::string(config::trim_unicode(*role)));
    if (fields.empty()) return platform::fail("No profile fields to update.");

    Call call;
    call.method = "POST";
    call.url = endpoint(base, "/update_user");
    call.headers = {form_content_type()};
    add_token(call.headers, token_for_base(cfg, base));
    call.body = http::form_encode(fields);
    auto answer = run_request(transport, call, Redirects::FollowThree, Wording::Account);
    if (!answer.ok()) return std::move(answer).take_error();
    // The configuration is read again for the reload, but the base stays the one that was just
    // updated, so the answer comes from the same service.
    if (is_success(answer->status)) return load_profile(transport, config::read_cfg(), base);
    return platform::fail("Failed to update profile (" + http::status_text(answer->status) +
                          "): " + parse_api_error(answer->body));
}

platform::Result<nlohmann::json> update_account_profile(const std::optional<std::string>& api_base,
                                                        const std::optional<std::string>& name,
                                                        const std::optional<std::string>& role) {
    return with_fresh_client(
        [&](http::Transport& transport) { return update_account_profile(transport, api_base, name, role); });
}

namespace {

// The answer of a request whose body was lost on the way, as its head alone: the flags
// update needs the status only (the body of a success is not read, that of a failure is
// shown when it came whole). A redirect whose body was lost stays a failure.
class HeadOfALostBody : public http::Transport {
public:
    explicit HeadOfALostBody(http::Transport& inner) : inner_(inner) {}
    // Passes everything through except a failure of kind Body with a final status. For example, a
    // 200 whose body broke off becomes a successful response with status 200 and an empty body,
    // which run_request then treats like any other answer.
    http::SendResult send(const http::Request& request) override {
        http::SendResult result = inner_.send(request);
        if (result.ok() || result.failure().kind != http::FailureKind::Body) return result;
        const int status = result.failure().status;
        // The head built below carries no headers. A 302 turned into one would reach run_following
        // without a Location and be returned as the final answer, so redirects keep their failure,
        // as do statuses under 200.
        if (status < 200 || (status >= 300 && status <= 399)) return result;
        // Never reset, so one instance should serve a single run of requests.
        body_lost_ = true;
        http::Response head;
        head.status = status;
        head.url = request.url;
        return head;
    }
    bool body_lost() const { return body_lost_; }

private:
    // Not owned: the wrapped transport has to outlive this object.
    http::Transport& inner_;
    bool body_lost_ = false;
};

}  // namespace

// Unlike the profile update, this goes ahead without a token; add_token then adds no header. The
// token needs no token_for_base check because the request goes to the configured base itself.
platform::Result<nlohmann::json> update_user_flags(http::Transport& transport, bool include_own_documents_in_feedback,
                                                   bool default_publish) {
    config::DesktopConfig cfg = config::read_cfg();
    auto text = [](bool value) { return std::string(value ? "true" : "false"); };
    Call call;
    call.method = "POST";
    call.url = endpoint(config::normalize_base(cfg.base_url), "/update_user");
    call.headers = {form_content_type()};
    add_token(call.headers, cfg.auth_token);
    call.body = http::form_encode({{"include_own_documents_in_feedback", text(include_own_documents_in_feedback)},
                                   {"default_publish", text(default_publish)}});
    HeadOfALostBody heads(transport);
    auto answer = run_request(heads, call, Redirects::FollowDefault, Wording::Account);
    if (!answer.ok()) return std::move(answer).take_error();
    if (is_success(answer->status)) return nlohmann::json(nullptr);
    // Bytes that are not valid UTF-8 are repaired before trimming, as the text ends up in the
    // error message.
    std::string body = platform::text::repair_utf8(answer->body);
    std::string shown(config::trim_unicode(body));
    std::string status = http::status_text(answer->status);
    // Without a usable body the message stops after the status, so it does not end in a stray
    // space.
    if (shown.empty() || heads.body_lost()) return platform::fail("Failed to update settings: " + status);
    return platform::fail("Failed to update settings: " + status + " " + shown);
}

platform::Result<nlohmann::json> update_user_flags(bool include_own_documents_in_feedback, bool default_publish) {
    return with_fresh_client([&](http::Transport& transport) {
        return update_user_flags(transport, include_own_documents_in_feedback, default_publish);
    });
}

}  // namespace velmora::service
