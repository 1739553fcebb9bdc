// The sync agent's output flood in the program's own window: the program built as
// app/main.cpp builds it (context, window, start-up hook, command dispatcher) starts a
// continuous sync from its page, and the agent is a real process printing as fast as
// asked (100,000 lines per second for 10 seconds by default). Beside the same window idle
// in the same run (the baseline), it reports:
//   - the longest gap of a 1 ms timer on the GTK main loop (budget 50 ms during the flood);
//   - page command round trips: every 50 ms the page calls get_file_filters and times it
//     from when the call was due (so a page too busy to start it counts) to its answer
//     (budget 100 ms during the flood);
//   - how long after the agent's end its last line reached the page, the lines the page
//     heard and the lines dropped for it;
//   - the program's resident memory (VmRSS) and the window's whole process tree (PSS)
//     before, at the peak and 3 s after the flood (budget: back within 10 MB).
// Run under a display and session bus:
//
//   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- tests/env/session.sh
//     build/bench/sync/bench_sync_flood [--rate N] [--seconds S] [--log-hidden] [--screenshot FILE.png]
//
// With --log-hidden the page's log panel stays hidden (as at start); by default it is shown
// on the Settings tab, the heavier case. FLOOD_PROBE_SERIES=1 prints
// every round trip in call order. FLOOD_PAGE_PROFILE=1 first times the page's own
// per-line work (masking, appending, trimming, the next frame) for 1000 lines, and one
// batch of 500 sync-log events as the program delivers them. FLOOD_PAGE_SET="JS" runs the
// given statements in the page before the figures (to try other values of the page's own
// bounds, e.g. "LOG_DRAW_GAP_MS = 50").
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/config/config.hpp"
#include "app/shell/close_policy.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/context.hpp"
#include "app/shell/rendering.hpp"
#include "app/shell/setup_app.hpp"
#include "app/shell/sync_proc.hpp"
#include "app/sync/agents.hpp"
#include "bench/shell/bench_support.hpp"
#include "platform/desktop/app.hpp"

namespace {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
using bench::Clock;
using nlohmann::json;

FILE* figures = stderr;

// The flooding agent: this program again, run with --flood. Prints `per_second` lines a
// second in 10 ms slices for `seconds` seconds (blocking when its reader does not keep
// up), then writes the lines printed and its own time into `report`.
int flood(long per_second, int seconds, const char* report) {
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    const auto start = Clock::now();
    const long slices = seconds * 100L, per_slice = per_second / 100;
    long n = 0;
    for (long s = 0; s < slices; ++s) {
        for (long i = 0; i < per_slice; ++i)
            std::printf("line %ld with some progress text of a typical length: uploaded 3 of 7 files\n", n++);
        std::fflush(stdout);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (s + 1)));
    }
    std::ofstream(report) << n << " " << bench::ms(Clock::now() - start) << "\n";
    return 0;
}

long vm_rss_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

WebKitWebView* main_view() {
    auto* app = desktop::App::current();
    return app ? app->web_view("main") : nullptr;
}

json js(const std::string& body) { return bench::call_js(main_view, body); }

struct Spread {
    double median = 0, p95 = 0, max = 0;
    std::size_t n = 0, over_100 = 0;
};

Spread spread(std::vector<double> v) {
    Spread s;
    s.n = v.size();
    if (v.empty()) return s;
    s.over_100 = static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](double x) { return x > 100; }));
    if (std::getenv("FLOOD_PROBE_SERIES")) {
        for (double x : v) std::fprintf(figures, "%.0f ", x);
        std::fprintf(figures, "\n");
    }
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
    s.max = v.back();
    return s;
}

// The page's probe: every 50 ms a get_file_filters call, timed from when it was due.
const char* const kProbeStart =
    "window.__probe = { on: true, due: [], call: [] };"
    "const d = window.__VELMORA_DESKTOP__.core;"
    "(async () => {"
    "  while (window.__probe.on) {"
    "    const due = performance.now() + 50;"
    "    await new Promise((r) => setTimeout(r, 50));"
    "    const t0 = performance.now();"
    "    await d.invoke('get_file_filters', {}).catch(() => 0);"
    "    const t1 = performance.now();"
    "    window.__probe.due.push(t1 - due); window.__probe.call.push(t1 - t0);"
    "    if (window.__trace) window.__trace.probes.push([due, t0, t1]);"
    "  }"
    "})();"
    "return 1;";

struct Probed {
    Spread due, call;
};

Probed probe_stop() {
    json got = js("window.__probe.on = false; await new Promise((r) => setTimeout(r, 120));"
                  "return { due: window.__probe.due, call: window.__probe.call };");
    Probed p;
    if (!got.contains("due")) {
        std::fprintf(figures, "probe: %s\n", got.dump().c_str());
        return p;
    }
    p.due = spread(got["due"].get<std::vector<double>>());
    p.call = spread(got["call"].get<std::vector<double>>());
    return p;
}

// Saves what the window shows (the log panel scrolled into view) as a PNG file.
void save_screenshot(const std::string& file) {
    js("const c = document.getElementById('logsCard'); if (c) c.scrollIntoView(); return 1;");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::promise<bool> saved;
    struct Shot {
        std::string file;
        std::promise<bool>* saved;
    };
    auto* shot = new Shot{file, &saved};
    bench::run_on_main([shot] {
        webkit_web_view_get_snapshot(
            main_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Shot> s(static_cast<Shot*>(data));
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                bool ok = surface && cairo_surface_write_to_png(surface, s->file.c_str()) == CAIRO_STATUS_SUCCESS;
                if (surface) cairo_surface_destroy(surface);
                s->saved->set_value(ok);
            },
            shot);
    });
    std::fprintf(figures, "screenshot %s: %s\n", file.c_str(), saved.get_future().get() ? "saved" : "failed");
}

struct Memory {
    long rss_kb = 0;
    double tree_pss_mb = 0;
};

Memory memory_now() { return {vm_rss_kb(), bench::process_tree_use(getpid()).pss_mb}; }

void run_figures(desktop::App& app, long rate, int seconds, bool log_hidden, const fs::path& report_file,
                 const std::string& screenshot) {
    if (!bench::wait_for_splash_gone(main_view)) std::fprintf(figures, "the splash was still there after 15 s\n");
    if (!log_hidden)
        js("selectTab('tab-settings'); const box = document.getElementById('showLogs'); box.checked = true;"
           "box.dispatchEvent(new Event('change', { bubbles: true })); return 1;");
    // What the page hears of the agent, as the page's own listener sees it.
    js("window.__heard = { n: 0, dropped: 0, drop_lines: 0, exit: null, last: 0 };"
       "await window.__VELMORA_DESKTOP__.event.listen('sync-log', (e) => {"
       "  const h = window.__heard; h.n++; h.last = performance.now();"
       "  const m = /^\\[sync-log\\] (\\d+) lines? dropped$/.exec(e.payload);"
       "  if (m) { h.dropped += Number(m[1]); h.drop_lines++; }"
       "  if (e.payload.indexOf('[sync-exit]') !== -1) h.exit = performance.now();"
       "}); return 1;");
    if (const char* set = std::getenv("FLOOD_PAGE_SET"))
        std::fprintf(figures, "page set: %s -> %s\n", set, js(std::string(set) + "; return 1;").dump().c_str());
    std::fprintf(figures, "dialogs open: %s\n", js("return Array.from(document.querySelectorAll('.modal')).filter((m) => !m.hidden && getComputedStyle(m).display !== 'none').map((m) => m.id);").dump().c_str());
    if (std::getenv("FLOOD_PAGE_PROFILE")) {
        json prof = js("const line = (i) => 'line ' + i + ' with some progress text of a typical length: uploaded 3 of 7 files';"
                       "const frame = () => new Promise((r) => requestAnimationFrame(r));"
                       "const out = {}; let t; await frame(); t = performance.now(); await frame(); out.idle_frame = performance.now() - t;"
                       "for (let i = 0; i < 5000; i++) log(line(i)); await frame(); await frame();"
                       "t = performance.now(); for (let i = 0; i < 1000; i++) maskSecrets(line(i)); out.mask1000 = performance.now() - t;"
                       "t = performance.now(); for (let i = 0; i < 1000; i++) log(line(i)); out.log1000 = performance.now() - t;"
                       "t = performance.now(); await Promise.resolve(); out.trim1000 = performance.now() - t;"
                       "t = performance.now(); await frame(); out.frame_after = performance.now() - t;"
                       "t = performance.now(); await frame(); out.next_frame = performance.now() - t;"
                       "document.getElementById('logsCard').hidden = true; await frame(); await frame();"
                       "t = performance.now(); for (let i = 0; i < 1000; i++) log(line(i)); await Promise.resolve(); out.hidden_log_trim1000 = performance.now() - t;"
                       "t = performance.now(); await frame(); out.hidden_frame_after = performance.now() - t;"
                       "document.getElementById('logsCard').hidden = false;"
                       "const deliver = window.__VELMORA_DESKTOP__.__deliver;"
                       "t = performance.now(); for (let i = 0; i < 500; i++) deliver('sync-log', line(i)); out.deliver500 = performance.now() - t;"
                       "t = performance.now(); await frame(); out.deliver500_frame_after = performance.now() - t;"
                       "for (let i = 0; i < 30; i++) await frame();"
                       "t = performance.now(); await frame(); out.quiet_frame = performance.now() - t;"
                       "for (let i = 0; i < 250; i++) log(line(i)); t = performance.now(); await frame(); out.frame_250 = performance.now() - t;"
                       "t = performance.now(); await frame(); out.quiet_frame_after = performance.now() - t;"
                       "return out;");
        std::fprintf(figures, "page profile: %s\n", prof.dump().c_str());
    }
    if (std::getenv("FLOOD_PAGE_TRACE"))
        js("const tr = window.__trace = { probes: [], batches: [], draws: [], late: [] };"
           "let inBatch = false, n = 0;"
           "window.__VELMORA_DESKTOP__.event.listen('sync-log', () => { n++; if (inBatch) return; inBatch = true;"
           "  const t = performance.now(); queueMicrotask(() => { tr.batches.push([t, performance.now(), n]); n = 0; inBatch = false; }); });"
           "const draw = window.runLogFrame; window.runLogFrame = function () { const t = performance.now();"
           "  const r = draw.apply(this, arguments); tr.draws.push([t, performance.now(), LOG_DRAWN_IN_FRAME]); return r; };"
           "let last = performance.now(); setInterval(() => { const now = performance.now();"
           "  if (now - last > 30) tr.late.push([last, now]); last = now; }, 10);"
           "return 1;");
    bench::StallMonitor stall;
    stall.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Baseline: the same window, idle, for 3 s.
    stall.reset();
    js(kProbeStart);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double idle_gap = stall.longest_ms();
    const Probed idle = probe_stop();
    const Memory before = memory_now();

    // The flood.
    stall.reset();
    js(kProbeStart);
    const auto started = Clock::now();
    json answer = js("return await window.__VELMORA_DESKTOP__.core.invoke('start_sync', "
                     "{ apiBase: 'https://127.0.0.1:9/api', generateFeedback: false }).then(() => 'ok', (e) => String(e));");
    if (answer != "ok") std::fprintf(figures, "start_sync: %s\n", answer.dump().c_str());
    Memory peak = before;
    std::optional<Clock::time_point> agent_done;
    json heard;
    const auto deadline = started + std::chrono::seconds(seconds + 120);
    // The program's own RSS every 100 ms; the process tree's PSS once a second, as its
    // walk of every mapping of the web process costs a good part of a core and holds that
    // process's memory map while it reads.
    for (int tick = 1; Clock::now() < deadline; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peak.rss_kb = std::max(peak.rss_kb, vm_rss_kb());
        if (tick % 10 == 0) peak.tree_pss_mb = std::max(peak.tree_pss_mb, bench::process_tree_use(getpid()).pss_mb);
        if (!agent_done && fs::exists(report_file)) agent_done = Clock::now();
        if (!agent_done) continue;
        heard = js("return window.__heard;");
        if (heard.contains("exit") && !heard["exit"].is_null()) break;
    }
    const double flood_gap = stall.longest_ms();
    const Probed during = probe_stop();
    const auto heard_all = Clock::now();
    long printed = 0;
    double agent_ms = 0;
    std::ifstream(report_file) >> printed >> agent_ms;

    if (std::getenv("FLOOD_PAGE_TRACE")) {
        json slow = js("const tr = window.__trace; const out = [];"
                       "for (const [due, t0, t1] of tr.probes) { if (t1 - due <= 100) continue;"
                       "  const inside = (a) => a.filter((e) => e[1] > due && e[0] < t1).map((e) => e.map((x) => Math.round(x - due)));"
                       "  out.push({ rt: Math.round(t1 - due), start: Math.round(t0 - due), batches: inside(tr.batches),"
                       "    draws: inside(tr.draws), late: inside(tr.late) }); }"
                       "const ms = (a) => a.map((e) => e[1] - e[0]).sort((x, y) => y - x).slice(0, 8).map(Math.round);"
                       "return { slow: out, longest_batches: ms(tr.batches), longest_draws: ms(tr.draws), longest_late: ms(tr.late),"
                       "  n_batches: tr.batches.length, n_draws: tr.draws.length };");
        std::fprintf(figures, "page trace: %s\n", slow.dump().c_str());
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const Memory after = memory_now();
    stall.stop();
    if (!screenshot.empty()) save_screenshot(screenshot);

    std::fprintf(figures, "flood: the agent printed %ld lines in %.0f ms (%.0f lines/s, asked %ld/s for %d s)\n", printed,
                 agent_ms, agent_ms > 0 ? printed * 1000.0 / agent_ms : 0.0, rate, seconds);
    std::fprintf(figures, "  the page heard %ld events (%ld lines dropped for it in %ld drop lines); its last line came "
                 "%.0f ms after the agent's end (agent done seen %.0f ms after start)\n",
                 heard.value("n", 0L), heard.value("dropped", 0L), heard.value("drop_lines", 0L),
                 agent_done ? bench::ms(heard_all - *agent_done) : -1.0,
                 agent_done ? bench::ms(*agent_done - started) : -1.0);
    std::fprintf(figures, "  longest main-loop gap: idle %.1f ms, flood %.1f ms (budget 50 ms), ratio %.2f\n", idle_gap,
                 flood_gap, idle_gap > 0 ? flood_gap / idle_gap : 0.0);
    std::fprintf(figures,
                 "  page command round trip from due: idle median %.1f / p95 %.1f / max %.1f ms (%zu calls); flood "
                 "median %.1f / p95 %.1f / max %.1f ms (%zu calls, %zu over the budget of 100 ms); max ratio %.2f\n",
                 idle.due.median, idle.due.p95, idle.due.max, idle.due.n, during.due.median, during.due.p95,
                 during.due.max, during.due.n, during.due.over_100, idle.due.max > 0 ? during.due.max / idle.due.max : 0.0);
    std::fprintf(figures, "  the call alone: idle median %.1f / max %.1f ms; flood median %.1f / max %.1f ms\n",
                 idle.call.median, idle.call.max, during.call.median, during.call.max);
    std::fprintf(figures,
                 "  program RSS: before %.1f MB, peak %.1f MB, 3 s after %.1f MB (after - before %+.1f MB, budget 10 MB)\n",
                 before.rss_kb / 1024.0, peak.rss_kb / 1024.0, after.rss_kb / 1024.0,
                 (after.rss_kb - before.rss_kb) / 1024.0);
    std::fprintf(figures,
                 "  window process tree PSS: before %.1f MB, peak %.1f MB, 3 s after %.1f MB (after - before %+.1f MB)\n",
                 before.tree_pss_mb, peak.tree_pss_mb, after.tree_pss_mb, after.tree_pss_mb - before.tree_pss_mb);
    app.exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--flood") == 0) return flood(std::atol(argv[2]), std::atoi(argv[3]), argv[4]);
    long rate = 100000;
    int seconds = 10;
    bool log_hidden = false;
    std::string screenshot;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rate" && i + 1 < argc) rate = std::atol(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
        else if (a == "--log-hidden") log_hidden = true;
        else if (a == "--screenshot" && i + 1 < argc) screenshot = fs::absolute(argv[++i]).string();
    }
    char tmpl[] = "/tmp/velmora-flood-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path home = dir / "home";
    fs::create_directories(home / "Velmora");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);

    const fs::path agent = dir / "flood-agent";
    fs::copy_file("/proc/self/exe", agent, fs::copy_options::overwrite_existing);
    ::chmod(agent.c_str(), 0755);
    const fs::path report_file = dir / "agent-report";
    const fs::path wrapper = dir / "velmora-sync";
    // Only the continuous run floods: the page's own start-up repair run ends at once.
    std::ofstream(wrapper) << "#!/bin/sh\ncase \" $* \" in *' --watch '*) ;; *) exit 0 ;; esac\nexec '" << agent.string()
                           << "' --flood " << rate << " " << seconds << " '" << report_file.string() << "'\n";
    ::chmod(wrapper.c_str(), 0755);
    ::setenv("VELMORA_SIDECAR", wrapper.c_str(), 1);

    auto cfg = velmora::config::DesktopConfig::defaults();
    cfg.use_keychain = false;
    cfg.root_path = (home / "Velmora").string();
    cfg.root_paths = {cfg.root_path};
    // The bench starts the run itself, after the idle figures; nothing restarts it.
    cfg.auto_start_sync = false;
    // Signed in (to a service that is not there), so the page shows its panes, the log
    // panel among them, rather than the sign-in screen.
    cfg.auth_token = "bench-flood-token";
    cfg.base_url = "https://127.0.0.1:9/api";
    cfg.skip_intro = true;
    if (auto written = velmora::config::write_cfg(cfg); !written) {
        std::fprintf(stderr, "settings: %s\n", written.error().c_str());
        return 1;
    }
    // The program prints every agent line on standard output: that goes to a file.
    if (!std::freopen((dir / "program-output.log").c_str(), "w", stdout)) return 1;

    velmora::shell::choose_rendering();
    auto ctx = velmora::shell::create_app_context(false);
    if (!ctx) {
        std::fprintf(stderr, "context: %s\n", ctx.error().c_str());
        return 1;
    }
    desktop::App app(ctx->options);
    velmora::shell::SyncProc sync;
    velmora::sync::remember_sync_proc(sync);
    app.set_command_handler(
        [&app, sync](desktop::CommandCall call) { return velmora::shell::dispatch_command(app, sync, std::move(call)); });
    app.set_close_request_handler(
        [](desktop::App& a, const std::string& label) { return velmora::shell::handle_window_event(a, label); });
    std::promise<void> loaded;
    std::thread driver;
    app.set_setup_hook([&](desktop::App& a) -> platform::Status {
        if (auto s = velmora::shell::setup_app(a); !s) return s;
        g_signal_connect(a.web_view("main"), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                             if (e == WEBKIT_LOAD_FINISHED) try {
                                     static_cast<std::promise<void>*>(p)->set_value();
                                 } catch (...) {
                                 }
                         }),
                         &loaded);
        driver = std::thread([&] {
            loaded.get_future().wait();
            run_figures(a, rate, seconds, log_hidden, report_file, screenshot);
        });
        return {};
    });
    auto ran = app.run();
    if (driver.joinable()) driver.join();
    velmora::sync::stop_all_agents(sync);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ran.ok() ? *ran : 1;
}
