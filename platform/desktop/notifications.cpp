/*
 * Sends a desktop notification along one of two routes, straight over GDBus or through libnotify,
 * and hands back the server's id or an error text. Both routes first ask the server for its
 * capabilities, since as_sent needs them to decide whether to escape the body, and only then send.
 * The GDBus route exists as a blocking function and as a chain of callbacks that passes one
 * AsyncCall from step to step, each with a deadline fixed at the start. The libnotify route runs
 * on a task, and a LibnotifyCall carries the answer back to the waiting thread.
 */
#include "platform/desktop/notifications.hpp"

#include <algorithm>
#include <condition_variable>
#include <gio/gio.h>
#include <libnotify/notify.h>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/glib/owned.hpp"
#include "platform/tasks/runtime.hpp"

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
    // Stripping edits the message inside the error, so it has to come before the message is read.
    if (g_dbus_error_is_remote_error(error.get())) g_dbus_error_strip_remote_error(error.get());
    return error->message ? error->message : "unknown error";
}

std::vector<std::string> capabilities_of(GVariant* reply) {
    std::vector<std::string> caps;
    // The reply is a tuple whose only member is the string array, so child 0 is the list. The loop
    // gets pointers into it, and emplace_back copies each text before the array is let go.
    Owned<GVariant> list(g_variant_get_child_value(reply, 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, list.get());
    const char* cap = nullptr;
    while (g_variant_iter_next(&iter, "&s", &cap)) caps.emplace_back(cap);
    return caps;
}

// Both callers ask GDBus for a reply of type (u), so a reply of another shape reaches them as an
// error and the format here fits.
uint32_t id_of(GVariant* reply) {
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    return id;
}

std::string valid_utf8(const std::string& s) {
    // GLib answers a newly allocated string with the invalid bytes replaced; Owned frees it once
    // the result has been copied.
    Owned<char> fixed(g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size())));
    return fixed.get();
}

// The notification as both routes send it: the body escaped when the server reads markup,
// and every text valid UTF-8 (an invalid text would make the bus drop the message).
Notification as_sent(const Notification& n, const std::vector<std::string>& caps) {
    Notification out = n;
    out.app_name = valid_utf8(n.app_name);
    out.summary = valid_utf8(n.summary);
    out.body = valid_utf8(body_for_server(n.body, caps));
    out.icon_path = valid_utf8(n.icon_path);
    out.desktop_entry = valid_utf8(n.desktop_entry);
    return out;
}

// Answers a floating variant that the receiving D-Bus call takes over, so a caller passes it
// straight on and does not free it. The texts are copied into the variant, which lets the local
// copy end here.
GVariant* notify_parameters(const Notification& original, const std::vector<std::string>& caps) {
    const Notification n = as_sent(original, caps);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!n.desktop_entry.empty()) {
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(n.desktop_entry.c_str()));
    }
    if (!n.icon_path.empty()) {
        g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(n.icon_path.c_str()));
    }
    // In order: application name, id of a notification to replace (0 for a new one), icon,
    // summary, body, actions, hints, timeout. The null makes an empty action array, and the hints
    // builder is used up by this call.
    return g_variant_new("(susssasa{sv}i)", n.app_name.c_str(), 0u, n.icon_path.c_str(), n.summary.c_str(),
                         n.body.c_str(), nullptr, &hints, n.expire_timeout_ms);
}

// Keeps a timeout between 1 ms and ten minutes: 0 becomes 1, 5000 stays, 660000 becomes 600000.
// The clamp comes before the narrowing to int, so a huge count cannot wrap.
int timeout_arg(std::chrono::milliseconds t) {
    return static_cast<int>(std::clamp<long long>(t.count(), 1, 600000));
}

// The asynchronous call in two steps: capabilities, then Notify, within one deadline.
struct AsyncCall {
    Notification notification;
    std::function<void(Result<uint32_t>)> done;
    // In microseconds on the monotonic clock, so setting the system time does not move it.
    gint64 deadline_us = 0;
    // Empty until on_bus fills it, then kept because on_capabilities_reply sends on it again.
    Owned<GDBusConnection> connection;

    // The floor of 1 matters once the deadline has passed: GDBus reads -1 as its own default
    // timeout, which would lengthen the call instead of ending it.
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
    // Only the failure is finished here. A caller must stop on a null reply, or `done` would run a
    // second time.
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
    // Connection and timeout are read before the call because call.release() stands in the same
    // argument list and C++ does not fix the order in which arguments are evaluated; after the
    // release the record can no longer be reached through `call`.
    GDBusConnection* connection = call->connection.get();
    int timeout = call->remaining_ms();
    g_dbus_connection_call(connection, kBusName, kPath, kInterface, "Notify", params, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, on_notify_reply, call.release());
}

void on_bus(GObject*, GAsyncResult* res, gpointer data) {
    auto call = AsyncData::take(data);
    Owned<GError> error;
    // The finish call hands over a reference, which the record now owns for the steps to come.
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

// --- The libnotify route ---------------------------------------------------------------

// libnotify keeps global state (its start, its bus proxy) that is not safe to touch from two
// threads at once: one call at a time goes through it.
std::timed_mutex g_libnotify_mutex;

// Needs libnotify to be started, which its caller does first. The list and its strings belong to
// us, hence the copies and the full free. With an empty list the body goes out unescaped.
std::vector<std::string> libnotify_capabilities() {
    std::vector<std::string> caps;
    GList* list = notify_get_server_caps();  // none when the server cannot be reached
    for (GList* l = list; l; l = l->next) caps.emplace_back(static_cast<const char*>(l->data));
    g_list_free_full(list, g_free);
    return caps;
}

// One notification through libnotify; the caller holds g_libnotify_mutex.
Result<uint32_t> show_with_libnotify(const Notification& original) {
    // The start is made once for the process, under the name of whichever notification comes
    // first, so each notification sets its own name again below.
    if (!notify_is_initted() && !notify_init(original.app_name.empty() ? "application" : original.app_name.c_str()))
        return fail("libnotify could not start");
    const Notification n = as_sent(original, libnotify_capabilities());
    Owned<NotifyNotification> note(notify_notification_new(n.summary.c_str(), n.body.c_str(),
                                                            n.icon_path.empty() ? nullptr : n.icon_path.c_str()));
    notify_notification_set_app_name(note.get(), n.app_name.c_str());
    if (!n.desktop_entry.empty()) notify_notification_set_hint_string(note.get(), "desktop-entry", n.desktop_entry.c_str());
    if (!n.icon_path.empty()) notify_notification_set_hint_string(note.get(), "image-path", n.icon_path.c_str());
    notify_notification_set_timeout(note.get(), n.expire_timeout_ms);
    Owned<GError> error;
    if (!notify_notification_show(note.get(), error.out())) return fail(error_text(error));
    gint id = 0;
    // The server gives the id during the show call, so it can be read only now. The property is
    // signed, and the cast brings back ids above 2147483647.
    g_object_get(note.get(), "id", &id, nullptr);
    return static_cast<uint32_t>(id);
}

// The answer of one libnotify call, shared by the waiting caller and the task that sends.
struct LibnotifyCall {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Result<uint32_t>> answer;
    bool abandoned = false;  // the caller's time is over
};

}  // namespace

// Goes through the input once and does not reread what it adds, so an ampersand is escaped a
// single time: R&D grows from 3 characters to 7. Text that already holds an entity is escaped
// again and therefore shows as typed.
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
    // True when this thread is running the default main loop, which a wait here would stall.
    if (g_main_context_is_owner(g_main_context_default())) {
        return fail("a blocking notification call on the main thread");
    }
    // One deadline serves both calls: if GetCapabilities uses 2 s of 5 s, Notify is left with
    // about 3 s.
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

Result<uint32_t> send_notification_via_libnotify(const Notification& n, std::chrono::milliseconds timeout) {
    if (g_main_context_is_owner(g_main_context_default())) {
        return fail("a blocking notification call on the main thread");
    }
    const auto wait = std::chrono::milliseconds(timeout_arg(timeout));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto call = std::make_shared<LibnotifyCall>();
    // libnotify's calls cannot be bounded: they run as a task while this thread waits.
    tasks::spawn([call, n, deadline] {
        // Waits for its turn with libnotify no longer than the deadline. Once owned, the lock
        // stays until the task ends, which covers the whole show call.
        std::unique_lock library(g_libnotify_mutex, deadline);
        {
            // This lock ends before the slow call below. A caller whose time runs out must get the
            // mutex back to leave wait_until, and would otherwise be stuck until libnotify
            // returned.
            std::lock_guard lock(call->mutex);
            if (!library.owns_lock() || call->abandoned) return;  // given up: send nothing
        }
        auto result = show_with_libnotify(n);
        std::lock_guard lock(call->mutex);
        call->answer.emplace(std::move(result));
        call->answered.notify_all();
    });
    std::unique_lock lock(call->mutex);
    // The predicate covers an answer stored before the wait began as well as spurious wakeups. The
    // flag is set with the mutex held, so the task either sees it before sending or has already
    // passed its check.
    if (!call->answered.wait_until(lock, deadline, [&] { return call->answer.has_value(); })) {
        call->abandoned = true;
        return fail("the notification server did not answer within " + std::to_string(wait.count()) + " ms");
    }
    return std::move(*call->answer);
}

void send_notification_async(const Notification& n, std::function<void(Result<uint32_t>)> done,
                             std::chrono::milliseconds timeout) {
    // Milliseconds become microseconds: 5000 ms add 5000000. The deadline is fixed before the bus
    // is asked for, so time spent connecting counts against it.
    gpointer call = AsyncData::release(
        AsyncCall{n, std::move(done), g_get_monotonic_time() + timeout_arg(timeout) * 1000LL, {}});
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, call);
}

}  // namespace platform::desktop
