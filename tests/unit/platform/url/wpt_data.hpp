#pragma once
// Loading of the web-platform-tests URL data, which lives outside the repository in
// ../shared/testdata/wpt-url/ beside the project root, and the scheme classification
// that decides which of its cases apply to a parser of special schemes.
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace urltest {

inline std::string data_dir() { return std::string(VELMORA_SOURCE_DIR) + "/../shared/testdata/wpt-url/"; }

// The parsed data file, or null when the data folder is absent (the tests then fail).
inline nlohmann::json load_data(const std::string& name) {
    std::ifstream in(data_dir() + name, std::ios::binary);
    if (!in) return nullptr;
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

// The scheme a browser would read at the start of `input` (lower case), or nothing when
// the input starts without one and is therefore a relative reference.
inline std::optional<std::string> leading_scheme(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    std::string scheme;
    for (char c : input) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c == ':') return scheme.empty() ? std::nullopt : std::optional<std::string>(scheme);
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!(alpha || (!scheme.empty() && other))) return std::nullopt;
        scheme += static_cast<char>(alpha ? (c | 0x20) : c);
    }
    return std::nullopt;
}

inline bool is_special_non_file(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

}  // namespace urltest
