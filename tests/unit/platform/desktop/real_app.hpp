#pragma once
// A real App (GTK window and WebKit web view under the test display) serving a small test
// page, with a driver thread that runs a scenario against it and then ends the loop.
#include <brotli/encode.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/app.hpp"

namespace testdesktop {

// Assets compressed at run time so the test page lives in the test.
class TestAssets {
public:
    void add(std::string key, const std::string& content) {
        std::vector<unsigned char> packed(BrotliEncoderMaxCompressedSize(content.size()) + 16);
        size_t size = packed.size();
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                              reinterpret_cast<const uint8_t*>(content.data()), &size, packed.data());
        packed.resize(size);
        keys_.push_back(std::make_unique<std::string>(std::move(key)));
        blobs_.push_back(std::move(packed));
        table_.push_back({*keys_.back(), blobs_.back().data(), blobs_.back().size(), content.size()});
    }
    platform::desktop::AssetTable table() const { return platform::desktop::AssetTable(table_.data(), table_.size()); }

private:
    std::vector<std::unique_ptr<std::string>> keys_;
    std::vector<std::vector<unsigned char>> blobs_;
    std::vector<platform::desktop::EmbeddedAsset> table_;
};

inline const char* kTestPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Test page</title></head>"
    "<body><p id=\"p\">test</p><script src=\"main.js\"></script></body></html>";

inline platform::desktop::AppOptions test_options(const TestAssets& assets) {
    platform::desktop::AppOptions options;
    options.name = "Desktop Test";
    options.version = "1.2.3";
    options.identifier = "example.desktop.test";
    options.package_name = "desktop-test";
    options.scheme = "desktoptest";
    options.host = "app";
    options.content_security_policy = "default-src 'none'; script-src 'self'; connect-src 'self'";
    options.bridge_global = "__TEST_DESKTOP__";
    options.data_dir_name = "desktop-test";
    options.assets = assets.table();
    platform::desktop::WindowOptions w;
    w.label = "main";
    w.title = "Desktop Test Window";
    w.width = 400;
    w.height = 300;
    options.windows.push_back(w);
    return options;
}

// Runs an async JavaScript function body in the page of `label` from a non-main thread and
// answers its resolved value as JSON (or {"js_error": text}).
inline nlohmann::json call_js(const std::string& body, const std::string& label = "main") {
    auto promise = std::make_shared<std::promise<nlohmann::json>>();
    auto future = promise->get_future();
    platform::desktop::App::post_to_main([body, label, promise] {
        WebKitWebView* view = platform::desktop::App::current()->web_view(label);
        if (!view) {
            promise->set_value({{"js_error", "no view"}});
            return;
        }
        auto* held = new std::shared_ptr<std::promise<nlohmann::json>>(promise);
        webkit_web_view_call_async_javascript_function(
            view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<std::promise<nlohmann::json>>> p(
                    static_cast<std::shared_ptr<std::promise<nlohmann::json>>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    (*p)->set_value({{"js_error", error ? error->message : "unknown"}});
                    if (error) g_error_free(error);
                    return;
                }
                nlohmann::json out = nullptr;
                if (!jsc_value_is_undefined(value)) {
                    char* text = jsc_value_to_json(value, 0);
                    out = nlohmann::json::parse(text ? text : "null", nullptr, false);
                    g_free(text);
                }
                g_object_unref(value);
                (*p)->set_value(out);
            },
            held);
    });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {{"js_error", "timeout"}};
    return future.get();
}

// Runs `fn` on the main thread from a driver thread and answers its value (nothing when the
// main thread did not answer within 10 s).
template <class F>
auto on_main(F fn) -> std::optional<decltype(fn())> {
    auto promise = std::make_shared<std::promise<decltype(fn())>>();
    auto future = promise->get_future();
    platform::desktop::App::post_to_main([fn, promise] { promise->set_value(fn()); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// Asks `done` every 50 ms until it answers true, for at most 10 s; answers whether it did.
inline bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Waits until the page has loaded (its script defined window.pageReady).
inline bool wait_for_page(const std::string& label = "main") {
    for (int i = 0; i < 200; ++i) {
        if (call_js("return window.pageReady === true && location.href;", label).is_string()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Runs `scenario` on a driver thread once the loop runs; the scenario ends the app with
// exit(). `at_start`, when given, runs first on the main thread, once the windows are built and
// before the loop has drawn anything. Answers what run() answered.
inline platform::Result<int> run_with(platform::desktop::App& app, std::function<void(platform::desktop::App&)> scenario,
                                      std::function<void(platform::desktop::App&)> at_start = {}) {
    std::thread driver;
    app.set_setup_hook([&](platform::desktop::App& a) -> platform::Status {
        if (at_start) at_start(a);
        driver = std::thread([&a, scenario] {
            if (!wait_for_page()) {
                a.exit(99);
                return;
            }
            scenario(a);
        });
        return {};
    });
    auto result = app.run();
    if (driver.joinable()) driver.join();
    return result;
}

}  // namespace testdesktop
