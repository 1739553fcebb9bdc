// The application menu, the tray menu and the autorun payload as tables.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config/settings.hpp"
#include "app/shell/app_menu.hpp"
#include "app/shell/setup_app.hpp"
#include "app/shell/tray_menu.hpp"

using namespace velmora::shell;
using platform::desktop::MenuItemKind;

namespace {

// One menu item with its submenu's label copied beside it, so the nested menu can be compared as
// one flat sequence. The strings are held by value, so a row stays valid after the menu definition
// it came from is gone.
struct Row {
    std::string submenu;
    MenuItemKind kind;
    std::string id;
    std::string label;
};

// Rows come out in definition order: submenu by submenu, and item by item inside each. A submenu
// without items leaves no row at all, so a test that cares about the submenus themselves has to
// look at app_menu_def() directly.
std::vector<Row> flatten() {
    std::vector<Row> rows;
    for (const auto& sub : app_menu_def())
        for (const auto& item : sub.items) rows.push_back({sub.label, item.kind, item.id, item.label});
    return rows;
}

}  // namespace

TEST(AppMenu, FiveSubmenusWithTheirItemsInOrder) {
    using K = MenuItemKind;
    // The separators and the four Edit items have an empty id and label, so their kind is the only
    // thing that tells them apart.
    const std::vector<std::tuple<const char*, K, const char*, const char*>> expected = {
        {"File", K::Normal, "menu_show_main_window_file", "Show Velmora Desktop"},
        {"File", K::Normal, "menu_review_notifications", "Review Notifications"},
        {"File", K::Normal, "menu_open_settings", "Settings"},
        {"File", K::Separator, "", ""},
        {"File", K::Normal, "menu_file_close_window", "Close Window"},
        {"File", K::Normal, "menu_file_quit_app", "Quit"},
        {"Edit", K::Cut, "", ""},
        {"Edit", K::Copy, "", ""},
        {"Edit", K::Paste, "", ""},
        {"Edit", K::SelectAll, "", ""},
        {"View", K::Normal, "menu_view_reload", "Reload Velmora Desktop"},
        {"View", K::Normal, "menu_view_toggle_fullscreen", "Toggle Full Screen"},
        {"Window", K::Normal, "menu_window_minimize", "Minimize"},
        {"Window", K::Normal, "menu_window_toggle_maximize", "Toggle Maximize"},
        {"Window", K::Normal, "menu_show_main_window_window", "Bring Velmora Desktop to Front"},
        {"Help", K::Normal, "menu_help_guide", "Velmora Help"},
        {"Help", K::Normal, "menu_help_release_notes", "Release Notes"},
        {"Help", K::Separator, "", ""},
        {"Help", K::Normal, "menu_help_email_support", "Contact Support"},
        {"Help", K::Normal, "menu_help_send_feedback", "Send Feedback"},
    };
    auto rows = flatten();
    // Must stop the test on a mismatch: the loop runs over rows but also indexes expected, so a
    // surplus row would read past its end.
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        auto [sub, kind, id, label] = expected[i];
        EXPECT_EQ(rows[i].submenu, sub) << i;
        EXPECT_EQ(rows[i].kind, kind) << i;
        EXPECT_EQ(rows[i].id, id) << i;
        EXPECT_EQ(rows[i].label, label) << i;
    }
    // The rows can't show an empty submenu, nor one label split over two neighbouring submenus,
    // because both flatten to the same sequence. Collecting the labels separately catches these.
    std::vector<std::string> order;
    for (const auto& s : app_menu_def()) order.push_back(s.label);
    EXPECT_EQ(order, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
}

// Checks the id lookup in both directions. Two ids may share an action, as the File and Window
// entries that reveal the main window do, so the action alone doesn't say which item was chosen.
TEST(AppMenu, EveryIdMapsToItsAction) {
    using A = AppMenuAction;
    const std::vector<std::pair<const char*, A>> table = {
        {"menu_show_main_window_file", A::RevealMainWindow}, {"menu_show_main_window_window", A::RevealMainWindow},
        {"menu_review_notifications", A::ReviewNotifications}, {"menu_open_settings", A::OpenSettings},
        {"menu_file_close_window", A::CloseWindow},          {"menu_file_quit_app", A::Quit},
        {"menu_view_reload", A::Reload},                     {"menu_view_toggle_fullscreen", A::ToggleFullscreen},
        {"menu_window_minimize", A::Minimize},               {"menu_window_toggle_maximize", A::ToggleMaximize},
        {"menu_help_guide", A::OpenTarget},                  {"menu_help_release_notes", A::OpenTarget},
        {"menu_help_email_support", A::OpenTarget},          {"menu_help_send_feedback", A::OpenTarget},
    };
    for (const auto& [id, action] : table) {
        auto got = app_menu_action(id);
        // An empty optional must end the test here, because the next line dereferences it.
        ASSERT_TRUE(got.has_value()) << id;
        EXPECT_EQ(*got, action) << id;
    }
    // Every item of the menu has a row, and nothing else matches: tray ids, near misses.
    for (const auto& r : flatten()) {
        // Separators and the Edit items carry no id, and the empty id is expected to have no
        // action, so only Normal items are looked up.
        if (r.kind == MenuItemKind::Normal) {
            EXPECT_TRUE(app_menu_action(r.id).has_value()) << r.id;
        }
    }
    // The near misses pin an exact, case-sensitive match: upper case, a trailing space and the
    // bare "menu_" prefix must each give no action.
    for (const char* other : {"show_main_window", "start", "stop", "open", "review_notifications", "settings",
                              "autostart", "quit", "", "MENU_FILE_QUIT_APP", "menu_file_quit_app ", "menu_"})
        EXPECT_FALSE(app_menu_action(other).has_value()) << other;
}

// The four help ids share the action OpenTarget, so the target has to be looked up from the id as
// well.
TEST(AppMenu, HelpTargets) {
    EXPECT_EQ(app_menu_target("menu_help_guide"), "https://velmora.example");
    EXPECT_EQ(app_menu_target("menu_help_release_notes"), "https://velmora.example/download#release-notes");
    // The subject is part of a URI, so its spaces have to be written as %20.
    EXPECT_EQ(app_menu_target("menu_help_email_support"),
              "mailto:support@velmora.example?subject=Velmora%20Desktop%20Support");
    EXPECT_EQ(app_menu_target("menu_help_send_feedback"),
              "mailto:support@velmora.example?subject=Velmora%20Desktop%20Feedback");
    // An id whose action is not OpenTarget yields an empty string, not an error.
    EXPECT_EQ(app_menu_target("menu_view_reload"), "");
}

TEST(TrayMenu, EightItemsInOrderWithTheLoginCheckItemUnchecked) {
    const std::vector<std::pair<const char*, const char*>> expected = {
        {"show_main_window", "Show Velmora Desktop"},
        {"start", "Start Sync"},
        {"stop", "Stop Sync"},
        {"open", "Open Folder"},
        {"review_notifications", "Review Notifications"},
        {"settings", "Open Settings"},
        {"autostart", "Start at Login"},
        {"quit", "Quit"},
    };
    auto items = tray_menu_items();
    ASSERT_EQ(items.size(), expected.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].id, expected[i].first);
        EXPECT_EQ(items[i].label, expected[i].second);
        // The expected kind is derived from the id: "autostart" must be a Check item and the other
        // seven Normal.
        EXPECT_EQ(items[i].kind, items[i].id == "autostart" ? MenuItemKind::Check : MenuItemKind::Normal) << i;
        // This holds for "autostart" too, so the flag in this list doesn't tell whether start at
        // login is turned on.
        EXPECT_FALSE(items[i].checked);
    }
}

// The two menus keep their ids apart by prefix: app menu ids begin with "menu_", tray ids don't.
// An id therefore belongs to one menu only, and the other menu's lookup must reject it.
TEST(TrayMenu, EveryIdMapsToItsActionAndTheIdSetsAreDisjoint) {
    using A = TrayMenuAction;
    const std::vector<std::pair<const char*, A>> table = {
        {"show_main_window", A::RevealMainWindow}, {"start", A::StartSync},
        {"stop", A::StopSync},                     {"open", A::OpenRoot},
        {"review_notifications", A::ReviewNotifications}, {"settings", A::OpenSettings},
        {"autostart", A::ToggleAutostart},         {"quit", A::Quit},
    };
    for (const auto& [id, action] : table) {
        auto got = tray_menu_action(id);
        ASSERT_TRUE(got.has_value()) << id;
        EXPECT_EQ(*got, action) << id;
    }
    std::set<std::string> app_ids;
    for (const auto& r : flatten()) {
        // Separators and Edit items have empty ids, which would fail the prefix check below.
        if (r.id.empty()) continue;
        // rfind with position 0 can match only at the start, so 0 means "begins with":
        // "menu_open_settings" gives 0, while "settings" gives npos.
        EXPECT_EQ(r.id.rfind("menu_", 0), 0u) << r.id;
        app_ids.insert(r.id);
        EXPECT_FALSE(tray_menu_action(r.id).has_value()) << r.id;
    }
    for (const auto& item : tray_menu_items()) {
        EXPECT_NE(item.id.rfind("menu_", 0), 0u) << item.id;
        EXPECT_EQ(app_ids.count(item.id), 0u);
    }
    for (const char* other : {"", "Start", "quit ", "tray"}) EXPECT_FALSE(tray_menu_action(other).has_value());
}

TEST(TrayIcon, OnlyALeftReleaseOrALeftDoubleClickReveals) {
    using E = TrayIconEvent;
    // For a left Click the state decides: Up reveals and Down doesn't, so a press followed by its
    // release reveals once. For a left DoubleClick the state makes no difference. Other buttons
    // and other kinds of event never reveal, whatever the rest says.
    struct Case {
        E::Kind kind;
        E::Button button;
        E::State state;
        bool reveals;
    } cases[] = {
        {E::Kind::Click, E::Button::Left, E::State::Up, true},
        {E::Kind::Click, E::Button::Left, E::State::Down, false},
        {E::Kind::DoubleClick, E::Button::Left, E::State::Up, true},
        {E::Kind::DoubleClick, E::Button::Left, E::State::Down, true},
        {E::Kind::Click, E::Button::Right, E::State::Up, false},
        {E::Kind::Click, E::Button::Middle, E::State::Up, false},
        {E::Kind::DoubleClick, E::Button::Right, E::State::Up, false},
        {E::Kind::Other, E::Button::Left, E::State::Up, false},
    };
    for (const auto& c : cases) {
        // The enumerators are cast to int because scoped enums have no stream output; a failure
        // prints kind/button/state as numbers.
        EXPECT_EQ(tray_icon_event_reveals({c.kind, c.button, c.state}), c.reveals)
            << static_cast<int>(c.kind) << "/" << static_cast<int>(c.button) << "/" << static_cast<int>(c.state);
    }
}

TEST(Autorun, ElevenKeysInByteOrderAndNothingSecret) {
    auto cfg = velmora::config::DesktopConfig::defaults();
    // The token, user id and close behaviour get recognisable values so that any of them reaching
    // the payload would change the dumped text.
    cfg.auth_token = "secret-token";
    cfg.user_id = "u-1";
    cfg.root_path = "/home/me/Velmora";
    cfg.root_paths = {"/home/me/Velmora"};
    cfg.close_behavior = "quit";
    auto payload = autorun_payload(cfg);
    // Comparing the whole dump fixes keys, values and order at once. nlohmann::json keeps object
    // keys sorted, which gives the byte order. The base URL is spliced in from cfg, while the
    // other values not set above, such as 120 and 1200, are the defaults written out, so changing
    // a default breaks this test.
    EXPECT_EQ(payload.dump(),
              R"({"analytics_opt_in":false,"base_url":")" + cfg.base_url +
                  R"(","diagnostics_opt_in":true,"notif_aggregate_enabled":true,"notif_bundle_window_sec":120,)"
                  R"("notif_os_summary_enabled":true,"notif_popup_cooldown_sec":1200,"notify":true,)"
                  R"("root_path":"/home/me/Velmora","root_paths":["/home/me/Velmora"],"use_sidecar":true})");
    // Counted before the lookups below, since operator[] on a non-const object inserts a null for
    // a missing key and would change the size.
    EXPECT_EQ(payload.size(), 11u);
    EXPECT_EQ(payload.dump().find("secret-token"), std::string::npos);
    // The dump can't show this: a signed and an unsigned 120 print alike.
    EXPECT_TRUE(payload["notif_bundle_window_sec"].is_number_unsigned());

    // The second round moves values away from the first, for example the cooldown from 1200 to 60,
    // to prove that they are read from cfg and not fixed in the payload. Two roots also show that
    // the array keeps their order.
    cfg.root_paths = {"/a", "/b"};
    cfg.analytics_opt_in = true;
    cfg.use_sidecar = false;
    cfg.notif_popup_cooldown_sec = 60;
    payload = autorun_payload(cfg);
    EXPECT_EQ(payload["root_paths"], nlohmann::json::array({"/a", "/b"}));
    EXPECT_EQ(payload["analytics_opt_in"], true);
    EXPECT_EQ(payload["use_sidecar"], false);
    EXPECT_EQ(payload["notif_popup_cooldown_sec"], 60);
}
