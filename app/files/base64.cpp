/*
 * Turns bytes into padded Base64 and back. Both directions work on groups of three bytes and four
 * symbols through one alphabet; the decoding table is derived from it at compile time, so the two
 * cannot disagree. The decoder checks each group before adding its bytes and returns the first
 * fault it meets instead of partial output.
 */
#include "app/files/base64.hpp"

#include <array>

namespace velmora::files {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decode_table() {
    std::array<int, 256> t{};
    // Zero is the value of 'A', so bytes outside the alphabet need a mark of their own.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kDecode = decode_table();

platform::Error bad_symbol(unsigned char c, std::size_t offset) {
    return platform::fail("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Every started group of three bytes takes four symbols: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" gives 19, 22, 5 and 46,
        // which is "TWFu".
        unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One byte fills two symbols, the low four bits of the second being zero: "M" gives
        // "TQ==".
        unsigned v = b(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        // Two bytes fill three symbols, the low two bits of the third being zero: "Ma" gives
        // "TWE=".
        unsigned v = (b(i) << 16) | (b(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

platform::Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        // Report a stray symbol before the length: it says more about the fault.
        for (std::size_t i = 0; i < text.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            // "=" is passed over here, so "QQ=" is reported for its length.
            if (kDecode[c] < 0 && c != '=') return bad_symbol(c, i);
        }
        return platform::fail("Invalid input length");
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (c == '=') {
                // "=" only at the end of the last quantum, never in its first two places.
                if (!last || k < 2) return platform::fail("Invalid padding");
                ++pad;
                v[k] = 0;
                continue;
            }
            // A symbol after padding, as in "QQ=A".
            if (pad > 0) return platform::fail("Invalid padding");
            if (kDecode[c] < 0) return bad_symbol(c, i + k);
            v[k] = kDecode[c];
        }
        unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        // With two "=", 12 bits carry one byte and the spare four must be zero: "QQ==" is "A",
        // while "QR==" is refused. Otherwise several texts would decode to the same byte.
        if (pad == 2 && (v[1] & 0x0F) != 0)
            return platform::fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 1])) +
                                  ", offset " + std::to_string(i + 1) + ".");
        // With one "=", 18 bits carry two bytes and the spare two must be zero: "QUI=" is "AB",
        // "QUJ=" is refused.
        if (pad == 1 && (v[2] & 0x03) != 0)
            return platform::fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 2])) +
                                  ", offset " + std::to_string(i + 2) + ".");
        out += static_cast<char>((n >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

}  // namespace velmora::files
