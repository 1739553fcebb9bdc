#include "platform/json/json.hpp"

#include "platform/text/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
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

Result<nlohmann::json> parse(std::string_view text, std::size_t max_depth) {
    if (auto depth = check_depth(text, max_depth); !depth) return std::move(depth).take_error();
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

bool compact_in_place(std::string& text, std::size_t max_depth) {
    if (!check_depth(text, max_depth)) return false;
    if (!nlohmann::json::accept(text.begin(), text.end())) return false;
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
