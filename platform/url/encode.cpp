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

}  // namespace platform::url
