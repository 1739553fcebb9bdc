// The program's side of the shell benchmark: the application built as app/main.cpp builds
// it (context, window, start-up hook, command dispatcher), measured from a worker thread
// once the page has loaded.
#include <brotli/encode.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/close_policy.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/context.hpp"
#include "app/shell/rendering.hpp"
#include "app/shell/setup_app.hpp"
#include "app/shell/sync_proc.hpp"
#include "bench/shell/bench_support.hpp"
#include "bench/shell/windows.hpp"
#include "platform/desktop/app.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace bench {

namespace {

namespace desktop = platform::desktop;
using nlohmann::json;

WebKitWebView* main_view() {
    auto* app = desktop::App::current();
    return app ? app->web_view("main") : nullptr;
}

const char* const kCore = "const d = window.__VELMORA_DESKTOP__.core;";

// One call of a command with a cap on the wait, timed in the page: [outcome, ms].
std::string timed_call(const std::string& name, const std::string& args_js, int cap_ms) {
    return std::string(kCore) + "const t0 = performance.now();"
           "const cap = new Promise((r) => setTimeout(() => r('no answer'), " + std::to_string(cap_ms) + "));"
           "const r = await Promise.race([d.invoke('" + name + "', " + args_js +
           ").then(() => 'answered', (e) => 'refused: ' + String(e).slice(0, 60)), cap]);"
           "return [r, performance.now() - t0];";
}

// Main-loop stall of bursts of 200 concurrent commands: one trivial command, then
// commands that read the settings and the state file.
void burst_figures(StallMonitor& stall) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    report("stall_idle_ms", stall.longest_ms());
    for (auto [label, names] : {std::pair{"get_file_filters", "['get_file_filters']"},
                                {"get_state", "['get_state']"},
                                {"load_settings", "['load_settings']"},
                                {"open_url", "['open_url']"},
                                {"mix", "['get_state', 'get_file_filters', 'load_settings', 'open_url']"}}) {
        stall.reset();
        call_js(main_view, std::string(kCore) + "const names = " + names +
                               "; const calls = [];"
                               "for (let i = 0; i < 200; i++) calls.push(d.invoke(names[i % names.length], {})"
                               ".then(() => 1, () => 1));"
                               "return (await Promise.all(calls)).length;");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        report(std::string("stall_burst_") + label + "_ms", stall.longest_ms());
    }
}

// Runs `script` (answering [a count, the call's time in the page]) three times and
// reports the call's time and the longest main-loop gap meanwhile as PREFIX_call_ms and
// PREFIX_stall_ms, the count as PREFIX_count when it is not negative.
void timed_stalls(StallMonitor& stall, const std::string& prefix, const std::string& script) {
    for (int i = 0; i < 3; ++i) {
        stall.reset();
        gap_mark(prefix + " " + std::to_string(i + 1) + " begins");
        json got = call_js(main_view, script);
        gap_mark(prefix + " " + std::to_string(i + 1) + " ends");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!got.is_array() || got.size() != 2 || !got[0].is_number() || !got[1].is_number()) {
            note(prefix + ": " + got.dump());
            continue;
        }
        if (got[0].get<double>() >= 0) report(prefix + "_count", got[0].get<double>());
        report(prefix + "_call_ms", got[1].get<double>());
        report(prefix + "_stall_ms", stall.longest_ms());
    }
}

// Main-thread time of large answers and arguments: the state on disk through get_state,
// and a 10 MB string argument (refused by open_url, which takes only URLs).
void bigarg_figures(StallMonitor& stall);

void large_figures(StallMonitor& stall) {
    timed_stalls(stall, "state", std::string(kCore) + "const t0 = performance.now();"
                                 "const s = await d.invoke('get_state', {});"
                                 "return [s && s.files ? Object.keys(s.files).length : -1, performance.now() - t0];");
    // The baseline of the call: JSON.parse in the page of the same state's text.
    timed_stalls(stall, "stateparse", std::string(kCore) + "const text = JSON.stringify(await d.invoke('get_state', {}));"
                                      "const t0 = performance.now(); const v = JSON.parse(text);"
                                      "return [Object.keys(v.files).length, performance.now() - t0];");
    bigarg_figures(stall);
}

// A 10 MB string argument (refused by open_url, which takes only URLs), beside a
// JSON.parse in the page of a realistic 10 MB JSON text: a document of many records with
// numbers, nested members, quoted and escaped text and non-ASCII letters (a one-letter
// string parses in a few milliseconds and would be no fair measure).
void bigarg_figures(StallMonitor& stall) {
    timed_stalls(stall, "parse10mb", "const records = []; let size = 0;"
                                     "for (let i = 0; size < 10 * 1024 * 1024; i++) {"
                                     "  const r = { id: i, path: 'docs/chapter ' + i + '/notes \\u00e9t\\u00e9 ' + (i * 7919 % 1000) + '.md',"
                                     "    size: i * 131, modified: 1700000000 + i, tags: ['draft', 'r' + (i % 13)],"
                                     "    meta: { author: 'Zo\\u00eb \\\"Q\\\" ' + (i % 97), ok: i % 2 === 0, score: i / 7 },"
                                     "    text: 'Line one\\nline\\ttwo \\\\ ' + 'lorem ipsum dolor '.repeat(i % 5) };"
                                     "  size += JSON.stringify(r).length; records.push(r); }"
                                     "const text = JSON.stringify(records);"
                                     "const t0 = performance.now(); const v = JSON.parse(text);"
                                     "return [v.length, performance.now() - t0];");
    timed_stalls(stall, "bigarg", std::string(kCore) + "const big = 'a'.repeat(10 * 1024 * 1024);"
                                  "const t0 = performance.now();"
                                  "await d.invoke('open_url', { url: big }).catch(() => 0);"
                                  "return [-1, performance.now() - t0];");
}

// A burst of 10,000 record_client_metric calls issued at once, through the page's own
// recordClientMetric (which queues them) and through the bare interface; the time until
// every call is answered (measured here, as for the bare window) and the longest main-loop
// gap meanwhile.
void burst10k_figures(StallMonitor& stall) {
    const std::vector<std::pair<std::string, std::string>> bursts = {
        {"page", "const calls = [];"
                 "for (let i = 0; i < 10000; i++) calls.push(recordClientMetric('issue', 'bench_burst', { i }));"
                 "return (await Promise.all(calls)).filter((v) => v === true).length;"},
        {"invoke", std::string(kCore) + "const calls = [];"
                   "for (let i = 0; i < 10000; i++) calls.push(d.invoke('record_client_metric',"
                   " { kind: 'issue', event: 'bench_burst', payload: { i } }).then(() => 1, () => 0));"
                   "return (await Promise.all(calls)).reduce((a, b) => a + b, 0);"}};
    for (const auto& [label, script] : bursts) {
        stall.reset();
        auto t0 = Clock::now();
        json answered = call_js(main_view, script);
        double took = ms(Clock::now() - t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (answered != 10000) note("burst of record_client_metric (" + label + "): " + answered.dump());
        report("burst10k_" + label + "_ms", took);
        report("burst10k_" + label + "_stall_ms", stall.longest_ms());
    }
}

// The baseline of the huge figures: the file read, parsed and written pretty (and
// flushed) once by the JSON library alone, on a worker of this process beside the window.
double parse_and_write_once(const std::string& name, bool ordered) {
    const std::string dir = std::string(std::getenv("HOME")) + "/.velmora-desktop/";
    auto t0 = Clock::now();
    std::ifstream in(dir + name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out = ordered ? nlohmann::ordered_json::parse(text).dump(2) : json::parse(text).dump(2);
    FILE* f = std::fopen((dir + "baseline-copy.json").c_str(), "wb");
    if (f) {
        std::fwrite(out.data(), 1, out.size(), f);
        std::fflush(f);
        fsync(fileno(f));
        std::fclose(f);
    }
    std::remove((dir + "baseline-copy.json").c_str());
    return ms(Clock::now() - t0);
}

// The settings and state commands on the huge files of the home: the call's time in the
// page and the longest main-loop gap meanwhile, each beside the baseline.
void huge_figures(StallMonitor& stall) {
    for (int i = 0; i < 3; ++i) {
        report("huge_settings_base_ms", parse_and_write_once("config.json", true));
        report("huge_state_base_ms", parse_and_write_once("state.json", false));
    }
    timed_stalls(stall, "huge_load", std::string(kCore) + "const t0 = performance.now();"
                                     "const c = await d.invoke('load_settings', {});"
                                     "return [c.root_paths.length, performance.now() - t0];");
    timed_stalls(stall, "huge_save", std::string(kCore) + "const cfg = await d.invoke('load_settings', {});"
                                     "await new Promise((r) => setTimeout(r, 300));"
                                     "const t0 = performance.now();"
                                     "const ok = await d.invoke('save_settings', { cfg }).then(() => 1, (e) => String(e));"
                                     "return [ok === 1 ? cfg.root_paths.length : -1, performance.now() - t0];");
    // The page's own share of a save: the text of the call made from the record.
    timed_stalls(stall, "huge_stringify", std::string(kCore) + "const cfg = await d.invoke('load_settings', {});"
                                          "const t0 = performance.now();"
                                          "const text = JSON.stringify({ kind: 'invoke', name: 'save_settings', args: { cfg } });"
                                          "return [text.length, performance.now() - t0];");
    timed_stalls(stall, "huge_clear", std::string(kCore) + "const t0 = performance.now();"
                                      "const ok = await d.invoke('clear_tasks', {}).then(() => 1, () => -1);"
                                      "return [ok, performance.now() - t0];");
}

double own_status_field(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size()));
    return 0;
}

double own_rss_mb() { return own_status_field("VmRSS") / 1024.0; }

// Where the RSS of a moment lies: what the C heap holds from the system (all its arenas)
// and how much of that is in use, the anonymous memory of all thread stacks and other
// mappings, and the thread count. Reported as PREFIX_malloc_held_mb and so on.
void report_memory_breakdown(const std::string& prefix) {
    struct mallinfo2 mi = mallinfo2();
    const double mb = 1024.0 * 1024.0;
    report(prefix + "_malloc_held_mb", static_cast<double>(mi.arena + mi.hblkhd) / mb);
    report(prefix + "_malloc_in_use_mb", static_cast<double>(mi.uordblks + mi.hblkhd) / mb);
    report(prefix + "_rss_anon_mb", own_status_field("RssAnon") / 1024.0);
    report(prefix + "_threads", own_status_field("Threads"));
}

// Four rounds of 2,000 mixed calls (half of them wait on the slow service), each round
// awaited; the program's RSS a second after each round and once more after its extra
// worker threads have left.
void memory_figures() {
    const char* base = std::getenv("VELMORA_BENCH_API_BASE");
    if (!base) {
        note("VELMORA_BENCH_API_BASE is not set");
        return;
    }
    const std::string b = json(base).dump();
    const std::string script =
        std::string(kCore) + "const mk = [" +
        "(i) => d.invoke('login_user', { apiBase: " + b + ", username: 'bench' + i + '@example.com', password: 'pw' })," +
        "(i) => d.invoke('get_state', {})," +
        "(i) => d.invoke('check_capabilities', { apiBase: " + b + " })," +
        "(i) => d.invoke('load_settings', {})," +
        "(i) => d.invoke('get_notification_events', { apiBase: " + b + " })," +
        "(i) => d.invoke('record_client_metric', { kind: 'issue', event: 'bench_memory', payload: { i, pad: 'x'.repeat(300) } })," +
        "(i) => d.invoke('get_file_filters', {})," +
        "(i) => d.invoke('no_such_command', { i })];"
        "const calls = [];"
        "for (let i = 0; i < 2000; i++) calls.push(mk[i % mk.length](i).then(() => 1, () => 1));"
        "return (await Promise.all(calls)).length;";
    report("mem_before_rss_mb", own_rss_mb());
    report_memory_breakdown("mem_before");
    for (int round = 1; round <= 4; ++round) {
        json answered = call_js(main_view, script);
        if (answered != 2000) note("memory round " + std::to_string(round) + ": " + answered.dump());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        report("mem_round" + std::to_string(round) + "_rss_mb", own_rss_mb());
        report_memory_breakdown("mem_round" + std::to_string(round));
    }
    std::this_thread::sleep_for(std::chrono::seconds(32));
    report("mem_after_idle_rss_mb", own_rss_mb());
    report_memory_breakdown("mem_after_idle");
#if defined(__SANITIZE_ADDRESS__)
    // The window leaves through _Exit, where the leak checker does not run: in a sanitizer
    // build, what the rounds left unreachable is listed here (on standard error).
    report("mem_lsan_leaks_found", __lsan_do_recoverable_leak_check());
#endif
}

// Asks the parent to act ("hung": wait until the service holds the requests the program
// sends at once; "release": let the hung requests end) and waits until it has.
void wait_for_parent(const char* what) {
    std::printf("WAIT %s\n", what);
    std::fflush(stdout);
    std::string go;
    std::getline(std::cin, go);
}

// Local commands while 200 sign-in calls hang at the service, then the end of those calls.
void hung_figures() {
    const char* base = std::getenv("VELMORA_BENCH_API_BASE");
    if (!base) {
        note("VELMORA_BENCH_API_BASE is not set");
        return;
    }
    call_js(main_view, std::string(kCore) + "window.__benchHung = [];"
                                             "for (let i = 0; i < 200; i++) window.__benchHung.push("
                                             "d.invoke('login_user', { apiBase: " + json(base).dump() +
                                             ", username: 'bench@example.com', password: 'bench-password' })"
                                             ".then(() => 1, () => 1));"
                                             "return 1;");
    wait_for_parent("hung");
    for (int i = 0; i < 5; ++i) {
        for (const char* name : {"get_state", "load_settings"}) {
            json got = call_js(main_view, timed_call(name, "{}", 2000));
            if (!got.is_array() || got.size() != 2) {
                note(std::string(name) + " while calls hang: " + got.dump());
                continue;
            }
            if (got[0] != "answered") note(std::string(name) + " while calls hang: " + got[0].get<std::string>());
            report(std::string("hung_") + name + "_ms", got[1].get<double>());
        }
    }
    wait_for_parent("release");
    json settled = call_js(main_view, "const t0 = performance.now();"
                                      "const n = await Promise.race([Promise.all(window.__benchHung).then((a) => a.length),"
                                      " new Promise((r) => setTimeout(() => r(-1), 90000))]);"
                                      "return [n, performance.now() - t0];");
    if (settled.is_array() && settled.size() == 2) {
        report("hung_settled_calls", settled[0].get<double>());
        report("hung_settle_ms", settled[1].get<double>());
    } else {
        note("the hung calls: " + settled.dump());
    }
    json after = call_js(main_view, timed_call("load_settings", "{}", 5000));
    report("hung_alive_after", after.is_array() && after[0] == "answered" ? 1 : 0);
}

}  // namespace

namespace {

// With VELMORA_BENCH_PAGE_DIR=DIR, each page asset that DIR holds under its key (index.html,
// main.js, ...) replaces the embedded one (a variant of the page measured without building
// the program again), as the bare window's same variable does.
void use_page_dir(desktop::AppOptions& options) {
    const char* dir = std::getenv("VELMORA_BENCH_PAGE_DIR");
    if (!dir || !*dir) return;
    // Kept for the life of the process: the table points into them.
    static std::deque<std::string> keys, data;
    static std::vector<desktop::EmbeddedAsset> table;
    for (const auto& asset : options.assets) {
        std::ifstream in(std::string(dir) + std::string(asset.key), std::ios::binary);
        if (!in) {
            table.push_back(asset);
            continue;
        }
        std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string packed(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
        std::size_t packed_size = packed.size();
        if (!BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                   reinterpret_cast<const std::uint8_t*>(plain.data()), &packed_size,
                                   reinterpret_cast<std::uint8_t*>(packed.data()))) {
            table.push_back(asset);
            continue;
        }
        packed.resize(packed_size);
        keys.push_back(std::string(asset.key));
        data.push_back(std::move(packed));
        table.push_back({keys.back(), reinterpret_cast<const unsigned char*>(data.back().data()), data.back().size(),
                         plain.size()});
        note("page asset " + keys.back() + " from " + dir);
    }
    options.assets = desktop::AssetTable(table.data(), table.size());
}

// With VELMORA_BENCH_PERF=DIR, the main thread of this window is sampled by `perf record`
// (stacks unwound from DWARF, times on CLOCK_MONOTONIC as the gap log gives them) into
// DIR/perf-<pid>.data until the window ends. Answers the recorder's process id, or -1.
pid_t start_main_thread_profile() {
    const char* dir = std::getenv("VELMORA_BENCH_PERF");
    if (!dir || !*dir) return -1;
    const std::string tid = std::to_string(gettid());
    const std::string out = std::string(dir) + "/perf-" + std::to_string(getpid()) + ".data";
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("perf", "perf", "record", "-q", "-t", tid.c_str(), "-k", "CLOCK_MONOTONIC", "-F", "997",
               "--switch-events", "--call-graph", "dwarf,16384", "-o", out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) {
        note("main thread sampled into " + out);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // perf attaches
    }
    return pid;
}

void stop_main_thread_profile(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGINT);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int run_program_window(const ChildOptions& options) {
    const pid_t profile = start_main_thread_profile();
    // As app/main.cpp does first.
    velmora::shell::choose_rendering();
    report("main_entered_ms", seconds_since_process_start() * 1000);
    auto ctx = velmora::shell::create_app_context();
    if (!ctx) {
        std::fprintf(stderr, "context: %s\n", ctx.error().c_str());
        return 1;
    }
    use_page_dir(ctx->options);
    // Another moment to composite from, for a variant of how the view draws.
    if (const auto after = composite_after_load_from_env()) ctx->options.composite_after_load = after;
    // VELMORA_BENCH_START_BACKGROUND=COLOUR: the colour the window shows until its page has
    // loaded, in place of the program's (empty: none, WebKit's own empty view).
    if (const char* colour = std::getenv("VELMORA_BENCH_START_BACKGROUND"))
        for (auto& window : ctx->options.windows) window.start_background = colour;
    // VELMORA_BENCH_WEB_FEATURES="A,-B": WebKit features switched on beside the program's own
    // (A), or left out of them (-B), for a variant of how the view draws.
    if (const char* features = std::getenv("VELMORA_BENCH_WEB_FEATURES")) {
        std::istringstream names(features);
        auto& list = ctx->options.web_features;
        for (std::string name; std::getline(names, name, ',');) {
            if (name.empty()) continue;
            if (name[0] == '-')
                list.erase(std::remove(list.begin(), list.end(), name.substr(1)), list.end());
            else
                list.push_back(name);
        }
    }
    desktop::App app(ctx->options);
    velmora::shell::SyncProc sync;
    Arrivals arrivals;
    app.set_command_handler([&](desktop::CommandCall call) {
        if (call.name == "get_file_filters") arrivals.arrived();
        return velmora::shell::dispatch_command(app, sync, std::move(call));
    });
    app.set_close_request_handler(
        [](desktop::App& a, const std::string& label) { return velmora::shell::handle_window_event(a, label); });

    std::promise<double> loaded;
    std::thread driver;
    StallMonitor stall;
    app.set_setup_hook([&](desktop::App& a) -> platform::Status {
        report("window_built_ms", seconds_since_process_start() * 1000);
        if (options.huge) stall.start();
        if (!options.no_setup)
            if (auto s = velmora::shell::setup_app(a); !s) return s;
        g_signal_connect(a.web_view("main"), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                             if (e == WEBKIT_LOAD_COMMITTED) report("committed_ms", seconds_since_process_start() * 1000);
                             if (e == WEBKIT_LOAD_FINISHED) try {
                                     static_cast<std::promise<double>*>(p)->set_value(seconds_since_process_start());
                                 } catch (...) {
                                 }
                         }),
                         &loaded);
        driver = std::thread([&] {
            double at = loaded.get_future().get();
            Probe probe;
            probe.view = main_view;
            probe.sequential_script = std::string(kCore) +
                                      "for (let i = 0; i < 1001; i++) await d.invoke('get_file_filters', {}); return 1;";
            probe.concurrent_script = std::string(kCore) +
                                      "const calls = [];"
                                      "for (let i = 0; i < 1000; i++) calls.push(d.invoke('get_file_filters', {})"
                                      ".then(() => 1, () => 0));"
                                      "return (await Promise.all(calls)).reduce((a, b) => a + b, 0);";
            probe.arrivals = &arrivals;
            probe.dialog_open_script = "return !!document.querySelector('#getStartedModal.show');";
            probe.dialog_script = "if (typeof showGetStartedModal !== 'function') return false;"
                                  "if (!document.querySelector('#getStartedModal.show')) showGetStartedModal();" +
                                  probe.dialog_open_script;
            common_figures(probe, at, options.bridge || options.bursts, options.idle, options.dialog, options.threads);
            if (options.bursts || options.large || options.bigarg || options.hung || options.burst || options.huge || options.memory) {
                if (!wait_for_splash_gone(main_view)) note("the splash was still there after 15 s");
                // From the window's making to here: the start with the files of the home.
                if (options.huge) report("huge_start_stall_ms", stall.longest_ms());
                gap_mark("start done");
                if (!options.huge) stall.start();
                if (options.bursts) burst_figures(stall);
                if (options.large) large_figures(stall);
                if (options.bigarg) bigarg_figures(stall);
                if (options.burst) burst10k_figures(stall);
                if (options.huge) huge_figures(stall);
                stall.stop();
                if (options.hung) hung_figures();
                if (options.memory) memory_figures();
            }
            std::fflush(stdout);
            app.exit(0);
        });
        return {};
    });
    auto ran = app.run();
    if (driver.joinable()) driver.join();
    stop_main_thread_profile(profile);
    std::fflush(stdout);
    return ran.ok() ? *ran : 1;
}

}  // namespace bench
