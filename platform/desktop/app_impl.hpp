#pragma once
// The inside of the desktop App: App::Impl owns the parts the App is made of (the asset
// scheme, the bridge, the event queue, navigation, automation and the windows), the
// facility registry and the tray state, and the helpers they share. Only the desktop
// layer's own sources include this header.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/desktop/app.hpp"
#include "platform/desktop/automation.hpp"
#include "platform/desktop/bridge.hpp"
#include "platform/desktop/events.hpp"
#include "platform/desktop/navigation.hpp"
#include "platform/desktop/scheme.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/desktop/windows.hpp"
#include "platform/glib/owned.hpp"

namespace platform::desktop {

// Whether the calling thread is the one running (or about to run) the GTK main loop.
bool on_main_thread();
// Whether an App exists: answers and events that arrive after it ended do nothing.
bool app_exists();
// JSON text of a value; invalid UTF-8 in a text becomes U+FFFD instead of throwing.
std::string dump_json(const nlohmann::json& value);
// 64 hex digits from two random UUIDs: the page's bridge token, one-time answer ids.
std::string random_token();
// Runs fn from a source of the default main context, at its next idle moment (never at once).
void post_idle(std::function<void()> fn);

struct App::Impl {
    Impl(App& self, AppOptions options) : self(self), options(std::move(options)) {}

    App& self;
    AppOptions options;
    std::string token = random_token();
    CommandHandler command_handler;
    CloseRequestHandler close_handler;
    SetupHook setup_hook;
    ExternalLinkHandler link_handler;

    // The web context stays for the process's life: WebKit's helper processes and the
    // views' last references may still use it after the App ends.
    WebKitWebContext* context = nullptr;
    platform::glib::Owned<GMainLoop> loop;
    FacilityRegistry facilities;
    TrayState tray;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    int exit_code = 0;

    AssetScheme scheme{*this};
    Bridge bridge{*this};
    EventQueue events{*this};
    Navigation navigation{*this};
    Automation automation{*this};
    Windows windows{*this};

    // "<scheme>://<host>/": the prefix of every page and asset of the app.
    std::string app_prefix() const { return options.scheme + "://" + options.host + "/"; }
    bool is_app_uri(const char* uri) const {
        if (!uri) return false;
        std::string u(uri);
        return u.compare(0, app_prefix().size(), app_prefix()) == 0;
    }

    // The web context with the website data folders, the app's scheme and automation.
    void build_context();
};

}  // namespace platform::desktop
