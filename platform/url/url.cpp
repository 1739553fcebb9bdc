/*
 * Turns text into a Url, changes a parsed Url in place and writes it out as text again. parse()
 * fills a fresh Url through Parser::run, which cleans the input with preprocess() and then walks
 * its bytes, storing each component as it ends; host text goes through parse_host(). The host
 * setters start the same machine in the middle, so parsing and setting share one set of rules.
 * Components are stored already encoded, which lets href() and the other getters simply join them.
 * A port is stored only when it differs from the scheme's default, and same_origin() and origin()
 * rely on that.
 */
#include "platform/url/url.hpp"

#include "platform/text/utf8.hpp"
#include "platform/url/encode.hpp"
#include "platform/url/host.hpp"

namespace platform::url {

// The parser is a state machine over the bytes of the input: every decision is taken on
// an ASCII byte, and non-ASCII bytes only ever get copied (hosts) or percent-encoded
// (every other component), so it never needs to decode UTF-8 itself.
class Parser {
public:
    // `host` and `hostname` share one case in run() and differ only at a ":" outside brackets,
    // which `host` takes as the start of a port and `hostname` refuses. A new state needs its own
    // case there, as the switch has no default.
    enum class State {
        scheme_start,
        scheme,
        no_scheme,
        special_relative_or_authority,
        relative,
        relative_slash,
        special_authority_slashes,
        special_authority_ignore_slashes,
        authority,
        host,
        hostname,
        port,
        path_start,
        path,
        query,
        fragment,
    };

    // Parses `raw` into `url`. With `override` the machine starts in that state on an
    // existing URL and stops after that one component (the host and hostname setters).
    static bool run(std::string_view raw, Url& url, const Url* base, std::optional<State> override);
};

namespace {

// Lies outside 0 to 255, the values byte_at() gives for real bytes, so the end of the input can't
// be confused with a NUL or 0xFF byte.
constexpr int kEof = -1;

// Takes an int so that kEof can be passed in; the test for c >= 0 comes first and keeps -1 from
// being cast to a char.
bool is_scheme_char(int c) {
    return c >= 0 && (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
                      c == '+' || c == '-' || c == '.');
}

// In a special URL a backslash separates components just like a slash.
bool is_slash(int c) { return c == '/' || c == '\\'; }

// The end of an authority, host, port or path segment: "/", a backslash, "?", "#", the end.
bool is_component_end(int c) { return c == kEof || c == '/' || c == '\\' || c == '?' || c == '#'; }

// Only `a` is lower-cased, so `b` must already be lower case: "%2E" against "%2e" is true, the
// other way round false.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != b[i]) return false;
    }
    return true;
}

// "." and ".." path segments, also when their dots are written "%2e".
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

// Each dot may be plain or encoded independently of the other, which gives four spellings.
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// Tabs and newlines vanish anywhere in a URL (they come from wrapped text); a fresh
// parse also drops leading and trailing control characters and spaces. The result views
// `raw` itself when nothing else needs changing (the common case), else `storage`.
std::string_view preprocess(std::string_view raw, bool trim, std::string& storage) {
    // The setters pass false, so a leading space in their text stays and reaches parse_host() as
    // part of the host.
    if (trim) {
        while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
        while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    }
    bool has_tab_or_newline = false;
    for (char c : raw) has_tab_or_newline |= c == '\t' || c == '\n' || c == '\r';
    if (has_tab_or_newline) {
        for (char c : raw) {
            if (c != '\t' && c != '\n' && c != '\r') storage += c;
        }
        raw = storage;
    }
    // Comes after the removal, because taking out a newline can bring together bytes that stood
    // apart. From here on the parser may copy non-ASCII bytes without looking at them.
    if (!platform::text::is_valid_utf8(raw)) {
        storage = platform::text::repair_utf8(raw);
        raw = storage;
    }
    // The view may point into `raw` or into `storage`, so the caller has to keep both alive and
    // unchanged while it uses the result.
    return raw;
}

// Bytes that each state copies unchanged, so that runs of them are copied at once.
bool is_plain_authority_byte(unsigned char c) {
    return c != '@' && c != '/' && c != '\\' && c != '?' && c != '#';
}
// Brackets and ":" stop a run because the host case must see each of them to keep
// `inside_brackets` right and to find the port.
bool is_plain_host_byte(unsigned char c) {
    return c != ':' && c != '[' && c != ']' && c != '/' && c != '\\' && c != '?' && c != '#';
}
// Bytes of the path encode set stop a run as well, so that run() passes them to append_encoded()
// one at a time.
bool is_plain_path_byte(unsigned char c) {
    return c != '/' && c != '\\' && c != '?' && c != '#' && !in_encode_set(c, EncodeSet::path);
}
// Only "#" ends a query; "/" and a second "?" have no special meaning there.
bool is_plain_query_byte(unsigned char c) { return c != '#' && !in_encode_set(c, EncodeSet::special_query); }
bool is_plain_fragment_byte(unsigned char c) { return !in_encode_set(c, EncodeSet::fragment); }

}  // namespace

// The loop's ++p consumes a byte, and a state that does --p hands the same byte to the next state.
// Returning false does not undo fields already stored in `url`: parse() throws that object away,
// and the host is assigned only once parse_host() has accepted it, so a refused host leaves the
// old one in place.
bool Parser::run(std::string_view raw, Url& url, const Url* base, std::optional<State> override) {
    std::string storage;
    const std::string_view input = preprocess(raw, !override, storage);
    // Signed, because p drops to -1 when a state steps back from the first byte or the scheme
    // state starts over.
    const auto size = static_cast<std::ptrdiff_t>(input.size());
    auto byte_at = [&](std::ptrdiff_t i) {
        return i >= 0 && i < size ? static_cast<int>(static_cast<unsigned char>(input[static_cast<std::size_t>(i)]))
                                  : kEof;
    };

    State state = override.value_or(State::scheme_start);
    // Text of the component being read. Each state that fills it leaves it empty for the next one.
    std::string buffer;
    bool at_sign_seen = false;
    // While set, a ":" belongs to an IPv6 address: in "[::1]:8080" only the last colon starts the
    // port.
    bool inside_brackets = false;
    bool password_token_seen = false;

    // Appends the run of bytes from p on that `plain` accepts and leaves p on its last
    // byte; returns false (appending nothing) when the byte at p is not plain.
    auto append_run = [&](std::string& out, std::ptrdiff_t& p, bool (*plain)(unsigned char)) {
        std::ptrdiff_t end = p;
        while (end < size && plain(static_cast<unsigned char>(input[static_cast<std::size_t>(end)]))) ++end;
        if (end == p) return false;
        out.append(input.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p)));
        // Stays on the last copied byte because the loop's ++p still follows: for "abc/" with p at
        // 0, `end` is 3 and p becomes 2, so the next byte read is the "/".
        p = end - 1;
        return true;
    };

    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = byte_at(p);
        switch (state) {
            case State::scheme_start:
                if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
                    buffer += ascii_lower(static_cast<char>(c));
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --p;
                }
                break;

            case State::scheme:
                if (is_scheme_char(c)) {
                    buffer += ascii_lower(static_cast<char>(c));
                } else if (c == ':') {
                    if (!is_supported_scheme(buffer)) return false;
                    url.scheme_ = std::move(buffer);
                    buffer.clear();
                    // With a base of the same scheme "https:x" is a relative reference; otherwise
                    // "x" is its host.
                    state = base && base->scheme_ == url.scheme_ ? State::special_relative_or_authority
                                                                 : State::special_authority_slashes;
                } else {
                    // Not a scheme after all: start again, as a relative reference.
                    buffer.clear();
                    state = State::no_scheme;
                    // The loop's ++p makes this 0, so "a/b" is read again from its "a".
                    p = -1;
                }
                break;

            case State::no_scheme:
                // Text without a scheme means something only against a base. The relative states
                // use `base` unchecked, and both ways into them have tested it first.
                if (!base) return false;
                state = State::relative;
                --p;
                break;

            case State::special_relative_or_authority:
                if (c == '/' && byte_at(p + 1) == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::relative;
                    --p;
                }
                break;

            case State::relative:
                url.scheme_ = base->scheme_;
                if (is_slash(c)) {
                    state = State::relative_slash;
                } else {
                    // Takes over everything but the fragment, so an empty reference gives the base
                    // URL without its fragment. The branches below then replace what the reference
                    // brings itself.
                    url.username_ = base->username_;
                    url.password_ = base->password_;
                    url.host_ = base->host_;
                    url.port_ = base->port_;
                    url.path_ = base->path_;
                    url.query_ = base->query_;
                    if (c == '?') {
                        url.query_.emplace();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment_.emplace();
                        state = State::fragment;
                    } else if (c != kEof) {
                        url.query_.reset();
                        // The base's last segment gives way to the reference: "c" against "/a/b"
                        // leaves ["a"] here and ends as "/a/c".
                        if (!url.path_.empty()) url.path_.pop_back();
                        state = State::path;
                        --p;
                    }
                }
                break;

            case State::relative_slash:
                if (is_slash(c)) {
                    state = State::special_authority_ignore_slashes;
                } else {
                    // A single slash keeps the base's host but not its path: `path_` is still
                    // empty here, so "/x" against "/a/b" gives "/x".
                    url.username_ = base->username_;
                    url.password_ = base->password_;
                    url.host_ = base->host_;
                    url.port_ = base->port_;
                    state = State::path;
                    --p;
                }
                break;

            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                if (c == '/' && byte_at(p + 1) == '/') {
                    ++p;
                } else {
                    --p;
                }
                break;

            case State::special_authority_ignore_slashes:
                if (!is_slash(c)) {
                    state = State::authority;
                    --p;
                }
                break;

            case State::authority:
                if (c == '@') {
                    // Only the last "@" ends the user information; earlier ones belong to it.
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer) {
                        // The first ":" of the whole user information splits name from password;
                        // later ones belong to the password, so "a:b:c@" gives the name "a" and
                        // the password text "b:c", before encoding.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password_ : url.username_,
                                       static_cast<unsigned char>(b), EncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (is_component_end(c)) {
                    if (at_sign_seen && buffer.empty()) return false;  // "user@" and no host
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else if (!append_run(buffer, p, is_plain_authority_byte)) {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::host:
            case State::hostname:
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return false;
                    if (override == State::hostname) return false;
                    auto host = parse_host(buffer);
                    if (!host) return false;
                    url.host_ = std::move(*host);
                    buffer.clear();
                    state = State::port;
                } else if (is_component_end(c)) {
                    // Leaves the byte that ended the host for path_start.
                    --p;
                    if (buffer.empty()) return false;
                    auto host = parse_host(buffer);
                    if (!host) return false;
                    url.host_ = std::move(*host);
                    buffer.clear();
                    state = State::path_start;
                    // A setter stops before the path states, which would otherwise add segments to
                    // the path the URL already has.
                    if (override) return true;
                } else if (!append_run(buffer, p, is_plain_host_byte)) {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::port:
                if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
                    buffer += static_cast<char>(c);
                } else if (is_component_end(c) || override) {
                    if (!buffer.empty()) {
                        unsigned long value = 0;
                        for (char d : buffer) {
                            value = value * 10 + static_cast<unsigned long>(d - '0');
                            // Tested after each digit, so `value` can't overflow however long the
                            // text is. Leading zeros do no harm: "0080" is 80.
                            if (value > 65535) return false;
                        }
                        const auto port = static_cast<std::uint16_t>(value);
                        // Keeps the rule that a stored port is never the scheme's default;
                        // comparisons and href() depend on it.
                        if (port == default_port(url.scheme_)) {
                            url.port_.reset();
                        } else {
                            url.port_ = port;
                        }
                        buffer.clear();
                    }
                    if (override) return true;
                    state = State::path_start;
                    --p;
                } else {
                    return false;
                }
                break;

            case State::path_start:
                state = State::path;
                if (!is_slash(c)) --p;
                break;

            case State::path:
                if (is_component_end(c)) {
                    if (is_double_dot(buffer)) {
                        if (!url.path_.empty()) url.path_.pop_back();
                        // Text that ends in a dot segment keeps a trailing slash through an empty
                        // segment: "/a/b/.." goes from ["a", "b"] to ["a", ""], which is "/a/".
                        if (!is_slash(c)) url.path_.emplace_back();
                    } else if (is_single_dot(buffer)) {
                        if (!is_slash(c)) url.path_.emplace_back();
                    } else {
                        url.path_.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query_.emplace();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment_.emplace();
                        state = State::fragment;
                    }
                } else if (!append_run(buffer, p, is_plain_path_byte)) {
                    append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
                }
                break;

            case State::query:
                if (c == '#') {
                    url.fragment_.emplace();
                    state = State::fragment;
                } else if (c != kEof && !append_run(*url.query_, p, is_plain_query_byte)) {
                    append_encoded(*url.query_, static_cast<unsigned char>(c), EncodeSet::special_query);
                }
                break;

            case State::fragment:
                if (c != kEof && !append_run(*url.fragment_, p, is_plain_fragment_byte)) {
                    append_encoded(*url.fragment_, static_cast<unsigned char>(c), EncodeSet::fragment);
                }
                break;
        }
        // Tested after the switch, since the state active at the end has to see kEof to finish its
        // component. A state that stepped back has p below `size`, so kEof goes to its successor
        // too.
        if (p >= size) break;
    }
    return true;
}

std::optional<Url> parse(std::string_view input, const Url* base) {
    Url url;
    if (!Parser::run(input, url, base, std::nullopt)) return std::nullopt;
    return url;
}

bool is_supported_scheme(std::string_view scheme) { return default_port(scheme).has_value(); }

// Also decides which schemes are supported at all: one added here is accepted by parse() and
// set_protocol() as well.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Comparing the stored ports is enough, since with equal schemes an absent port means the same
// default on both sides.
bool same_origin(const Url& a, const Url& b) {
    return a.scheme() == b.scheme() && a.hostname() == b.hostname() && a.port_number() == b.port_number();
}

std::string Url::href() const {
    std::string out;
    out.reserve(scheme_.size() + host_.size() + 16 + (query_ ? query_->size() : 0) +
                (fragment_ ? fragment_->size() : 0));
    out += scheme_;
    out += "://";
    // A password without a name still needs the "@" and is written as ":password@".
    if (!username_.empty() || !password_.empty()) {
        out += username_;
        if (!password_.empty()) {
            out += ':';
            out += password_;
        }
        out += '@';
    }
    out += host_;
    if (port_) {
        out += ':';
        out += std::to_string(*port_);
    }
    for (const auto& segment : path_) {
        out += '/';
        out += segment;
    }
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (fragment_) {
        out += '#';
        out += *fragment_;
    }
    return out;
}

std::string Url::host() const { return port_ ? host_ + ':' + std::to_string(*port_) : host_; }

std::uint16_t Url::effective_port() const { return port_ ? *port_ : default_port(scheme_).value_or(0); }

std::string Url::pathname() const {
    std::string out;
    for (const auto& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::search() const { return query_ && !query_->empty() ? '?' + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? '#' + *fragment_ : std::string(); }

std::string Url::origin() const { return scheme_ + "://" + host(); }

// Collects the scheme up to the first ":" or the end, skipping tabs and newlines between
// characters, so "H\tTTPS:x" gives "https". It is stored only after the check for support.
bool Url::set_protocol(std::string_view value) {
    std::string scheme;
    std::size_t i = 0;
    auto skip_tabs = [&] {
        while (i < value.size() && (value[i] == '\t' || value[i] == '\n' || value[i] == '\r')) ++i;
    };
    skip_tabs();
    if (i == value.size() || !is_ascii_alpha(value[i])) return false;
    for (; i < value.size(); ++i, skip_tabs()) {
        if (i < value.size() && value[i] == ':') break;
        if (!is_scheme_char(static_cast<unsigned char>(value[i]))) return false;
        scheme += ascii_lower(value[i]);
    }
    if (!is_supported_scheme(scheme)) return false;
    scheme_ = std::move(scheme);
    // With 443 stored, a change from http to https drops the port; an absent port now stands for
    // the new scheme's default.
    if (port_ == default_port(scheme_)) port_.reset();
    return true;
}

// No base is needed: the machine starts at the host and returns before any state that reads
// `base`.
bool Url::set_host(std::string_view value) { return Parser::run(value, *this, nullptr, Parser::State::host); }

bool Url::set_hostname(std::string_view value) {
    return Parser::run(value, *this, nullptr, Parser::State::hostname);
}

}  // namespace platform::url
