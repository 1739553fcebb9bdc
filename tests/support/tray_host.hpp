#pragma once
// The tray host side of the fake StatusNotifierWatcher (tests/env/services/
// fake-status-notifier-watcher), driven from a test over D-Bus: it calls an item's
// Activate, SecondaryActivate and ContextMenu, reads its properties and dbusmenu layout and
// clicks its menu items, as a panel does. Items are named by the process id of their owner.
//
// The calls block: make them from a worker thread while the item's main loop runs.
#include <sys/types.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

typedef struct _GDBusConnection GDBusConnection;

namespace testsupport {

class TrayHost {
public:
    TrayHost();  // a bus connection of its own, to the session bus
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // The registered items ({"bus_name", "path", "sender", "pid"} each), in registration
    // order; nothing when no watcher answers.
    std::optional<nlohmann::json> items();
    // Whether an item of process `pid` is registered now.
    bool has_item(pid_t pid);

    // Each answers whether the item accepted the call; error() says why not.
    bool activate(pid_t pid, int x = 0, int y = 0);
    bool secondary_activate(pid_t pid, int x = 0, int y = 0);
    bool context_menu(pid_t pid, int x = 0, int y = 0);
    // Every property of the item (pixmaps as [width, height, base64 ARGB bytes]).
    std::optional<nlohmann::json> properties(pid_t pid);
    // The menu's layout from the root: {"id", "properties", "children": [...]}.
    std::optional<nlohmann::json> layout(pid_t pid);
    // Clicks the top-level menu item labelled `label`; answers its dbusmenu id.
    std::optional<int> click(pid_t pid, const std::string& label);

    const std::string& error() const { return error_; }

private:
    std::optional<std::string> call_text(const char* method, pid_t pid, const char* extra_type = nullptr,
                                         const std::string& extra = {});
    bool call_void(const char* method, pid_t pid, int x, int y);

    GDBusConnection* bus_ = nullptr;
    std::string error_;
};

// The fake watcher as a process of the test's own (for a private bus, where a test decides
// when a watcher comes and goes): start() runs it and waits until it owns its name, stop()
// ends it by its process id and waits until the name is gone.
class WatcherProcess {
public:
    ~WatcherProcess();  // stops it when still running
    bool start();
    bool stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
};

// Whether the session bus has an owner for `name`, waiting up to `ms` for it to be `wanted`.
bool wait_for_bus_name(const std::string& name, bool wanted, int ms = 10000);

}  // namespace testsupport
