#include "app/shell/opener.hpp"

#include <strings.h>

#include "platform/process/process.hpp"
#include "platform/url/url.hpp"

namespace velmora::shell {

platform::Result<std::string> checked_external_url(std::string_view text) {
    if (text.empty()) return platform::fail("Cannot open an empty URL");
    if (text.front() == '-') return platform::fail("Refusing to open a URL that starts with \"-\"");
    constexpr std::string_view kMailto = "mailto:";
    if (text.size() > kMailto.size() && strncasecmp(text.data(), kMailto.data(), kMailto.size()) == 0) {
        for (unsigned char c : text)
            if (c <= 0x20 || c == 0x7f) return platform::fail("Refusing to open a malformed mailto link");
        return std::string(text);
    }
    auto url = platform::url::parse(text);
    if (!url || (url->scheme() != "http" && url->scheme() != "https"))
        return platform::fail("Only http, https and mailto links can be opened");
    return url->href();
}

platform::Status open_external_target(const std::string& target) {
    return platform::process::spawn_detached("xdg-open", {target});
}

}  // namespace velmora::shell
