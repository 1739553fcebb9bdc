#include "platform/url/encode.hpp"

#include <array>

namespace platform::url {
namespace {

constexpr void mark(std::array<std::uint8_t, 128>& t, std::string_view chars, EncodeSet set) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= static_cast<std::uint8_t>(1u << static_cast<int>(set));
}

// One bit per set for each ASCII byte, built at compile time. Each set lists its own
// additions to the C0 controls in full, so the table reads like the sets themselves.
constexpr std::array<std::uint8_t, 128> build_table() {
    std::array<std::uint8_t, 128> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 0xFF;
    t[0x7F] = 0xFF;
    mark(t, " \"<>`", EncodeSet::fragment);
    mark(t, " \"#<>", EncodeSet::query);
    mark(t, " \"#<>'", EncodeSet::special_query);
    mark(t, " \"#<>?^`{}", EncodeSet::path);
    mark(t, " \"#<>?^`{}/:;=@[\\]|", EncodeSet::userinfo);
    return t;
}

constexpr auto kTable = build_table();

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the UTF-8 sequence at text[i]: returns how many bytes it spans and whether it is
// well formed. An ill-formed sequence spans its longest valid-looking prefix (at least one
// byte), so that one U+FFFD replaces it, as browsers decode.
std::size_t scan_sequence(std::string_view text, std::size_t i, bool& valid) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    valid = true;
    if (b0 < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        valid = false;
        return 1;
    }
    std::size_t n = 1;
    while (n < len && i + n < text.size()) {
        const auto b = static_cast<unsigned char>(text[i + n]);
        if (n == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        ++n;
    }
    valid = n == len;
    return n;
}

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) {
    if (c >= 0x80) return true;
    return (kTable[c] >> static_cast<int>(set)) & 1u;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    bool valid = true;
    for (std::size_t i = 0; i < text.size() && valid;) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;  // ASCII, the common case, without the full check
        } else {
            i += scan_sequence(text, i, valid);
        }
    }
    return valid;
}

std::string repair_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        bool valid;
        const std::size_t len = scan_sequence(text, i, valid);
        if (valid) {
            out.append(text.substr(i, len));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += len;
    }
    return out;
}

}  // namespace platform::url
