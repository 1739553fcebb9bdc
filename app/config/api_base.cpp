// Provisional body until the URL parser lands: trims, drops trailing slashes and adds
// https:// where no scheme is given.
#include "app/config/api_base.hpp"

namespace velmora::config {

std::string normalize_base(std::string_view raw) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!raw.empty() && is_space(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && is_space(raw.back())) raw.remove_suffix(1);
    while (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    if (raw.empty()) return {};
    if (raw.starts_with("http://") || raw.starts_with("https://")) return std::string(raw);
    while (raw.starts_with("//")) raw.remove_prefix(2);
    return "https://" + std::string(raw);
}

}  // namespace velmora::config
