#include "app/service/url_ops.hpp"

#include <curl/curl.h>

#include <memory>

namespace velmora::service {
namespace {

struct UrlHandle {
    CURLU* handle = curl_url();
    ~UrlHandle() { curl_url_cleanup(handle); }
};

std::string part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(handle, which, &text, flags) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return text;
}

}  // namespace

std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference) {
    UrlHandle url;
    if (!url.handle) return std::nullopt;
    if (curl_url_set(url.handle, CURLUPART_URL, std::string(base).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    if (reference.empty()) {
        // An empty reference names the base itself, without its fragment.
        curl_url_set(url.handle, CURLUPART_FRAGMENT, nullptr, 0);
    } else if (curl_url_set(url.handle, CURLUPART_URL, std::string(reference).c_str(),
                            CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK) {
        return std::nullopt;
    }
    std::string resolved = part(url.handle, CURLUPART_URL);
    if (resolved.empty()) return std::nullopt;
    return resolved;
}

std::optional<Origin> origin_of(std::string_view text) {
    UrlHandle url;
    if (!url.handle) return std::nullopt;
    if (curl_url_set(url.handle, CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    Origin origin;
    origin.scheme = lower(part(url.handle, CURLUPART_SCHEME));
    origin.host = lower(part(url.handle, CURLUPART_HOST));
    std::string port = part(url.handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    origin.port = port.empty() ? 0 : std::stoi(port);
    return origin;
}

bool same_origin(std::string_view a, std::string_view b) {
    auto first = origin_of(a);
    auto second = origin_of(b);
    return first && second && *first == *second;
}

}  // namespace velmora::service
