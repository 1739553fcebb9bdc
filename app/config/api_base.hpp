#pragma once
// The canonical form of an API base: what every service request is built on, what the
// sync agent gets after --api, and what keys the sign-in token in the secret store.
#include <string>
#include <string_view>

namespace velmora::config {

// The service's web host (matched bare and with "www.") and the host of the default API
// base. Both live under the reserved .example domain so that no default or test can ever
// reach a real host.
inline constexpr std::string_view kServiceWebHost = "velmora.example";
inline constexpr std::string_view kDefaultApiHost = "api.velmora.example";
inline constexpr std::string_view kDefaultApiBase = "https://api.velmora.example/api";

// Canonical API base of whatever the user typed; never fails, may return "".
std::string normalize_base(std::string_view raw);

}  // namespace velmora::config
