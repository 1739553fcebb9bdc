// Timed figures of the metrics commands in the program's own window: 10,000
// record_client_metric calls in one burst from page script (and bursts of 200 and 1,000),
// each beside the same burst of a trivial command (get_file_filters), 1,000 sequential
// recordings beside 1,000 sequential trivial calls, and the summary of a
// full 2 MB metrics file (in C++ and as get_diagnostics_report through the bridge), each
// with the longest gap of a 1 ms timer on the GTK main loop meanwhile. Run under a display
// and session bus:
//
//   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- tests/env/session.sh
//     build/bench/metrics/bench_metrics [--runs N]
//
// The program runs with a fresh temporary HOME (settings with both opt-ins on, the token
// in no secret store), removed at the end. Figures: min / median / max over the runs.
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/config/config.hpp"
#include "app/metrics/metrics.hpp"
#include "app/shell/close_policy.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/context.hpp"
#include "app/shell/rendering.hpp"
#include "app/shell/setup_app.hpp"
#include "app/shell/sync_proc.hpp"
#include "bench/shell/bench_support.hpp"
#include "platform/desktop/app.hpp"

namespace {

namespace desktop = platform::desktop;
namespace fs = std::filesystem;
using nlohmann::json;
using bench::Clock;

constexpr int kBurst = 10'000;
constexpr int kSequential = 1'000;

// Samples by figure name, in the order they were taken until print_figures sorts them. The driver
// thread fills this map and the notes without a lock; main reads them only after joining that
// thread.
std::map<std::string, std::vector<double>> g_figures;
std::vector<std::string> g_notes;

void figure(const std::string& name, double value) { g_figures[name].push_back(value); }

// Handed to the bench helpers as a function, so the view is looked up when needed rather than kept
// as a pointer. Null while there is no current app.
WebKitWebView* main_view() {
    auto* app = desktop::App::current();
    return app ? app->web_view("main") : nullptr;
}

// Put in front of the page scripts, which use d for the bridge. They contain await and return, so
// they have to run as the body of an async function.
const std::string kCore = "const d = window.__VELMORA_DESKTOP__.core;";

// `count` concurrent calls of `name` with `args_js` (a script expression of i), timed in
// the page: [answered, failed, ms].
std::string burst_script(const std::string& name, const std::string& args_js, int count) {
    // The loop issues all the calls before the first await, which is what makes it a burst. Each
    // promise is mapped to 1 or 0, so one rejection cannot make Promise.all reject and lose the
    // rest: 200 calls with one refused return [199, 1, ms].
    return kCore + "const t0 = performance.now(); const calls = [];"
                   "for (let i = 0; i < " + std::to_string(count) + "; i++) calls.push(d.invoke('" + name + "', " +
           args_js + ").then(() => 1, () => 0));"
                     "const done = await Promise.all(calls); const ok = done.reduce((a, b) => a + b, 0);"
                     "return [ok, done.length - ok, performance.now() - t0];";
}

// Awaits each call before making the next, so the per-call figure is a full round trip through the
// bridge rather than a share of a batch. The result has the same shape as that of burst_script, so
// timed can check both.
std::string sequential_script(const std::string& name, const std::string& args_js, int count) {
    return kCore + "const t0 = performance.now(); let ok = 0;"
                   "for (let i = 0; i < " + std::to_string(count) + "; i++) ok += await d.invoke('" + name + "', " +
           args_js + ").then(() => 1, () => 0);"
                     "return [ok, " + std::to_string(count) + " - ok, performance.now() - t0];";
}

// Runs a timed script and records NAME_ms, NAME_per_call_ms and NAME_stall_ms.
bool timed(bench::StallMonitor& stall, const std::string& name, const std::string& script, int calls) {
    // Forgets earlier gaps, so the longest one read below belongs to this script alone.
    stall.reset();
    json got = bench::call_js(main_view, script);
    // Gives the main-loop timer time to fire again, so a gap still open when the answer arrived is
    // counted too.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // A script error, a refused call or a short count leaves a note and no figures at all, so a
    // faulty run cannot pull the medians. It shows up as a smaller n in the table.
    if (!got.is_array() || got.size() != 3 || got[1] != 0 || got[0] != calls) {
        g_notes.push_back(name + ": " + got.dump());
        return false;
    }
    const double total = got[2].get<double>();
    figure(name + "_ms", total);
    figure(name + "_per_call_ms", total / calls);
    figure(name + "_stall_ms", stall.longest_ms());
    return true;
}

// Lines of the metrics files naming `event`.
int count_events(const std::string& event) {
    int n = 0;
    // Both files are read because a large burst can cross the rotation size and leave its first
    // lines in the previous file. A file that does not exist simply adds no lines. The match is on
    // raw text, so it relies on the lines being written without a space after the colon.
    for (const auto& file : {velmora::metrics::prev_metrics_path(), velmora::metrics::metrics_path()}) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            if (line.find("\"event\":\"" + event + "\"") != std::string::npos) ++n;
    }
    return n;
}

// A metrics file of exactly 2,000,000 bytes of varied lines, as recordings leave it.
void fill_full_file() {
    const char* events[] = {"app_start", "tab_opened", "sync_started", "file_previewed", "feedback_opened",
                            "notification_clicked", "upload_failed", "settings_saved", "group_mapped", "invite_sent"};
    std::string text;
    int i = 0;
    while (true) {
        velmora::metrics::MetricLine line;
        line.client_event_id = velmora::metrics::make_metric_event_id(events[i % 10]);
        line.event = events[i % 10];
        line.kind = i % 4 == 0 ? "issue" : "usage";
        // The count and the step number vary from line to line, so the summary does not read one
        // line repeated.
        line.payload = {{"tab", "files"}, {"count", i}, {"message", "request failed with status 503 at step " +
                                                                        std::to_string(i % 17)}};
        line.ts = velmora::metrics::now_seconds();
        line.app_version = "0.2.21";
        std::string next = velmora::metrics::metric_line_text(line) + "\n";
        // Stops before the line that would pass the limit, so the text never exceeds kRotateAbove
        // and only the remainder has to be padded.
        if (text.size() + next.size() > velmora::metrics::kRotateAbove) break;
        text += next;
        ++i;
    }
    // Leaves room for the closing newline. With a limit of 2,000,000, a text of 1,999,900 bytes
    // gets 99 spaces and then the newline, which lands exactly on the limit.
    text.resize(velmora::metrics::kRotateAbove - 1, ' ');  // padding on the last line
    text += "\n";
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before drive asks for its size.
    std::ofstream(velmora::metrics::metrics_path(), std::ios::binary | std::ios::trunc) << text;
}

// Runs on the driver thread, since it blocks on page scripts that the main loop has to keep
// serving. The bursts come first because they clear the metrics files; the full file is written
// after the last of them and is then only read.
void drive(bench::StallMonitor& stall, int runs) {
    if (!bench::wait_for_splash_gone(main_view)) g_notes.push_back("the splash was still there after 15 s");
    stall.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The longest gap over 200 ms with no calls running, a floor to read the other stall figures
    // against.
    figure("idle_stall_ms", stall.longest_ms());

    for (int run = 0; run < runs; ++run) {
        // The burst of the brief, and smaller ones to show how the main-loop gap grows with
        // the number of messages the bridge takes in at once.
        for (int size : {200, 1000, kBurst}) {
            (void)velmora::metrics::clear_diagnostics_metrics();
            // The files were cleared just before, so the line count below sees this burst alone
            // and not the earlier sizes or runs.
            const std::string tag = "burst" + std::to_string(size);
            timed(stall, tag + "_get_file_filters", burst_script("get_file_filters", "{}", size), size);
            // The file is checked only when every call was answered; otherwise timed has already
            // left a note. One event in five is an issue, so a burst of 10,000 holds 2,000 issues
            // and 8,000 usages.
            if (timed(stall, tag + "_record",
                      burst_script("record_client_metric",
                                   "{ kind: i % 5 ? 'usage' : 'issue', event: 'bench_metric', payload: { i: i, tab: 'files' } }",
                                   size),
                      size)) {
                // An answered call must also have reached the file: 1,000 answers with 998 lines
                // leave a note, although the timings are already recorded.
                const int lines = count_events("bench_metric");
                if (lines != size) g_notes.push_back(tag + " run " + std::to_string(run) + ": " + std::to_string(lines) + " lines");
            }
        }
        timed(stall, "seq_get_file_filters", sequential_script("get_file_filters", "{}", kSequential), kSequential);
        timed(stall, "seq_record",
              sequential_script("record_client_metric", "{ event: 'bench_seq', payload: { i: i } }", kSequential),
              kSequential);
    }

    fill_full_file();
    const auto size = fs::file_size(velmora::metrics::metrics_path());
    // This first summary is not timed. Its total is the reference that the later summaries and the
    // bridge report must match, and reading the file once keeps a cold read out of the timed runs.
    json summary = velmora::metrics::summarize_metrics();
    figure("summary_file_bytes", static_cast<double>(size));
    figure("summary_lines", summary["total"].get<double>());
    for (int run = 0; run < runs * 3; ++run) {
        auto t0 = Clock::now();
        json s = velmora::metrics::summarize_metrics();
        figure("summary_cpp_ms", bench::ms(Clock::now() - t0));
        if (s["total"] != summary["total"]) g_notes.push_back("summary changed: " + s["total"].dump());
    }
    for (int run = 0; run < runs; ++run) {
        stall.reset();
        // Timed inside the page, so the figure covers the bridge and the building of the whole
        // report, not just the summary measured above. A wrong total leaves a note, cut to 200
        // characters, and no figure.
        json got = bench::call_js(main_view, kCore + "const t0 = performance.now();"
                                                     "const r = await d.invoke('get_diagnostics_report', {});"
                                                     "return [r.metrics.total, performance.now() - t0];");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (!got.is_array() || got.size() != 2 || got[0] != summary["total"]) {
            g_notes.push_back("report: " + got.dump().substr(0, 200));
            continue;
        }
        figure("report_bridge_ms", got[1].get<double>());
        figure("report_stall_ms", stall.longest_ms());
    }
    stall.stop();
}

void print_figures() {
    std::printf("%-34s %10s %10s %10s %6s\n", "figure", "min", "median", "max", "n");
    for (auto& [name, values] : g_figures) {
        // Sorts the stored samples in place. The median lookup and the values.back() maximum
        // further down depend on this having run first.
        std::sort(values.begin(), values.end());
        std::printf("%-34s %10.4f %10.4f %10.4f %6zu\n", name.c_str(), values.front(), values[values.size() / 2],
                    values.back(), values.size());
    }
    // Gives 0 for a figure that was never recorded, which the callers test before dividing by it.
    auto median = [](const std::string& name) {
        auto it = g_figures.find(name);
        return it == g_figures.end() || it->second.empty() ? 0.0 : it->second[it->second.size() / 2];
    };
    for (int size : {200, 1000, kBurst}) {
        const std::string tag = "burst" + std::to_string(size);
        if (median(tag + "_get_file_filters_per_call_ms") > 0)
            std::printf("%s record / get_file_filters (per call): %.2fx; main-loop gap %.2f ms beside %.2f ms\n",
                        tag.c_str(),
                        median(tag + "_record_per_call_ms") / median(tag + "_get_file_filters_per_call_ms"),
                        median(tag + "_record_stall_ms"), median(tag + "_get_file_filters_stall_ms"));
    }
    if (median("seq_get_file_filters_per_call_ms") > 0)
        std::printf("sequential record / sequential get_file_filters (per call): %.2fx\n",
                    median("seq_record_per_call_ms") / median("seq_get_file_filters_per_call_ms"));
    // Picks the stall figures by their nine-character suffix and leaves out the idle one, which
    // measures no command. The verdict uses the worst run, not the median, and exactly 16.0 ms
    // still counts as within.
    for (const auto& [name, values] : g_figures)
        if (name.size() > 9 && name.compare(name.size() - 9, 9, "_stall_ms") == 0 && name != "idle_stall_ms")
            std::printf("longest main-loop gap, %s: %.2f ms (budget 16 ms): %s\n", name.c_str(), values.back(),
                        values.back() <= 16.0 ? "within" : "OVER");
    for (const auto& n : g_notes) std::printf("NOTE %s\n", n.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        // Takes the value along with the flag, so it is not looked at again as an option. Text
        // that is not a number reads as 0 and becomes one run.
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    }
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/velmora-bench-metrics-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    fs::create_directories(root / "cache");
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

    // Written after HOME and the XDG folders are redirected, so the settings land in the temporary
    // folder, and before the context is created, so the program starts with them.
    auto cfg = velmora::config::DesktopConfig::defaults();
    cfg.use_keychain = false;
    cfg.analytics_opt_in = true;
    cfg.diagnostics_opt_in = true;
    cfg.skip_intro = true;
    if (!velmora::config::write_cfg(cfg)) return 1;

    velmora::shell::choose_rendering();
    auto ctx = velmora::shell::create_app_context();
    if (!ctx) {
        std::fprintf(stderr, "context: %s\n", ctx.error().c_str());
        return 1;
    }
    desktop::App app(ctx->options);
    velmora::shell::SyncProc sync;
    // Holds app and sync by reference; both are locals of main and outlive the run.
    app.set_command_handler(
        [&](desktop::CommandCall call) { return velmora::shell::dispatch_command(app, sync, std::move(call)); });
    app.set_close_request_handler(
        [](desktop::App& a, const std::string& label) { return velmora::shell::handle_window_event(a, label); });

    std::promise<void> loaded;
    std::thread driver;
    bench::StallMonitor stall;
    // When the setup fails, the error is returned before the thread starts, so driver stays
    // unjoinable and the check after run skips the join.
    app.set_setup_hook([&](desktop::App& a) -> platform::Status {
        if (auto s = velmora::shell::setup_app(a); !s) return s;
        // The unary plus turns the lambda into the plain function pointer that G_CALLBACK needs.
        // Such a lambda cannot capture, so the promise travels as the signal's user data.
        g_signal_connect(a.web_view("main"), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                             // The signal comes again on any later load, and setting the promise a
                             // second time throws. The exception is swallowed here because it must
                             // not unwind through GLib's C frames.
                             if (e == WEBKIT_LOAD_FINISHED) try {
                                     static_cast<std::promise<void>*>(p)->set_value();
                                 } catch (...) {
                                 }
                         }),
                         &loaded);
        // Started after the signal is connected, and the promise keeps its value, so a load that
        // finishes before the thread waits is not missed.
        driver = std::thread([&] {
            loaded.get_future().wait();
            drive(stall, runs);
            app.exit(0);
        });
        return {};
    });
    auto ran = app.run();
    // The join makes the figures final before they are sorted and printed.
    if (driver.joinable()) driver.join();
    print_figures();
    // _Exit does not flush stdio, so without this the figures could be lost when stdout is a pipe
    // or a file.
    std::fflush(stdout);
    // Selects the overload that does not throw, so a leftover file in the temporary folder cannot
    // change the exit code.
    std::error_code ignored;
    fs::remove_all(root, ignored);
    // Ends the process without running destructors or exit handlers, so the app and its context
    // are not torn down; the temporary folder therefore has to be removed before this.
    std::_Exit(ran.ok() ? *ran : 1);
}
