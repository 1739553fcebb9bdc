#include "app/shell/window_ops.hpp"

#include "platform/desktop/app.hpp"

namespace velmora::shell {

void close_main_window(platform::desktop::App& app) {
    if (app.has_window(kMainWindow)) (void)app.close(kMainWindow);
}

platform::Status reveal_main_window(platform::desktop::App& app) {
    if (!app.has_window(kMainWindow)) return platform::fail("Main window unavailable");
    (void)app.unminimize(kMainWindow);
    if (auto shown = app.show(kMainWindow); !shown) return shown;
    return app.focus(kMainWindow);
}

void minimize_main_window(platform::desktop::App& app) {
    if (app.has_window(kMainWindow)) (void)app.minimize(kMainWindow);
}

void toggle_main_window_maximize(platform::desktop::App& app) {
    auto maximized = app.is_maximized(kMainWindow);
    if (maximized) (void)app.set_maximized(kMainWindow, !*maximized);
}

void toggle_main_window_fullscreen(platform::desktop::App& app) {
    auto fullscreen = app.is_fullscreen(kMainWindow);
    if (fullscreen) (void)app.set_fullscreen(kMainWindow, !*fullscreen);
}

void hide_main_window(platform::desktop::App& app) {
    if (app.has_window(kMainWindow)) (void)app.hide(kMainWindow);
}

namespace {
platform::Status reveal_then_emit(platform::desktop::App& app, const char* event, const std::string& source) {
    if (auto revealed = reveal_main_window(app); !revealed) return revealed;
    app.emit(event, nlohmann::json{{"source", source}});
    return {};
}
}  // namespace

platform::Status open_settings_window(platform::desktop::App& app, const std::string& source) {
    return reveal_then_emit(app, "open-settings", source);
}

platform::Status focus_notifications_window(platform::desktop::App& app, const std::string& source) {
    return reveal_then_emit(app, "open-notifications", source);
}

}  // namespace velmora::shell
