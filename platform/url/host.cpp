#include "platform/url/host.hpp"

#include <unicode/uidna.h>

#include <memory>
#include <vector>

#include "platform/text/utf8.hpp"
#include "platform/url/encode.hpp"

namespace platform::url {
namespace {

// Code points that may not appear in any host, and the further ones a domain refuses.
bool is_forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Refusing "%" means a host is decoded only once: "%2541" becomes "%41" and is then rejected.
bool is_forbidden_domain_char(unsigned char c) {
    return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// ICU's UTS #46 processor with the options browsers use. Hyphen placement and DNS
// lengths are not checked (the caller masks those errors), nor STD3 ASCII rules.
const UIDNA* uts46() {
    struct Closer {
        void operator()(UIDNA* p) const { uidna_close(p); }
    };
    // The static is initialized once even when threads race for it. A failed open is kept as null
    // for the rest of the process, so callers must test the result, and they must not close the
    // handle.
    static const std::unique_ptr<UIDNA, Closer> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                       UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                   &status);
        return std::unique_ptr<UIDNA, Closer>(U_SUCCESS(status) ? p : nullptr);
    }();
    return idna.get();
}

// The ASCII branch of domain_to_ascii does not check these either, so empty labels and odd hyphens
// are treated alike in both branches.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> uts46_to_ascii(std::string_view domain) {
    const UIDNA* idna = uts46();
    if (!idna) return std::nullopt;
    // A first guess: 10 input bytes get 36 bytes of room. If that overflows, ICU reports the
    // length it needs and the second pass uses it, plus a terminator.
    std::string out(domain.size() * 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Must be fresh on each pass, because ICU calls do nothing when the status passed in
        // already holds a failure.
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                             out.data(), static_cast<int32_t>(out.size()), &info,
                                             &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(len) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(len));
        return out;
    }
    return std::nullopt;
}

// A number part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values are
// held at most just above 2^32, which is enough to tell that they are out of range.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        radix = 16;
        input.remove_prefix(2);
    } else if (input.size() >= 2 && input[0] == '0') {
        // "010" is 8, while "08" fails below because 8 is no octal digit. A lone "0" stays
        // decimal.
        radix = 8;
        input.remove_prefix(1);
    }
    // The cap lies above the largest address, so a capped value still fails the range tests in
    // parse_ipv4. Clamping after each digit keeps the next multiplication within 64 bits, however
    // long the input.
    constexpr std::uint64_t kCap = (std::uint64_t{1} << 32) + 1;
    std::uint64_t value = 0;
    for (char c : input) {
        unsigned digit;
        if (is_ascii_digit(c)) {
            digit = static_cast<unsigned>(c - '0');
        } else if (radix == 16 && is_ascii_hex(c)) {
            digit = static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
        } else {
            return std::nullopt;
        }
        if (digit >= radix) return std::nullopt;
        value = value * radix + digit;
        if (value > kCap) value = kCap;
    }
    return value;
}

// Whether the last label (ignoring one trailing dot) is a number, which makes the whole
// host an IPv4 address (valid or not) rather than a domain.
bool ends_in_number(std::string_view domain) {
    if (!domain.empty() && domain.back() == '.') {
        domain.remove_suffix(1);
        if (domain.empty()) return false;
    }
    std::size_t dot = domain.rfind('.');
    std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (last.empty()) return false;
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
    return parse_ipv4_number(last).has_value();
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    bool ascii = true;
    for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string result;
    if (ascii) {
        result.assign(domain);
        for (char& c : result) c = ascii_lower(c);
    } else {
        auto mapped = uts46_to_ascii(domain);
        if (!mapped) return std::nullopt;
        result = std::move(*mapped);
    }
    // The checks look at the mapped result because mapping can drop characters (a soft hyphen
    // alone leaves nothing) or produce forbidden ones (a full-width slash becomes "/").
    if (result.empty()) return std::nullopt;
    for (char c : result) {
        if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return result;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t dot = input.find('.', start);
        parts.push_back(input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // One trailing dot is tolerated, as in ends_in_number. An empty input keeps its single empty
    // part, which parse_ipv4_number refuses, so count below is at least 1.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::uint64_t numbers[4] = {};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto n = parse_ipv4_number(parts[i]);
        if (!n) return std::nullopt;
        if (i + 1 < parts.size() && *n > 255) return std::nullopt;
        numbers[i] = *n;
    }
    std::size_t count = parts.size();
    std::uint64_t last = numbers[count - 1];
    // The last part fills the 5 - count bytes that the others leave, so three parts allow it up to
    // 65535: "1.2.3" is 3 + (2 << 16) + (1 << 24), or 1.2.0.3.
    if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift) out += '.';
    }
    return out;
}

// Here piece is the index of the next group to fill, and compress the index just after "::", or -1
// before one is seen. Groups after "::" are stored directly behind it and moved to the end once
// their number is known.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
    auto eof = [&] { return p >= input.size(); };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (!eof()) {
        if (piece == 8) return std::nullopt;
        // The colon that ends a group is consumed further down, so a colon here completes a "::".
        // That stands for at least one zero group, and a second one would be ambiguous.
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && !eof() && is_ascii_hex(at(p))) {
            char c = ascii_lower(at(p));
            value = value * 16 + static_cast<unsigned>(is_ascii_digit(c) ? c - '0' : c - 'a' + 10);
            ++p;
            ++length;
        }
        if (at(p) == '.' && !eof()) {
            // An IPv4 address fills the last two pieces.
            if (length == 0) return std::nullopt;
            // These digits were read as hexadecimal, so step back and read them again as decimal.
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (!eof()) {
                int v4 = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (eof() || !is_ascii_digit(at(p))) return std::nullopt;
                while (!eof() && is_ascii_digit(at(p))) {
                    int digit = at(p) - '0';
                    if (v4 == -1) {
                        v4 = digit;
                    } else if (v4 == 0) {
                        return std::nullopt;  // no leading zeros
                    } else {
                        v4 = v4 * 10 + digit;
                    }
                    if (v4 > 255) return std::nullopt;
                    ++p;
                }
                // Two numbers share a group: 192 and 168 give 0xC0A8.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':' && !eof()) {
            ++p;
            // "1:" is refused here, but "1::" passes because its second colon is still unread.
            if (eof()) return std::nullopt;
        } else if (!eof()) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // For "1::2:3", compress is 2 and piece is 4, so two groups move: index 3 swaps with 7,
        // then 2 with 6, giving 1,0,0,0,0,0,2,3. Working from the right keeps overlapping groups
        // intact.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of at least two zero pieces is written as "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        // The strict comparison keeps the first of equal runs, and the starting length of 1 rules
        // out a single zero. 1,0,0,2,0,0,0,3 becomes "1:0:0:2::3".
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // Past the start, the preceding group has already written the first colon.
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        unsigned v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned nibble = (v >> shift) & 0xF;
            // Leading zeros are dropped but the last digit is always written, so 0x00A0 gives "a0"
            // and 0 gives "0".
            if (nibble || started || shift == 0) {
                out += kHex[nibble];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    return out;
}

std::optional<std::string> parse_host(std::string_view input) {
    if (input.empty()) return std::nullopt;
    if (input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return std::nullopt;
        return "[" + serialize_ipv6(*v6) + "]";
    }
    // Declared out here because domain may view into it until the function ends.
    std::string decoded;
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
        decoded = percent_decode(input);
        // Decoded bytes may not be UTF-8; they decode with U+FFFD, which no domain allows.
        if (!platform::text::is_valid_utf8(decoded)) decoded = platform::text::repair_utf8(decoded);
        domain = decoded;
    }
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    // Testing the ASCII form also catches digits written as escapes or full-width characters. A
    // host such as "example.5" is refused as a bad address and does not fall back to being a
    // domain.
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::nullopt;
        return serialize_ipv4(*v4);
    }
    return ascii;
}

}  // namespace platform::url
