#include "app/shell/opener.hpp"

#include <strings.h>

#include "platform/process/process.hpp"
#include "platform/url/url.hpp"

namespace velmora::shell {

namespace {

constexpr std::string_view kOnlyWebAndMail = "Only http, https and mailto links can be opened";

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool has_control(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes a field name (a "%" without two hex digits stays as it is).
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// A mail client takes the fields of a mailto link's query as header fields; only these
// fill in a message the user still sees and sends. Others attach local files (attach,
// attachment) or add hidden recipients (bcc) and headers.
bool allowed_mail_field(std::string_view name) {
    for (std::string_view allowed : {"subject", "body", "cc", "to"})
        if (name.size() == allowed.size() && strncasecmp(name.data(), allowed.data(), allowed.size()) == 0) return true;
    return false;
}

platform::Status check_mailto(std::string_view text) {
    // A blank is ordinary text in a field and reaches the opener as given; a raw line
    // break or other control character would start a header of its own.
    if (has_control(text)) return platform::fail("Refusing to open a malformed mailto link");
    for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
        std::string_view code = text.substr(at + 1, 2);
        if (starts_with_nocase(code, "0d") || starts_with_nocase(code, "0a"))
            return platform::fail("Refusing to open a mailto link with an encoded line break");
    }
    const std::size_t query = text.find('?');
    if (query == std::string_view::npos) return {};
    std::string_view rest = text.substr(query + 1);
    while (true) {
        const std::size_t amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        if (!part.empty()) {
            std::string name = percent_decoded(part.substr(0, part.find('=')));
            if (!allowed_mail_field(name)) {
                if (name.size() > 40) name = name.substr(0, 40) + "...";
                return platform::fail("Refusing to open a mailto link with the field \"" + name +
                                      "\": only subject, body, cc and to are allowed");
            }
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

}  // namespace

platform::Result<std::string> checked_external_url(std::string_view text) {
    if (text.empty()) return platform::fail("Cannot open an empty URL");
    if (text.front() == '-') return platform::fail("Refusing to open a URL that starts with \"-\"");
    if (starts_with_nocase(text, "mailto:") && text.size() > 7) {
        if (auto checked = check_mailto(text); !checked) return std::move(checked).take_error();
        return std::string(text);
    }
    // The scheme must open the text itself: the URL parser would drop leading blanks.
    if (!starts_with_nocase(text, "http:") && !starts_with_nocase(text, "https:"))
        return platform::fail(std::string(kOnlyWebAndMail));
    if (has_control(text)) return platform::fail("Refusing to open a URL with control characters");
    auto url = platform::url::parse(text);
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) return platform::fail(std::string(kOnlyWebAndMail));
    // The opener gets the text as the page gave it, not the parsed URL's canonical form.
    return std::string(text);
}

platform::Status open_external_target(const std::string& target) {
    return platform::process::spawn_detached("xdg-open", {target});
}

}  // namespace velmora::shell
