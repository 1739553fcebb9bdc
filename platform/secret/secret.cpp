#include "platform/secret/secret.hpp"

#include <libsecret/secret.h>

#include <functional>
#include <mutex>
#include <memory>
#include <optional>

#include "platform/glib/owned.hpp"

namespace platform::secret {

namespace {

const SecretSchema* schema() {
    // Matched by attributes only, so entries written under another schema name with the
    // same two attributes are found as well.
    static const SecretSchema* s = secret_schema_new("org.freedesktop.Secret.Generic", SECRET_SCHEMA_DONT_MATCH_NAME,
                                                     "service", SECRET_SCHEMA_ATTRIBUTE_STRING, "account",
                                                     SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return s;
}

using glib::ErrorSlot;
using glib::OneShot;
using glib::Owned;

// The completion of one request. Shared by the waiting thread and the completion callback:
// when the wait is abandoned the callback may still come later and must find it alive.
struct Pending {
    Owned<GAsyncResult> result;
};
using PendingRef = std::shared_ptr<Pending>;

void on_done(GObject*, GAsyncResult* res, gpointer data) {
    auto pending = OneShot<PendingRef>::take(data);
    (*pending)->result = Owned<GAsyncResult>::adopt_ref(res);
}

gboolean on_timeout(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

// A timer on `ctx` that sets `*fired`; removed from the context when it goes.
class Timer {
public:
    Timer(GMainContext* ctx, guint ms, bool* fired) : source_(g_timeout_source_new(ms)) {
        g_source_set_callback(source_.get(), on_timeout, fired, nullptr);
        g_source_attach(source_.get(), ctx);
    }
    ~Timer() { g_source_destroy(source_.get()); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

private:
    Owned<GSource> source_;
};

// A private main context made the calling thread's default for the scope.
class ThreadContext {
public:
    ThreadContext() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_.get()); }
    ~ThreadContext() { g_main_context_pop_thread_default(ctx_.get()); }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;
    GMainContext* get() const { return ctx_.get(); }

private:
    Owned<GMainContext> ctx_;
};

using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;
using Finish = std::function<void(GAsyncResult*)>;

// Starts a request on a private main context and iterates that context until the
// request completes or the timeout passes (then the request is cancelled and given a
// short grace period to report the cancellation). Returns "" on completion, else why not.
std::string run_bounded(const Options& options, const Start& start, const Finish& finish) {
    if (g_main_context_is_owner(g_main_context_default()))
        return "the secret store is not called from the main thread";

    ThreadContext ctx;
    Owned<GCancellable> cancellable(g_cancellable_new());
    auto pending = std::make_shared<Pending>();

    bool timed_out = false;
    auto ms = options.timeout.count() > 0 ? options.timeout.count() : 1;
    Timer timer(ctx.get(), static_cast<guint>(ms), &timed_out);

    start(cancellable.get(), on_done, OneShot<PendingRef>::release(pending));
    bool cancelled = false;
    bool grace_over = false;
    std::unique_ptr<Timer> grace;
    while (!pending->result && !grace_over) {
        g_main_context_iteration(ctx.get(), TRUE);
        if (pending->result) break;
        if (timed_out && !cancelled) {
            cancelled = true;
            g_cancellable_cancel(cancellable.get());
            grace = std::make_unique<Timer>(ctx.get(), 500, &grace_over);
        }
    }

    if (pending->result && !cancelled) {
        finish(pending->result.get());
        return "";
    }
    return "the secret store did not answer within " + std::to_string(ms) + " ms";
}

void follow_store_owner(const Options& options);

std::string error_text(const ErrorSlot& error) {
    std::string text = error.message();
    return text.empty() ? "the secret store failed" : text;
}

}  // namespace

Lookup lookup(const Entry& entry, const Options& options) {
    follow_store_owner(options);
    Lookup out;
    auto waited = run_bounded(
        options,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_password_lookup(schema(), c, cb, data, "service", entry.service.c_str(), "account",
                                   entry.account.c_str(), nullptr);
        },
        [&](GAsyncResult* res) {
            ErrorSlot error;
            gchar* secret = secret_password_lookup_finish(res, error.out());
            if (error) {
                out.status = Found::failed;
                out.error = error_text(error);
            } else if (secret) {
                out.status = Found::secret;
                out.secret = secret;
            } else {
                out.status = Found::none;
            }
            if (secret) secret_password_free(secret);
        });
    if (!waited.empty()) {
        out.status = Found::failed;
        out.error = waited;
    }
    return out;
}

Status store(const Entry& entry, std::string_view label, std::string_view secret, const Options& options) {
    follow_store_owner(options);
    std::string failure;
    const std::string label_s(label), secret_s(secret);
    auto waited = run_bounded(
        options,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_password_store(schema(), options.collection.empty() ? SECRET_COLLECTION_DEFAULT
                                                                       : options.collection.c_str(),
                                  label_s.c_str(), secret_s.c_str(), c, cb, data, "service", entry.service.c_str(),
                                  "account", entry.account.c_str(), nullptr);
        },
        [&](GAsyncResult* res) {
            ErrorSlot error;
            if (!secret_password_store_finish(res, error.out())) failure = error_text(error);
        });
    if (!waited.empty()) return fail(waited);
    if (!failure.empty()) return fail(failure);
    return {};
}

Status remove(const Entry& entry, const Options& options) {
    follow_store_owner(options);
    std::string failure;
    auto waited = run_bounded(
        options,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_password_clear(schema(), c, cb, data, "service", entry.service.c_str(), "account",
                                  entry.account.c_str(), nullptr);
        },
        [&](GAsyncResult* res) {
            ErrorSlot error;
            // FALSE without an error: there was nothing to delete.
            if (!secret_password_clear_finish(res, error.out()) && error) failure = error_text(error);
        });
    if (!waited.empty()) return fail(waited);
    if (!failure.empty()) return fail(failure);
    return {};
}

namespace {

constexpr const char* kStoreName = "org.freedesktop.secrets";

// The session bus, bounded in time like every call here. `no_bus` tells a bus that cannot
// be reached apart from one that did not answer in time (then the answer is nothing).
std::optional<Owned<GDBusConnection>> session_bus(const Options& options, bool& no_bus) {
    no_bus = false;
    Owned<GDBusConnection> bus;
    auto waited = run_bounded(
        options, [](GCancellable* c, GAsyncReadyCallback cb, gpointer data) { g_bus_get(G_BUS_TYPE_SESSION, c, cb, data); },
        [&](GAsyncResult* res) {
            ErrorSlot error;
            if (GDBusConnection* conn = g_bus_get_finish(res, error.out())) bus = Owned<GDBusConnection>(conn);
        });
    if (!waited.empty()) return std::nullopt;
    if (!bus) {
        no_bus = true;
        return std::nullopt;
    }
    return bus;
}

// Asks the bus daemon one question; nothing when it gives no answer. `refused` (when
// given) is set when the daemon answered with an error.
std::optional<Owned<GVariant>> ask_bus(GDBusConnection* bus, const Options& options, const char* method, GVariant* args,
                                       const char* reply_type, bool* refused = nullptr) {
    std::optional<Owned<GVariant>> reply;
    auto asked = run_bounded(
        options,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                   args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1, c, cb, data);
        },
        [&](GAsyncResult* res) {
            ErrorSlot error;
            if (GVariant* v = g_dbus_connection_call_finish(bus, res, error.out()))
                reply.emplace(v);
            else if (refused)
                *refused = true;
        });
    if (!asked.empty()) return std::nullopt;
    return reply;
}

}  // namespace

bool present(const Options& options) {
    bool no_bus = false;
    auto bus = session_bus(options, no_bus);
    if (no_bus) return false;
    if (!bus) return true;  // undecided: let the store's own calls tell
    auto owned = ask_bus(bus->get(), options, "NameHasOwner", g_variant_new("(s)", kStoreName), "(b)");
    if (!owned) return true;
    gboolean has_owner = FALSE;
    g_variant_get(owned->get(), "(b)", &has_owner);
    if (has_owner) return true;
    auto activatable = ask_bus(bus->get(), options, "ListActivatableNames", nullptr, "(as)");
    if (!activatable) return true;
    GVariantIter* names = nullptr;
    g_variant_get(activatable->get(), "(as)", &names);
    bool found = false;
    const gchar* name = nullptr;
    while (g_variant_iter_loop(names, "&s", &name))
        if (g_strcmp0(name, kStoreName) == 0) found = true;
    g_variant_iter_free(names);
    return found;
}

std::optional<std::string> store_owner(const Options& options) {
    bool no_bus = false;
    auto bus = session_bus(options, no_bus);
    if (no_bus) return std::string();  // no bus: nothing owns the name, now or later
    if (!bus) return std::nullopt;
    bool refused = false;
    auto owner = ask_bus(bus->get(), options, "GetNameOwner", g_variant_new("(s)", kStoreName), "(s)", &refused);
    if (!owner) return refused ? std::optional<std::string>(std::string()) : std::nullopt;  // NameHasNoOwner
    const gchar* name = nullptr;
    g_variant_get(owner->get(), "(&s)", &name);
    return std::string(name ? name : "");
}

namespace {

std::mutex g_owner_mutex;
std::optional<std::string> g_last_owner;

// libsecret keeps one connection to the store for the process, bound to the store that
// answered first: once another owns the store's name (it went and came back, or was
// replaced), every call through that connection fails. So before a call the owner is
// looked at, and a change lets go of the old connection; the call makes a new one.
void follow_store_owner(const Options& options) {
    const auto owner = store_owner(options);
    if (!owner) return;
    std::lock_guard lock(g_owner_mutex);
    if (g_last_owner && *g_last_owner != *owner) secret_service_disconnect();
    g_last_owner = owner;
}

}  // namespace

Result<std::vector<std::string>> accounts(std::string_view service, const Options& options) {
    follow_store_owner(options);
    const std::string wanted(service);
    std::vector<std::string> found;
    std::string failure;
    auto waited = run_bounded(
        options,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_password_search(schema(), SECRET_SEARCH_ALL, c, cb, data, "service", wanted.c_str(), nullptr);
        },
        [&](GAsyncResult* res) {
            ErrorSlot error;
            GList* items = secret_password_search_finish(res, error.out());
            if (error) {
                failure = error_text(error);
                return;
            }
            for (GList* it = items; it; it = it->next) {
                GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(it->data));
                if (!attributes) continue;
                auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"));
                if (account) found.emplace_back(account);
                g_hash_table_unref(attributes);
            }
            g_list_free_full(items, g_object_unref);
        });
    if (!waited.empty()) return fail(waited);
    if (!failure.empty()) return fail(failure);
    return found;
}

}  // namespace platform::secret
