#include "platform/text/utf8.hpp"

#include <cstddef>

namespace platform::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The UTF-8 sequence at bytes[i]: how many bytes it spans and whether it is well formed.
// An ill-formed sequence spans its maximal subpart (at least one byte).
std::size_t scan_sequence(std::string_view bytes, std::size_t i, bool& valid) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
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
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        valid = false;  // a continuation byte, C0, C1 or F5..FF
        return 1;
    }
    std::size_t n = 1;
    while (n < len && i + n < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i + n]);
        if (n == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        ++n;
    }
    valid = n == len;
    return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    bool valid = true;
    for (std::size_t i = 0; i < bytes.size() && valid;) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;  // ASCII, the common case, without the full check
        } else {
            i += scan_sequence(bytes, i, valid);
        }
    }
    return valid;
}

std::string repair_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        bool valid;
        const std::size_t len = scan_sequence(bytes, i, valid);
        if (valid) {
            out.append(bytes.substr(i, len));
        } else {
            out += kReplacement;
        }
        i += len;
    }
    return out;
}

std::size_t utf8_prefix_within(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace platform::text
