#include "platform/desktop/notifications.hpp"

#include <algorithm>
#include <gio/gio.h>
#include <memory>

namespace platform::desktop {
namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) {
        // Keep the server's own text, without GDBus's remote-error prefix.
        gchar* remote = g_dbus_error_get_remote_error(error);
        if (remote) {
            g_dbus_error_strip_remote_error(error);
            text = error->message;
            g_free(remote);
        }
        g_error_free(error);
    }
    return text;
}

std::vector<std::string> capabilities_of(GVariant* reply) {
    std::vector<std::string> caps;
    GVariantIter* iter = nullptr;
    const char* cap = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &cap)) caps.emplace_back(cap);
    g_variant_iter_free(iter);
    return caps;
}

GVariant* notify_parameters(const Notification& n, const std::vector<std::string>& caps) {
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!n.desktop_entry.empty()) {
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(n.desktop_entry.c_str()));
    }
    if (!n.icon_path.empty()) {
        g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(n.icon_path.c_str()));
    }
    std::string body = body_for_server(n.body, caps);
    // Texts that are not valid UTF-8 would make the bus drop the connection's message.
    auto valid = [](const std::string& s) {
        gchar* fixed = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
        std::string out = fixed;
        g_free(fixed);
        return out;
    };
    return g_variant_new("(susssasa{sv}i)", valid(n.app_name).c_str(), 0u, valid(n.icon_path).c_str(),
                         valid(n.summary).c_str(), valid(body).c_str(), nullptr, &hints, n.expire_timeout_ms);
}

int timeout_arg(std::chrono::milliseconds t) {
    return static_cast<int>(std::clamp<long long>(t.count(), 1, 600000));
}

// The asynchronous call in two steps: capabilities, then Notify, within one deadline.
struct AsyncCall {
    Notification notification;
    std::function<void(Result<uint32_t>)> done;
    gint64 deadline_us = 0;
    GDBusConnection* connection = nullptr;

    ~AsyncCall() {
        if (connection) g_object_unref(connection);
    }
    int remaining_ms() const {
        gint64 left = (deadline_us - g_get_monotonic_time()) / 1000;
        return static_cast<int>(std::max<gint64>(left, 1));
    }
    void finish(Result<uint32_t> result) {
        if (done) done(std::move(result));
    }
};

// The reply of one step of an asynchronous call, or null after the call was finished with
// the bus's error.
GVariant* take_reply(GObject* source, GAsyncResult* res, AsyncCall& call) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    if (!reply) call.finish(fail(take_error(error)));
    return reply;
}

void on_notify_reply(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<AsyncCall> call(static_cast<AsyncCall*>(data));
    GVariant* reply = take_reply(source, res, *call);
    if (!reply) return;
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    call->finish(id);
}

void on_capabilities_reply(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<AsyncCall> call(static_cast<AsyncCall*>(data));
    GVariant* reply = take_reply(source, res, *call);
    if (!reply) return;
    auto caps = capabilities_of(reply);
    g_variant_unref(reply);
    GDBusConnection* connection = call->connection;
    int timeout = call->remaining_ms();
    GVariant* params = notify_parameters(call->notification, caps);
    g_dbus_connection_call(connection, kBusName, kPath, kInterface, "Notify", params, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, on_notify_reply, call.release());
}

void on_bus(GObject*, GAsyncResult* res, gpointer data) {
    std::unique_ptr<AsyncCall> call(static_cast<AsyncCall*>(data));
    GError* error = nullptr;
    call->connection = g_bus_get_finish(res, &error);
    if (!call->connection) {
        call->finish(fail(take_error(error)));
        return;
    }
    GDBusConnection* connection = call->connection;
    int timeout = call->remaining_ms();
    g_dbus_connection_call(connection, kBusName, kPath, kInterface, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, on_capabilities_reply,
                           call.release());
}

}  // namespace

std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string body_for_server(std::string_view body, const std::vector<std::string>& capabilities) {
    bool markup = std::find(capabilities.begin(), capabilities.end(), "body-markup") != capabilities.end();
    return markup ? escape_markup(body) : std::string(body);
}

Result<uint32_t> send_notification(const Notification& n, std::chrono::milliseconds timeout) {
    if (g_main_context_is_owner(g_main_context_default())) {
        return fail("a blocking notification call on the main thread");
    }
    const gint64 deadline = g_get_monotonic_time() + timeout.count() * 1000;
    auto remaining = [&] { return static_cast<int>(std::max<gint64>((deadline - g_get_monotonic_time()) / 1000, 1)); };

    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection) return fail(take_error(error));

    GVariant* reply = g_dbus_connection_call_sync(connection, kBusName, kPath, kInterface, "GetCapabilities",
                                                  nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                  std::min(remaining(), timeout_arg(timeout)), nullptr, &error);
    if (!reply) {
        g_object_unref(connection);
        return fail(take_error(error));
    }
    auto caps = capabilities_of(reply);
    g_variant_unref(reply);

    reply = g_dbus_connection_call_sync(connection, kBusName, kPath, kInterface, "Notify",
                                        notify_parameters(n, caps), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                        remaining(), nullptr, &error);
    g_object_unref(connection);
    if (!reply) return fail(take_error(error));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return id;
}

void send_notification_async(const Notification& n, std::function<void(Result<uint32_t>)> done,
                             std::chrono::milliseconds timeout) {
    auto* call = new AsyncCall{n, std::move(done), g_get_monotonic_time() + timeout_arg(timeout) * 1000LL, nullptr};
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, call);
}

}  // namespace platform::desktop
