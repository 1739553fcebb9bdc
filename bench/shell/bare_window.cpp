// The baseline of the shell benchmark: a bare WebKitGTK window that serves the program's
// own page assets from the same custom scheme (same host, content type and security
// headers) through a persistent website data manager as the program has, and answers a
// bare script message handler with reply by echoing the message. It has none of the
// program's bridge, commands, menus or tray.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/shell/context.hpp"
#include "bench/shell/bench_support.hpp"
#include "bench/shell/windows.hpp"
#include "platform/desktop/assets.hpp"

namespace bench {

namespace {

// The bare page: a heading and one small external script (the page's policy allows no
// inline script) that marks its first statement as the program's page does.
constexpr const char* kBarePage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Bare</title></head>"
    "<body><h1>What will you Velmora?</h1><script src=\"bare.js\"></script></body></html>";
constexpr const char* kBareScript = "performance.mark('velmora:first-script');\n";

// The floor of the onboarding stage's drawing: the bare page with the stage's hero line
// alone, styled and animated as the program's page does it (the still gradient of its words,
// the 2.6 s lift of the line and the 2.35 s sheen of its band, four rounds each) on the
// stage's full-window background, and nothing else that moves.
constexpr const char* kHeroPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Hero</title><style>"
    "html, body { margin: 0; height: 100%; }"
    "body { display: flex; flex-direction: column; padding: 40px 260px; box-sizing: border-box;"
    " background: linear-gradient(160deg, #0a2a3a 0%, #07261d 55%, #04140f 100%); color: #ecf5ff;"
    " font-family: sans-serif; }"
    ".hero-line { position: relative; overflow: hidden; display: inline-block; align-self: flex-start;"
    " margin: 0 0 12px; font-size: 13px; letter-spacing: 0.08em; text-transform: uppercase; font-weight: 600;"
    " color: transparent;"
    " background: linear-gradient(90deg, #c3d5f2 0%, #7df0c4 35%, #ecf5ff 50%, #7df0c4 65%, #c3d5f2 100%);"
    " -webkit-background-clip: text; background-clip: text; animation: hero-lift 2.6s ease-in-out 4; }"
    ".hero-line::after { content: \"\"; position: absolute; top: 0; bottom: 0; left: 0; width: 40%;"
    " background: linear-gradient(100deg, rgba(236, 245, 255, 0) 15%, rgba(236, 245, 255, 0.2) 50%,"
    " rgba(236, 245, 255, 0) 85%); transform: translateX(-110%); pointer-events: none;"
    " animation: hero-sheen 2.35s linear 4; }"
    "@keyframes hero-sheen { from { transform: translateX(-110%); } to { transform: translateX(260%); } }"
    "@keyframes hero-lift { 0%, 100% { transform: translateY(0); } 50% { transform: translateY(-2px); } }"
    "</style></head><body><p class=\"hero-line\">What will you Velmora?</p><script src=\"bare.js\"></script>"
    "</body></html>";

struct Bare {
    bool bare_page = false;
    bool hero_page = false;
    platform::desktop::AssetTable assets = velmora::shell::embedded_assets();
    platform::desktop::AssetTable fonts = velmora::shell::embedded_fonts();
    std::map<const platform::desktop::EmbeddedAsset*, GBytes*> cache;
    WebKitWebView* view = nullptr;
    Arrivals arrivals;
    std::promise<double> loaded;
    // Milliseconds after the load the view starts compositing, when it started without.
    std::optional<guint> composite_after_ms;
};

void finish_not_found(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Answers a scheme request with the stream (taken over) and the page's own headers.
void finish_stream(WebKitURISchemeRequest* request, GInputStream* stream, gsize size, const char* type) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Content-Security-Policy", velmora::shell::kContentSecurityPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void finish_text(WebKitURISchemeRequest* request, const char* text, const char* type) {
    finish_stream(request, g_memory_input_stream_new_from_data(text, static_cast<gssize>(std::strlen(text)), nullptr),
                  std::strlen(text), type);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (bare->bare_page || bare->hero_page) {
        std::string p = path ? path : "/";
        if (p == "/" || p == "/index.html")
            return finish_text(request, bare->hero_page ? kHeroPage : kBarePage, "text/html");
        if (p == "/bare.js") return finish_text(request, kBareScript, "text/javascript");
        return finish_not_found(request);
    }
    // The program's page imports its font stylesheet, whose faces the scheme serves too.
    const auto* asset = path ? bare->fonts.find(path) : nullptr;
    if (!asset) asset = bare->assets.resolve(path ? path : "/");
    if (!asset) return finish_not_found(request);
    // VELMORA_BENCH_PAGE_DIR serves the assets from files of that folder instead, read at
    // each request (a variant of the page measured without building the program again).
    GBytes* bytes = nullptr;
    if (const char* dir = std::getenv("VELMORA_BENCH_PAGE_DIR"); dir && *dir) {
        gchar* contents = nullptr;
        gsize length = 0;
        const std::string file = std::string(dir) + std::string(asset->key);
        if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) return finish_not_found(request);
        bytes = g_bytes_new_take(contents, length);
    } else {
        GBytes*& cached = bare->cache[asset];
        if (!cached) {
            auto plain = platform::desktop::brotli_decompress(asset->data, asset->size, asset->original_size);
            if (!plain) return finish_not_found(request);
            cached = g_bytes_new(plain->data(), plain->size());
        }
        bytes = g_bytes_ref(cached);
    }
    gsize size = 0;
    const auto* raw = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    std::string type = platform::desktop::content_type_for(asset->key, {raw, raw + std::min<gsize>(size, 16)});
    finish_stream(request, g_memory_input_stream_new_from_bytes(bytes), size, type.c_str());
    g_bytes_unref(bytes);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<Bare*>(data)->arrivals.arrived();
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) report("committed_ms", seconds_since_process_start() * 1000);
    if (event != WEBKIT_LOAD_FINISHED) return;
    Bare* bare = static_cast<Bare*>(data);
    if (bare->composite_after_ms)
        g_timeout_add(*std::exchange(bare->composite_after_ms, std::nullopt), +[](gpointer view) -> gboolean {
            webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                             WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
            return G_SOURCE_REMOVE;
        }, bare->view);
    try {
        bare->loaded.set_value(seconds_since_process_start());
    } catch (...) {
    }
}

}  // namespace

int run_bare_window(const ChildOptions& options) {
    report("main_entered_ms", seconds_since_process_start() * 1000);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "bare window: cannot open the display\n");
        return 1;
    }
    Bare bare;
    bare.bare_page = options.bare_page;
    bare.hero_page = options.hero_page;
    std::string data_dir = std::string(g_get_user_data_dir()) + "/bench-bare/webdata";
    std::string cache_dir = std::string(g_get_user_cache_dir()) + "/bench-bare/webcache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context, velmora::shell::kScheme, &on_scheme_request, &bare, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, velmora::shell::kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, velmora::shell::kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(&on_message), &bare);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // VELMORA_BENCH_WEB_FEATURES="A,B": WebKit features switched on (as the program switches on
    // its own), for the floor of a drawing drawn as the program's window draws it.
    if (const char* features = std::getenv("VELMORA_BENCH_WEB_FEATURES")) {
        const std::string names = std::string(",") + features + ",";
        WebKitFeatureList* all = webkit_settings_get_all_features();
        for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
            WebKitFeature* feature = webkit_feature_list_get(all, i);
            const char* id = webkit_feature_get_identifier(feature);
            if (id && names.find(std::string(",") + id + ",") != std::string::npos)
                webkit_settings_set_feature_enabled(settings, feature, TRUE);
        }
        webkit_feature_list_unref(all);
    }
    // No compositing until a while after the load, as the program's view draws on this desktop.
    if (const auto after = composite_after_load_from_env()) {
        bare.composite_after_ms = static_cast<guint>(after->count());
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    bare.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(bare.view, "load-changed", G_CALLBACK(&on_load_changed), &bare);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 700);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bare.view));
    gtk_widget_show_all(window);
    report("window_built_ms", seconds_since_process_start() * 1000);
    // The baseline of the program's start gap: the longest main-loop gap of the bare window
    // from its making until its page is up (the splash gone, when it serves the program's).
    StallMonitor stall;
    if (options.huge) stall.start();
    webkit_web_view_load_uri(bare.view, velmora::shell::kPageUri);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread driver([&] {
        double loaded = bare.loaded.get_future().get();
        Probe probe;
        probe.view = [&bare] { return bare.view; };
        probe.sequential_script =
            "const h = window.webkit.messageHandlers.bare;"
            "for (let i = 0; i < 1001; i++) await h.postMessage('{}'); return 1;";
        probe.concurrent_script =
            "const h = window.webkit.messageHandlers.bare; const calls = [];"
            "for (let i = 0; i < 1000; i++) calls.push(h.postMessage('{}').then(() => 1, () => 0));"
            "return (await Promise.all(calls)).reduce((a, b) => a + b, 0);";
        probe.arrivals = &bare.arrivals;
        common_figures(probe, loaded, options.bridge, options.idle, options.dialog, options.threads);
        if (options.huge) {
            if (!wait_for_splash_gone(probe.view)) note("the splash was still there after 15 s");
            report("huge_start_stall_ms", stall.longest_ms());
            stall.stop();
        }
        if (options.burst) {
            // The same burst as the program's: 10,000 messages of a record_client_metric call
            // at once, each answered by the bare handler.
            if (!wait_for_splash_gone(probe.view)) note("the splash was still there after 15 s");
            auto t0 = Clock::now();
            nlohmann::json answered = call_js(probe.view,
                "const h = window.webkit.messageHandlers.bare; const calls = [];"
                "for (let i = 0; i < 10000; i++) calls.push(h.postMessage(JSON.stringify({ kind: 'invoke',"
                " name: 'record_client_metric', args: { kind: 'issue', event: 'bench_burst', payload: { i } } }))"
                ".then(() => 1, () => 0));"
                "return (await Promise.all(calls)).reduce((a, b) => a + b, 0);");
            double took = ms(Clock::now() - t0);
            if (answered != 10000) note("bare burst: answered " + answered.dump());
            report("burst10k_bare_ms", took);
        }
        run_on_main([loop] { g_main_loop_quit(loop); });
    });
    g_main_loop_run(loop);
    driver.join();
    std::fflush(stdout);
    return 0;
}

}  // namespace bench
