#pragma once
// Notifications: the service's notification events (list, acknowledge, dismiss, share),
// the summary desktop notification, the test notification with its fallbacks, and the
// icon file both carry.
//
// The event commands build a fresh HTTPS client per call and follow redirects with our
// manual loop (at most 4 requests; Auth-Token only when it is a usable header value and
// only to the configured base's origin). Event ids fill one path segment percent-encoded,
// so an id holding "/", "?" or "#" cannot change the path or add a query.
//
// The desktop notifications go to the session's freedesktop Notifications service; every
// D-Bus call and the notify-send fallback are bounded in time, so no call hangs a worker.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"

namespace platform::desktop {
class App;
}

namespace velmora::notifications {

using platform::Result;

// --- Notification events -----------------------------------------------------------------

struct EventsQuery {
    std::optional<std::string> api_base;
    std::optional<std::string> group_id;
    std::optional<bool> include_acknowledged, include_dismissed;
    std::optional<std::uint64_t> page, page_size;
};

// The query pairs of the list request, in the order they are sent: page, page_size,
// group_id (only when given and not empty, unchanged), include_acknowledged,
// include_dismissed.
std::vector<std::pair<std::string, std::string>> events_query_pairs(const EventsQuery& q);

// {"events", "total_count"}: the reply's values of those keys, null for a missing one
// (both null when the reply is not an object). No other key passes.
nlohmann::json event_list_from_reply(const nlohmann::json& reply);

// The result of an action the service answered with a 2xx: its JSON, or null when the body
// is empty or not JSON (the service did act, so it is not a failure).
nlohmann::json action_reply(std::string_view body);

// GET {base}/notification_events. "Notifications failed: {status}" on a refusal; a
// 2xx body that is not JSON fails with "error decoding response body".
Result<nlohmann::json> get_notification_events(const EventsQuery& q);
// POST {base}/notification_events/{id}/acknowledge, no body. "Acknowledge failed: {status}".
Result<nlohmann::json> acknowledge_notification_event(const std::string& event_id,
                                                      const std::optional<std::string>& api_base);
// POST {base}/notification_events/{id}/dismiss, no body. "Dismiss failed: {status}".
Result<nlohmann::json> dismiss_notification_event(const std::string& event_id,
                                                  const std::optional<std::string>& api_base);
// POST {base}/notification_events/{id}/share with {"note": note or null}. "Share failed: {status}".
Result<nlohmann::json> share_notification_event(const std::string& event_id, const std::optional<std::string>& note,
                                                const std::optional<std::string>& api_base);

// --- The notification icon ---------------------------------------------------------------

// The places the icon is looked for.
struct IconBases {
    std::optional<std::filesystem::path> resource_dir;  // the program's resource directory
    std::filesystem::path exe_dir;                      // the program's directory
    std::optional<std::filesystem::path> cwd;           // the working directory
};

// The program's own bases: the resource directory of an installed program
// ({exe_dir}/../lib/{package}, as the install rules lay it out), the executable's
// directory and the working directory.
IconBases program_icon_bases(const platform::desktop::App* app);

// The candidate files in search order: resource dir/icons/icon.png, resource dir/icon.png
// (each twice, once as the resource resolver answers it), exe dir/icons/icon.png, exe
// dir/../icons/icon.png, then cwd/icons, cwd/../icons, cwd/../src and cwd/src with
// icon.png. ".." stays a component; bases that are unknown give no candidates.
std::vector<std::filesystem::path> icon_candidates(const IconBases& bases);

// The first candidate that exists (following links; a directory counts, a dangling link
// does not), as UTF-8 text with invalid bytes replaced by U+FFFD; nothing when none does.
std::optional<std::string> resolve_notification_icon_in(const IconBases& bases);
std::optional<std::string> resolve_notification_icon(const platform::desktop::App* app);

// --- Desktop notifications ---------------------------------------------------------------

// How long one notifier may take: each D-Bus call, the libnotify call, notify-send.
inline constexpr std::chrono::milliseconds kNotifierBound{5000};

// One desktop notification through the notification facility, with the icon when one is
// found. The body is escaped when the server reads markup. Answers null, or the facility's
// error text unchanged. No other notifier is tried.
Result<nlohmann::json> send_summary_notification(const platform::desktop::App* app, const std::string& title,
                                                 const std::string& body);

// The force-fallback flag: `argument` when true, else whether `env_value` is exactly "1",
// "true" or "yes".
bool force_fallback_flag(std::optional<bool> argument, const char* env_value);

// The test notification ("Velmora Desktop", "Notifications are enabled.") through the
// facility, then libnotify, then notify-send (title and body as its two arguments; killed
// past kNotifierBound), until one shows it (forced: all three, the result is notify-send's).
// Writes "[notify-test] " lines to standard output. Fails with "Notification test failed:
// {failures joined by " | "}".
Result<nlohmann::json> send_test_notification(const platform::desktop::App* app, std::optional<bool> force_fallback);

}  // namespace velmora::notifications
