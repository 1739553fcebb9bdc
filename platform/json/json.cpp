#include "platform/json/json.hpp"

#include "platform/text/utf8.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

namespace platform::json {

namespace {
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
}  // namespace

std::string dump_pretty(const nlohmann::json& value) { return value.dump(2, ' ', false, kReplace); }
std::string dump_pretty(const nlohmann::ordered_json& value) { return value.dump(2, ' ', false, kReplace); }
std::string dump_compact(const nlohmann::json& value) { return value.dump(-1, ' ', false, kReplace); }
std::string dump_compact(const nlohmann::ordered_json& value) { return value.dump(-1, ' ', false, kReplace); }

Result<void> check_depth(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > max_depth) return fail("JSON nested deeper than " + std::to_string(max_depth) + " levels");
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return {};
}

namespace {

// A reader of the JSON texts that nlohmann's parser accepts, building the same value, that
// moves over the plain runs of a string (and the text between its tokens) in bulk: the
// library's lexer takes a large string one character at a time, several calls and two
// copies per byte, which made a 10 MB string argument of a bridge call cost most of its
// round trip. It takes no byte-order mark, and any number but a short integer or a finite
// double is made by the library from its own token; anything it does not take is read
// again by the library, so a text is accepted, refused and described exactly as the
// library does. Its nesting is bounded by the same limit as check_depth's, so its
// recursion is too.
// It can also only check a text (nothing built), or build only the members of a top-level
// object whose keys a test picks, checking the others.
class FastReader {
public:
    using Picked = std::function<bool(std::string_view key)>;

    FastReader(std::string_view text, std::size_t max_depth, const Picked* picked = nullptr)
        : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth), picked_(picked) {}

    // The whole text as one value with white space around it (into `out`, or only
    // checked when `out` is null); false when it is not taken.
    bool read(nlohmann::json* out) {
        skip_space();
        if (!value(out, 0)) return false;
        skip_space();
        return p_ == end_;
    }

protected:
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    bool value(nlohmann::json* out, std::size_t depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            case '"': {
                if (!out) return string(nullptr);
                std::string s;
                if (!string(&s)) return false;
                *out = std::move(s);
                return true;
            }
            case 't':
                if (out) *out = true;
                return literal("true");
            case 'f':
                if (out) *out = false;
                return literal("false");
            case 'n':
                if (out) *out = nullptr;
                return literal("null");
            default: return number(out);
        }
    }

    bool object(nlohmann::json* out, std::size_t depth) {
        if (depth > max_depth_) return false;
        ++p_;
        nlohmann::json::object_t* members = nullptr;
        if (out) {
            *out = nlohmann::json::object();
            members = &out->get_ref<nlohmann::json::object_t&>();
        }
        // The members of the top-level object: only the picked ones are built.
        const bool picking = out && picked_ && depth == 1;
        skip_space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            if (p_ == end_ || *p_ != '"') return false;
            std::string key;
            if (!string(out ? &key : nullptr)) return false;
            skip_space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skip_space();
            if (!out) {
                if (!value(nullptr, depth)) return false;
            } else if (picking && !(*picked_)(key)) {
                if (!value(nullptr, depth)) return false;
            } else {
                nlohmann::json member;
                if (!value(&member, depth)) return false;
                members->insert_or_assign(std::move(key), std::move(member));  // the last of a key wins, as in the library
            }
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
            skip_space();
        }
    }

    bool array(nlohmann::json* out, std::size_t depth) {
        if (depth > max_depth_) return false;
        ++p_;
        nlohmann::json::array_t* items = nullptr;
        if (out) {
            *out = nlohmann::json::array();
            items = &out->get_ref<nlohmann::json::array_t&>();
        }
        skip_space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            nlohmann::json* item = nullptr;
            if (items) item = &items->emplace_back();
            if (!value(item, depth)) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
            skip_space();
        }
    }

    static bool between(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

    // The length of the well-formed UTF-8 sequence at `p` (lead byte 0x80 or above), or 0.
    std::size_t utf8_sequence(const char* p) const {
        const auto left = static_cast<std::size_t>(end_ - p);
        const auto b = [p](std::size_t i) { return static_cast<unsigned char>(p[i]); };
        const unsigned char lead = b(0);
        if (between(lead, 0xC2, 0xDF)) return left >= 2 && between(b(1), 0x80, 0xBF) ? 2 : 0;
        if (between(lead, 0xE0, 0xEF)) {
            if (left < 3) return 0;
            const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
            return between(b(1), lo, hi) && between(b(2), 0x80, 0xBF) ? 3 : 0;
        }
        if (between(lead, 0xF0, 0xF4)) {
            if (left < 4) return 0;
            const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
            return between(b(1), lo, hi) && between(b(2), 0x80, 0xBF) && between(b(3), 0x80, 0xBF) ? 4 : 0;
        }
        return 0;
    }

    bool hex4(unsigned& out) {
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
            const char c = *p_;
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else return false;
            out = out * 16 + d;
        }
        return true;
    }

    static void append_code_point(std::string& s, unsigned cp) {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Moves over whole 8-byte words of plain ASCII (no control character, quotation mark,
    // backslash or byte above 0x7F).
    void skip_plain_words() {
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        const auto has_zero = [](std::uint64_t w) { return (w - ones) & ~w & highs; };
        while (end_ - p_ >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p_, 8);
            const std::uint64_t special =
                (w & highs) | ((w - ones * 0x20) & ~w & highs) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'));
            if (special) return;
            p_ += 8;
        }
    }

    // A string at the quotation mark (into `s`, or only checked when `s` is null): its runs
    // of plain text (well-formed UTF-8 without control characters, quotation marks or
    // backslashes) are copied whole.
    bool string(std::string* s) {
        ++p_;
        for (;;) {
            const char* run = p_;
            while (p_ != end_) {
                skip_plain_words();
                if (p_ == end_) break;
                const auto c = static_cast<unsigned char>(*p_);
                if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                    ++p_;
                } else if (c >= 0x80) {
                    const std::size_t n = utf8_sequence(p_);
                    if (n == 0) return false;
                    p_ += n;
                } else {
                    break;
                }
            }
            if (s) s->append(run, p_);
            if (p_ == end_) return false;
            const char c = *p_++;
            if (c == '"') return true;
            if (c != '\\' || p_ == end_) return false;  // a control character, or a text ending in a backslash
            char escaped = 0;
            switch (*p_++) {
                case '"': escaped = '"'; break;
                case '\\': escaped = '\\'; break;
                case '/': escaped = '/'; break;
                case 'b': escaped = '\b'; break;
                case 'f': escaped = '\f'; break;
                case 'n': escaped = '\n'; break;
                case 'r': escaped = '\r'; break;
                case 't': escaped = '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned low = 0;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    if (s) append_code_point(*s, cp);
                    continue;
                }
                default: return false;
            }
            if (s) *s += escaped;
        }
    }

    // A number as the library's grammar has it (into `out`, or only checked when `out` is
    // null). An integer of up to 18 digits is made here (unsigned when not negative, as the
    // library does), and so is any other number that reads as a finite double within
    // range (the closest double, as the library's strtod gives it); what is left (long
    // integers, numbers beyond the range of a double) the library makes from its own
    // token, and refuses as it does.
    bool number(nlohmann::json* out) {
        const char* start = p_;
        const bool negative = p_ != end_ && *p_ == '-';
        if (negative) ++p_;
        const auto digit = [this] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
        if (!digit()) return false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (digit()) ++p_;
        }
        const char* int_end = p_;
        bool plain_integer = true;
        if (p_ != end_ && *p_ == '.') {
            plain_integer = false;
            ++p_;
            if (!digit()) return false;
            while (digit()) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            plain_integer = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digit()) return false;
            while (digit()) ++p_;
        }
        const char* digits = start + (negative ? 1 : 0);
        if (plain_integer && int_end - digits <= 18) {
            if (!out) return true;
            std::uint64_t n = 0;
            for (const char* d = digits; d != int_end; ++d) n = n * 10 + static_cast<std::uint64_t>(*d - '0');
            if (negative)
                *out = -static_cast<std::int64_t>(n);
            else
                *out = n;
            return true;
        }
        if (!plain_integer) {
            double d = 0;
            const auto [end, ec] = std::from_chars(start, p_, d);
            if (ec == std::errc() && end == p_ && std::isfinite(d)) {
                if (out) *out = d;
                return true;
            }
        }
        try {
            nlohmann::json n = nlohmann::json::parse(start, p_);
            if (!n.is_number()) return false;
            if (out) *out = std::move(n);
            return true;
        } catch (const nlohmann::json::exception&) {
            return false;
        }
    }

    const char* p_;
    const char* const end_;
    const std::size_t max_depth_;
    const Picked* const picked_;
};

}  // namespace

// The fast reader's pieces, for the cursor's walk through a text.
class Cursor::Reader : public FastReader {
public:
    using FastReader::FastReader;
    using FastReader::skip_space;
    using FastReader::string;
    using FastReader::value;
    bool at_end() const { return p_ == end_; }
    char current() const { return *p_; }
    void step() { ++p_; }
    std::size_t max_depth() const { return max_depth_; }
};

Cursor::Cursor(std::string_view text, std::size_t max_depth) : reader_(std::make_unique<Reader>(text, max_depth)) {}

Cursor::~Cursor() = default;

bool Cursor::fail() {
    failed_ = true;
    return false;
}

Cursor::Kind Cursor::peek() {
    if (failed_) return Kind::none;
    reader_->skip_space();
    if (reader_->at_end()) return Kind::none;
    switch (reader_->current()) {
        case '{': return Kind::object;
        case '[': return Kind::array;
        case '"': return Kind::string;
        case 't':
        case 'f':
        case 'n': return Kind::literal;
        case '-': return Kind::number;
        default: return reader_->current() >= '0' && reader_->current() <= '9' ? Kind::number : Kind::none;
    }
}

bool Cursor::begin_value() {
    if (failed_) return false;
    // One value at the top: a second one is text after the first.
    if (open_.empty()) {
        if (started_) return fail();
        started_ = true;
    }
    reader_->skip_space();
    return true;
}

bool Cursor::enter_object() {
    if (!begin_value()) return false;
    if (reader_->at_end() || reader_->current() != '{' || open_.size() + 1 > reader_->max_depth()) return fail();
    reader_->step();
    open_.push_back(false);
    return true;
}

bool Cursor::next_member(std::string& key) {
    if (failed_ || open_.empty()) return fail();
    reader_->skip_space();
    if (reader_->at_end()) return fail();
    if (reader_->current() == '}') {
        reader_->step();
        open_.pop_back();
        return false;
    }
    if (open_.back()) {
        if (reader_->current() != ',') return fail();
        reader_->step();
        reader_->skip_space();
    }
    if (reader_->at_end() || reader_->current() != '"') return fail();
    key.clear();
    if (!reader_->string(&key)) return fail();
    reader_->skip_space();
    if (reader_->at_end() || reader_->current() != ':') return fail();
    reader_->step();
    open_.back() = true;
    return true;
}

bool Cursor::read_value(nlohmann::json& out) {
    if (!begin_value()) return false;
    return reader_->value(&out, open_.size()) || fail();
}

bool Cursor::skip_value() {
    if (!begin_value()) return false;
    return reader_->value(nullptr, open_.size()) || fail();
}

bool Cursor::finish() {
    if (failed_ || !started_ || !open_.empty()) return fail();
    reader_->skip_space();
    return reader_->at_end() || fail();
}

Result<nlohmann::json> parse(std::string_view text, std::size_t max_depth) {
    {
        nlohmann::json value;
        if (FastReader(text, max_depth).read(&value)) return value;
    }
    // Not taken by the fast reader: the library reads it, and says what is wrong.
    if (auto depth = check_depth(text, max_depth); !depth) return std::move(depth).take_error();
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

bool accepts(std::string_view text, std::size_t max_depth) {
    if (FastReader(text, max_depth).read(nullptr)) return true;
    if (!check_depth(text, max_depth)) return false;
    return nlohmann::json::accept(text.begin(), text.end());
}

Result<nlohmann::json> parse_picked(std::string_view text, const std::function<bool(std::string_view key)>& picked,
                                    std::size_t max_depth) {
    {
        nlohmann::json value;
        if (FastReader(text, max_depth, &picked).read(&value)) return value;
    }
    auto whole = parse(text, max_depth);
    if (!whole || !whole->is_object()) return whole;
    auto& members = whole->get_ref<nlohmann::json::object_t&>();
    for (auto it = members.begin(); it != members.end();) it = picked(it->first) ? std::next(it) : members.erase(it);
    return whole;
}

bool compact_in_place(std::string& text, std::size_t max_depth) {
    if (!accepts(text, max_depth)) return false;
    // A valid text: outside strings, white space only separates tokens.
    std::size_t out = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            text[out++] = c;
            if (c == '\\') {
                text[out++] = text[++i];
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == '"') in_string = true;
        text[out++] = c;
    }
    text.resize(out);
    return true;
}

void append_string(std::string& out, std::string_view text) {
    if (!platform::text::is_valid_utf8(text)) {
        out += dump_compact(nlohmann::json(std::string(text)));
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(text, plain, text.size() - plain);
    out += '"';
}

std::string double_to_plain_string(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest round-trip digits in scientific form, then the exponent is spelled out
    // with zeros: "1.8446744073709552e+19" becomes "18446744073709552000".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    // digits d0 d1 d2 ... stand for d0.d1d2... * 10^exponent
    long point = 1 + exponent;  // position of the decimal point within digits
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return negative ? "-" + out : out;
}

std::optional<std::string> value_to_string(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case nlohmann::json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            auto u = value.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::to_string(u);
            return double_to_plain_string(static_cast<double>(u));
        }
        case nlohmann::json::value_t::number_float:
            return double_to_plain_string(value.get<double>());
        case nlohmann::json::value_t::string:
            return value.get<std::string>();
        default:
            return std::nullopt;
    }
}

}  // namespace platform::json
