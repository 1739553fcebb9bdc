#pragma once
// Byte-level helpers of the URL parser: percent-encode sets and percent-decoding. Input
// that is not UTF-8 is repaired with platform::text::repair_utf8, as a browser decodes it.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::url {

// The characters each URL component must percent-encode. Every set encodes C0 controls,
// DEL and every byte above "~" (so all non-ASCII UTF-8 bytes), plus the characters listed.
enum class EncodeSet : std::uint8_t {
    c0_control,     // opaque text
    fragment,       // + space " < > `
    query,          // + space " # < >   (no backtick)
    special_query,  // query + '
    path,           // query + ? ^ ` { }
    userinfo,       // path + / : ; = @ [ \ ] |
};

bool in_encode_set(unsigned char c, EncodeSet set);

// Appends `c`, percent-encoded ("%2F", upper-case hex) when it is in `set`.
inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    if (in_encode_set(c, set)) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    } else {
        out += static_cast<char>(c);
    }
}

inline void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
}

// `text` as one path segment of a URL: every byte outside the unreserved characters
// (A-Z a-z 0-9 - . _ ~) becomes %XX, so "/", "?", "#" or "%" in an id cannot change the
// path or add a query. Service request paths and the page's web links use the same rule.
inline std::string encode_path_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// "%41" becomes "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace platform::url
