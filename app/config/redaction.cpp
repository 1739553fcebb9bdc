/*
 * Replaces tokens in text with a marker, also where they appear escaped as in JSON, URLs or HTML.
 * A token is split once into characters, and its Pattern adds a table of possible first bytes that
 * lets a scan pass quickly over other positions. At a candidate position match_at follows every
 * reading found so far, and each character may use its own escaping. remember_token keeps patterns
 * in a shared list for redact_known_tokens and holds_known_token, while redact_token builds one
 * for a single call. An installed list is not altered, only replaced, so readers match outside the
 * lock.
 */
#include "app/config/redaction.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::config {

namespace {

// One character of a token: its bytes and, when they are one valid UTF-8 sequence, its
// code point (escapes name code points; a stray byte can only appear raw or as %XX).
struct Unit {
    std::string bytes;
    std::optional<std::uint32_t> code_point;
};

// A token prepared for matching: its characters, and the bytes a match can begin with.
struct Pattern {
    // The raw token, used to recognise a repeat in remember_token and to order replacements by
    // length.
    std::string token;
    std::vector<Unit> units;
    // Indexed by unsigned byte value; false means that no form of the token starts with that byte.
    std::array<bool, 256> first{};
};

using Patterns = std::vector<std::shared_ptr<const Pattern>>;

// 0 marks a byte that cannot start a sequence: a continuation byte, 0xC0 and 0xC1 (only overlong
// forms), or anything above 0xF4 (past U+10FFFF).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Expects exactly as many bytes as sequence_length gives for the first one. C3 A9: 0xC3 & 0x1F is
// 3, shifted by 6 is 0xC0, and the low bits 0x29 of the second byte make it 0xE9.
std::optional<std::uint32_t> decode(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    const std::size_t n = bytes.size();
    std::uint32_t cp = n == 1 ? lead : n == 2 ? (lead & 0x1Fu) : n == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
    for (std::size_t i = 1; i < n; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (c & 0x3Fu);
    }
    // The minimum for each length rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
    // Surrogates are no characters in UTF-8 either.
    const std::uint32_t min = n == 1 ? 0 : n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return cp;
}

std::vector<Unit> units_of(std::string_view token) {
    std::vector<Unit> units;
    std::size_t i = 0;
    while (i < token.size()) {
        std::size_t n = sequence_length(static_cast<unsigned char>(token[i]));
        std::optional<std::uint32_t> cp;
        if (n > 0 && i + n <= token.size()) cp = decode(token.substr(i, n));
        // A byte that starts no valid sequence becomes a unit of its own, so the loop moves on and
        // the units joined together still give the token.
        if (!cp) n = 1;
        units.push_back({std::string(token.substr(i, n)), cp});
        i += n;
    }
    return units;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of `digits` hex digits at `at`, or -1.
long hex_at(std::string_view text, std::size_t at, std::size_t digits) {
    // Also covers a start past the end of the text, so callers need not check the position first.
    if (text.size() < at + digits) return -1;
    long v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        int h = hex_value(text[at + i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// The letter of a JSON (or script) short escape for a code point, or 0.
char short_escape(std::uint32_t cp) {
    switch (cp) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case '\'': return '\'';
        case '\b': return 'b';
        case '\f': return 'f';
        case '\n': return 'n';
        case '\r': return 'r';
        case '\t': return 't';
        default: return 0;
    }
}

std::string_view named_reference(std::uint32_t cp) {
    switch (cp) {
        case '"': return "&quot;";
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '\'': return "&apos;";
        default: return {};
    }
}

// Text escaped again has its backslashes doubled, so callers look at the whole run and not at one
// backslash.
std::size_t backslash_run(std::string_view text, std::size_t at) {
    std::size_t i = at;
    while (i < text.size() && text[i] == '\\') ++i;
    return i - at;
}

// After one or more backslashes at `at`: "u" and four hex digits. Answers the value and
// the end, or nothing.
std::optional<std::pair<std::uint32_t, std::size_t>> unicode_escape(std::string_view text, std::size_t at) {
    std::size_t run = backslash_run(text, at);
    if (run == 0) return std::nullopt;
    std::size_t u = at + run;
    if (u >= text.size() || text[u] != 'u') return std::nullopt;
    long v = hex_at(text, u + 1, 4);
    if (v < 0) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(v), u + 5};
}

// "&#NNN;" or "&#xHH;" at `at`: the value and the end.
std::optional<std::pair<std::uint32_t, std::size_t>> numeric_reference(std::string_view text, std::size_t at) {
    // Four characters is the shortest form, "&#N;", which makes the read at at + 2 valid.
    if (text.size() < at + 4 || text[at] != '&' || text[at + 1] != '#') return std::nullopt;
    std::size_t i = at + 2;
    const bool hex = text[i] == 'x' || text[i] == 'X';
    if (hex) ++i;
    std::uint32_t v = 0;
    std::size_t digits = 0;
    // Eight digits, hex or decimal, fit in 32 bits, so v cannot overflow. A longer number fails
    // below, where ";" is expected.
    while (i < text.size() && digits < 8) {
        int d = hex ? hex_value(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (d < 0) break;
        v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        ++i;
        ++digits;
    }
    if (digits == 0 || i >= text.size() || text[i] != ';') return std::nullopt;
    return std::pair{v, i + 1};
}

// "%XX" for `byte` at `at`, the percent sign possibly itself encoded ("%25XX", "%2525XX").
std::optional<std::size_t> percent_byte(std::string_view text, std::size_t at, unsigned char byte) {
    if (at >= text.size() || text[at] != '%') return std::nullopt;
    // Steps over each "25" that is followed by another hex pair. For "/" in "%252F", i goes from 1
    // to 3, "2F" matches and the end is 5. A "%25" with no pair after it is left to stand for the
    // percent sign.
    std::size_t i = at + 1;
    while (hex_at(text, i, 2) == 0x25 && hex_at(text, i + 2, 2) >= 0) i += 2;
    if (hex_at(text, i, 2) != byte) return std::nullopt;
    return i + 2;
}

// Different readings can reach the same position; keeping it once stops the work from multiplying
// with each character.
void add_end(std::vector<std::size_t>& ends, std::size_t end) {
    if (std::find(ends.begin(), ends.end(), end) == ends.end()) ends.push_back(end);
}

// Every end of a form of `unit` that starts at `at`.
void unit_ends(const Unit& unit, std::string_view text, std::size_t at, std::vector<std::size_t>& ends) {
    if (text.compare(at, unit.bytes.size(), unit.bytes) == 0 && text.size() - at >= unit.bytes.size())
        add_end(ends, at + unit.bytes.size());
    // The previous character may have ended the text. The comparison above allows that position,
    // but the forms below read text[at].
    if (at >= text.size()) return;

    // A character of several bytes needs all of them in percent form: C3 A9 is matched by
    // "%C3%A9", not by "%C3" alone.
    if (text[at] == '%') {
        std::size_t i = at;
        bool all = true;
        for (char b : unit.bytes) {
            auto next = percent_byte(text, i, static_cast<unsigned char>(b));
            if (!next) {
                all = false;
                break;
            }
            i = *next;
        }
        if (all) add_end(ends, i);
    }
    // A stray byte has no code point, so the forms below cannot name it.
    if (!unit.code_point) return;
    const std::uint32_t cp = *unit.code_point;

    // Form encoding writes a space as "+".
    if (cp == ' ' && text[at] == '+') add_end(ends, at + 1);

    if (text[at] == '\\') {
        const std::size_t run = backslash_run(text, at);
        // Several lengths may fit, and the next character settles which one holds: for the token
        // a\b in a\\\\b the ends after 1, 2 and 4 backslashes are kept, and only the last is
        // followed by "b".
        if (cp == '\\') {
            // A backslash escaped once, twice or three times over.
            for (std::size_t n : {2u, 4u, 8u})
                if (run >= n) add_end(ends, at + n);
        } else if (char letter = short_escape(cp); letter && at + run < text.size() && text[at + run] == letter) {
            // The whole run belongs to the escape, however many times the text was escaped.
            add_end(ends, at + run + 1);
        }
        if (auto esc = unicode_escape(text, at)) {
            if (cp < 0x10000) {
                if (esc->first == cp) add_end(ends, esc->second);
            } else {
                // Above U+FFFF an escape takes a surrogate pair: U+1F600 leaves 0xF600, whose
                // upper bits give D83D and lower ten bits DE00. Both halves must follow each other
                // as escapes.
                const std::uint32_t high = 0xD800 + ((cp - 0x10000) >> 10);
                const std::uint32_t low = 0xDC00 + ((cp - 0x10000) & 0x3FF);
                if (esc->first == high)
                    if (auto second = unicode_escape(text, esc->second); second && second->first == low)
                        add_end(ends, second->second);
            }
        }
    }
    if (text[at] == '&') {
        if (auto ref = numeric_reference(text, at); ref && ref->first == cp) add_end(ends, ref->second);
        if (auto name = named_reference(cp); !name.empty() && text.compare(at, name.size(), name) == 0)
            add_end(ends, at + name.size());
    }
}

// The end of the longest form of the whole token that starts at `at`, or nothing.
std::optional<std::size_t> match_at(const Pattern& p, std::string_view text, std::size_t at) {
    // here holds the positions where the characters matched so far can end, and next those after
    // one more. The token is absent as soon as no position is left.
    std::vector<std::size_t> here{at}, next;
    for (const Unit& unit : p.units) {
        next.clear();
        for (std::size_t pos : here) unit_ends(unit, text, pos, next);
        if (next.empty()) return std::nullopt;
        here.swap(next);
    }
    return *std::max_element(here.begin(), here.end());
}

std::string_view trimmed(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Needs a non-empty token, since it reads the first unit; both callers check redactable first.
std::shared_ptr<const Pattern> make_pattern(std::string_view token) {
    auto p = std::make_shared<Pattern>();
    p->token = std::string(token);
    p->units = units_of(token);
    const Unit& first = p->units.front();
    p->first[static_cast<unsigned char>(first.bytes[0])] = true;
    // These bytes open the escaped forms that unit_ends knows. A new form there needs its first
    // byte here, or the scan passes over it.
    for (unsigned char c : {'%', '\\', '&'}) p->first[c] = true;
    if (first.code_point == std::uint32_t{' '}) p->first['+'] = true;
    return p;
}

// Blanks around a token do not count towards the minimum, but the token is still matched with
// them.
bool redactable(std::string_view token) { return trimmed(token).size() >= kMinRedactedToken; }

// Replaces every form of the pattern's token; answers whether it found one.
bool replace_all(std::string& text, const Pattern& p) {
    // The view reads the old text until the new one is moved in at the end, so text must not
    // change during the scan.
    std::string_view view(text);
    std::string out;
    std::size_t copied = 0, i = 0;
    bool found = false;
    while (i < view.size()) {
        if (!p.first[static_cast<unsigned char>(view[i])]) {
            ++i;
            continue;
        }
        auto end = match_at(p, view, i);
        if (!end) {
            ++i;
            continue;
        }
        if (!found) out.reserve(text.size());
        found = true;
        out.append(view.substr(copied, i - copied));
        out.append(kRedactedMarker);
        // The scan goes on behind the match, so the marker just written is not searched again.
        i = copied = *end;
    }
    if (!found) return false;
    out.append(view.substr(copied));
    text = std::move(out);
    return true;
}

bool occurs(std::string_view text, const Pattern& p) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (p.first[static_cast<unsigned char>(text[i])] && match_at(p, text, i)) return true;
    return false;
}

// The remembered tokens, most recent first. Readers take the current list under the
// lock and match without it; a change installs a new list.
std::mutex g_mutex;
std::shared_ptr<const Patterns> g_patterns = std::make_shared<const Patterns>();

// The returned pointer keeps its list alive even when another thread installs a new one meanwhile.
std::shared_ptr<const Patterns> current() {
    std::lock_guard lock(g_mutex);
    return g_patterns;
}

}  // namespace

void remember_token(std::string_view token) {
    if (!redactable(token)) return;
    std::lock_guard lock(g_mutex);
    const Patterns& now = *g_patterns;
    // Already the most recent: the list would come out the same, so no new one is built.
    if (!now.empty() && now.front()->token == token) return;
    auto next = std::make_shared<Patterns>();
    next->reserve(std::min(now.size() + 1, kRememberedTokens));
    std::shared_ptr<const Pattern> seen;
    for (const auto& p : now)
        if (p->token == token) seen = p;
    // A token seen before moves to the front with its existing pattern, which saves preparing it
    // again.
    next->push_back(seen ? seen : make_pattern(token));
    // The others follow in their old order; once the limit is reached, the least recently
    // remembered are dropped.
    for (const auto& p : now)
        if (p->token != token && next->size() < kRememberedTokens) next->push_back(p);
    g_patterns = std::move(next);
}

void forget_remembered_tokens() {
    std::lock_guard lock(g_mutex);
    g_patterns = std::make_shared<const Patterns>();
}

std::string redact_known_tokens(std::string text) {
    auto patterns = current();
    // Longer tokens first, so that a token that holds another is replaced whole.
    std::vector<const Pattern*> order;
    order.reserve(patterns->size());
    for (const auto& p : *patterns) order.push_back(p.get());
    // With "abcdefgh" replaced before "abcdefghij", the "ij" of the longer one would stay behind
    // the marker. Equal lengths keep the most recent first.
    std::stable_sort(order.begin(), order.end(),
                     [](const Pattern* a, const Pattern* b) { return a->token.size() > b->token.size(); });
    for (const Pattern* p : order) replace_all(text, *p);
    return text;
}

// Works on the given token alone and neither reads nor changes the remembered list. A token under
// the minimum length leaves the text as it is.
std::string redact_token(std::string text, std::string_view token) {
    if (!redactable(token)) return text;
    replace_all(text, *make_pattern(token));
    return text;
}

// Recognises the same forms as the replacement does, but stops at the first one found and leaves
// the text alone.
bool holds_known_token(std::string_view text) {
    auto patterns = current();
    for (const auto& p : *patterns)
        if (occurs(text, *p)) return true;
    return false;
}

}  // namespace velmora::config
