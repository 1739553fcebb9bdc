#pragma once
// Unicode rules of the settings and folder names, through ICU: white space is the
// White_Space property, lower-casing is the full (not the simple) mapping, and lengths
// are counted in scalar values.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::config {

// The text without White_Space characters at either end (other bytes untouched).
std::string_view trim_unicode(std::string_view text);
// Full Unicode lower-casing (one character may become several: "İ" -> "i̇").
std::string to_lower_unicode(std::string_view text);
// Number of Unicode scalar values; each invalid UTF-8 byte counts as one.
std::size_t scalar_count(std::string_view text);
// Alphabetic property or a numeric general category (Nd, Nl, No).
bool is_alphabetic_or_numeric(char32_t c);

}  // namespace velmora::config
