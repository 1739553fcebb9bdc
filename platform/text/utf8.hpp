#pragma once
// UTF-8 checking and repair, shared by every layer that turns outside bytes into text
// (paths, file contents, URLs, service answers).
//
// Repair follows the standard practice for decoders (the "maximal subpart" rule that
// browsers and the WHATWG Encoding Standard use): each maximal subpart of an ill-formed
// sequence becomes one U+FFFD. A maximal subpart is the longest prefix of a well-formed
// sequence that the bytes begin with, or else one byte. So "a\x80\x80z" gives two
// replacements (two lone continuation bytes), the surrogate encoding "\xED\xA0\x80" three
// (\xA0 cannot follow \xED), and a truncated "\xE2\x82" one.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// True when every byte belongs to a well-formed UTF-8 sequence (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with each maximal ill-formed subpart replaced by U+FFFD; well-formed text
// comes back unchanged.
std::string repair_utf8(std::string_view bytes);

// The length of the longest prefix of `text` within `limit` bytes that does not end inside
// a character (the whole text when it fits).
std::size_t utf8_prefix_within(std::string_view text, std::size_t limit);

}  // namespace platform::text
