#include "app/shell/close_policy.hpp"

#include <string>

#include "app/config/config.hpp"
#include "app/shell/setup_app.hpp"
#include "app/shell/window_ops.hpp"
#include "platform/desktop/app.hpp"
#include "platform/tasks/runtime.hpp"

namespace velmora::shell {

namespace desktop = platform::desktop;

CloseAction decide_close(std::string_view close_behavior, bool close_behavior_prompted) {
    std::string behavior = config::normalize_close_behavior(close_behavior);
    if (behavior == "quit") return CloseAction::Close;
    if (behavior == "ask" && !close_behavior_prompted) return CloseAction::Ask;
    return CloseAction::Hide;
}

void carry_out_close(desktop::App& app, const std::string& label, CloseAction action) {
    switch (action) {
        case CloseAction::Close:
            (void)app.destroy(label);
            return;
        case CloseAction::Ask:
            app.emit("close-policy-requested", nlohmann::json{{"first_time", true}});
            return;
        case CloseAction::Hide:
            // Without a tray icon a hidden window could not be brought back: minimize it.
            if (label == kMainWindow)
                hide_or_minimize_main_window(app);
            else
                (void)app.hide(label);
            return;
    }
}

bool handle_window_event(desktop::App& app, const std::string_view label) {
    // The settings file can be of any size: it is read on a worker, and the decision is
    // carried out on the main thread once it is known. Until then the window stays.
    desktop::App* owner = &app;
    platform::tasks::spawn([owner, label = std::string(label)] {
        const config::DesktopConfig cfg = config::read_cfg_without_secrets();
        const CloseAction action = decide_close(cfg.close_behavior, cfg.close_behavior_prompted);
        desktop::App::post_to_main([owner, label, action] {
            if (desktop::App::current() != owner || !owner->is_running()) return;
            carry_out_close(*owner, label, action);
        });
    });
    return true;
}

}  // namespace velmora::shell
