// The canonical API base: trimmed, https, the service's web host replaced by its API host,
// serialised as a browser would and without trailing slashes.
#include "app/config/api_base.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/url/url.hpp"

namespace velmora::config {
namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != prefix[i]) return false;
    }
    return true;
}

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Strips Unicode white space from both ends and "/" from the end. The two are removed
// together, in any mix ("a / /" gives "a"), so that nothing the next call would strip
// is left behind: that keeps the function idempotent.
std::string_view trim(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    int32_t start = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!is_white_space(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, start, prev, c);
        if (c != '/' && !is_white_space(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

void strip_trailing_slashes(std::string& text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
}

}  // namespace

std::string normalize_base(std::string_view raw) {
    std::string_view text = trim(raw);
    if (text.empty()) return {};

    // A scheme the user typed is kept, in any letter case; anything else gets https,
    // with leading "//" pairs (a scheme-relative address) dropped first.
    std::string candidate;
    if (starts_with_ignoring_case(text, "http://") || starts_with_ignoring_case(text, "https://")) {
        candidate.assign(text);
    } else {
        while (text.substr(0, 2) == "//") text.remove_prefix(2);
        candidate = "https://";
        candidate += text;
    }

    auto url = platform::url::parse(candidate);
    if (!url) return candidate;

    if (url->scheme() != "https") url->set_protocol("https");
    const std::string& host = url->hostname();
    if (host == kServiceWebHost || (host.size() == kServiceWebHost.size() + 4 && host.starts_with("www.") &&
                                    std::string_view(host).substr(4) == kServiceWebHost)) {
        url->set_host(kDefaultApiHost);
    }
    std::string out = url->href();
    strip_trailing_slashes(out);
    return out;
}

}  // namespace velmora::config
