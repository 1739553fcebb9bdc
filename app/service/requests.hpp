#pragma once
// The conventions every service request follows: the client set-ups and their redirect
// handling, the Auth-Token header, and the texts a failed request turns into.
//
// Every loop, whichever set-up, keeps credentials with their origin:
//  - Auth-Token goes only to the origin (scheme, host, port) of the first request;
//  - a redirect from https to http is not followed;
//  - a request whose body (or re-sent query) holds a password or token is not sent on to
//    another origin.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/config/settings.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"
#include "platform/http/curl_client.hpp"

namespace velmora::service {

namespace http = platform::http;

// How redirects are handled.
enum class Redirects {
    // Our loop: at most 4 requests; every 3xx with a usable Location is followed with the
    // same method, headers, body and query pairs.
    Manual,
    // The standard way, as an HTTP client follows by itself: 301, 302, 303, 307 and 308
    // with a Location; 301/302 turn a POST into a GET, 303 anything but HEAD into a GET
    // (without body); at most 3 redirects followed.
    FollowThree,
    // As FollowThree with at most 10 redirects.
    FollowDefault,
    // Our loop of at most 4 requests on top of FollowDefault: each request of the loop is
    // sent through the standard following, and only a 3xx that it hands back (a 300 or a
    // 304, say) with a usable Location is followed by the loop, with the query pairs
    // appended to that target again.
    ManualOverDefault,
};

// Which family of texts the caller's failures read with.
enum class Wording {
    // The account commands: transport failures with their cause, and for the manual loop
    // "{label} failed: too many redirects" and "{label} redirect ({status}) from {url} with
    // no Location header".
    Account,
    // The groups, notifications and metrics commands: cause-free transport texts ("error
    // sending request for url (...)", "builder error"), and for the manual loop "Too many
    // redirects", a 3xx without usable Location as the final answer, and an empty
    // Location meaning the same URL again.
    Inline,
};

// The most an answer body may hold, by the kind of answer a command reads. Each fits the
// largest honest answer of its kind with room to spare; a longer one fails the command
// with "{label} answer too large (over N MB)" ("Service" without a label).
// - small JSON answers (sign-in, a profile, a created group, a status): 1 MB;
inline constexpr std::size_t kSmallAnswerLimit = 1u << 20;
// - listings (up to 500 groups or files, 1000 events, feedback with its quoted passages,
//   a profile picture as a data URL): 16 MB;
inline constexpr std::size_t kListAnswerLimit = 16u << 20;
// - a document with its content, for the document preview: 50 MB, the preview's own limit.
inline constexpr std::size_t kDocumentAnswerLimit = 50u << 20;

struct Call {
    std::string method = "GET";
    std::string url;
    http::Headers headers;
    http::Pairs query;                // appended to the URL's own query
    std::optional<std::string> body;  // give its content type in `headers`
    std::string label;                // names the operation in messages
    bool carries_credentials = false; // the body or query holds a password or a token
    bool read_body = true;            // false: answers end after their head
    std::size_t answer_limit = kSmallAnswerLimit;  // the most body bytes read
};

// Sends `call` through `transport` and follows redirects as `redirects` says. Ends with the
// last answer (its URL, status, headers and whole body) or one error text.
platform::Result<http::Response> run_request(http::Transport& transport, const Call& call, Redirects redirects,
                                             Wording wording);

// POSTs `body` as compact JSON (keys sorted) through the manual loop, with the account
// texts of `label`.
platform::Result<http::Response> post_json_following_redirects(http::Transport& transport, const std::string& url,
                                                               const nlohmann::json& body, std::string_view label,
                                                               bool carries_credentials = false);

// Any method through the manual loop: `headers` go with every request (Auth-Token only to
// the first origin), `query` is appended to every target, `body` (compact JSON) when given.
platform::Result<http::Response> send_request_following_redirects(
    http::Transport& transport, const std::string& method, const std::string& url, const http::Headers& headers,
    const http::Pairs& query, const std::optional<nlohmann::json>& body, std::string_view label,
    bool carries_credentials = false, std::size_t answer_limit = kSmallAnswerLimit);

// A status from 200 to 299.
inline bool is_success(int status) { return status >= 200 && status <= 299; }

// The base without its trailing "/" characters, then `path`.
std::string endpoint(std::string_view base, std::string_view path);

// Runs `body` with a fresh HTTPS client of its own, or fails with the client's text.
template <class Body>
platform::Result<nlohmann::json> with_fresh_client(Body&& body) {
    auto client = http::CurlClient::create();
    if (!client.ok()) return platform::fail(client.error());
    return body(static_cast<http::Transport&>(**client));
}

// Compact JSON with object keys in sorted order; invalid UTF-8 becomes U+FFFD.
std::string compact_json(const nlohmann::json& value);
// The header set of a JSON body.
http::Header json_content_type();
http::Header form_content_type();

inline constexpr std::string_view kAuthHeader = "Auth-Token";

// Adds Auth-Token when `token` exists and is usable as a header value; otherwise the
// request goes out without it.
void add_token_if_usable(http::Headers& headers, const std::optional<std::string>& token);
// Adds Auth-Token whenever `token` exists; an unusable value makes the send fail before
// anything leaves.
void add_token(http::Headers& headers, const std::optional<std::string>& token);

// The configured token for a request to `base`, or nothing. The token belongs to the base
// it was issued for (the configured base_url): a request whose base, brought to canonical
// form, is another one goes without it, whoever chose that base (a page argument, for
// instance). Every command that takes an API base and sends the configured token asks
// here.
std::optional<std::string> token_for_base(const config::DesktopConfig& cfg, std::string_view base);

// A 2xx answer's body as JSON, or "Invalid JSON from {url}: {parser text}".
platform::Result<nlohmann::json> parse_json_body(std::string_view body, const std::string& url);

// The text the page shows for a failed answer's body: `detail` (as is when a string, else
// its compact JSON), else a string `message`, else a string `error`, else the body as
// UTF-8 (bad sequences replaced), trimmed.
std::string parse_api_error(std::string_view body);

// Replaces the value of every "auth_token=" query parameter quoted in `text` by "***".
std::string redact_token_in_urls(std::string text);

}  // namespace velmora::service
