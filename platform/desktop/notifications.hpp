#pragma once
// Desktop notifications through the freedesktop Notifications service on the session bus
// (org.freedesktop.Notifications), by two routes: spoken directly over GDBus, and through
// libnotify (the desktop-notification library, for callers that want a second route when
// the first fails). Both send the same texts, icon and hints. Every call is bounded in
// time; the blocking forms are for worker threads and refuse to run on the GTK main
// thread, the asynchronous form never blocks its caller.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace platform::desktop {

struct Notification {
    std::string app_name;       // the sending application's name
    std::string summary;        // the title, plain text
    std::string body;           // plain text; escaped when the server reads markup
    std::string icon_path;      // absolute path of the application icon, "" for none
    std::string desktop_entry;  // the desktop entry's base name (hint "desktop-entry"), "" for none
    int32_t expire_timeout_ms = -1;  // -1: the server's default
};

// Escapes the five characters that the server's markup reads (& < > " ').
std::string escape_markup(std::string_view text);

// The body as sent: escaped when the server's capabilities include "body-markup", as is.
std::string body_for_server(std::string_view body, const std::vector<std::string>& capabilities);

// Shows one notification; answers the server's id for it, or the bus error's text.
// Blocks for at most `timeout`; fails at once on the GTK main thread.
Result<uint32_t> send_notification(const Notification& notification,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The same notification through libnotify: the server's capabilities decide the body's
// escaping as above, the icon goes as the application icon and the "image-path" hint, the
// desktop entry as the "desktop-entry" hint. Answers the server's id, or libnotify's error
// text. Blocks for at most `timeout` (libnotify's own calls wait up to its bus default of
// 25 s: when the server does not answer in time the call is abandoned on the task runtime,
// and a call abandoned before it started sends nothing); fails at once on the main thread.
Result<uint32_t> send_notification_via_libnotify(const Notification& notification,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Same as send_notification, without blocking: `done` runs later in the calling thread's default main context
// (the GTK main loop on the main thread).
void send_notification_async(const Notification& notification, std::function<void(Result<uint32_t>)> done,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace platform::desktop
