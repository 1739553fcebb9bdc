/*
 * Carries out three page commands: answering the close question, opening an external link and
 * showing the notifications view. Each hands its work to the config, opener or window helpers,
 * then answers JSON null or an error. The close answer differs: a failed save is only logged, and
 * the window still quits or hides.
 */
#include "app/shell/shell_commands.hpp"

#include <cstdio>
#include <strings.h>

#include "app/config/config.hpp"
#include "app/shell/opener.hpp"
#include "app/shell/setup_app.hpp"
#include "app/shell/window_ops.hpp"
#include "platform/desktop/app.hpp"

namespace velmora::shell {

std::string close_choice(std::string_view action) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!action.empty() && is_space(action.front())) action.remove_prefix(1);
    while (!action.empty() && is_space(action.back())) action.remove_suffix(1);
    // The size test keeps longer words out, since strncasecmp compares four characters only: "
    // QUIT\n" trims to "QUIT" and matches, "quitting" has eight and hides.
    if (action.size() == 4 && strncasecmp(action.data(), "quit", 4) == 0) return "quit";
    return "hide_to_tray";
}

platform::Result<nlohmann::json> resolve_close_behavior_decision(const ResolveCloseArgs& args, const Invocation& call) {
    const std::string choice = close_choice(args.action);
    const bool remember = args.remember;
    auto written = config::update_cfg([&](config::DesktopConfig& cfg) -> platform::Status {
        cfg.close_behavior_prompted = true;
        // Without `remember` the stored behaviour keeps its earlier value.
        if (remember) cfg.close_behavior = choice;
        return {};
    });
    if (!written) std::fprintf(stderr, "[close] saving the close choice failed: %s\n", written.error().c_str());
    // With no App the choice is still saved and null answered.
    if (platform::desktop::App* app = call.app()) {
        if (choice == "quit")
            app->exit(0);
        else
            hide_or_minimize_main_window(*app);
    }
    return nlohmann::json(nullptr);
}

platform::Result<nlohmann::json> open_url(const OpenUrlArgs& args) {
    auto target = checked_external_url(args.url);
    if (!target) return std::move(target).take_error();
    // Success means the opener started, not that the link was shown.
    if (auto opened = open_external_target(*target); !opened) return std::move(opened).take_error();
    return nlohmann::json(nullptr);
}

platform::Result<nlohmann::json> open_notifications_view(const NoArgs&, const Invocation& call) {
    if (!call.app()) return platform::fail("Main window unavailable");
    if (auto shown = focus_notifications_window(*call.app(), "command"); !shown) return std::move(shown).take_error();
    return nlohmann::json(nullptr);
}

}  // namespace velmora::shell
