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

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is ill formed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > text.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return len;
}

// Length of the maximal prefix of an ill-formed sequence, so that one U+FFFD stands for
// it (the replacement practice browsers follow).
std::size_t ill_formed_length(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t n = 1;
    while (n < len && i + n < text.size()) {
        unsigned char b = byte(i + n);
        if (n == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        ++n;
    }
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
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string repair_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += ill_formed_length(text, i);
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace platform::url
