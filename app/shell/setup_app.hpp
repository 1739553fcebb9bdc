#pragma once
// The start-up hook: runs once on the main thread when the main window exists, before any
// menu, tray or window event is handled. It registers the desktop facilities the page
// calls (native dialogs, start at login) and the notification facility, builds the
// application menu and the tray, and applies the start-up options of the settings (hide
// on launch, autorun).
//
// Without a tray host on the session bus the program runs on, says so once, and anything
// that would hide the main window minimizes it instead, so the user always has a way back
// to it; the icon appears when a host turns up later.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"

namespace platform::desktop {
class App;
}
namespace velmora::config {
struct DesktopConfig;
}

namespace velmora::shell {

platform::Status setup_app(platform::desktop::App& app);

// The payload of the `autorun` event: eleven settings, keys in ascending byte order.
nlohmann::json autorun_payload(const config::DesktopConfig& cfg);

// Every menu activation goes to both menu listeners; each acts only on its own ids.
void handle_menu_activation(platform::desktop::App& app, const std::string& id);

// Whether a tray host currently shows the running App's tray icon (false without an App).
bool tray_available();

// Hides the main window while a tray icon offers the way back, else minimizes it. Nothing
// when the window does not exist. For hide on launch, the close policy's hide and the
// close question's "hide" answer.
void hide_or_minimize_main_window(platform::desktop::App& app);

// Shows one desktop notification with the application's name and icon through the
// session's notification service. Blocks a worker thread for at most a few seconds;
// fails on the GTK main thread. Answers nothing, or the service's error text.
platform::Status send_desktop_notification(const std::string& title, const std::string& body);

}  // namespace velmora::shell
