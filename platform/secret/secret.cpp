#include "platform/secret/secret.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <functional>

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

// One pending request. Shared by the waiting thread and the completion callback: when
// the wait is abandoned the callback may still come later and must find it alive.
struct Pending {
    std::atomic<int> refs{2};
    GAsyncResult* result = nullptr;

    void release() {
        if (--refs == 0) {
            if (result) g_object_unref(result);
            delete this;
        }
    }
};

void on_done(GObject*, GAsyncResult* res, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    p->result = G_ASYNC_RESULT(g_object_ref(res));
    p->release();
}

gboolean on_timeout(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;
using Finish = std::function<void(GAsyncResult*)>;

// Starts a request on a private main context and iterates that context until the
// request completes or the timeout passes (then the request is cancelled and given a
// short grace period to report the cancellation). Returns "" on completion, else why not.
std::string run_bounded(const Options& options, const Start& start, const Finish& finish) {
    if (g_main_context_is_owner(g_main_context_default()))
        return "the secret store is not called from the main thread";

    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GCancellable* cancellable = g_cancellable_new();
    auto* pending = new Pending;

    bool timed_out = false;
    auto ms = options.timeout.count() > 0 ? options.timeout.count() : 1;
    GSource* timer = g_timeout_source_new(static_cast<guint>(ms));
    g_source_set_callback(timer, on_timeout, &timed_out, nullptr);
    g_source_attach(timer, ctx);

    start(cancellable, on_done, pending);
    bool cancelled = false;
    bool grace_over = false;
    GSource* grace = nullptr;
    while (!pending->result && !grace_over) {
        g_main_context_iteration(ctx, TRUE);
        if (pending->result) break;
        if (timed_out && !cancelled) {
            cancelled = true;
            g_cancellable_cancel(cancellable);
            grace = g_timeout_source_new(500);
            g_source_set_callback(grace, on_timeout, &grace_over, nullptr);
            g_source_attach(grace, ctx);
        }
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    if (grace) {
        g_source_destroy(grace);
        g_source_unref(grace);
    }

    std::string outcome;
    if (pending->result && !cancelled) {
        finish(pending->result);
    } else {
        outcome = "the secret store did not answer within " + std::to_string(ms) + " ms";
    }
    pending->release();
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return outcome;
}

std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "the secret store failed";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

Lookup lookup(const Entry& entry, const Options& options) {
    Lookup out;
    auto waited = run_bounded(
        options,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_password_lookup(schema(), c, cb, data, "service", entry.service.c_str(), "account",
                                   entry.account.c_str(), nullptr);
        },
        [&](GAsyncResult* res) {
            GError* error = nullptr;
            gchar* secret = secret_password_lookup_finish(res, &error);
            if (error) {
                out.status = Found::failed;
                out.error = take_error(error);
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
    std::string error_text;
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
            GError* error = nullptr;
            if (!secret_password_store_finish(res, &error)) error_text = take_error(error);
        });
    if (!waited.empty()) return fail(waited);
    if (!error_text.empty()) return fail(error_text);
    return {};
}

Status remove(const Entry& entry, const Options& options) {
    std::string error_text;
    auto waited = run_bounded(
        options,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_password_clear(schema(), c, cb, data, "service", entry.service.c_str(), "account",
                                  entry.account.c_str(), nullptr);
        },
        [&](GAsyncResult* res) {
            GError* error = nullptr;
            // FALSE without an error: there was nothing to delete.
            if (!secret_password_clear_finish(res, &error) && error) error_text = take_error(error);
        });
    if (!waited.empty()) return fail(waited);
    if (!error_text.empty()) return fail(error_text);
    return {};
}

Result<std::vector<std::string>> accounts(std::string_view service, const Options& options) {
    const std::string wanted(service);
    std::vector<std::string> found;
    std::string error_text;
    auto waited = run_bounded(
        options,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_password_search(schema(), SECRET_SEARCH_ALL, c, cb, data, "service", wanted.c_str(), nullptr);
        },
        [&](GAsyncResult* res) {
            GError* error = nullptr;
            GList* items = secret_password_search_finish(res, &error);
            if (error) {
                error_text = take_error(error);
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
    if (!error_text.empty()) return fail(error_text);
    return found;
}

}  // namespace platform::secret
