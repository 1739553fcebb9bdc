#include "app/shell/close_policy.hpp"

#include <string>

#include "app/config/config.hpp"
#include "app/shell/setup_app.hpp"
#include "app/shell/window_ops.hpp"
#include "platform/desktop/app.hpp"

namespace velmora::shell {

CloseAction decide_close(std::string_view close_behavior, bool close_behavior_prompted) {
    std::string behavior = config::normalize_close_behavior(close_behavior);
    if (behavior == "quit") return CloseAction::Close;
    if (behavior == "ask" && !close_behavior_prompted) return CloseAction::Ask;
    return CloseAction::Hide;
}

bool handle_window_event(platform::desktop::App& app, const std::string_view label) {
    const config::DesktopConfig cfg = config::read_cfg_without_secrets();
    switch (decide_close(cfg.close_behavior, cfg.close_behavior_prompted)) {
        case CloseAction::Close:
            return false;
        case CloseAction::Ask:
            app.emit("close-policy-requested", nlohmann::json{{"first_time", true}});
            return true;
        case CloseAction::Hide:
            // Without a tray icon a hidden window could not be brought back: minimize it.
            if (label == std::string_view(kMainWindow))
                hide_or_minimize_main_window(app);
            else
                (void)app.hide(std::string(label));
            return true;
    }
    return true;
}

}  // namespace velmora::shell
