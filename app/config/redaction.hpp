#pragma once
// The sign-in tokens this process knows, and the redactor that replaces them in texts.
//
// Every token the program reads from the settings or the secret store, stores there, or
// sends in an Auth-Token header is remembered here (the most recent few, so that a token
// that was just signed out or replaced is still recognised in a late answer or a metric
// of its failure). redact_known_tokens() replaces each remembered token in a text by
// "[REDACTED]", in the forms a service answer or a log line can carry it:
//  - as it is;
//  - percent-encoded, each character on its own ("%2B", "%2b", also encoded twice, "%252B");
//  - JSON-escaped, also nested inside a JSON text within a JSON string ("\/", "\\\/",
//    "\u002B", "\\u002b", surrogate pairs for characters beyond the BMP);
//  - as HTML character references ("&#43;", "&#x2b;", "&quot;", "&amp;");
//  - a space in the token as "+" (form encoding).
// Each character of the token may take any of these forms independently.
//
// The redactor never asks the secret store: it knows what the process has already seen.
// A token shorter than kMinRedactedToken characters (leading and trailing blanks not
// counted) is not remembered, so that a short value cannot blank out ordinary text.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::config {

inline constexpr std::string_view kRedactedMarker = "[REDACTED]";
inline constexpr std::size_t kMinRedactedToken = 8;
// How many distinct tokens are remembered, the most recently seen first.
inline constexpr std::size_t kRememberedTokens = 8;

// Remembers `token` as a secret to redact (cheap when it is already the most recent one).
void remember_token(std::string_view token);

// Forgets every remembered token (tests).
void forget_remembered_tokens();

// The text with every remembered token, in any of the forms above, replaced by [REDACTED].
std::string redact_known_tokens(std::string text);

// The same for one given token (remembered or not), under the same length rule.
std::string redact_token(std::string text, std::string_view token);

// Whether a remembered token, in any of the forms above, occurs in the text.
bool holds_known_token(std::string_view text);

}  // namespace velmora::config
