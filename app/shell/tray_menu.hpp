#pragma once
// The tray menu and the tray icon's listener. The menu starts and stops sync through the
// page, opens the active root, brings the window and its views forward, switches start at
// login through the page and quits at once.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/desktop/menu.hpp"
#include "platform/desktop/tray.hpp"

namespace platform::desktop {
class App;
}  // namespace platform::desktop

namespace velmora::shell {

// The eight items in display order ("Start at Login" a check item, unchecked).
std::vector<platform::desktop::MenuItemDef> tray_menu_items();

enum class TrayMenuAction { RevealMainWindow, StartSync, StopSync, OpenRoot, ReviewNotifications, OpenSettings,
                            ToggleAutostart, Quit };

// The action of a tray item id (byte for byte); nothing for any other id.
std::optional<TrayMenuAction> tray_menu_action(std::string_view id);

// "Open Folder": the active root to the desktop's opener, refused (with a logged reason)
// as open_root refuses its argument.
platform::Status open_active_root();

// The tray menu listener; other ids (the application menu's) do nothing. Main thread.
void handle_tray_menu_event(platform::desktop::App& app, const std::string& id);

// A pointer event on the tray icon: its kind, button and (for a click) button state.
using TrayIconEvent = platform::desktop::TrayIconEvent;

// Whether the event reveals the window: the release of a left click, or a left double click.
bool tray_icon_event_reveals(const TrayIconEvent& event);

// The tray icon listener, installed by the program entry for the whole application:
// reveals the main window for the events above. Main thread.
void handle_tray_icon_event(platform::desktop::App& app, const TrayIconEvent& event);

}  // namespace velmora::shell
