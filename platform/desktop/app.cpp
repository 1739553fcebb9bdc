// The desktop App's public face: construction, the main loop's life, and the window
// operations and events callers ask for from any thread. The work is done by the parts
// App::Impl owns (app_impl.hpp).
#include "platform/desktop/app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/desktop/app_impl.hpp"
#include "platform/glib/owned.hpp"

namespace platform::desktop {

namespace glib = platform::glib;

namespace {

std::atomic<App*> g_current{nullptr};
std::thread::id g_main_thread;

using Posted = std::function<void()>;

gboolean run_posted(gpointer data) {
    glib::OneShot<Posted>::from(data)();
    return G_SOURCE_REMOVE;
}

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

bool app_exists() { return g_current.load() != nullptr; }

std::string dump_json(const nlohmann::json& value) {
    // Invalid UTF-8 in a text must not throw: it becomes U+FFFD.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string random_token() {
    glib::Owned<char> a{g_uuid_string_random()};
    glib::Owned<char> b{g_uuid_string_random()};
    std::string token = std::string(a.get()) + b.get();
    std::string compact;
    for (char c : token)
        if (c != '-') compact += c;
    return compact;
}

namespace {

// Runs `fn` once from the new `raw` source at `priority`, always through the default
// context: it runs only where that context is iterated (the main thread), never on the
// posting thread, even while the loop is not running.
void attach_posted(GSource* raw, gint priority, std::function<void()> fn) {
    glib::Owned<GSource> source{raw};
    g_source_set_priority(source.get(), priority);
    g_source_set_callback(source.get(), &run_posted, glib::OneShot<Posted>::release(std::move(fn)),
                          &glib::OneShot<Posted>::destroy);
    g_source_attach(source.get(), nullptr);
}

// How often the web process measures its own memory (see build_context).
constexpr double kWebMemoryCheckSeconds = 120;

}  // namespace

void post_idle(std::function<void()> fn) { attach_posted(g_idle_source_new(), G_PRIORITY_DEFAULT, std::move(fn)); }

void App::Impl::build_context() {
    std::string data_dir = std::string(g_get_user_data_dir()) + "/" + options.data_dir_name + "/webdata";
    std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + options.data_dir_name + "/webcache";
    glib::Owned<WebKitWebsiteDataManager> data{webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr)};
    // The web process measures its own memory (a walk of its whole memory map) every 30 s
    // by default, to release caches when it grows past its thresholds; in a window left
    // alone that walk is a tenth of the program's idle CPU. Every 2 minutes is soon enough
    // for a page of known size; the system's own memory pressure still reaches the web
    // process at once (the UI process watches it apart from this check).
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, kWebMemoryCheckSeconds);
    context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                              "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    scheme.register_on(context);
    if (options.automation) automation.attach(context);
}

App::App(AppOptions options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {
    g_main_thread = std::this_thread::get_id();
    g_current.store(this);
    // Facilities registered before this App existed are its own from now on.
    impl_->facilities.take_all(standalone_facilities());
}

App::~App() {
    impl_->windows.close_pending_jobs();
    g_current.store(nullptr);
}

App* App::current() { return g_current.load(); }

void App::set_command_handler(CommandHandler handler) { impl_->command_handler = std::move(handler); }
void App::set_close_request_handler(CloseRequestHandler handler) { impl_->close_handler = std::move(handler); }
void App::set_setup_hook(SetupHook hook) { impl_->setup_hook = std::move(hook); }
void App::set_external_link_handler(ExternalLinkHandler handler) { impl_->link_handler = std::move(handler); }

void App::set_tray_icon_handler(TrayIconHandler handler) { impl_->tray.icon_listener = std::move(handler); }

void App::dispatch_tray_icon_event(const TrayIconEvent& event) {
    if (impl_->tray.icon_listener) impl_->tray.icon_listener(*this, event);
}

const AppOptions& App::options() const { return impl_->options; }

FacilityRegistry& App::facilities() { return impl_->facilities; }

TrayState& App::tray_state() { return impl_->tray; }

std::string App::page_uri(const WindowOptions& window) const {
    std::string path = window.path;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    return impl_->app_prefix() + path;
}

Result<int> App::run() {
    if (!gtk_init_check(nullptr, nullptr)) return fail("Cannot open the display");
    g_main_thread = std::this_thread::get_id();
    impl_->loop.reset(g_main_loop_new(nullptr, FALSE));
    impl_->build_context();
    glib::Owned<GdkPixbuf> icon = impl_->windows.icon_pixbuf();
    if (icon) gtk_window_set_default_icon(icon.get());
    impl_->running.store(true);
    for (const auto& wo : impl_->options.windows) {
        auto built = impl_->windows.build(wo, icon.get());
        if (!built) {
            impl_->running.store(false);
            impl_->windows.close_pending_jobs();
            return fail("Creating the window " + wo.label + " failed: " + built.error());
        }
    }
    icon.reset();
    if (impl_->setup_hook) {
        Status hooked = impl_->setup_hook(*this);
        if (!hooked) {
            impl_->windows.destroy_all();
            impl_->running.store(false);
            impl_->windows.close_pending_jobs();
            return fail("The start-up hook failed: " + hooked.error());
        }
    }
    if (!impl_->windows.empty() && !impl_->stopping.load()) g_main_loop_run(impl_->loop.get());
    impl_->running.store(false);
    // Let pending destroy handlers and answers run before returning.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    impl_->windows.close_pending_jobs();
    return impl_->exit_code;
}

void App::exit(int code) {
    Impl* impl = impl_.get();
    impl->stopping.store(true);
    post_to_main([impl, code] {
        impl->exit_code = code;
        impl->windows.destroy_all();
        if (impl->loop) g_main_loop_quit(impl->loop.get());
    });
}

bool App::is_running() const { return impl_->running.load() && !impl_->stopping.load(); }

void App::post_to_main(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    post_idle(std::move(fn));
}

void App::post_to_main_after(unsigned delay_ms, std::function<void()> fn) {
    attach_posted(g_timeout_source_new(delay_ms), G_PRIORITY_DEFAULT, std::move(fn));
}

void App::post_to_main_low(unsigned delay_ms, std::function<void()> fn) {
    attach_posted(delay_ms ? g_timeout_source_new(delay_ms) : g_idle_source_new(), G_PRIORITY_DEFAULT_IDLE, std::move(fn));
}

bool App::has_window(const std::string& label) {
    auto r = impl_->windows.on_main<bool>([this, label]() -> Result<bool> { return impl_->windows.find(label) != nullptr; });
    return r.ok() && *r;
}

Status App::show(const std::string& label) {
    return impl_->windows.window_op(label, [](Window& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}
Status App::hide(const std::string& label) {
    return impl_->windows.window_op(label, [](Window& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}
Status App::focus(const std::string& label) {
    return impl_->windows.window_op(label, [](Window& w) { gtk_window_present(w.window); });
}
Status App::minimize(const std::string& label) {
    return impl_->windows.window_op(label, [](Window& w) { gtk_window_iconify(w.window); });
}
Status App::unminimize(const std::string& label) {
    return impl_->windows.window_op(label, [](Window& w) { gtk_window_deiconify(w.window); });
}
Status App::close(const std::string& label) {
    return impl_->windows.window_op(label, [](Window& w) { gtk_window_close(w.window); });
}
Status App::destroy(const std::string& label) {
    return impl_->windows.window_op(label, [](Window& w) { gtk_widget_destroy(GTK_WIDGET(w.window)); });
}
Status App::reload(const std::string& label) {
    return impl_->windows.window_op(label, [](Window& w) { webkit_web_view_reload(w.view); });
}
Status App::reveal(const std::string& label) {
    return impl_->windows.window_op(label, [](Window& w) {
        gtk_window_deiconify(w.window);
        gtk_widget_show(GTK_WIDGET(w.window));
        gtk_window_present(w.window);
    });
}
Status App::toggle_maximized(const std::string& label) {
    return impl_->windows.window_op(label, [](Window& w) {
        if (gtk_window_is_maximized(w.window))
            gtk_window_unmaximize(w.window);
        else
            gtk_window_maximize(w.window);
    });
}
Status App::toggle_fullscreen(const std::string& label) {
    return impl_->windows.window_op(label, [](Window& w) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
        if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
            gtk_window_unfullscreen(w.window);
        else
            gtk_window_fullscreen(w.window);
    });
}
Status App::set_maximized(const std::string& label, bool maximized) {
    return impl_->windows.window_op(label, [maximized](Window& w) {
        if (maximized)
            gtk_window_maximize(w.window);
        else
            gtk_window_unmaximize(w.window);
    });
}
Status App::set_fullscreen(const std::string& label, bool fullscreen) {
    return impl_->windows.window_op(label, [fullscreen](Window& w) {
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
    return impl_->windows.window_query<bool>(label, [](Window& w) { return gtk_widget_get_visible(GTK_WIDGET(w.window)) != 0; });
}
Result<bool> App::is_minimized(const std::string& label) {
    return impl_->windows.window_query<bool>(label, [](Window& w) { return has_state(w, GDK_WINDOW_STATE_ICONIFIED); });
}
Result<bool> App::is_maximized(const std::string& label) {
    return impl_->windows.window_query<bool>(label, [](Window& w) { return gtk_window_is_maximized(w.window) != 0; });
}
Result<bool> App::is_fullscreen(const std::string& label) {
    return impl_->windows.window_query<bool>(label, [](Window& w) { return has_state(w, GDK_WINDOW_STATE_FULLSCREEN); });
}

void App::emit(const std::string& event, const nlohmann::json& payload) {
    Impl* impl = impl_.get();
    auto text = dump_json(payload);
    post_to_main([impl, event, text] {
        if (app_exists()) impl->events.deliver_or_queue(event, text);
    });
}

void App::emit_each(const std::string& event, const std::vector<nlohmann::json>& payloads, std::function<void()> done) {
    Impl* impl = impl_.get();
    std::vector<std::string> texts;
    texts.reserve(payloads.size());
    for (const auto& payload : payloads) texts.push_back(dump_json(payload));
    post_to_main([impl, event, texts = std::move(texts), done = std::move(done)]() mutable {
        if (app_exists()) impl->events.deliver_or_queue_each(event, texts, std::move(done));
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
    Window* w = impl_->windows.find(label);
    return w ? w->window : nullptr;
}

WebKitWebView* App::web_view(const std::string& label) {
    assert_main_thread("App::web_view");
    Window* w = impl_->windows.find(label);
    return w ? w->view : nullptr;
}

}  // namespace platform::desktop
