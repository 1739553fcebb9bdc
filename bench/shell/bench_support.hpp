#pragma once
// Pieces shared by the two windows the shell benchmark starts (the program's own and the
// bare WebKitGTK window) and by the orchestrating parent: the process-tree figures, the
// figure lines a child reports, script calls into a view from a worker thread and the
// main-loop stall monitor.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _WebKitWebView WebKitWebView;

namespace bench {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d);

// Seconds since this process started, from the kernel's record (10 ms resolution).
double seconds_since_process_start();
// VELMORA_BENCH_COMPOSITE_AFTER_MS=N (N > 0): a window's view draws without compositing until
// N ms after its page's load and composites from then on; unset, the window draws its own way.
std::optional<std::chrono::milliseconds> composite_after_load_from_env();

// PSS and CPU time of a process and all its descendants (the web, network and sandbox
// helper processes of WebKit are children or grandchildren of the UI process).
struct TreeUse {
    double pss_mb = 0;
    double cpu_s = 0;     // user + system, including reaped children
    int processes = 0;
};
// With `memory` false the processes' memory is not read (reading it walks every mapping of
// each process, work that would count in a CPU figure taken around it).
TreeUse process_tree_use(pid_t root, bool memory = true);

// CPU seconds (user + system) of each thread of a process tree, summed by process and
// thread name: "ui" for the root process, "web", "network" or the command name for the
// others; numbered threads of one pool ("llvmpipe-3") count as one ("llvmpipe-*"). With
// `exact`, from each thread's scheduler account (nanoseconds) instead of its clock ticks,
// for windows where threads run far less than a tick at a time.
std::map<std::string, double> process_tree_threads(pid_t root, bool exact = false);

// One figure line on standard output: "FIG name value". A name may repeat (one sample each).
void report(const std::string& name, double value);
// A line the parent prints as it is: "NOTE text".
void note(const std::string& text);

// Runs fn on the GTK main thread (through an idle source of the default context).
void run_on_main(std::function<void()> fn);

// Runs an async script function body in the view returned by `view` (called on the main
// thread) and waits for its JSON answer; a script error answers {"js_error": text}.
// Call from a worker thread only.
nlohmann::json call_js(std::function<WebKitWebView*()> view, const std::string& body);

// Polls until the page's intro splash has left the document (or 15 s have passed).
bool wait_for_splash_gone(std::function<WebKitWebView*()> view);

// The longest gap between two ticks of a 1 ms timer on the GTK main loop since the last
// reset(): how long the main thread was kept from its loop. With VELMORA_BENCH_GAP_LOG=MS
// in the environment, every gap longer than MS is also noted with the steady clock's time
// (CLOCK_MONOTONIC, ms) at which it began, so that a profile taken with that clock
// (`perf record -k CLOCK_MONOTONIC`) can be lined up with it.
class StallMonitor {
public:
    void start();   // from any thread
    void stop();
    void reset() { longest_us_.store(0); }
    double longest_ms() const { return static_cast<double>(longest_us_.load()) / 1000.0; }

private:
    static int tick(void* self);
    std::atomic<bool> on_{false};
    std::atomic<long long> longest_us_{0};
    long long log_over_us_ = -1;
    Clock::time_point last_;
};

// Notes "mark <what> at <steady clock ms>" when the gap log is on (see StallMonitor).
void gap_mark(const std::string& what);

// Arrival times of the calls a window's bridge handler receives while recording.
struct Arrivals {
    void record(bool on);
    void arrived();  // from the handler, on the main thread
    std::vector<double> gaps_ms();  // between consecutive arrivals, sorted

private:
    std::mutex m_;
    bool recording_ = false;
    std::vector<Clock::time_point> times_;
};

// What the common figures need of a window: its view, the scripts that call its bridge
// sequentially 1001 times and concurrently 1000 times (answering the number answered),
// and the record of call arrivals at its handler.
struct Probe {
    std::function<WebKitWebView*()> view;
    std::string sequential_script;
    std::string concurrent_script;
    Arrivals* arrivals = nullptr;
    // Opens a dialog of the page and answers whether it shows (empty: the window has none,
    // and its idle figures are taken as they are).
    std::string dialog_script;
    std::string dialog_open_script;  // true while the dialog is open
};

// The figures both windows report, from a worker thread once the page has loaded
// (`loaded_s` after process start): load_ms; at 4 s after load (cpu_seconds_after_load),
// cpu_s, pss_mb and procs of the process tree; with `bridge`, once the splash is gone, the
// sequential round trip (seq_median_ms, seq_p99_ms) and the 1000 concurrent calls
// (concurrent_ms).
// With `idle`, also the page's own timing of its start (first_script_ms: navigation to
// the first statement of the page's script; html_ms, dcl_ms: the document's arrival and
// DOMContentLoaded, both from navigation start), the CPU share of the process tree over 3 s of idling from 4 s after load
// (idle_cpu_pct), and, once the splash is gone and the probe's dialog is open, over its
// first 3 s (dialog_busy_cpu_pct) and over 3 s from 11 s after it opened, when every
// bounded animation of it has ended (dialog_idle_cpu_pct).
// With `threads`, the CPU seconds of each thread group of the tree (process_tree_threads)
// from start to 4 s after load (thr_start:NAME) and from load to 4 s after it (thr_load:NAME).
void common_figures(Probe& probe, double loaded_s, bool bridge, bool idle = false, bool dialog = false,
                    bool threads = false);

}  // namespace bench
