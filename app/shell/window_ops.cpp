#include "app/shell/window_ops.hpp"

#include "platform/desktop/app.hpp"

namespace velmora::shell {

// Each operation is one job on the main thread; a missing window makes it do nothing
// (its "No window" answer is dropped), except for reveal, which says the window is
// unavailable.
void close_main_window(platform::desktop::App& app) { (void)app.close(kMainWindow); }

platform::Status reveal_main_window(platform::desktop::App& app) {
    if (!app.reveal(kMainWindow)) return platform::fail("Main window unavailable");
    return {};
}

void minimize_main_window(platform::desktop::App& app) { (void)app.minimize(kMainWindow); }

void toggle_main_window_maximize(platform::desktop::App& app) { (void)app.toggle_maximized(kMainWindow); }

void toggle_main_window_fullscreen(platform::desktop::App& app) { (void)app.toggle_fullscreen(kMainWindow); }

void hide_main_window(platform::desktop::App& app) { (void)app.hide(kMainWindow); }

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
