/*
 * Wraps the platform URL parser so that text it cannot parse gives an empty result, with
 * same_origin built on two origin_of calls.
 */
#include "app/service/url_ops.hpp"

#include "platform/url/url.hpp"

namespace velmora::service {

std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference) {
    auto parsed_base = platform::url::parse(base);
    if (!parsed_base) return std::nullopt;
    auto target = platform::url::resolve(*parsed_base, reference);
    if (!target) return std::nullopt;
    return target->href();
}

std::optional<Origin> origin_of(std::string_view text) {
    auto url = platform::url::parse(text);
    if (!url) return std::nullopt;
    return Origin{url->scheme(), url->hostname(), url->effective_port()};
}

bool same_origin(std::string_view a, std::string_view b) {
    auto first = origin_of(a);
    auto second = origin_of(b);
    // Both must exist first, since two empty optionals would compare equal.
    return first && second && *first == *second;
}

}  // namespace velmora::service
