#include "app/shell/tray_menu.hpp"

#include <cstdlib>
#include <cstdio>

#include "app/config/config.hpp"
#include "app/files/files.hpp"
#include "app/shell/opener.hpp"
#include "app/shell/window_ops.hpp"
#include "platform/desktop/app.hpp"
#include "platform/tasks/runtime.hpp"

namespace velmora::shell {

using platform::desktop::MenuItemKind;
using platform::desktop::MenuItemDef;

std::vector<MenuItemDef> tray_menu_items() {
    auto item = [](const char* id, const char* label) { return MenuItemDef{MenuItemKind::Normal, id, label}; };
    return {
        item("show_main_window", "Show Velmora Desktop"),
        item("start", "Start Sync"),
        item("stop", "Stop Sync"),
        item("open", "Open Folder"),
        item("review_notifications", "Review Notifications"),
        item("settings", "Open Settings"),
        MenuItemDef{MenuItemKind::Check, "autostart", "Start at Login", false},
        item("quit", "Quit"),
    };
}

std::optional<TrayMenuAction> tray_menu_action(std::string_view id) {
    struct Row {
        std::string_view id;
        TrayMenuAction action;
    };
    static constexpr Row kRows[] = {
        {"show_main_window", TrayMenuAction::RevealMainWindow},
        {"start", TrayMenuAction::StartSync},
        {"stop", TrayMenuAction::StopSync},
        {"open", TrayMenuAction::OpenRoot},
        {"review_notifications", TrayMenuAction::ReviewNotifications},
        {"settings", TrayMenuAction::OpenSettings},
        {"autostart", TrayMenuAction::ToggleAutostart},
        {"quit", TrayMenuAction::Quit},
    };
    for (const auto& row : kRows)
        if (row.id == id) return row.action;
    return std::nullopt;
}

platform::Status open_active_root() {
    // The active root as last saved; the settings are read without the secret store (no
    // token is needed to open a folder). It passes the checks open_root makes.
    auto target = files::open_root_target(config::read_cfg_without_secrets().root_path);
    if (!target) return std::move(target).take_error();
    return open_external_target(*target);
}

void handle_tray_menu_event(platform::desktop::App& app, const std::string& id) {
    auto action = tray_menu_action(id);
    if (!action) return;
    switch (*action) {
        case TrayMenuAction::RevealMainWindow: (void)reveal_main_window(app); break;
        case TrayMenuAction::StartSync: app.emit("tray", "start"); break;
        case TrayMenuAction::StopSync: app.emit("tray", "stop"); break;
        case TrayMenuAction::OpenRoot:
            // The settings file can be of any size: it is read, and the opener started, on a
            // worker, so the menu never holds the main loop.
            platform::tasks::spawn([] { (void)open_active_root(); });
            break;
        case TrayMenuAction::ReviewNotifications: (void)focus_notifications_window(app, "tray"); break;
        case TrayMenuAction::OpenSettings: (void)open_settings_window(app, "tray"); break;
        case TrayMenuAction::ToggleAutostart: app.emit("tray-autostart", "toggle"); break;
        case TrayMenuAction::Quit:
            // At once, whatever is still running; nothing more is handled.
            std::fflush(nullptr);
            std::_Exit(0);
    }
}

bool tray_icon_event_reveals(const TrayIconEvent& event) {
    using K = TrayIconEvent::Kind;
    using B = TrayIconEvent::Button;
    using S = TrayIconEvent::State;
    if (event.button != B::Left) return false;
    return (event.kind == K::Click && event.state == S::Up) || event.kind == K::DoubleClick;
}

void handle_tray_icon_event(platform::desktop::App& app, const TrayIconEvent& event) {
    if (tray_icon_event_reveals(event)) (void)reveal_main_window(app);
}

}  // namespace velmora::shell
