/*
 * Trims, lower-cases, counts and classifies text by ICU's Unicode data. Trimming and counting step
 * through the UTF-8 with ICU's U8 macros, which hand back a negative code point for an ill-formed
 * sequence and move on, so broken input still gets an answer. The functions share no state and
 * need no order of calls.
 */
#include "app/config/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace velmora::config {

namespace {

// Ill-formed bytes arrive as a negative value and are not white space, so trimming stops at them
// and keeps them.
bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::string_view trim_unicode(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        // The step is made on a copy; `begin` moves only once the character proves to be white
        // space.
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!is_white_space(c)) break;
        begin = next;
    }
    int32_t end = length;
    // Bounded by `begin`, so text of nothing but white space yields an empty view.
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (!is_white_space(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string to_lower_unicode(std::string_view text) {
    // ASCII needs no tables; most names and extensions are ASCII.
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result the same on every machine; Turkish rules, for one, lower
    // "I" to a dotless letter.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::size_t scalar_count(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    std::size_t count = 0;
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        (void)c;
        ++count;
    }
    return count;
}

bool is_alphabetic_or_numeric(char32_t c) {
    auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace velmora::config
