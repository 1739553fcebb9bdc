// Timed figures of the real shell (context, page, bridge, dispatcher, task runtime), run
// under a display:
//   - start-up: process start to the page loaded;
//   - command round trip through the bridge: median and 99th percentile over 1000
//     sequential calls of a trivial command, measured on the native side (the gap between
//     the arrivals of consecutive calls is one full round trip);
//   - 1000 concurrent calls, all answered;
//   - the longest gap of a 1 ms timer on the GTK main loop during a burst of 200
//     concurrent commands (budget: under 16 ms).
//
//   xvfb-run -a dbus-run-session -- tests/env/session.sh build/bench/shell/bench_shell
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/shell/close_policy.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/context.hpp"
#include "app/shell/setup_app.hpp"
#include "platform/desktop/app.hpp"

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace desktop = platform::desktop;

namespace {

// Seconds since this process started, from the kernel's record (10 ms resolution).
double seconds_since_process_start() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) rest >> field;  // field 22: start time in clock ticks since boot
    double started = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - started;
}

json call_js(const std::string& body) {
    auto promise = std::make_shared<std::promise<json>>();
    auto future = promise->get_future();
    desktop::App::post_to_main([body, promise] {
        auto* held = new std::shared_ptr<std::promise<json>>(promise);
        webkit_web_view_call_async_javascript_function(
            desktop::App::current()->web_view("main"), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<std::promise<json>>> p(static_cast<std::shared_ptr<std::promise<json>>*>(data));
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                json out = nullptr;
                if (v) {
                    char* text = jsc_value_to_json(v, 0);
                    out = json::parse(text ? text : "null", nullptr, false);
                    g_free(text);
                    g_object_unref(v);
                } else {
                    out = {{"js_error", error ? error->message : "?"}};
                    if (error) g_error_free(error);
                }
                (*p)->set_value(out);
            },
            held);
    });
    return future.get();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Arrivals {
    std::mutex m;
    std::vector<Clock::time_point> times;
    bool recording = false;
};

struct Stall {
    std::atomic<bool> on{false};
    Clock::time_point last;
    double longest_ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // --no-setup: without the menu, tray and start-up options (to tell their share apart).
    const bool run_setup = !(argc > 1 && std::string(argv[1]) == "--no-setup");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("main entered: %.0f ms after process start\n", seconds_since_process_start() * 1000);
    auto ctx = velmora::shell::create_app_context();
    if (!ctx) {
        std::fprintf(stderr, "context: %s\n", ctx.error().c_str());
        return 1;
    }
    desktop::App app(ctx->options);
    velmora::shell::SyncProc sync;
    Arrivals arrivals;
    app.set_command_handler([&](desktop::CommandCall call) {
        if (call.name == "get_file_filters") {
            std::lock_guard l(arrivals.m);
            if (arrivals.recording) arrivals.times.push_back(Clock::now());
        }
        return velmora::shell::dispatch_command(app, sync, std::move(call));
    });
    app.set_close_request_handler(
        [](desktop::App& a, const std::string& label) { return velmora::shell::handle_window_event(a, label); });

    std::promise<double> loaded;
    std::thread driver;
    app.set_setup_hook([&](desktop::App& a) -> platform::Status {
        std::printf("window built: %.0f ms after process start\n", seconds_since_process_start() * 1000);
        if (run_setup)
            if (auto s = velmora::shell::setup_app(a); !s) return s;
        g_signal_connect(a.web_view("main"), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                             if (e == WEBKIT_LOAD_COMMITTED)
                                 std::printf("page committed: %.0f ms after process start\n",
                                             seconds_since_process_start() * 1000);
                             if (e == WEBKIT_LOAD_FINISHED)
                                 try {
                                     static_cast<std::promise<double>*>(p)->set_value(seconds_since_process_start());
                                 } catch (...) {
                                 }
                         }),
                         &loaded);
        driver = std::thread([&] {
            double startup = loaded.get_future().get();
            std::printf("start-up, process start to page loaded: %.0f ms\n", startup * 1000);

            // Sequential round trips.
            {
                std::lock_guard l(arrivals.m);
                arrivals.recording = true;
            }
            call_js("const d = window.__VELMORA_DESKTOP__.core;"
                    "for (let i = 0; i < 1001; i++) await d.invoke('get_file_filters', {}); return 1;");
            std::vector<double> rtt;
            {
                std::lock_guard l(arrivals.m);
                arrivals.recording = false;
                for (size_t i = 1; i < arrivals.times.size(); ++i) rtt.push_back(ms(arrivals.times[i] - arrivals.times[i - 1]));
            }
            std::sort(rtt.begin(), rtt.end());
            if (!rtt.empty())
                std::printf("round trip over %zu sequential calls: median %.3f ms, p99 %.3f ms, max %.3f ms\n", rtt.size(),
                            rtt[rtt.size() / 2], rtt[rtt.size() * 99 / 100], rtt.back());

            // Concurrent calls.
            auto t0 = Clock::now();
            json answered = call_js(
                "const d = window.__VELMORA_DESKTOP__.core; const calls = [];"
                "for (let i = 0; i < 1000; i++) calls.push(d.invoke('get_file_filters', {}).then(() => 1, () => 0));"
                "return (await Promise.all(calls)).reduce((a, b) => a + b, 0);");
            std::printf("1000 concurrent calls: %s answered in %.1f ms\n", answered.dump().c_str(), ms(Clock::now() - t0));

            // Main-loop stall during bursts of 200 concurrent commands: one trivial command,
            // then a mix that reads the settings and the state file.
            auto* stall = new Stall;
            desktop::App::post_to_main([stall] {
                stall->last = Clock::now();
                stall->on = true;
                g_timeout_add(1, +[](gpointer p) -> gboolean {
                    auto* s = static_cast<Stall*>(p);
                    auto now = Clock::now();
                    if (s->on) s->longest_ms = std::max(s->longest_ms, ms(now - s->last));
                    s->last = now;
                    return s->on ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
                }, stall);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::printf("longest 1 ms timer gap while idle: %.2f ms\n", stall->longest_ms);
            for (const char* names : {"['get_file_filters']", "['get_state']", "['load_settings']", "['open_url']",
                                      "['get_state', 'get_file_filters', 'load_settings', 'open_url']"}) {
                stall->longest_ms = 0;
                json burst = call_js(std::string("const d = window.__VELMORA_DESKTOP__.core; const names = ") + names +
                                     "; const calls = [];"
                                     "for (let i = 0; i < 200; i++) calls.push(d.invoke(names[i % names.length], {}).then(() => 1, () => 1));"
                                     "return (await Promise.all(calls)).length;");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::printf("longest 1 ms timer gap during %s concurrent calls of %s: %.2f ms (budget 16 ms)\n",
                            burst.dump().c_str(), names, stall->longest_ms);
            }
            stall->on = false;
            std::fflush(stdout);
            app.exit(0);
        });
        return {};
    });
    auto ran = app.run();
    if (driver.joinable()) driver.join();
    std::fflush(stdout);
    std::_Exit(ran.ok() ? *ran : 1);
}
