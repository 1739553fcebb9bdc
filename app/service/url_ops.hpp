#pragma once
// The URL operations the redirect loops need: resolving a Location reference against the
// URL that answered, and comparing origins.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::service {

// The absolute URL that `reference` names when read against `base`; nothing when either
// does not parse.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

// Scheme, host and port (the scheme's default port when none is written).
struct Origin {
    std::string scheme;
    std::string host;
    int port = 0;
    bool operator==(const Origin&) const = default;
};
std::optional<Origin> origin_of(std::string_view url);

// Whether two URLs share one origin; URLs that do not parse share none.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace velmora::service
