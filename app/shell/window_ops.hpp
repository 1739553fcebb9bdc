#pragma once
// Operations on the main window that the menus, the tray and commands use. Each looks the
// window up by its label on every call; all are safe from any thread.
#include <string>

#include "platform/core/result.hpp"

namespace platform::desktop {
class App;
}

namespace velmora::shell {

inline constexpr const char* kMainWindow = "main";

// Posts a close request: the close policy decides whether the window closes or hides.
void close_main_window(platform::desktop::App& app);
// Un-minimizes (failure ignored), shows and focuses the window; "Main window unavailable"
// when it does not exist.
platform::Status reveal_main_window(platform::desktop::App& app);
void minimize_main_window(platform::desktop::App& app);
void toggle_main_window_maximize(platform::desktop::App& app);
void toggle_main_window_fullscreen(platform::desktop::App& app);
// Hides the window; nothing when it does not exist.
void hide_main_window(platform::desktop::App& app);
// Reveal, then the event open-settings / open-notifications with {"source": source}.
platform::Status open_settings_window(platform::desktop::App& app, const std::string& source);
platform::Status focus_notifications_window(platform::desktop::App& app, const std::string& source);

}  // namespace velmora::shell
