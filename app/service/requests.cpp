/*
 * Sends service requests and follows their redirects under rules that keep the token and other
 * credentials from reaching another origin. run_request picks one of three loops by the Redirects
 * value; each loop sends a hop, decides whether the answer is a redirect it follows, asks
 * refuse_hop about the target and goes round again. Error texts from the loops pass through token
 * redaction on the way out, which relies on add_token having registered the token first. The
 * remaining functions build URLs and headers for a Call and turn answer bodies into JSON or
 * readable error text.
 */
#include "app/service/requests.hpp"

#include <functional>

#include "app/config/api_base.hpp"
#include "app/config/config.hpp"
#include "app/config/redaction.hpp"
#include "app/config/unicode.hpp"
#include "app/service/url_ops.hpp"
#include "platform/http/status.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace velmora::service {
namespace {

// Covers the whole 3xx range, so 300 and 304 count too. run_manual and the outer loop of
// run_manual_over_following use this wider test.
bool is_redirect(int status) { return status >= 300 && status <= 399; }

// Leaves out 3xx codes such as 300 and 304, which run_following returns to its caller as ordinary
// answers.
bool followed_by_standard_clients(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A Location value counts only when it holds nothing but bytes 32-126 and tabs.
std::optional<std::string> usable_location(const http::Response& answer) {
    auto value = http::find_header(answer.headers, "Location");
    if (!value) return std::nullopt;
    // An unencoded "é" arrives in UTF-8 as bytes 195 and 169, both above 126, so such a header is
    // treated as if it were absent. An empty value passes, and callers that mind have to test for
    // it.
    for (unsigned char c : *value)
        if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    return std::string(*value);
}

// A body over the limit is worded around the call's label, with "Service" standing in for an empty
// one, whatever the wording. Other failures use the long message for Account and the brief one
// otherwise.
std::string transport_text(const Call& call, const http::Failure& failure, Wording wording) {
    if (failure.kind == http::FailureKind::TooLarge)
        return (call.label.empty() ? std::string("Service") : call.label) + " " + failure.detail;
    return wording == Wording::Account ? failure.message() : failure.brief();
}

// The request of one hop, with the body limit of the call. A redirect that the loop will
// follow is dropped when its head has arrived, its body unread.
http::Request hop_request(const Call& call, std::function<bool(const http::Response&)> followed) {
    http::Request request;
    request.method = call.method;
    request.body = call.body;
    request.read_body = call.read_body;
    request.max_body = call.answer_limit;
    // The transport asks this once it has the head. The predicate has to agree with the loop's own
    // redirect test: if it said yes to an answer the loop then returns, the caller would get that
    // answer without its body.
    request.skip_body = std::move(followed);
    return request;
}

// "Login redirect (307 Temporary Redirect) from https://host/login".
std::string redirect_prefix(const Call& call, const http::Response& answer) {
    std::string text = call.label.empty() ? "Redirect" : call.label + " redirect";
    return text + " (" + http::status_text(answer.status) + ") from " + answer.url;
}

// A URL whose origin cannot be parsed counts as not https.
bool is_https(std::string_view url) {
    auto origin = origin_of(url);
    return origin && origin->scheme == "https";
}

// The headers of a request to `url` in a run that began at `first_url`.
http::Headers headers_for(const http::Headers& headers, std::string_view first_url, std::string_view url) {
    // Works on a copy, so the caller's list keeps the token. A run that leaves the first origin
    // loses the header for that hop and gets it back if a later redirect returns there.
    http::Headers out = headers;
    if (!same_origin(first_url, url)) http::remove_header(out, kAuthHeader);
    return out;
}

// Refuses to go on to `next` when that would hand credentials to someone else.
std::optional<std::string> refuse_hop(const Call& call, const http::Response& answer, const std::string& first_url,
                                      const std::string& next, bool resends_secrets) {
    // A target that does not parse is left to the transport, which refuses it before
    // anything is sent (its invalid-URL text): it reaches no other origin.
    auto target = origin_of(next);
    if (!target) return std::nullopt;
    // Stops a downgrade whether or not the call carries credentials. A run that is on http already
    // may go on over http.
    if (is_https(answer.url) && target->scheme == "http")
        return redirect_prefix(call, answer) + " refused: the target " + next + " is not https";
    // Concerns secrets in the body or query, which headers_for cannot strip. The comparison is
    // with the first URL, not the previous hop, so a run may return to where it began.
    if (resends_secrets && !same_origin(first_url, next))
        return redirect_prefix(call, answer) + " refused: the request carries credentials and the target " + next +
               " is another origin";
    return std::nullopt;
}

// Repeats the same method, body and query at every hop and never turns a POST into a GET. An
// answer outside 3xx is returned whatever its status, so callers must check for success
// themselves.
platform::Result<http::Response> run_manual(http::Transport& transport, const Call& call, Wording wording) {
    constexpr int kBudget = 4;
    const std::string first_url = http::append_query(call.url, call.query);
    http::Request request = hop_request(call, [&](const http::Response& head) {
        if (!is_redirect(head.status)) return false;
        auto location = usable_location(head);
        // Mirrors the test in the loop below: under Account an empty Location is an error, while
        // the other wording goes on and resolves it against the current URL.
        return location && (wording != Wording::Account || !location->empty());
    });
    std::string url = call.url;
    for (int sent = 1;; ++sent) {
        // The query is added again to each redirect target. With a query of a=1 and a redirect to
        // /x, the second request goes to /x with a=1 as well. `url` is kept without the query so
        // that it is not added twice.
        request.url = sent == 1 ? first_url : http::append_query(url, call.query);
        request.headers = headers_for(call.headers, first_url, request.url);
        http::SendResult result = transport.send(request);
        if (!result.ok()) return platform::fail(transport_text(call, result.failure(), wording));
        http::Response& answer = result.response();
        if (!is_redirect(answer.status)) return std::move(answer);

        std::optional<std::string> location = usable_location(answer);
        std::string next;
        if (wording == Wording::Account) {
            // Under Account a redirect that leads nowhere is a failure; with the other wording the
            // caller receives the 3xx answer itself.
            if (!location || location->empty())
                return platform::fail(redirect_prefix(call, answer) + " with no Location header");
        } else if (!location) {
            return std::move(answer);
        }
        // A Location that cannot be resolved is used as it stands, leaving the transport to reject
        // it.
        next = resolve_reference(answer.url, *location).value_or(*location);

        // Counts requests, not redirects: answers 1 to 3 may be followed, and a redirect in the
        // fourth answer ends the run.
        if (sent >= kBudget)
            return platform::fail(wording == Wording::Account ? call.label + " failed: too many redirects"
                                                              : std::string("Too many redirects"));
        // Body and query travel along on every hop here, so the flag of the call applies
        // unchanged.
        bool resends_secrets = call.carries_credentials;
        if (auto refusal = refuse_hop(call, answer, first_url, next, resends_secrets)) return platform::fail(*refusal);
        url = next;
    }
}

// `origin_url`: the URL whose origin keeps Auth-Token; the run's own first URL when empty.
platform::Result<http::Response> run_following(http::Transport& transport, const Call& call, int max_redirects,
                                               Wording wording, std::string_view origin_url = {}) {
    // The three conditions are the ones the loop tests below before it goes on. An answer failing
    // one of them is handed back, so its body has to be read.
    http::Request request = hop_request(call, [](const http::Response& head) {
        if (!followed_by_standard_clients(head.status)) return false;
        auto location = usable_location(head);
        return location && resolve_reference(head.url, *location).has_value();
    });
    request.url = http::append_query(call.url, call.query);
    // Fixed for the whole run. run_manual_over_following passes its own first URL, so that a later
    // outer hop to another origin does not count as the start and receive the token.
    const std::string first_url = origin_url.empty() ? request.url : std::string(origin_url);
    // A separate copy, because a switch to GET removes content headers for all later hops, while
    // the token is filtered per hop in headers_for.
    http::Headers headers = call.headers;
    for (int followed = 0;; ++followed) {
        request.headers = headers_for(headers, first_url, request.url);
        http::SendResult result = transport.send(request);
        if (!result.ok()) return platform::fail(transport_text(call, result.failure(), wording));
        http::Response& answer = result.response();
        if (!followed_by_standard_clients(answer.status)) return std::move(answer);
        std::optional<std::string> location = usable_location(answer);
        if (!location) return std::move(answer);
        std::optional<std::string> next = resolve_reference(answer.url, *location);
        if (!next) return std::move(answer);

        // With max_redirects 3, up to four requests are sent: `followed` is 3 when the fourth
        // answer arrives, and a further redirect fails here before its target is examined.
        if (followed >= max_redirects) {
            std::string text = "error following redirect for url (" + answer.url + ")";
            if (wording == Wording::Account) text += ": more than " + std::to_string(max_redirects) + " redirects";
            return platform::fail(text);
        }
        // A 303 turns everything but HEAD into GET, and 301 or 302 do so only for POST. A PUT
        // answered with 301 stays a PUT, and 307 or 308 keep method and body.
        bool to_get = (answer.status == 303 && request.method != "HEAD") ||
                      ((answer.status == 301 || answer.status == 302) && request.method == "POST");
        if (to_get) {
            request.method = "GET";
            request.body.reset();
            // These describe a body that is no longer sent.
            http::remove_header(headers, "Content-Type");
            http::remove_header(headers, "Content-Length");
        }
        // Must come after the switch to GET, which drops the body. A POST with credentials
        // answered by 303 may therefore go on to another origin as a bare GET, while the same POST
        // answered by 307 is refused.
        bool resends_secrets = call.carries_credentials && request.body.has_value();
        if (auto refusal = refuse_hop(call, answer, first_url, *next, resends_secrets)) return platform::fail(*refusal);
        request.url = *next;
    }
}

// Runs two loops: the inner one follows the standard redirects, up to 10 each time, and the outer
// one handles 3xx answers the inner one gives back, such as a 300 with a Location. Each outer hop
// starts again from the call's own method, body and headers, even if the inner loop had switched
// to GET.
platform::Result<http::Response> run_manual_over_following(http::Transport& transport, const Call& call,
                                                           Wording wording) {
    constexpr int kBudget = 4;
    const std::string first_url = http::append_query(call.url, call.query);
    Call hop = call;
    // The outer loop puts the query into hop.url itself; left in place, run_following would append
    // it a second time.
    hop.query.clear();
    std::string url = call.url;
    for (int sent = 1;; ++sent) {
        hop.url = sent == 1 ? first_url : http::append_query(url, call.query);
        auto result = run_following(transport, hop, 10, wording, first_url);
        if (!result.ok()) return result;
        http::Response& answer = *result;
        if (!is_redirect(answer.status)) return result;
        std::optional<std::string> location = usable_location(answer);
        // A 3xx without a usable Location, such as a plain 304, is the final answer and not a
        // failure.
        if (!location) return result;
        std::string next = resolve_reference(answer.url, *location).value_or(*location);
        // Four inner runs at most, each with its own allowance of redirects.
        if (sent >= kBudget) return platform::fail("Too many redirects");
        if (auto refusal = refuse_hop(call, answer, first_url, next, call.carries_credentials))
            return platform::fail(*refusal);
        url = next;
    }
}

}  // namespace

platform::Result<http::Response> run_request(http::Transport& transport, const Call& call, Redirects redirects,
                                             Wording wording) {
    // Wrapped in a lambda called on the spot, so that all three loops share the one exit below
    // where failures are redacted. Successful answers leave unredacted; parse_api_error does that
    // for error bodies.
    auto answer = [&]() -> platform::Result<http::Response> {
        switch (redirects) {
            case Redirects::Manual: return run_manual(transport, call, wording);
            case Redirects::FollowThree: return run_following(transport, call, 3, wording);
            case Redirects::FollowDefault: return run_following(transport, call, 10, wording);
            case Redirects::ManualOverDefault: return run_manual_over_following(transport, call, wording);
        }
        return platform::fail("unknown redirect handling");
    }();
    // The texts of a failed loop quote URLs the service chose (redirect targets), which
    // may carry the token.
    if (!answer.ok()) return platform::fail(config::redact_known_tokens(std::move(answer).take_error().message));
    return answer;
}

std::string endpoint(std::string_view base, std::string_view path) {
    std::string url(base);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + std::string(path);
}

// Gives a single line without spaces. The replace handler matters: by default dump throws on
// strings that are not valid UTF-8, while here the bad bytes become the replacement character.
std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

http::Header json_content_type() { return {"Content-Type", "application/json"}; }
http::Header form_content_type() { return {"Content-Type", "application/x-www-form-urlencoded"}; }

platform::Result<http::Response> post_json_following_redirects(http::Transport& transport, const std::string& url,
                                                               const nlohmann::json& body, std::string_view label,
                                                               bool carries_credentials) {
    return send_request_following_redirects(transport, "POST", url, {}, {}, body, label, carries_credentials);
}

// Fills a Call from loose arguments and runs it with manual redirects, so method, body and query
// are repeated at each hop. Without a JSON body the caller's headers are sent as given.
platform::Result<http::Response> send_request_following_redirects(
    http::Transport& transport, const std::string& method, const std::string& url, const http::Headers& headers,
    const http::Pairs& query, const std::optional<nlohmann::json>& body, std::string_view label,
    bool carries_credentials, std::size_t answer_limit) {
    Call call;
    call.answer_limit = answer_limit;
    call.method = method;
    call.url = url;
    call.headers = headers;
    call.query = query;
    call.label = std::string(label);
    call.carries_credentials = carries_credentials;
    if (body) {
        call.body = compact_json(*body);
        // Any content type from the caller goes first, so the request does not carry two.
        http::remove_header(call.headers, "Content-Type");
        call.headers.push_back(json_content_type());
    }
    return run_request(transport, call, Redirects::Manual, Wording::Account);
}

// A token that cannot stand in a header value is left out and the request goes on without it.
void add_token_if_usable(http::Headers& headers, const std::optional<std::string>& token) {
    if (token && http::header_value_usable(*token)) add_token(headers, token);
}

// Registers the token before it is put into the headers, so that redact_known_tokens can already
// recognise it if this request fails and its error text quotes it. An absent token changes
// nothing.
void add_token(http::Headers& headers, const std::optional<std::string>& token) {
    if (!token) return;
    // A token the page passes in (the connection checks) is as secret as the stored one.
    config::remember_token(*token);
    headers.push_back({std::string(kAuthHeader), *token});
}

// Both sides are compared in normalized form. An empty base gets no token, even if the configured
// one is empty as well.
std::optional<std::string> token_for_base(const config::DesktopConfig& cfg, std::string_view base) {
    if (!cfg.auth_token) return std::nullopt;
    std::string wanted = config::normalize_base(base);
    if (wanted.empty() || wanted != config::token_base(cfg.base_url)) return std::nullopt;
    return cfg.auth_token;
}

// The error names the URL, which can hold a token in its query, so the whole message is redacted.
platform::Result<nlohmann::json> parse_json_body(std::string_view body, const std::string& url) {
    auto value = platform::json::parse(body);
    if (!value.ok())
        return platform::fail(config::redact_known_tokens("Invalid JSON from " + url + ": " + value.error()));
    return value;
}

namespace {

std::string api_error_text(std::string_view body) {
    // An answer nested too deep to handle reads as text, like any other non-JSON body.
    auto parsed = platform::json::parse(body);
    if (parsed && parsed->is_object()) {
        const nlohmann::json& value = *parsed;
        // "detail" comes first and is accepted in any type, whereas "message" and "error" count
        // only as strings. {"detail": [1], "message": "no"} gives "[1]", and {"message": 5,
        // "error": "no"} gives "no".
        if (auto it = value.find("detail"); it != value.end())
            return it->is_string() ? it->get<std::string>() : compact_json(*it);
        if (auto it = value.find("message"); it != value.end() && it->is_string()) return it->get<std::string>();
        if (auto it = value.find("error"); it != value.end() && it->is_string()) return it->get<std::string>();
    }
    // Reached by bodies that are not JSON and by JSON without a fitting key; both are shown as
    // trimmed text, and an empty body gives an empty string.
    return std::string(config::trim_unicode(platform::text::repair_utf8(body)));
}

}  // namespace

// The service's text, with any token it echoes replaced: the page shows it, logs it and
// records it as a metric.
std::string parse_api_error(std::string_view body) { return config::redact_known_tokens(api_error_text(body)); }

// Replaces the value of each auth_token parameter in free text that may contain several URLs.
// "?auth_token=abc&x=1" becomes "?auth_token=***&x=1".
std::string redact_token_in_urls(std::string text) {
    static constexpr std::string_view kKey = "auth_token=";
    size_t at = 0;
    while ((at = text.find(kKey, at)) != std::string::npos) {
        // The name has to follow '?' or '&', so "my_auth_token=abc" is passed over and stays as it
        // is.
        bool starts_param = at > 0 && (text[at - 1] == '?' || text[at - 1] == '&');
        size_t value = at + kKey.size();
        if (!starts_param) {
            at = value;
            continue;
        }
        // Besides '&' and '#', a closing parenthesis or white space ends the value, since messages
        // such as "for url (...)" put URLs in the middle of a sentence.
        size_t end = text.find_first_of("&#) \t\r\n", value);
        if (end == std::string::npos) end = text.size();
        text.replace(value, end - value, "***");
        // Continues behind the three asterisks just written, so the search moves forward even when
        // the value was empty.
        at = value + 3;
    }
    return text;
}

}  // namespace velmora::service
