/*
 * Looks status codes up in a constant table sorted by code, and builds the message text on top of
 * that lookup, so both functions agree on which codes are known. Nothing here changes after
 * compilation, so calls need no order or locking.
 */
#include "platform/http/status.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace platform::http {
namespace {

// Sorted by code so that a lookup is a binary search.
constexpr std::array<std::pair<int, std::string_view>, 47> kPhrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {426, "Upgrade Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {511, "Network Authentication Required"},
}};

}  // namespace

// The view returned points at a string literal, so it stays valid for the whole run.
std::string_view reason_phrase(int status) {
    // Finds the first entry whose code is not below `status`. An entry added out of order, or an
    // array size larger than the list (which leaves zero codes at the end), would break the
    // search.
    auto it = std::lower_bound(kPhrases.begin(), kPhrases.end(), status,
                               [](const auto& entry, int code) { return entry.first < code; });
    // The search stops at a neighbour when the code is absent: 306 lands on 307, and 600 on the
    // end.
    if (it != kPhrases.end() && it->first == status) return it->second;
    return {};
}

std::string status_text(int status) {
    std::string text = std::to_string(status);
    std::string_view phrase = reason_phrase(status);
    text += ' ';
    // An empty phrase marks an unknown code, so 0 gives "0 <unknown status code>".
    text += phrase.empty() ? std::string_view("<unknown status code>") : phrase;
    return text;
}

}  // namespace platform::http
