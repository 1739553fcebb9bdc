#include "platform/desktop/app.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/glib/owned.hpp"
#include "platform/json/json.hpp"
#include "platform/tasks/runtime.hpp"

namespace platform::desktop {

namespace {

constexpr const char* kHandlerName = "desktopBridge";
constexpr std::size_t kQueuedPerEvent = 1000;

std::atomic<App*> g_current{nullptr};
std::thread::id g_main_thread;

std::string dump_json(const nlohmann::json& value) {
    // Invalid UTF-8 in a text must not throw: it becomes U+FFFD.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string random_token() {
    gchar* a = g_uuid_string_random();
    gchar* b = g_uuid_string_random();
    std::string token = std::string(a) + b;
    g_free(a);
    g_free(b);
    std::string compact;
    for (char c : token)
        if (c != '-') compact += c;
    return compact;
}

}  // namespace

struct Window {
    WindowOptions options;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::set<std::string> listening;  // events the current page has listeners for
    App::Impl* impl = nullptr;
    ~Window() {
        if (content) g_object_unref(content);
    }
};

struct App::Impl {
    App* self = nullptr;
    AppOptions options;
    std::string token = random_token();
    CommandHandler command_handler;
    CloseRequestHandler close_handler;
    SetupHook setup_hook;
    ExternalLinkHandler link_handler;

    WebKitWebContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::map<std::string, std::unique_ptr<Window>> windows;
    struct Queued {
        std::uint64_t seq;  // emit order, kept when an event comes back undelivered
        std::string payload;
    };
    std::map<std::string, std::deque<Queued>> queued_events;
    std::uint64_t next_seq = 0;
    std::map<const EmbeddedAsset*, GBytes*> asset_cache;
    FacilityRegistry facilities;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    int exit_code = 0;
    bool force_close = false;  // set while exit() destroys the windows

    std::string app_prefix() const { return options.scheme + "://" + options.host + "/"; }

    bool is_app_uri(const char* uri) const {
        if (!uri) return false;
        std::string u(uri);
        return u.compare(0, app_prefix().size(), app_prefix()) == 0;
    }

    Window* find(const std::string& label) {
        auto it = windows.find(label);
        // A window being destroyed stays in the map until its destroy handler has run.
        return it == windows.end() || !it->second->window ? nullptr : it->second.get();
    }

    // Jobs that workers wait for on the main thread. When the loop has ended for good,
    // every job still waiting is answered "The application is not running" (its source
    // may never be dispatched), so no worker waits for ever and none polls.
    struct PendingJobs {
        std::mutex mutex;
        bool closed = false;
        std::uint64_t next_id = 0;
        std::map<std::uint64_t, std::function<void()>> abandon;
    };
    std::shared_ptr<PendingJobs> pending = std::make_shared<PendingJobs>();

    void close_pending_jobs() {
        std::map<std::uint64_t, std::function<void()>> left;
        {
            std::lock_guard lock(pending->mutex);
            pending->closed = true;
            left.swap(pending->abandon);
        }
        for (auto& [id, abandon] : left) abandon();
    }

    // Runs fn on the main thread as one job and waits for its answer (directly when
    // already there).
    template <class T>
    Result<T> on_main(std::function<Result<T>()> fn) {
        if (on_main_thread()) return fn();
        struct Job {
            std::atomic<bool> settled{false};
            std::promise<Result<T>> promise;
        };
        auto job = std::make_shared<Job>();
        auto future = job->promise.get_future();
        std::uint64_t id = 0;
        {
            std::lock_guard lock(pending->mutex);
            if (pending->closed || !running.load() || stopping.load()) return fail("The application is not running");
            id = pending->next_id++;
            pending->abandon[id] = [job] {
                if (!job->settled.exchange(true)) job->promise.set_value(fail("The application is not running"));
            };
        }
        App::post_to_main([jobs = pending, job, id, fn = std::move(fn)] {
            {
                std::lock_guard lock(jobs->mutex);
                jobs->abandon.erase(id);
            }
            if (!job->settled.exchange(true)) job->promise.set_value(fn());
        });
        return future.get();
    }

    Status window_op(const std::string& label, std::function<void(Window&)> op) {
        auto done = on_main<bool>([this, label, op]() -> Result<bool> {
            Window* w = find(label);
            if (!w) return fail("No window " + label);
            op(*w);
            return true;
        });
        if (!done) return fail(done.error());
        return {};
    }

    template <class T>
    Result<T> window_query(const std::string& label, std::function<T(Window&)> query) {
        return on_main<T>([this, label, query]() -> Result<T> {
            Window* w = find(label);
            if (!w) return fail("No window " + label);
            return query(*w);
        });
    }

    // --- events -----------------------------------------------------------------------
    void deliver_or_queue(const std::string& event, const std::string& payload_text) {
        const std::uint64_t seq = next_seq++;
        bool sent = false;
        for (auto& [label, w] : windows) {
            if (!w->listening.count(event)) continue;
            send_event(*w, event, payload_text, seq);
            sent = true;
        }
        if (!sent) {
            auto& queue = queued_events[event];
            queue.push_back({seq, payload_text});
            while (queue.size() > kQueuedPerEvent) queue.pop_front();
        }
    }

    struct PendingDelivery {
        App::Impl* impl;
        std::string label;
        std::string event;
        std::string payload;
        std::uint64_t seq;
    };

    void send_event(Window& w, const std::string& event, const std::string& payload_text, std::uint64_t seq) {
        std::string script = "window[" + dump_json(options.bridge_global) + "].__deliver(" + dump_json(event) + "," +
                             payload_text + ")";
        auto* pending = new PendingDelivery{this, w.options.label, event, payload_text, seq};
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            &Impl::on_event_delivered, pending);
    }

    static void on_event_delivered(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PendingDelivery> pending(static_cast<PendingDelivery*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        bool heard = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        if (value) g_object_unref(value);
        if (error) {
            std::fprintf(stderr, "[desktop] delivering %s failed: %s\n", pending->event.c_str(), error->message);
            g_error_free(error);
        }
        // Nobody heard it (the page dropped its last listener or reloaded on the way): that
        // page no longer listens, and the event waits for the next listener instead of being lost.
        if (!heard && g_current.load()) pending->impl->requeue(*pending);
    }

    void requeue(const PendingDelivery& p) {
        if (auto it = windows.find(p.label); it != windows.end()) it->second->listening.erase(p.event);
        auto& queue = queued_events[p.event];
        auto at = queue.begin();
        while (at != queue.end() && at->seq < p.seq) ++at;
        queue.insert(at, {p.seq, p.payload});
        while (queue.size() > kQueuedPerEvent) queue.pop_front();
    }

    void bind_listener(Window& w, const std::string& event) {
        w.listening.insert(event);
        auto it = queued_events.find(event);
        if (it == queued_events.end()) return;
        auto queue = std::move(it->second);
        queued_events.erase(it);
        for (const auto& q : queue) send_event(w, event, q.payload, q.seq);
    }

    // --- bridge -----------------------------------------------------------------------
    // The answer goes back as one JSON text through the reply's text channel, on the main
    // thread; the injected script parses it in the page. No script value is built here:
    // WebKit serialises reply values only in its own shared script context, which it drops
    // after a few idle seconds and makes anew, so a value built in the context a message
    // came in (kept until a slow command answers) would be serialised in a context that is
    // no longer WebKit's, which corrupts its heap. Text needs no context, and the JSON text
    // is built on the thread that answers, so the main thread only hands it on.
    //
    // A large answer would still hold the main thread while WebKit copies it into one
    // message, so beyond kLargeAnswer bytes the reply carries only a one-time address
    // under the app's scheme; the page fetches the text from there, and WebKit streams it
    // from the scheme handler in small pieces.
    static constexpr std::size_t kLargeAnswer = 256 * 1024;
    static constexpr const char* kAnswerPath = "/__answer/";

    struct LargeAnswers {
        std::mutex mutex;
        struct Entry {
            std::chrono::steady_clock::time_point since;
            std::shared_ptr<std::string> text;
        };
        std::map<std::string, Entry> by_id;

        // Keeps the text under a fresh unguessable id; answers not fetched within a minute
        // (their page went away) are dropped.
        std::string keep(std::shared_ptr<std::string> text) {
            std::string id = random_token();
            auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(mutex);
            for (auto it = by_id.begin(); it != by_id.end();)
                it = now - it->second.since > std::chrono::minutes(1) ? by_id.erase(it) : std::next(it);
            by_id[id] = {now, std::move(text)};
            return id;
        }
        std::shared_ptr<std::string> take(const std::string& id) {
            std::lock_guard lock(mutex);
            auto it = by_id.find(id);
            if (it == by_id.end()) return nullptr;
            auto text = std::move(it->second.text);
            by_id.erase(it);
            return text;
        }
    };
    std::shared_ptr<LargeAnswers> large_answers = std::make_shared<LargeAnswers>();

    Reply make_reply(WebKitScriptMessageReply* reply) {
        webkit_script_message_reply_ref(reply);
        return Reply::to_function([reply, store = large_answers](bool ok, nlohmann::json value) {
            nlohmann::json envelope = ok ? nlohmann::json{{"ok", true}, {"value", std::move(value)}}
                                         : nlohmann::json{{"ok", false}, {"error", std::move(value)}};
            auto text = std::make_shared<std::string>(dump_json(envelope));
            envelope = nullptr;  // a large answer is freed here, off the main thread
            if (text->size() > kLargeAnswer)
                text = std::make_shared<std::string>(
                    dump_json(nlohmann::json{{"ok", true}, {"fetch", kAnswerPath + store->keep(std::move(text))}}));
            App::post_to_main([reply, text] {
                webkit_script_message_reply_return_error_message(reply, text->c_str());
                webkit_script_message_reply_unref(reply);
            });
        });
    }

    // Serves a large answer once, as JSON; false when the path is not an answer's.
    bool serve_large_answer(WebKitURISchemeRequest* request, const std::string& path) {
        if (path.rfind(kAnswerPath, 0) != 0) return false;
        auto text = large_answers->take(path.substr(std::strlen(kAnswerPath)));
        if (!text) {
            platform::glib::Owned<GError> error{g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found")};
            webkit_uri_scheme_request_finish_error(request, error.get());
            return true;
        }
        using Held = std::shared_ptr<std::string>;
        platform::glib::Owned<GBytes> bytes{g_bytes_new_with_free_func(text->data(), text->size(),
                                                                       &platform::glib::OneShot<Held>::destroy,
                                                                       platform::glib::OneShot<Held>::release(text))};
        respond(request, bytes.get(), "application/json");
        return true;
    }

    // Reads one bridge message. Large texts are parsed on a worker, so that a big argument
    // does not hold the main thread; `route` then runs on the main thread either way.
    static constexpr std::size_t kParseOnMainLimit = 64 * 1024;

    static std::string message_error(const std::string& parse_error) {
        // The page's JSON.stringify writes a lone UTF-16 surrogate as an escape, which is
        // not text and cannot become UTF-8.
        if (parse_error.find("surrogate") != std::string::npos)
            return "Invalid argument: not valid text (it holds a lone UTF-16 surrogate)";
        return "Malformed bridge message: " + parse_error;
    }

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw,
                                      gpointer data) {
        Window* w = static_cast<Window*>(data);
        Impl* impl = w->impl;
        Reply reply = impl->make_reply(raw);
        // Only the app's own page in this window may use the bridge.
        if (!impl->is_app_uri(webkit_web_view_get_uri(w->view))) {
            reply.reject("The desktop bridge is not available to this page");
            return TRUE;
        }
        if (!jsc_value_is_string(value)) {
            reply.reject("Malformed bridge message");
            return TRUE;
        }
        gchar* raw_text = jsc_value_to_string(value);
        auto text = std::make_shared<std::string>(raw_text ? raw_text : "");
        g_free(raw_text);
        std::string label = w->options.label;
        if (text->size() <= kParseOnMainLimit) {
            impl->route(label, platform::json::parse(*text), reply);
            return TRUE;
        }
        platform::tasks::spawn([impl, label, text, reply] {
            auto parsed = std::make_shared<Result<nlohmann::json>>(platform::json::parse(*text));
            text->clear();
            App::post_to_main([impl, label, parsed, reply] {
                if (g_current.load()) impl->route(label, std::move(*parsed), reply);
            });
        });
        return TRUE;
    }

    void route(const std::string& label, Result<nlohmann::json> parsed, const Reply& reply) {
        Window* w = find(label);
        if (!w) {
            reply.reject("No window " + label);
            return;
        }
        if (!parsed) {
            reply.reject(message_error(parsed.error()));
            return;
        }
        nlohmann::json& msg = *parsed;
        if (!msg.is_object() || !msg.contains("token") || msg["token"] != token) {
            reply.reject("The desktop bridge is not available to this page");
            return;
        }
        std::string kind = msg.value("kind", "");
        if (kind == "invoke") {
            CommandCall call{msg.value("name", ""),
                             msg.contains("args") ? std::move(msg["args"]) : nlohmann::json::object(), label, reply};
            std::string name = call.name;
            bool started = false;
            if (command_handler) {
                try {
                    started = command_handler(std::move(call));
                } catch (const std::exception& e) {
                    reply.reject(e.what());
                    return;
                }
            }
            if (!started) reply.reject("Command " + name + " not found");
        } else if (kind == "facility") {
            nlohmann::json args = msg.contains("args") && msg["args"].is_object() ? msg["args"] : nlohmann::json::object();
            facilities.call(msg.value("name", ""), args, reply);
        } else if (kind == "listen" && msg.contains("event") && msg["event"].is_string()) {
            bind_listener(*w, msg["event"].get<std::string>());
            reply.resolve(nullptr);
        } else if (kind == "unlisten" && msg.contains("event") && msg["event"].is_string()) {
            w->listening.erase(msg["event"].get<std::string>());
            reply.resolve(nullptr);
        } else {
            reply.reject("Malformed bridge message");
        }
    }

    // --- scheme -------------------------------------------------------------------------
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        Impl* impl = static_cast<Impl*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        if (!impl->is_app_uri(uri) && std::string(uri ? uri : "") != impl->options.scheme + "://" + impl->options.host) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        if (impl->serve_large_answer(request, path ? path : "")) return;
        const EmbeddedAsset* asset = impl->options.assets.resolve(path ? path : "/");
        GBytes* bytes = asset ? impl->asset_bytes(asset) : nullptr;
        if (!bytes) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        gsize size = 0;
        const void* raw = g_bytes_get_data(bytes, &size);
        std::vector<std::uint8_t> head(static_cast<const std::uint8_t*>(raw),
                                       static_cast<const std::uint8_t*>(raw) + std::min<gsize>(size, 16));
        impl->respond(request, bytes, content_type_for(asset->key, head));
    }

    void respond(WebKitURISchemeRequest* request, GBytes* bytes, const std::string& type) {
        platform::glib::Owned<GInputStream> stream{g_memory_input_stream_new_from_bytes(bytes)};
        platform::glib::Owned<WebKitURISchemeResponse> response{
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes)))};
        webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
        webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", type.c_str());
        if (!options.content_security_policy.empty())
            soup_message_headers_append(headers, "Content-Security-Policy", options.content_security_policy.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    GBytes* asset_bytes(const EmbeddedAsset* asset) {
        auto it = asset_cache.find(asset);
        if (it != asset_cache.end()) return it->second;
        auto bytes = brotli_decompress(asset->data, asset->size, asset->original_size);
        if (!bytes) {
            std::fprintf(stderr, "[desktop] %s: %s\n", std::string(asset->key).c_str(), bytes.error().c_str());
            return nullptr;
        }
        GBytes* gb = g_bytes_new(bytes->data(), bytes->size());
        asset_cache[asset] = gb;
        return gb;
    }

    // --- navigation ---------------------------------------------------------------------
    static bool is_external_link(const std::string& uri) {
        for (const char* prefix : {"http://", "https://", "mailto:"})
            if (g_ascii_strncasecmp(uri.c_str(), prefix, std::strlen(prefix)) == 0) return true;
        return false;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        Window* w = static_cast<Window*>(data);
        Impl* impl = w->impl;
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
        bool app_page = impl->is_app_uri(uri.c_str());
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (app_page || uri == "about:blank")) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        bool by_user = webkit_navigation_action_is_user_gesture(action) ||
                       webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        if (by_user && is_external_link(uri) && impl->link_handler) {
            impl->link_handler(*impl->self, uri);
        } else if (!app_page) {
            std::fprintf(stderr, "[desktop] refused navigation to %s\n", uri.c_str());
        }
        return TRUE;
    }

    static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
        Window* w = static_cast<Window*>(data);
        // The app's own page may read the clipboard (paste of links and tokens); nothing else
        // is granted.
        if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) && w->impl->is_app_uri(webkit_web_view_get_uri(view)))
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // A new document has no listeners yet; events wait in the queue for it.
        if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) static_cast<Window*>(data)->listening.clear();
    }

    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        Window* w = static_cast<Window*>(data);
        w->listening.clear();
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        std::fprintf(stderr, "[desktop] the page's web process ended (%d); reloading\n", static_cast<int>(reason));
        webkit_web_view_load_uri(view, w->impl->self->page_uri(w->options).c_str());
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        Window* w = static_cast<Window*>(data);
        Impl* impl = w->impl;
        if (impl->force_close || !impl->close_handler) return FALSE;
        bool stop = false;
        try {
            stop = impl->close_handler(*impl->self, w->options.label);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[desktop] close handler failed: %s\n", e.what());
        }
        return stop ? TRUE : FALSE;
    }

    static void on_view_close(WebKitWebView*, gpointer data) {
        // The page (or a driving automation session) closed its view: the window goes too.
        Window* w = static_cast<Window*>(data);
        if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        Window* w = static_cast<Window*>(data);
        Impl* impl = w->impl;
        std::string label = w->options.label;
        // Nothing of the dying view may call back into this Window any more.
        if (w->view) g_signal_handlers_disconnect_by_data(w->view, w);
        if (w->content) g_signal_handlers_disconnect_by_data(w->content, w);
        w->window = nullptr;
        w->view = nullptr;
        // Removal waits for an idle moment: this Window is still referenced by the signal
        // emission under way.
        auto* erase = new std::function<void()>([impl, label] {
            impl->windows.erase(label);
            if (impl->windows.empty() && impl->loop) g_main_loop_quit(impl->loop);
        });
        g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, erase, &free_posted);
    }

    // --- automation ---------------------------------------------------------------------
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
        Impl* impl = static_cast<Impl*>(data);
        for (auto& [label, w] : impl->windows)
            if (w->view) return w->view;
        return nullptr;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        Impl* impl = static_cast<Impl*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, impl->automation_name().c_str());
        unsigned major = 0, minor = 0, micro = 0;
        std::sscanf(impl->options.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
        webkit_application_info_set_version(info, major, minor, micro);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_create_view), impl);
    }

    std::string automation_name() const { return options.package_name.empty() ? options.name : options.package_name; }

    // --- building -----------------------------------------------------------------------
    void build_context() {
        std::string data_dir = std::string(g_get_user_data_dir()) + "/" + options.data_dir_name + "/webdata";
        std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + options.data_dir_name + "/webcache";
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
        context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        webkit_web_context_register_uri_scheme(context, options.scheme.c_str(), &Impl::on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, options.scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options.scheme.c_str());
        if (options.automation) {
            webkit_web_context_set_automation_allowed(context, TRUE);
            g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
        }
    }

    GdkPixbuf* icon_pixbuf() {
        if (options.icon_png.empty()) return nullptr;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (!loader) return nullptr;
        GdkPixbuf* pixbuf = nullptr;
        if (gdk_pixbuf_loader_write(loader, options.icon_png.data(), options.icon_png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
            if (pixbuf) g_object_ref(pixbuf);
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
        return pixbuf;
    }

    Status build_window(const WindowOptions& wo, GdkPixbuf* icon) {
        auto w = std::make_unique<Window>();
        w->options = wo;
        w->impl = this;
        w->content = webkit_user_content_manager_new();
        std::string allow = app_prefix() + "*";
        const char* allow_list[] = {allow.c_str(), nullptr};
        std::string script = bridge_script(options.bridge_global, token);
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(w->content, user_script);
        webkit_user_script_unref(user_script);
        webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kHandlerName, nullptr);
        std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
        g_signal_connect(w->content, signal.c_str(), G_CALLBACK(&Impl::on_script_message), w.get());

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_javascript(settings, TRUE);
        webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
        if (options.automation) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                               w->content, "settings", settings, "is-controlled-by-automation",
                                               options.automation ? TRUE : FALSE, nullptr));
        g_object_unref(settings);
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), w.get());
        g_signal_connect(w->view, "permission-request", G_CALLBACK(&Impl::on_permission_request), w.get());
        g_signal_connect(w->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), w.get());
        g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), w.get());
        g_signal_connect(w->view, "create", G_CALLBACK(&Impl::on_create), w.get());
        g_signal_connect(w->view, "close", G_CALLBACK(&Impl::on_view_close), w.get());

        w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(w->window, wo.title.c_str());
        gtk_window_set_default_size(w->window, wo.width, wo.height);
        if (icon) gtk_window_set_icon(w->window, icon);
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        g_signal_connect(w->window, "delete-event", G_CALLBACK(&Impl::on_delete_event), w.get());
        g_signal_connect(w->window, "destroy", G_CALLBACK(&Impl::on_destroy), w.get());
        gtk_widget_show(GTK_WIDGET(w->view));
        if (wo.visible) gtk_widget_show(GTK_WIDGET(w->window));
        webkit_web_view_load_uri(w->view, self->page_uri(wo).c_str());
        windows[wo.label] = std::move(w);
        return {};
    }

    void destroy_windows() {
        force_close = true;
        std::vector<GtkWindow*> all;
        for (auto& [label, w] : windows)
            if (w->window) all.push_back(w->window);
        for (GtkWindow* gw : all) gtk_widget_destroy(GTK_WIDGET(gw));
    }
};

App::App(AppOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    impl_->options = std::move(options);
    g_main_thread = std::this_thread::get_id();
    g_current.store(this);
    // Facilities registered before this App existed are its own from now on.
    impl_->facilities.take_all(standalone_facilities());
}

App::~App() {
    impl_->close_pending_jobs();
    g_current.store(nullptr);
    for (auto& [asset, bytes] : impl_->asset_cache) g_bytes_unref(bytes);
    if (impl_->loop) g_main_loop_unref(impl_->loop);
}

App* App::current() { return g_current.load(); }

void App::set_command_handler(CommandHandler handler) { impl_->command_handler = std::move(handler); }
void App::set_close_request_handler(CloseRequestHandler handler) { impl_->close_handler = std::move(handler); }
void App::set_setup_hook(SetupHook hook) { impl_->setup_hook = std::move(hook); }
void App::set_external_link_handler(ExternalLinkHandler handler) { impl_->link_handler = std::move(handler); }

const AppOptions& App::options() const { return impl_->options; }

FacilityRegistry& App::facilities() { return impl_->facilities; }

std::string App::page_uri(const WindowOptions& window) const {
    std::string path = window.path;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    return impl_->app_prefix() + path;
}

Result<int> App::run() {
    if (!gtk_init_check(nullptr, nullptr)) return fail("Cannot open the display");
    g_main_thread = std::this_thread::get_id();
    impl_->loop = g_main_loop_new(nullptr, FALSE);
    impl_->build_context();
    GdkPixbuf* icon = impl_->icon_pixbuf();
    if (icon) gtk_window_set_default_icon(icon);
    impl_->running.store(true);
    for (const auto& wo : impl_->options.windows) {
        auto built = impl_->build_window(wo, icon);
        if (!built) {
            if (icon) g_object_unref(icon);
            impl_->running.store(false);
            impl_->close_pending_jobs();
            return fail("Creating the window " + wo.label + " failed: " + built.error());
        }
    }
    if (icon) g_object_unref(icon);
    if (impl_->setup_hook) {
        Status hooked = impl_->setup_hook(*this);
        if (!hooked) {
            impl_->destroy_windows();
            impl_->running.store(false);
            impl_->close_pending_jobs();
            return fail("The start-up hook failed: " + hooked.error());
        }
    }
    if (!impl_->windows.empty() && !impl_->stopping.load()) g_main_loop_run(impl_->loop);
    impl_->running.store(false);
    // Let pending destroy handlers and answers run before returning.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    impl_->close_pending_jobs();
    return impl_->exit_code;
}

void App::exit(int code) {
    Impl* impl = impl_.get();
    impl->stopping.store(true);
    post_to_main([impl, code] {
        impl->exit_code = code;
        impl->destroy_windows();
        if (impl->loop) g_main_loop_quit(impl->loop);
    });
}

bool App::is_running() const { return impl_->running.load() && !impl_->stopping.load(); }

void App::post_to_main(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    // Always through a source of the default context: it runs only where that context is
    // iterated (the main thread), never on the posting thread, even while the loop is not
    // running.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &run_posted, new std::function<void()>(std::move(fn)), &free_posted);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

bool App::has_window(const std::string& label) {
    auto r = impl_->on_main<bool>([this, label]() -> Result<bool> { return impl_->find(label) != nullptr; });
    return r.ok() && *r;
}

Status App::show(const std::string& label) {
    return impl_->window_op(label, [](Window& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}
Status App::hide(const std::string& label) {
    return impl_->window_op(label, [](Window& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}
Status App::focus(const std::string& label) {
    return impl_->window_op(label, [](Window& w) { gtk_window_present(w.window); });
}
Status App::minimize(const std::string& label) {
    return impl_->window_op(label, [](Window& w) { gtk_window_iconify(w.window); });
}
Status App::unminimize(const std::string& label) {
    return impl_->window_op(label, [](Window& w) { gtk_window_deiconify(w.window); });
}
Status App::close(const std::string& label) {
    return impl_->window_op(label, [](Window& w) { gtk_window_close(w.window); });
}
Status App::reload(const std::string& label) {
    return impl_->window_op(label, [](Window& w) { webkit_web_view_reload(w.view); });
}
Status App::reveal(const std::string& label) {
    return impl_->window_op(label, [](Window& w) {
        gtk_window_deiconify(w.window);
        gtk_widget_show(GTK_WIDGET(w.window));
        gtk_window_present(w.window);
    });
}
Status App::toggle_maximized(const std::string& label) {
    return impl_->window_op(label, [](Window& w) {
        if (gtk_window_is_maximized(w.window))
            gtk_window_unmaximize(w.window);
        else
            gtk_window_maximize(w.window);
    });
}
Status App::toggle_fullscreen(const std::string& label) {
    return impl_->window_op(label, [](Window& w) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
        if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
            gtk_window_unfullscreen(w.window);
        else
            gtk_window_fullscreen(w.window);
    });
}
Status App::set_maximized(const std::string& label, bool maximized) {
    return impl_->window_op(label, [maximized](Window& w) {
        if (maximized)
            gtk_window_maximize(w.window);
        else
            gtk_window_unmaximize(w.window);
    });
}
Status App::set_fullscreen(const std::string& label, bool fullscreen) {
    return impl_->window_op(label, [fullscreen](Window& w) {
        if (fullscreen)
            gtk_window_fullscreen(w.window);
        else
            gtk_window_unfullscreen(w.window);
    });
}

namespace {
bool has_state(Window& w, GdkWindowState flag) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
    return gdk && (gdk_window_get_state(gdk) & flag);
}
}  // namespace

Result<bool> App::is_visible(const std::string& label) {
    return impl_->window_query<bool>(label, [](Window& w) { return gtk_widget_get_visible(GTK_WIDGET(w.window)) != 0; });
}
Result<bool> App::is_minimized(const std::string& label) {
    return impl_->window_query<bool>(label, [](Window& w) { return has_state(w, GDK_WINDOW_STATE_ICONIFIED); });
}
Result<bool> App::is_maximized(const std::string& label) {
    return impl_->window_query<bool>(label, [](Window& w) { return gtk_window_is_maximized(w.window) != 0; });
}
Result<bool> App::is_fullscreen(const std::string& label) {
    return impl_->window_query<bool>(label, [](Window& w) { return has_state(w, GDK_WINDOW_STATE_FULLSCREEN); });
}

void App::emit(const std::string& event, const nlohmann::json& payload) {
    Impl* impl = impl_.get();
    auto text = dump_json(payload);
    post_to_main([impl, event, text] {
        if (g_current.load()) impl->deliver_or_queue(event, text);
    });
}

namespace {
// GTK and WebKit objects may only be touched on the main thread: a call from elsewhere is
// a programming error that would corrupt them later, so it stops the program here.
void assert_main_thread(const char* what) {
    if (on_main_thread()) return;
    std::fprintf(stderr, "[desktop] %s called off the main thread\n", what);
    std::abort();
}
}  // namespace

GtkWindow* App::gtk_window(const std::string& label) {
    assert_main_thread("App::gtk_window");
    Window* w = impl_->find(label);
    return w ? w->window : nullptr;
}

WebKitWebView* App::web_view(const std::string& label) {
    assert_main_thread("App::web_view");
    Window* w = impl_->find(label);
    return w ? w->view : nullptr;
}

}  // namespace platform::desktop
