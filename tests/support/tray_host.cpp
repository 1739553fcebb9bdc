/*
 * Turns method calls on a fake tray watcher into blocking D-Bus calls, and runs that watcher as a
 * child process. The calls of a TrayHost share one connection and one error text, which a failed
 * call sets and a successful one clears. The queries go through call_text, whose text is then
 * parsed as JSON or as a number, while the clicks on the icon itself go through call_void.
 * WatcherProcess takes ownership of the bus name, not the spawn, as the sign that the watcher is
 * ready or gone.
 */
#include "tests/support/tray_host.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <gio/gio.h>

namespace testsupport {
namespace {

constexpr const char* kHostName = "org.kde.StatusNotifierWatcher";
constexpr const char* kHostPath = "/TrayHost";
constexpr const char* kHostInterface = "org.velmora.FakeTrayHost";

// Opens a connection apart from the one GLib shares within the process, so the caller owns it and
// must unref it. Answers null when there is no address or the connection fails. The message bus
// flag makes GLib send the Hello that a bus expects before other calls.
GDBusConnection* own_session_bus() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    return bus;
}

}  // namespace

TrayHost::TrayHost() : bus_(own_session_bus()) {}

TrayHost::~TrayHost() {
    if (bus_) g_object_unref(bus_);
}

// Builds the arguments by case: none for "Items", (pid, text) when extra_type is given, else the
// pid alone. extra_type counts only as null or not null; its letters are not read. A number in the
// reply comes back as decimal text, so 7 gives "7", and a reply of another type gives an empty
// text.
std::optional<std::string> TrayHost::call_text(const char* method, pid_t pid, const char* extra_type,
                                               const std::string& extra) {
    if (!bus_) {
        error_ = "no session bus";
        return std::nullopt;
    }
    GVariant* args = nullptr;
    if (std::string(method) == "Items")
        args = nullptr;
    else if (extra_type)
        args = g_variant_new("(us)", static_cast<guint32>(pid), extra.c_str());
    else
        args = g_variant_new("(u)", static_cast<guint32>(pid));
    GError* error = nullptr;
    // The call takes over the floating args, so they are not unreferenced here. It blocks for up
    // to 10 seconds.
    GVariant* reply = g_dbus_connection_call_sync(bus_, kHostName, kHostPath, kHostInterface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
        error_ = error ? error->message : "no reply";
        if (error) g_error_free(error);
        return std::nullopt;
    }
    std::string out;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
        const char* text = nullptr;
        // "&s" lends a pointer into the reply, so the text must be copied to out before the reply
        // is released.
        g_variant_get(reply, "(&s)", &text);
        out = text;
    } else if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(i)"))) {
        gint32 n = 0;
        g_variant_get(reply, "(i)", &n);
        out = std::to_string(n);
    }
    g_variant_unref(reply);
    error_.clear();
    return out;
}

// Any reply counts as success, since no reply type is asked for and its content is dropped.
bool TrayHost::call_void(const char* method, pid_t pid, int x, int y) {
    if (!bus_) {
        error_ = "no session bus";
        return false;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kHostName, kHostPath, kHostInterface, method,
                                                  g_variant_new("(uii)", static_cast<guint32>(pid), x, y), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
        error_ = error ? error->message : "no reply";
        if (error) g_error_free(error);
        return false;
    }
    g_variant_unref(reply);
    error_.clear();
    return true;
}

std::optional<nlohmann::json> TrayHost::items() {
    auto text = call_text("Items", 0);
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text);
}

// False also when the query itself failed; error() is then not empty, which tells the two cases
// apart.
bool TrayHost::has_item(pid_t pid) {
    auto all = items();
    if (!all) return false;
    for (const auto& item : *all)
        if (item["pid"].is_number() && item["pid"].get<long>() == pid) return true;
    return false;
}

bool TrayHost::activate(pid_t pid, int x, int y) { return call_void("Activate", pid, x, y); }
bool TrayHost::secondary_activate(pid_t pid, int x, int y) { return call_void("SecondaryActivate", pid, x, y); }
bool TrayHost::context_menu(pid_t pid, int x, int y) { return call_void("ContextMenu", pid, x, y); }

std::optional<nlohmann::json> TrayHost::properties(pid_t pid) {
    auto text = call_text("Properties", pid);
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text);
}

std::optional<nlohmann::json> TrayHost::layout(pid_t pid) {
    auto text = call_text("Layout", pid);
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text);
}

// The reply's id has passed through call_text as decimal text and is turned back into a number
// here.
std::optional<int> TrayHost::click(pid_t pid, const std::string& label) {
    auto text = call_text("Click", pid, "s", label);
    if (!text) return std::nullopt;
    return std::stoi(*text);
}

bool wait_for_bus_name(const std::string& name, bool wanted, int ms) {
    GDBusConnection* bus = own_session_bus();
    if (!bus) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Starting from the opposite of wanted means that a wait in which no query succeeds ends in
    // false. A failed query later on leaves the last known answer in place.
    bool has = !wanted;
    while (true) {
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
            has = owned;
        }
        // The time is checked after the query, so even ms = 0 asks once, and the last query can
        // run past the limit.
        if (has == wanted || std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_object_unref(bus);
    return has == wanted;
}

WatcherProcess::~WatcherProcess() {
    if (pid_) stop();
}

// Refuses to start a second child while one is held. When the name does not appear in time the
// answer is false but pid_ stays set, so stop() or the destructor still ends the child.
bool WatcherProcess::start() {
    if (pid_) return false;
    std::string program = std::string(VELMORA_SOURCE_DIR) + "/tests/env/services/fake-status-notifier-watcher";
    gchar* argv[] = {const_cast<gchar*>(program.c_str()), nullptr};
    GPid child = 0;
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the child itself, and the waitpid in
    // stop() would have nothing to collect.
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child, &error)) {
        if (error) g_error_free(error);
        return false;
    }
    pid_ = child;
    return wait_for_bus_name(kHostName, true);
}

bool WatcherProcess::stop() {
    if (!pid_) return false;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the process id may be given to another process, so it is forgotten before the
    // wait and cannot be signalled again.
    pid_ = 0;
    return wait_for_bus_name(kHostName, false);
}

}  // namespace testsupport
