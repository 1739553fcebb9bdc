/*
 * Builds and checks the text parts of HTTP requests and turns failures and limits into readable
 * messages. Header lookup and removal share one case-insensitive comparison, and query strings are
 * built on the form encoder. Apart from the default limits, which are shared by the whole process
 * behind a mutex, the functions work only on their arguments. The two header checks merely answer
 * yes or no, so a caller has to act on the result before using the text.
 */
#include "platform/http/client.hpp"

#include <mutex>

namespace platform::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only, independent of the locale; bytes from 0x80 up must match
        // exactly.
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

std::mutex g_limits_mutex;
Limits g_limits;

}  // namespace

// The first match wins when a name is repeated. The view points into the matched header, so it
// must not outlive that header or a change to its value.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& header : headers)
        if (iequals(header.name, name)) return std::string_view(header.value);
    return std::nullopt;
}

// Drops every header of that name, including repeats that find_header would never show.
void remove_header(Headers& headers, std::string_view name) {
    std::erase_if(headers, [&](const Header& header) { return iequals(header.name, name); });
}

std::string Failure::message() const {
    switch (kind) {
        case FailureKind::InvalidRequest: return "builder error: " + detail;
        case FailureKind::Send: return "error sending request for url (" + url + "): " + detail;
        case FailureKind::Body: return "error reading response body for url (" + url + "): " + detail;
        case FailureKind::TooLarge: return detail;
    }
    return detail;
}

// Leaves out the detail that message() appends, except for TooLarge, where the detail is the whole
// text.
std::string Failure::brief() const {
    switch (kind) {
        case FailureKind::InvalidRequest: return "builder error";
        case FailureKind::Send: return "error sending request for url (" + url + ")";
        case FailureKind::Body: return "error reading response body for url (" + url + ")";
        case FailureKind::TooLarge: return detail;
    }
    return detail;
}

// Returns a copy made under the lock, so a later set_default_limits does not alter limits already
// fetched.
Limits default_limits() {
    std::lock_guard lock(g_limits_mutex);
    return g_limits;
}

void set_default_limits(Limits limits) {
    std::lock_guard lock(g_limits_mutex);
    g_limits = limits;
}

bool header_value_usable(std::string_view value) {
    // Unsigned matters here: as signed char, bytes from 0x80 up would be negative and be refused
    // as control characters.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

bool header_name_valid(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    return true;
}

std::string form_encode(const Pairs& pairs) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto encode = [](std::string& out, std::string_view text) {
        for (unsigned char c : text) {
            bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' ||
                        c == '-' || c == '.' || c == '_';
            if (keep) {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                // High four bits first: byte 0xC3 becomes %C3.
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Even an empty pair writes "=", so a non-empty result reliably means that a pair came
        // before.
        if (!out.empty()) out += '&';
        encode(out, name);
        out += '=';
        encode(out, value);
    }
    return out;
}

std::string append_query(std::string_view url, const Pairs& pairs) {
    if (pairs.empty()) return std::string(url);
    std::string_view fragment;
    // The fragment is set aside so the pairs land before it: "/p?a=1#top" with b=2 gives
    // "/p?a=1&b=2#top".
    if (auto hash = url.find('#'); hash != std::string_view::npos) {
        fragment = url.substr(hash);
        url = url.substr(0, hash);
    }
    std::string out(url);
    auto question = out.find('?');
    if (question == std::string::npos) {
        // No separator is added after a bare trailing "?" or an existing "&".
        out += '?';
    } else if (question + 1 < out.size() && out.back() != '&') {
        out += '&';
    }
    out += form_encode(pairs);
    out += fragment;
    return out;
}

std::string describe_duration(std::chrono::milliseconds duration) {
    auto ms = duration.count();
    if (ms % 1000 != 0 && ms < 1000) return std::to_string(ms) + (ms == 1 ? " millisecond" : " milliseconds");
    if (ms % 1000 == 0) {
        auto s = ms / 1000;
        return std::to_string(s) + (s == 1 ? " second" : " seconds");
    }
    // Adding 1000 keeps the leading zeros: 1050 ms leaves 50, "1050" loses its first digit, and
    // "1.050" is trimmed to "1.05". The remainder is not zero here, so trimming stops before the
    // point.
    std::string text = std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 + 1000).substr(1);
    while (text.back() == '0') text.pop_back();
    return text + " seconds";
}

std::string describe_too_large(std::size_t max_body) {
    constexpr std::size_t kMiB = 1u << 20;
    // Division rounds down, so a limit of 1.5 MiB reads "over 1 MB", which still holds.
    if (max_body >= kMiB) return "answer too large (over " + std::to_string(max_body / kMiB) + " MB)";
    return "answer too large (over " + std::to_string(max_body / 1024) + " KB)";
}

}  // namespace platform::http
