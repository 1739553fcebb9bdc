#include "platform/desktop/windows.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/app_impl.hpp"

namespace platform::desktop {

namespace glib = platform::glib;

bool Windows::accepting() const { return app_.running.load() && !app_.stopping.load(); }

Window* Windows::find(const std::string& label) {
    auto it = windows_.find(label);
    // A window being destroyed stays in the map until its destroy handler has run.
    return it == windows_.end() || !it->second->window ? nullptr : it->second.get();
}

void Windows::close_pending_jobs() {
    std::map<std::uint64_t, std::function<void()>> left;
    {
        std::lock_guard lock(pending_->mutex);
        pending_->closed = true;
        left.swap(pending_->abandon);
    }
    for (auto& [id, abandon] : left) abandon();
}

Status Windows::window_op(const std::string& label, std::function<void(Window&)> op) {
    auto done = on_main<bool>([this, label, op]() -> Result<bool> {
        Window* w = find(label);
        if (!w) return fail("No window " + label);
        op(*w);
        return true;
    });
    if (!done) return fail(done.error());
    return {};
}

glib::Owned<GdkPixbuf> Windows::icon_pixbuf() const {
    const auto& png = app_.options.icon_png;
    if (png.empty()) return {};
    glib::Owned<GdkPixbufLoader> loader{gdk_pixbuf_loader_new_with_type("png", nullptr)};
    if (!loader) return {};
    glib::Owned<GdkPixbuf> pixbuf;
    if (gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr)) {
        pixbuf = glib::Owned<GdkPixbuf>::adopt_ref(gdk_pixbuf_loader_get_pixbuf(loader.get()));
    } else {
        gdk_pixbuf_loader_close(loader.get(), nullptr);
    }
    return pixbuf;
}

namespace {

// Switches on the named WebKit features in `settings`; names this WebKit lacks are skipped.
void enable_web_features(WebKitSettings* settings, const std::vector<std::string>& names) {
    if (names.empty()) return;
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(all, i);
        const char* id = webkit_feature_get_identifier(feature);
        if (id && std::find(names.begin(), names.end(), id) != names.end())
            webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
    webkit_feature_list_unref(all);
}

// Whether GTK lets animations play (WebKit answers the page's "prefers-reduced-motion" from it).
bool desktop_plays_animations() {
    gboolean on = TRUE;
    g_object_get(gtk_settings_get_default(), "gtk-enable-animations", &on, nullptr);
    return on;
}

// Paints the view's background colour under whatever the view draws: before the web process
// has given the view anything to draw, that colour is all there is.
gboolean fill_with_view_background(GtkWidget* view, cairo_t* cr, gpointer) {
    GdkRGBA colour;
    webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(view), &colour);
    gdk_cairo_set_source_rgba(cr, &colour);
    cairo_paint(cr);
    return FALSE;
}

}  // namespace

Status Windows::build(const WindowOptions& wo, GdkPixbuf* icon) {
    auto w = std::make_unique<Window>();
    w->options = wo;
    w->impl = &app_;
    w->content.reset(webkit_user_content_manager_new());
    std::string allow = app_.app_prefix() + "*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    std::string script = bridge_script(app_.options.bridge_global, app_.token);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(w->content.get(), user_script);
    webkit_user_script_unref(user_script);
    app_.bridge.attach(*w);

    glib::Owned<WebKitSettings> settings{webkit_settings_new()};
    webkit_settings_set_enable_javascript(settings.get(), TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings.get(), TRUE);
    if (app_.options.automation) webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);
    enable_web_features(settings.get(), app_.options.web_features);
    if (app_.options.composite_after_load)
        webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.context, "user-content-manager",
                                           w->content.get(), "settings", settings.get(),
                                           "is-controlled-by-automation", app_.options.automation ? TRUE : FALSE,
                                           nullptr));
    GdkRGBA start_colour;
    if (!wo.start_background.empty() && desktop_plays_animations() &&
        gdk_rgba_parse(&start_colour, wo.start_background.c_str())) {
        webkit_web_view_set_background_color(w->view, &start_colour);
        w->start_fill = g_signal_connect(w->view, "draw", G_CALLBACK(fill_with_view_background), nullptr);
    }
    app_.navigation.attach(*w);
    g_signal_connect(w->view, "close", G_CALLBACK(&Windows::on_view_close), w.get());

    w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(w->window, wo.title.c_str());
    gtk_window_set_default_size(w->window, wo.width, wo.height);
    if (icon) gtk_window_set_icon(w->window, icon);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&Windows::on_delete_event), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(&Windows::on_destroy), w.get());
    gtk_widget_show(GTK_WIDGET(w->view));
    if (wo.visible) gtk_widget_show(GTK_WIDGET(w->window));
    webkit_web_view_load_uri(w->view, app_.self.page_uri(wo).c_str());
    windows_[wo.label] = std::move(w);
    return {};
}

void Windows::destroy_all() {
    force_close_ = true;
    std::vector<GtkWindow*> live;
    for (auto& [label, w] : windows_)
        if (w->window) live.push_back(w->window);
    for (GtkWindow* gw : live) gtk_widget_destroy(GTK_WIDGET(gw));
}

gboolean Windows::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    Window* w = static_cast<Window*>(data);
    App::Impl* impl = w->impl;
    if (impl->windows.force_close_ || !impl->close_handler) return FALSE;
    bool stop = false;
    try {
        stop = impl->close_handler(impl->self, w->options.label);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[desktop] close handler failed: %s\n", e.what());
    }
    return stop ? TRUE : FALSE;
}

void Windows::on_view_close(WebKitWebView*, gpointer data) {
    // The page (or a driving automation session) closed its view: the window goes too.
    Window* w = static_cast<Window*>(data);
    if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
}

void Windows::page_loaded(Window& w) {
    // By the load's end the view draws what the web process gave it, whose empty parts show
    // the background colour set at its start: the fill beneath is no longer needed.
    if (w.start_fill) g_signal_handler_disconnect(w.view, std::exchange(w.start_fill, 0));
    // Only a view that still draws without compositing waits, and only once.
    if (!app_.options.composite_after_load || w.composite_timer ||
        webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(w.view)) !=
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)
        return;
    auto delay = static_cast<guint>(app_.options.composite_after_load->count());
    w.composite_timer = g_timeout_add(delay, +[](gpointer data) -> gboolean {
        Window* win = static_cast<Window*>(data);
        win->composite_timer = 0;
        // WebKit enters compositing in the live view: it repaints the whole view once.
        if (win->view)
            webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(win->view),
                                                             WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
        return G_SOURCE_REMOVE;
    }, &w);
}

void Windows::on_destroy(GtkWidget*, gpointer data) {
    Window* w = static_cast<Window*>(data);
    App::Impl* impl = w->impl;
    std::string label = w->options.label;
    if (w->composite_timer) g_source_remove(std::exchange(w->composite_timer, 0));
    // Nothing of the dying view may call back into this Window any more.
    if (w->view) g_signal_handlers_disconnect_by_data(w->view, w);
    if (w->content) g_signal_handlers_disconnect_by_data(w->content.get(), w);
    w->window = nullptr;
    w->view = nullptr;
    // Removal waits for an idle moment: this Window is still referenced by the signal
    // emission under way.
    post_idle([impl, label] {
        impl->windows.windows_.erase(label);
        if (impl->windows.windows_.empty() && impl->loop) g_main_loop_quit(impl->loop.get());
    });
}

}  // namespace platform::desktop
