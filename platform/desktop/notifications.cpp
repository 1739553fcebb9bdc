#include "platform/desktop/notifications.hpp"

#include <algorithm>
#include <gio/gio.h>
#include <memory>

#include "platform/glib/owned.hpp"

namespace platform::desktop {
namespace {

using glib::OneShot;
using glib::Owned;

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// The bus error's text, without GDBus's remote-error prefix (the server's own text).
std::string error_text(Owned<GError>& error) {
    if (!error) return "unknown error";
    if (g_dbus_error_is_remote_error(error.get())) g_dbus_error_strip_remote_error(error.get());
    return error->message ? error->message : "unknown error";
}

std::vector<std::string> capabilities_of(GVariant* reply) {
    std::vector<std::string> caps;
    Owned<GVariant> list(g_variant_get_child_value(reply, 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, list.get());
    const char* cap = nullptr;
    while (g_variant_iter_next(&iter, "&s", &cap)) caps.emplace_back(cap);
    return caps;
}

uint32_t id_of(GVariant* reply) {
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    return id;
}

// Texts that are not valid UTF-8 would make the bus drop the connection's message.
std::string valid_utf8(const std::string& s) {
    Owned<char> fixed(g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size())));
    return fixed.get();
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
    return g_variant_new("(susssasa{sv}i)", valid_utf8(n.app_name).c_str(), 0u, valid_utf8(n.icon_path).c_str(),
                         valid_utf8(n.summary).c_str(), valid_utf8(body).c_str(), nullptr, &hints,
                         n.expire_timeout_ms);
}

int timeout_arg(std::chrono::milliseconds t) {
    return static_cast<int>(std::clamp<long long>(t.count(), 1, 600000));
}

// The asynchronous call in two steps: capabilities, then Notify, within one deadline.
struct AsyncCall {
    Notification notification;
    std::function<void(Result<uint32_t>)> done;
    gint64 deadline_us = 0;
    Owned<GDBusConnection> connection;

    int remaining_ms() const {
        gint64 left = (deadline_us - g_get_monotonic_time()) / 1000;
        return static_cast<int>(std::max<gint64>(left, 1));
    }
    void finish(Result<uint32_t> result) {
        if (done) done(std::move(result));
    }
};
using AsyncData = OneShot<AsyncCall>;

// The reply of one step of an asynchronous call, or null after the call was finished with
// the bus's error.
Owned<GVariant> take_reply(GObject* source, GAsyncResult* res, AsyncCall& call) {
    Owned<GError> error;
    Owned<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, error.out()));
    if (!reply) call.finish(fail(error_text(error)));
    return reply;
}

void on_notify_reply(GObject* source, GAsyncResult* res, gpointer data) {
    auto call = AsyncData::take(data);
    Owned<GVariant> reply = take_reply(source, res, *call);
    if (reply) call->finish(id_of(reply.get()));
}

void on_capabilities_reply(GObject* source, GAsyncResult* res, gpointer data) {
    auto call = AsyncData::take(data);
    Owned<GVariant> reply = take_reply(source, res, *call);
    if (!reply) return;
    GVariant* params = notify_parameters(call->notification, capabilities_of(reply.get()));
    GDBusConnection* connection = call->connection.get();
    int timeout = call->remaining_ms();
    g_dbus_connection_call(connection, kBusName, kPath, kInterface, "Notify", params, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, on_notify_reply, call.release());
}

void on_bus(GObject*, GAsyncResult* res, gpointer data) {
    auto call = AsyncData::take(data);
    Owned<GError> error;
    call->connection.reset(g_bus_get_finish(res, error.out()));
    if (!call->connection) {
        call->finish(fail(error_text(error)));
        return;
    }
    GDBusConnection* connection = call->connection.get();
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

    Owned<GError> error;
    Owned<GDBusConnection> connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!connection) return fail(error_text(error));

    Owned<GVariant> caps(g_dbus_connection_call_sync(connection.get(), kBusName, kPath, kInterface,
                                                     "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                                     G_DBUS_CALL_FLAGS_NONE,
                                                     std::min(remaining(), timeout_arg(timeout)), nullptr,
                                                     error.out()));
    if (!caps) return fail(error_text(error));

    Owned<GVariant> reply(g_dbus_connection_call_sync(connection.get(), kBusName, kPath, kInterface, "Notify",
                                                      notify_parameters(n, capabilities_of(caps.get())),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, remaining(),
                                                      nullptr, error.out()));
    if (!reply) return fail(error_text(error));
    return id_of(reply.get());
}

void send_notification_async(const Notification& n, std::function<void(Result<uint32_t>)> done,
                             std::chrono::milliseconds timeout) {
    gpointer call = AsyncData::release(
        AsyncCall{n, std::move(done), g_get_monotonic_time() + timeout_arg(timeout) * 1000LL, {}});
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, call);
}

}  // namespace platform::desktop
