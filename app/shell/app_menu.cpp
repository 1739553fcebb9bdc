/*
 * Describes the application menu as data and carries out the entry a user picks. The ids in
 * app_menu_def come back to handle_app_menu_event, which has app_menu_action turn them into an
 * action and then runs it on the app or its windows. For entries that open something outside the
 * program, the same id is used a second time, in app_menu_target, to find the address. The ids are
 * plain strings repeated in these functions, so a renamed or added entry has to be changed in each
 * place that handles it.
 */
#include "app/shell/app_menu.hpp"

#include <string>

#include "app/shell/opener.hpp"
#include "app/shell/window_ops.hpp"
#include "platform/desktop/app.hpp"

namespace velmora::shell {

using platform::desktop::MenuItemKind;
using platform::desktop::MenuItemDef;
using platform::desktop::SubmenuDef;

std::vector<SubmenuDef> app_menu_def() {
    auto item = [](const char* id, const char* label) { return MenuItemDef{MenuItemKind::Normal, id, label}; };
    // Separators and the Edit entries carry no id or label, only their kind; an empty id matches
    // no row of app_menu_action, so it would trigger nothing here.
    const MenuItemDef separator{MenuItemKind::Separator, "", ""};
    return {
        {"File",
         {item("menu_show_main_window_file", "Show Velmora Desktop"),
          item("menu_review_notifications", "Review Notifications"), item("menu_open_settings", "Settings"),
          separator, item("menu_file_close_window", "Close Window"), item("menu_file_quit_app", "Quit")}},
        {"Edit",
         {MenuItemDef{MenuItemKind::Cut, "", ""}, MenuItemDef{MenuItemKind::Copy, "", ""},
          MenuItemDef{MenuItemKind::Paste, "", ""}, MenuItemDef{MenuItemKind::SelectAll, "", ""}}},
        {"View",
         {item("menu_view_reload", "Reload Velmora Desktop"),
          item("menu_view_toggle_fullscreen", "Toggle Full Screen")}},
        {"Window",
         {item("menu_window_minimize", "Minimize"), item("menu_window_toggle_maximize", "Toggle Maximize"),
          item("menu_show_main_window_window", "Bring Velmora Desktop to Front")}},
        {"Help",
         {item("menu_help_guide", "Velmora Help"), item("menu_help_release_notes", "Release Notes"), separator,
          item("menu_help_email_support", "Contact Support"), item("menu_help_send_feedback", "Send Feedback")}},
    };
}

std::optional<AppMenuAction> app_menu_action(std::string_view id) {
    struct Row {
        std::string_view id;
        AppMenuAction action;
    };
    // Several ids may share an action: the File and Window entries that show the main window have
    // separate ids but both reveal it, and the four Help ids all give OpenTarget.
    static constexpr Row kRows[] = {
        {"menu_show_main_window_file", AppMenuAction::RevealMainWindow},
        {"menu_show_main_window_window", AppMenuAction::RevealMainWindow},
        {"menu_review_notifications", AppMenuAction::ReviewNotifications},
        {"menu_open_settings", AppMenuAction::OpenSettings},
        {"menu_file_close_window", AppMenuAction::CloseWindow},
        {"menu_file_quit_app", AppMenuAction::Quit},
        {"menu_view_reload", AppMenuAction::Reload},
        {"menu_view_toggle_fullscreen", AppMenuAction::ToggleFullscreen},
        {"menu_window_minimize", AppMenuAction::Minimize},
        {"menu_window_toggle_maximize", AppMenuAction::ToggleMaximize},
        {"menu_help_guide", AppMenuAction::OpenTarget},
        {"menu_help_release_notes", AppMenuAction::OpenTarget},
        {"menu_help_email_support", AppMenuAction::OpenTarget},
        {"menu_help_send_feedback", AppMenuAction::OpenTarget},
    };
    for (const auto& row : kRows)
        if (row.id == id) return row.action;
    return std::nullopt;
}

// An id without a target gives an empty string, so a new OpenTarget row in app_menu_action also
// needs a branch here.
std::string app_menu_target(std::string_view id) {
    const std::string site = kWebSite;
    const std::string mail = std::string("mailto:") + kSupportAddress;
    if (id == "menu_help_guide") return site;
    // The path is appended directly and brings its own slash, so the site constant must not end in
    // one.
    if (id == "menu_help_release_notes") return site + "/download#release-notes";
    // Spaces in the subject are written as %20 because the text is part of a mailto URL.
    if (id == "menu_help_email_support") return mail + "?subject=Velmora%20Desktop%20Support";
    if (id == "menu_help_send_feedback") return mail + "?subject=Velmora%20Desktop%20Feedback";
    return "";
}

void handle_app_menu_event(platform::desktop::App& app, const std::string& id) {
    auto action = app_menu_action(id);
    // An id outside the table is ignored.
    if (!action) return;
    // There is no default case, so an action added to the enum without a case here would silently
    // do nothing.
    switch (*action) {
        case AppMenuAction::RevealMainWindow: (void)reveal_main_window(app); break;
        case AppMenuAction::ReviewNotifications: (void)focus_notifications_window(app, "menu"); break;
        case AppMenuAction::OpenSettings: (void)open_settings_window(app, "menu"); break;
        case AppMenuAction::CloseWindow: close_main_window(app); break;
        case AppMenuAction::Quit: app.exit(0); break;
        case AppMenuAction::Reload:
            (void)reveal_main_window(app);
            // The result of revealing is discarded, so the window's existence is checked before
            // the reload.
            if (app.has_window(kMainWindow)) (void)app.reload(kMainWindow);
            break;
        case AppMenuAction::ToggleFullscreen: toggle_main_window_fullscreen(app); break;
        case AppMenuAction::Minimize: minimize_main_window(app); break;
        case AppMenuAction::ToggleMaximize: toggle_main_window_maximize(app); break;
        case AppMenuAction::OpenTarget: (void)open_external_target(app_menu_target(id)); break;
    }
}

}  // namespace velmora::shell
