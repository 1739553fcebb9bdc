#include "app/shell/setup_app.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "app/config/config.hpp"
#include "app/shell/app_menu.hpp"
#include "app/shell/context.hpp"
#include "app/shell/tray_menu.hpp"
#include "app/shell/window_ops.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/autostart.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/desktop/menu.hpp"
#include "platform/desktop/notifications.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/glib/owned.hpp"
#include "platform/tasks/runtime.hpp"

namespace velmora::shell {
namespace {

namespace desktop = platform::desktop;

// How long start-up waits for a tray host to take the icon before it counts as absent
// (and a hide on launch falls back to staying minimized). A panel that starts together
// with the program at login, or a loaded machine, can take several seconds to answer.
constexpr guint kTrayGraceMs = 8000;

std::mutex g_icon_mutex;
std::string g_icon_path;  // the application icon as a file, for notifications

void register_facilities(desktop::App& app) {
    // The registry and the tray outlive any one App object: look the App up at each use.
    desktop::register_dialog_facilities([]() -> GtkWindow* {
        desktop::App* current = desktop::App::current();
        return current ? current->gtk_window(kMainWindow) : nullptr;
    });

    desktop::AutostartEntry entry;
    entry.file_name = kPackageName;
    entry.name = kProductName;
    entry.comment = "Velmora document feedback";
    entry.icon = kPackageName;
    if (auto exe = desktop::current_executable()) entry.exec_path = *exe;
    desktop::register_autostart_facilities(entry);

    // The notification facility needs the icon as a file the server can read.
    if (!app.options().icon_png.empty()) {
        auto path = desktop::write_icon_file(app.options().icon_png, kPackageName, "icon");
        std::lock_guard lock(g_icon_mutex);
        if (path) g_icon_path = *path;
    }
}

void on_tray_connection(desktop::App& app, bool connected) {
    desktop::TrayState& state = app.tray_state();
    state.connected.store(connected);
    if (connected) {
        // Hide on launch waited, with the window minimized, for the host to take the icon.
        if (state.launch_hide_pending.exchange(false)) hide_main_window(app);
        return;
    }
    // The tray host went away: a hidden window would be out of reach, so bring it back
    // minimized.
    auto visible = app.is_visible(kMainWindow);
    if (visible && !*visible) {
        (void)app.show(kMainWindow);
        (void)app.minimize(kMainWindow);
    }
}

void create_tray(desktop::App& app) {
    desktop::TrayOptions options;
    options.id = kPackageName;
    options.items = tray_menu_items();
    // The App owns the tray, so its callbacks never outlive the App.
    options.on_item = [&app](const std::string& id) { handle_menu_activation(app, id); };
    // The icon's clicks go to the application-wide tray icon listener of the program entry.
    options.on_icon_event = [&app](const desktop::TrayIconEvent& event) { app.dispatch_tray_icon_event(event); };
    options.icon_png = app.options().icon_png;
    options.on_connection_changed = [&app](bool connected) { on_tray_connection(app, connected); };
    auto tray = desktop::Tray::create(std::move(options));
    if (!tray) {
        std::printf("[tray] tray icon unavailable: %s\n", tray.error().c_str());
        std::fflush(stdout);
        return;
    }
    desktop::TrayState& state = app.tray_state();
    state.tray = std::move(*tray);
    state.connected.store(state.tray->connected());
    if (state.tray->connected()) return;
    // The state removes this timeout when it goes first.
    state.grace_source = g_timeout_add(kTrayGraceMs, [](gpointer data) -> gboolean {
        auto* waiting = static_cast<desktop::TrayState*>(data);
        waiting->grace_source = 0;
        waiting->launch_hide_pending.store(false);
        if (!waiting->connected.load()) {
            std::printf("[tray] tray icon unavailable: no tray host on the session bus\n");
            std::fflush(stdout);
        }
        return G_SOURCE_REMOVE;
    }, &state);
}

}  // namespace

nlohmann::json autorun_payload(const config::DesktopConfig& cfg) {
    // nlohmann::json objects keep their keys sorted by byte value.
    return nlohmann::json{
        {"base_url", cfg.base_url},
        {"root_path", cfg.root_path},
        {"root_paths", nlohmann::json(cfg.root_paths.items())},
        {"notify", cfg.notify},
        {"notif_aggregate_enabled", cfg.notif_aggregate_enabled},
        {"notif_os_summary_enabled", cfg.notif_os_summary_enabled},
        {"notif_bundle_window_sec", cfg.notif_bundle_window_sec},
        {"notif_popup_cooldown_sec", cfg.notif_popup_cooldown_sec},
        {"analytics_opt_in", cfg.analytics_opt_in},
        {"diagnostics_opt_in", cfg.diagnostics_opt_in},
        {"use_sidecar", cfg.use_sidecar},
    };
}

void handle_menu_activation(desktop::App& app, const std::string& id) {
    handle_app_menu_event(app, id);
    handle_tray_menu_event(app, id);
}

bool tray_available() {
    desktop::App* app = desktop::App::current();
    return app && app->tray_state().connected.load();
}

void hide_or_minimize_main_window(desktop::App& app) {
    if (tray_available())
        hide_main_window(app);
    else
        minimize_main_window(app);
}

platform::Status send_desktop_notification(const std::string& title, const std::string& body) {
    desktop::Notification n;
    n.app_name = kProductName;
    n.summary = title;
    n.body = body;
    n.desktop_entry = kPackageName;
    {
        std::lock_guard lock(g_icon_mutex);
        n.icon_path = g_icon_path;
    }
    auto sent = desktop::send_notification(n);
    if (!sent) return std::move(sent).take_error();
    return {};
}

namespace {

// 4. Hide on launch: hidden while a tray offers the way back, else minimized; while the
// tray host has not answered yet, minimized now and hidden once it takes the icon.
void apply_hide_on_launch(desktop::App& app) {
    if (!app.has_window(kMainWindow)) return;
    if (tray_available()) {
        hide_main_window(app);
    } else {
        minimize_main_window(app);
        if (app.tray_state().tray) app.tray_state().launch_hide_pending.store(true);
    }
}

}  // namespace

platform::Status setup_app(desktop::App& app) {
    register_facilities(app);

    // 1. The application menu, shown as the main window's menu bar.
    auto bar = desktop::build_menu_bar(app_menu_def(), [&app](const std::string& id) {
        handle_menu_activation(app, id);
    });
    if (!bar) return std::move(bar).take_error();
    if (GtkWindow* window = app.gtk_window(kMainWindow)) {
        if (auto installed = desktop::install_menu_bar(window, *bar); !installed) return installed;
    } else {
        // No window to hold it: take the floating reference and drop it.
        platform::glib::Owned<GtkWidget> unused(GTK_WIDGET(g_object_ref_sink(*bar)));
    }

    // 2. The tray; without one the program runs on.
    create_tray(app);

    // 3. The settings, once, without the secret store (the autorun payload carries no
    // token), read on a worker: a settings file of any size never holds up the main loop.
    // Hiding on launch then happens on the main thread as soon as they are read.
    desktop::App* owner = &app;
    platform::tasks::spawn([owner] {
        const config::DesktopConfig cfg = config::read_cfg_without_secrets();
        if (!cfg.minimize_on_launch && !cfg.auto_start_sync) return;
        std::optional<nlohmann::json> autorun;
        if (cfg.auto_start_sync) autorun = autorun_payload(cfg);
        desktop::App::post_to_main([owner, hide = cfg.minimize_on_launch, autorun = std::move(autorun)] {
            if (desktop::App::current() != owner || !owner->is_running()) return;
            if (hide) apply_hide_on_launch(*owner);
            // 5. Autorun: the page starts sync when it hears this (queued until it listens).
            if (autorun) owner->emit("autorun", *autorun);
        });
    });
    return {};
}

}  // namespace velmora::shell
