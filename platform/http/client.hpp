#pragma once
// The HTTP request/answer model and the transport interface. A transport sends exactly one
// request as built (method, URL, headers, body; no user agent, no default headers) and
// never follows a redirect; redirect loops live above it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/result.hpp"

namespace platform::http {

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

// An ordered list of name/value pairs (query strings and form bodies).
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The value of the first header called `name` (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
// Removes every header called `name` (ASCII case-insensitive).
void remove_header(Headers& headers, std::string_view name);

struct Response;

// What an answer body may hold when the caller says nothing: enough for any ordinary JSON
// answer, far from what would hurt the program.
inline constexpr std::size_t kDefaultMaxBody = 16u << 20;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;  // sent as is; give the content type in `headers`
    bool read_body = true;            // false: the answer ends after its head
    // The most body bytes read; a longer answer (or one that announces a longer length)
    // fails with FailureKind::TooLarge, holding at most this much meanwhile.
    std::size_t max_body = kDefaultMaxBody;
    // Asked once the head has arrived: true ends the answer there, its body unread (a
    // redirect that will be followed, say).
    std::function<bool(const Response& head)> skip_body;
};

struct Response {
    int status = 0;
    std::string url;  // the URL that answered (the request's)
    Headers headers;
    std::string body;
};

enum class FailureKind {
    InvalidRequest,  // nothing was sent: the URL or a header cannot be used
    Send,            // no answer: name resolution, connection, TLS, time limit, broken link
    Body,            // the head arrived but the body could not be read whole
    TooLarge,        // the body is longer than the request's max_body
};

// A request that got no usable answer.
struct Failure {
    FailureKind kind;
    std::string url;
    std::string detail;  // what went wrong, from the transport
    int status = 0;      // Body: the status of the head that arrived; otherwise 0

    // The full description: "error sending request for url (URL): DETAIL".
    std::string message() const;
    // The cause-free form: "builder error", "error sending request for url (URL)", ...
    std::string brief() const;
};

class SendResult {
public:
    SendResult(Response response) : data_(std::move(response)) {}
    SendResult(Failure failure) : data_(std::move(failure)) {}
    bool ok() const { return data_.index() == 0; }
    Response& response() { return std::get<0>(data_); }
    const Response& response() const { return std::get<0>(data_); }
    const Failure& failure() const { return std::get<1>(data_); }

private:
    std::variant<Response, Failure> data_;
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual SendResult send(const Request& request) = 0;
};

// Time limits of one request: how long establishing the connection (TCP and TLS) may take,
// how long the transfer may go without moving a single byte, and the slowest transfer
// allowed: fewer than `min_rate` bytes per second (both directions together) over a whole
// `rate_window` fails it, so that a trickle of a byte now and then cannot hold a request
// for ever. A min_rate of 0 switches the rate rule off.
struct Limits {
    std::chrono::milliseconds connect{15000};
    std::chrono::milliseconds stall{60000};
    std::uint64_t min_rate = 64;
    std::chrono::milliseconds rate_window{60000};
};

// The limits new clients get; tests shorten them. Thread-safe.
Limits default_limits();
void set_default_limits(Limits limits);

// A header value is usable when it holds no byte 0-8, 10-31 or 127 (tab and bytes 128-255
// are allowed).
bool header_value_usable(std::string_view value);
// A header name is an RFC 9110 token.
bool header_name_valid(std::string_view name);

// application/x-www-form-urlencoded serialisation of `pairs` ("a=1&b=x+y").
std::string form_encode(const Pairs& pairs);
// Appends `pairs` to the query of `url` (before any fragment), after what is there.
std::string append_query(std::string_view url, const Pairs& pairs);

// "1 second", "15 seconds", "1.5 seconds", "250 milliseconds".
std::string describe_duration(std::chrono::milliseconds duration);
// "answer too large (over 16 MB)" for a limit of 16 MiB; below 1 MiB in KB.
std::string describe_too_large(std::size_t max_body);

}  // namespace platform::http
