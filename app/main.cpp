// velmora-desktop: builds the application from its context and runs the GTK main loop
// until the program quits.
//
// Options: --automation lets WebKitWebDriver drive the window (used by the end-to-end
// tests). Empty arguments are ignored (the driver appends one).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/config/config.hpp"
#include "app/shell/close_policy.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/context.hpp"
#include "app/shell/opener.hpp"
#include "app/shell/setup_app.hpp"
#include "app/shell/sync_proc.hpp"
#include "app/sync/agents.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/facility.hpp"

namespace {

[[noreturn]] void finish(int code) {
    // Worker threads may still be inside a command: leave without running static
    // destructors under them.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    bool automation = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0)
            automation = true;
        else if (argv[i][0] != '\0')
            std::fprintf(stderr, "velmora-desktop: ignoring unknown argument %s\n", argv[i]);
    }

    // Temporary files that interrupted writes of earlier runs left in the settings folder.
    velmora::config::remove_interrupted_writes();

    using namespace velmora::shell;
    namespace desktop = platform::desktop;

    // 1. The application context.
    auto ctx = create_app_context(automation);
    if (!ctx) {
        std::fprintf(stderr, "velmora-desktop: creating the application context failed: %s\n", ctx.error().c_str());
        finish(1);
    }
    // 2. The updater entry of the facility settings.
    const nlohmann::json* updater = ctx->facilities.contains("updater") ? &ctx->facilities["updater"] : nullptr;

    // 3. The application, not yet running.
    desktop::App app(ctx->spec);

    // 4-5. Start at login, native dialogs and notifications register themselves from the
    // start-up hook, before the page can call them.
    // 6. Self-update only when the settings enable it; otherwise updater.check is refused
    // as not registered.
    if (should_register_updater(updater)) {
        desktop::register_facility("updater.check", [](const nlohmann::json&, desktop::Reply reply) {
            reply.reject("Updates are not offered by this build");
        });
    }

    // 7. The window-event listener (the menu and tray listeners come with the start-up hook).
    app.set_close_request_handler(
        [](desktop::App& a, const std::string& label) { return handle_window_event(a, label); });
    // Links the user follows in the page go to the desktop's browser, never into the window.
    app.set_external_link_handler([](desktop::App&, const std::string& uri) {
        auto target = checked_external_url(uri);
        if (!target) {
            std::fprintf(stderr, "[open] %s\n", target.error().c_str());
            return;
        }
        if (auto opened = open_external_target(*target); !opened)
            std::fprintf(stderr, "[open] %s\n", opened.error().c_str());
    });

    // 8. The start-up hook.
    app.set_setup_hook([](desktop::App& a) { return setup_app(a); });

    // 9. The managed sync-agent slot, empty.
    SyncProc sync_proc;
    velmora::sync::remember_sync_proc(sync_proc);

    // 10. The command dispatcher.
    app.set_command_handler(
        [&app, sync_proc](desktop::CommandCall call) { return dispatch_command(app, sync_proc, std::move(call)); });

    // 11-12. Build the window and run the loop until the program quits.
    auto ran = app.run();
    // Every way of quitting ends the loop; no agent outlives the program.
    velmora::sync::stop_all_agents(sync_proc);
    if (!ran) {
        std::fprintf(stderr, "velmora-desktop: %s\n", ran.error().c_str());
        finish(1);
    }
    finish(*ran);
}
