// Secrets replaced before a text reaches a metrics line, the report or the upload: the
// sign-in tokens the program knows (in every encoding the shared redactor of the settings
// recognises), and tokens quoted in URL queries. The page's share rule redacts the run after "token=" and "token%3D" (any
// letter case) in the same way; its marker is the same, so a text the page redacts again
// stays as it is. The value run here also takes the characters a query value may carry
// in the clear ("~", "+", "/", "=") and the escapes %2B, %2F and %3D, so that no tail of
// a token is left behind.
#include <string>
#include <utility>
#include <vector>

#include "app/config/redaction.hpp"
#include "app/metrics/metrics.hpp"

namespace velmora::metrics {

namespace {

constexpr std::string_view kMarker = "[REDACTED]";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(text[at + i]) != word[i]) return false;
    return true;
}

bool plain_value_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '~' || c == '+' || c == '/' || c == '=';
}

// Length of the token value that starts at `at`.
std::size_t value_length(std::string_view text, std::size_t at) {
    std::size_t i = at;
    while (i < text.size()) {
        if (plain_value_char(text[i])) {
            ++i;
        } else if (text[i] == '%' && (starts_with_ci(text, i, "%2b") || starts_with_ci(text, i, "%2f") ||
                                      starts_with_ci(text, i, "%3d"))) {
            i += 3;
        } else {
            break;
        }
    }
    return i - at;
}

bool has_token_word(std::string_view text) {
    for (std::size_t i = text.find_first_of("tT"); i != std::string_view::npos; i = text.find_first_of("tT", i + 1))
        if (starts_with_ci(text, i, "token")) return true;
    return false;
}

void redact_in_place(nlohmann::json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        text = redact_text(std::move(text));
    } else if (value.is_array()) {
        for (auto& item : value) redact_in_place(item);
    } else if (value.is_object()) {
        // A key may quote a token as well; a key that changes is put back under its
        // redacted name.
        std::vector<std::pair<std::string, std::string>> renamed;
        for (auto it = value.begin(); it != value.end(); ++it) {
            redact_in_place(it.value());
            std::string key = config::redact_known_tokens(it.key());
            if (key != it.key()) renamed.emplace_back(it.key(), std::move(key));
        }
        for (auto& [from, to] : renamed) {
            nlohmann::json moved = std::move(value[from]);
            value.erase(from);
            value[to] = std::move(moved);
        }
    }
}

}  // namespace

std::string redact_query_tokens(std::string text) {
    if (!has_token_word(text)) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t prefix = 0;
        if (starts_with_ci(text, i, "token=")) prefix = 6;
        else if (starts_with_ci(text, i, "token%3d")) prefix = 8;
        if (prefix == 0) {
            out.push_back(text[i++]);
            continue;
        }
        out.append(text, i, prefix);
        i += prefix;
        std::size_t run = value_length(text, i);
        if (run > 0) {
            out.append(kMarker);
            i += run;
        }
    }
    return out;
}

std::string redact_text(std::string text) {
    text = config::redact_known_tokens(std::move(text));
    if (has_token_word(text)) text = redact_query_tokens(std::move(text));
    return text;
}

nlohmann::json redact_payload(const nlohmann::json& value) {
    nlohmann::json copy = value;
    redact_in_place(copy);
    return copy;
}

}  // namespace velmora::metrics
