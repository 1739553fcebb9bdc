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
#include "app/shell/rendering.hpp"
#include "app/shell/setup_app.hpp"
#include "app/shell/tray_menu.hpp"
#include "app/shell/sync_proc.hpp"
#include "app/sync/agents.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/facility.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/tasks/runtime.hpp"

namespace {

[[noreturn]] void finish(int code) {
    // Worker threads may still be inside a command: leave without running static
    // destructors under them.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    // Large blocks in mappings of their own, before any thread allocates.
    platform::tasks::set_heap_policy();

    // Choose how WebKit draws before GTK or any thread starts: the CPU rasteriser on a
    // desktop without hardware rendering, WebKit's default on a GPU, the user's own choice
    // when set.
    velmora::shell::choose_rendering();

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

    // 1. Build the application context: identity, the window, the page's scheme and
    // security policy, the embedded page and the facility settings.
    auto ctx = create_app_context(automation);
    if (!ctx) {
        std::fprintf(stderr, "velmora-desktop: creating the application context failed: %s\n", ctx.error().c_str());
        finish(1);
    }
    // 2. Read the updater's entry of the facility settings (decides step 4).
    const nlohmann::json* updater = ctx->facilities.contains("updater") ? &ctx->facilities["updater"] : nullptr;

    // 3. Create the application object; no window exists until run().
    desktop::App app(ctx->options);

    // 4. Register self-update only when the settings enable it; otherwise updater.check is
    // refused as not registered. (Start at login, native dialogs and notifications register
    // themselves from the start-up hook of step 6, before the page can call them.)
    if (should_register_updater(updater)) {
        desktop::register_facility("updater.check", [](const nlohmann::json&, desktop::Reply reply) {
            reply.reject("Updates are not offered by this build");
        });
    }

    // 5. The tray icon's listener (a left click reveals the window), then the close policy's
    // answer to a window's close button (close, ask the page, or hide). The menu listeners
    // come with the menus, which the start-up hook builds.
    app.set_tray_icon_handler(
        [](desktop::App& a, const desktop::TrayIconEvent& event) { handle_tray_icon_event(a, event); });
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

    // 6. Install the start-up hook, run once the window exists: the desktop facilities, the
    // application menu and tray, and the start-up options (hide on launch, autorun).
    app.set_setup_hook([](desktop::App& a) { return setup_app(a); });

    // 7. Keep an empty slot for the sync agent the commands start and stop.
    SyncProc sync_proc;
    velmora::sync::remember_sync_proc(sync_proc);

    // 8. Route the page's commands to the command table; they run on worker threads.
    app.set_command_handler(
        [&app, sync_proc](desktop::CommandCall call) { return dispatch_command(app, sync_proc, std::move(call)); });

    // 9. Build the window, load the page and run the GTK main loop until the program quits.
    auto ran = app.run();
    // Every way of quitting ends the loop; no agent outlives the program.
    velmora::sync::stop_all_agents(sync_proc);
    if (!ran) {
        std::fprintf(stderr, "velmora-desktop: %s\n", ran.error().c_str());
        finish(1);
    }
    finish(*ran);
}
