#pragma once
// Hosts of special-scheme URLs: domains (mapped to ASCII through ICU's UTS #46 processing),
// IPv4 addresses in every number form browsers accept, and bracketed IPv6 addresses.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

// The ASCII form of a domain as browsers compute it: ASCII input is lower-cased as it
// stands, other input goes through UTS #46 (nontransitional, joiner and bidi checks,
// no STD3 rules, no DNS length limits). Empty results and results holding a code point
// that may not appear in a domain are refused.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// Parses the host part of a special-scheme URL (still percent-encoded, as it appears in
// the URL) and returns its serialised form: a lower-case ASCII domain, a dotted-decimal
// IPv4 address or a bracketed, compressed IPv6 address. An empty input is refused.
std::optional<std::string> parse_host(std::string_view input);

// IPv4 in dotted, hexadecimal, octal or shortened forms ("0x7f.1", "2130706433").
std::optional<std::uint32_t> parse_ipv4(std::string_view input);
std::string serialize_ipv4(std::uint32_t address);

// IPv6 without the brackets; accepts "::" compression and an embedded IPv4 tail.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
// Lower-case hexadecimal pieces with the longest run of two or more zero pieces as "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

}  // namespace platform::url
