#pragma once
// The application menu: the window's menu bar with File, Edit, View, Window and Help, and
// its listener, which maps each item id to one action on the main window, the page, the
// desktop opener or the program's exit.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/menu.hpp"

namespace platform::desktop {
class App;
}

namespace velmora::shell {

// The product web site and the support address the Help items open.
inline constexpr const char* kWebSite = "https://velmora.example";
inline constexpr const char* kSupportAddress = "support@velmora.example";

// The five submenus in display order.
std::vector<platform::desktop::SubmenuDef> app_menu_def();

enum class AppMenuAction {
    RevealMainWindow,
    ReviewNotifications,
    OpenSettings,
    CloseWindow,
    Quit,
    Reload,
    ToggleFullscreen,
    Minimize,
    ToggleMaximize,
    OpenTarget,  // hands app_menu_target(id) to the desktop opener
};

// The action of a menu item id (compared byte for byte); nothing for any other id.
std::optional<AppMenuAction> app_menu_action(std::string_view id);
// The URL or mail link a Help item opens; "" for other ids.
std::string app_menu_target(std::string_view id);

// The menu listener: performs the action of `id`; other ids (the tray's) do nothing.
// Failures are dropped. Main thread.
void handle_app_menu_event(platform::desktop::App& app, const std::string& id);

}  // namespace velmora::shell
