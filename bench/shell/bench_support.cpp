/*
 * Measures a running WebKitGTK program from inside its own process and prints the results on
 * stdout as FIG and NOTE lines. CPU, memory and thread figures come from walking /proc for this
 * process and its descendants; page figures come from scripts that call_js posts to the GTK main
 * loop and waits for. common_figures ties these together in a fixed order: load, settled CPU and
 * memory, idle, dialog, then the bridge calls. It sleeps and blocks on futures, so it has to run
 * on a thread other than the one turning the main loop, or the posted work could never run.
 */
#include "bench/shell/bench_support.hpp"

#include <dirent.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/shell/windows.hpp"

namespace bench {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

namespace {

// The fields of /proc/PID/stat after the command name (field 3 onwards), or empty.
std::vector<std::string> stat_fields(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return {};
    // The command name may itself hold blanks and brackets, so the last ')' is the one that ends
    // it. What follows splits on blanks, and field N of the file lands at index N - 3. The size
    // check keeps substr from throwing on a line cut off after the bracket.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return {};
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

// Proportional set size in kB, where a page shared by several processes is divided among them, so
// adding up a tree does not count it twice. The colon in the prefix keeps longer keys that start
// with Pss from matching, and stod stops at the unit. A process that has gone or whose file cannot
// be read counts as 0.
double pss_kb(const std::string& pid) {
    std::ifstream rollup("/proc/" + pid + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line))
        if (line.rfind("Pss:", 0) == 0) return std::stod(line.substr(4));
    return 0;
}

// The children of every process: parent -> child.
std::multimap<long, long> process_children() {
    std::multimap<long, long> children;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            char* end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            // Only entries that are a number from end to end are processes; this drops names such
            // as "self" and "meminfo".
            if (!end || *end != '\0' || pid <= 0) continue;
            // The process may have exited since readdir named it. stat_fields then returns nothing
            // and the process is left out. fields[1] is field 4, the parent's id.
            auto fields = stat_fields(e->d_name);
            if (fields.size() > 1) children.emplace(std::stol(fields[1]), pid);
        }
        closedir(proc);
    }
    return children;
}

// The command name of a process or thread (/proc/.../comm), blanks made underscores.
std::string comm_of(const std::string& dir) {
    std::ifstream in(dir + "/comm");
    std::string name;
    // getline also drops the newline the kernel puts at the end. Blanks are replaced because the
    // name becomes part of a figure's name, and report() puts a blank between name and value.
    std::getline(in, name);
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

// A numbered thread of a pool ("llvmpipe-3", "pool-12") stands for the pool ("llvmpipe-*").
std::string thread_group(std::string name) {
    // For "llvmpipe-3" the dash is at 8 and only digits follow, so the first 9 characters are kept
    // and the result is "llvmpipe-*". A name ending in the dash, or with a letter after it, comes
    // back unchanged.
    auto dash = name.find_last_of('-');
    if (dash != std::string::npos && dash + 1 < name.size() &&
        name.find_first_not_of("0123456789", dash + 1) == std::string::npos)
        name = name.substr(0, dash + 1) + "*";
    return name;
}

}  // namespace

// Subtracts the start time the kernel recorded from the present time, so the time spent before
// main() is included. Returns 0 if the stat line cannot be read. The result is no finer than one
// clock tick.
double seconds_since_process_start() {
    auto fields = stat_fields("self");
    if (fields.size() < 20) return 0;
    // Field 22 (index 19 here): start time in clock ticks since boot.
    double started = std::stod(fields[19]) / static_cast<double>(sysconf(_SC_CLK_TCK));
    timespec now{};
    // The start time in stat counts from boot with time in suspend included, and CLOCK_BOOTTIME
    // does the same. CLOCK_MONOTONIC leaves suspend out, so after a suspend the difference would
    // come out too small.
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - started;
}

namespace {

// Calls fn(pid, stat fields) for `root` and each of its descendants.
void for_each_in_tree(pid_t root, const std::function<void(long, const std::vector<std::string>&)>& fn) {
    // The parent-child table is read once, so a process started during the walk is not visited.
    std::multimap<long, long> children = process_children();
    std::vector<long> todo{root};
    while (!todo.empty()) {
        long pid = todo.back();
        todo.pop_back();
        auto range = children.equal_range(pid);
        // Children are queued before the process's own stat is read, so they are still visited
        // when the parent has exited in the meantime. The size check below lets callbacks use
        // indexes up to 14 without checking again.
        for (auto it = range.first; it != range.second; ++it) todo.push_back(it->second);
        auto fields = stat_fields(std::to_string(pid));
        if (fields.size() >= 15) fn(pid, fields);
    }
}

}  // namespace

// Totals since each process started, so a caller takes two readings and subtracts. The children's
// times (cutime, cstime) are included so that the CPU of a child that exits and is waited for
// stays in the total, now under its parent. At 100 ticks a second, 250 ticks add 2.5 s. The memory
// files are read only when asked for.
TreeUse process_tree_use(pid_t root, bool memory) {
    TreeUse use;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for_each_in_tree(root, [&](long pid, const std::vector<std::string>& fields) {
        // utime, stime, cutime, cstime: fields 14-17 (indexes 11-14 here).
        for (int i = 11; i <= 14; ++i) use.cpu_s += std::stod(fields[i]) / tick;
        if (memory) use.pss_mb += pss_kb(std::to_string(pid)) / 1024.0;
        ++use.processes;
    });
    return use;
}

// CPU seconds so far, keyed "process:thread". Threads with the same key add up, whether they are
// members of one pool or belong to two web processes. With exact set the time comes from the
// scheduler in nanoseconds, otherwise from the tick counters. A thread that has exited is no
// longer listed, so a later reading can be lower than an earlier one.
std::map<std::string, double> process_tree_threads(pid_t root, bool exact) {
    std::map<std::string, double> use;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for_each_in_tree(root, [&](long pid, const std::vector<std::string>&) {
        const std::string dir = "/proc/" + std::to_string(pid);
        std::string process = comm_of(dir);
        if (pid == root)
            process = "ui";
        else if (process.rfind("WebKitWebProces", 0) == 0)
            process = "web";
        else if (process.rfind("WebKitNetworkPr", 0) == 0)
            process = "network";
        DIR* tasks = opendir((dir + "/task").c_str());
        // This leaves only the callback: a process that ended meanwhile is skipped and the walk
        // goes on.
        if (!tasks) return;
        while (dirent* t = readdir(tasks)) {
            if (t->d_name[0] == '.') continue;
            // The first thread's id equals the process id, and its name is normally that of the
            // process, so "main" says more.
            const std::string thread = std::string(t->d_name) == std::to_string(pid)
                                           ? std::string("main")
                                           : thread_group(comm_of(dir + "/task/" + t->d_name));
            if (exact) {
                double ns = 0;
                // The first number in schedstat is the time spent on a CPU, in nanoseconds. If the
                // thread has gone, ns stays 0 and nothing is added.
                std::ifstream(dir + "/task/" + t->d_name + "/schedstat") >> ns;
                use[process + ":" + thread] += ns / 1e9;
                continue;
            }
            // A thread's stat file has the same layout as a process's, so stat_fields is given
            // "PID/task/TID" in place of a plain id. Indexes 11 and 12 are utime and stime.
            auto fields = stat_fields(std::to_string(pid) + "/task/" + t->d_name);
            if (fields.size() < 13) continue;
            use[process + ":" + thread] += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
        }
        closedir(tasks);
    });
    return use;
}

void report(const std::string& name, double value) {
    std::printf("FIG %s %.4f\n", name.c_str(), value);
    // stdout is fully buffered when it is a pipe or a file. Flushing each line lets a reader see
    // figures as they come and keeps them if the process ends abruptly.
    std::fflush(stdout);
}

void note(const std::string& text) {
    std::printf("NOTE %s\n", text.c_str());
    std::fflush(stdout);
}

namespace {
gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}
// Runs as the source's destroy notify, so the function is freed when the source is destroyed, not
// in run_posted itself.
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

// Queues fn for one run on the default main context and returns at once; it does not run inline
// even when called on the main thread. A caller that needs the result has to wait for it, as
// call_js does with a promise, and must keep alive whatever fn captured by reference.
void run_on_main(std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    // An idle source normally ranks below redraws and input. Default priority keeps a busy window
    // from putting the posted work off.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &run_posted, new std::function<void()>(std::move(fn)), &free_posted);
    g_source_attach(source, nullptr);
    // The context took its own reference on attach, so dropping this one does not cancel the
    // source.
    g_source_unref(source);
}

// Runs body as the body of an async function in the page and blocks until it returns, or until the
// promise it returns settles. The answer is the returned value as JSON; a script that throws, or a
// missing view, gives an object with "js_error". Do not call it on the main thread: both the
// posted function and the completion callback need the main loop that the wait would be holding
// up.
nlohmann::json call_js(std::function<WebKitWebView*()> view, const std::string& body) {
    using Promise = std::promise<nlohmann::json>;
    // std::function has to be copyable and a promise is not, so the promise is held through a
    // shared_ptr.
    auto promise = std::make_shared<Promise>();
    auto future = promise->get_future();
    run_on_main([view, body, promise] {
        WebKitWebView* v = view();
        if (!v) {
            promise->set_value({{"js_error", "no view"}});
            return;
        }
        webkit_web_view_call_async_javascript_function(
            v, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes back the heap-allocated shared_ptr passed as user data, so it is freed
                // however the callback ends.
                std::unique_ptr<std::shared_ptr<Promise>> p(static_cast<std::shared_ptr<Promise>*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                nlohmann::json out = nullptr;
                if (value) {
                    char* text = jsc_value_to_json(value, 0);
                    // The false turns parse exceptions off: text that does not parse yields a
                    // discarded value, and no exception passes through the C frames that called
                    // this. A null text, as for undefined, becomes JSON null.
                    out = nlohmann::json::parse(text ? text : "null", nullptr, false);
                    g_free(text);
                    g_object_unref(value);
                } else {
                    out = {{"js_error", error ? error->message : "?"}};
                }
                if (error) g_error_free(error);
                (*p)->set_value(out);
            },
            new std::shared_ptr<Promise>(promise));
    });
    return future.get();
}

bool wait_for_splash_gone(std::function<WebKitWebView*()> view) {
    auto until = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < until) {
        // Only a literal true ends the wait. A "js_error" object compares unequal, so a view that
        // does not exist yet just means another try 100 ms later. A page without the element
        // passes at once.
        if (call_js(view, "return !document.getElementById('introSplash');") == true) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

namespace {
// The variable is in milliseconds and the result in microseconds: "16.5" gives 16500. Unset or
// empty gives -1, which turns the log off, while "0" logs any gap above zero.
long long gap_log_over_us() {
    const char* over = std::getenv("VELMORA_BENCH_GAP_LOG");
    return over && *over ? static_cast<long long>(std::atof(over) * 1000) : -1;
}
double steady_ms(Clock::time_point t) { return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count(); }
}  // namespace

// Printed on the same time scale as the "from" value of the gap lines, so a long gap can be
// matched to the step that was under way.
void gap_mark(const std::string& what) {
    if (gap_log_over_us() >= 0) note("mark " + what + " at " + std::to_string(steady_ms(Clock::now())));
}

void StallMonitor::start() {
    log_over_us_ = gap_log_over_us();
    // The starting time is taken on the main loop just before the timer is added, so the wait for
    // this function to be posted does not show up as a first gap.
    run_on_main([this] {
        last_ = Clock::now();
        on_ = true;
        g_timeout_add(1, reinterpret_cast<GSourceFunc>(&StallMonitor::tick), this);
    });
}

// Only clears the flag. The timer removes itself at its next tick, so the monitor has to live
// until then.
void StallMonitor::stop() { on_ = false; }

int StallMonitor::tick(void* self) {
    auto* s = static_cast<StallMonitor*>(self);
    auto now = Clock::now();
    // The timer asks for a tick every millisecond, and a busy main loop delivers it late. The time
    // between two ticks therefore shows how long the loop was held: a 40 ms block gives a gap of
    // about 40000 us or slightly more.
    long long gap = std::chrono::duration_cast<std::chrono::microseconds>(now - s->last_).count();
    if (gap > s->longest_us_.load()) s->longest_us_.store(gap);
    if (s->log_over_us_ >= 0 && gap > s->log_over_us_) {
        char line[96];
        std::snprintf(line, sizeof line, "gap %.1f ms from %.3f", gap / 1000.0, steady_ms(s->last_));
        note(line);
    }
    s->last_ = now;
    return s->on_ ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void Arrivals::record(bool on) {
    std::lock_guard lock(m_);
    recording_ = on;
    // Only starting clears the list. After record(false) the times stay, ready for gaps_ms().
    if (on) times_.clear();
}

void Arrivals::arrived() {
    std::lock_guard lock(m_);
    if (recording_) times_.push_back(Clock::now());
}

// N arrivals give N - 1 gaps, and none or one gives an empty list. The result is sorted by length
// so callers can index percentiles directly; the order of arrival is lost. Arrivals at 0, 5 and 7
// ms return 2, 5.
std::vector<double> Arrivals::gaps_ms() {
    std::lock_guard lock(m_);
    std::vector<double> gaps;
    for (std::size_t i = 1; i < times_.size(); ++i) gaps.push_back(ms(times_[i] - times_[i - 1]));
    std::sort(gaps.begin(), gaps.end());
    return gaps;
}

namespace {

void sleep_until_process_time(double at_s) {
    double now = seconds_since_process_start();
    if (now < at_s) std::this_thread::sleep_for(std::chrono::duration<double>(at_s - now));
}

// The CPU share (percent of one core) of the process tree between two moments given in
// seconds since process start.
double tree_cpu_pct(double from_s, double to_s) {
    sleep_until_process_time(from_s);
    // The clock is read right after each CPU reading, and the real times are used instead of
    // from_s and to_s because a sleep can overrun. CPU going from 2.0 s to 2.6 s while the clock
    // goes from 10 to 13 gives 20 percent. Several busy cores can push it above 100.
    double c0 = process_tree_use(getpid(), false).cpu_s, t0 = seconds_since_process_start();
    sleep_until_process_time(to_s);
    double c1 = process_tree_use(getpid(), false).cpu_s, t1 = seconds_since_process_start();
    return t1 > t0 ? (c1 - c0) / (t1 - t0) * 100 : 0;
}

// CPU seconds of each process of the tree, keyed by its kind: "ui" (this process),
// "web", "network" or the process's command name for any other.
std::map<std::string, double> cpu_by_kind() {
    std::map<std::string, double> out;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for_each_in_tree(getpid(), [&](long pid, const std::vector<std::string>& fields) {
        std::string comm;
        std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> comm;
        // Command names are cut at 15 bytes: "WebKitWebProces", "WebKitNetworkPr".
        std::string kind = pid == getpid() ? "ui"
                           : comm.rfind("WebKitWebProc", 0) == 0 ? "web"
                           : comm.rfind("WebKitNetwork", 0) == 0 ? "network"
                                                                 : comm;
        // utime and stime: the process's own, without its reaped children.
        for (int i = 11; i <= 12; ++i) out[kind] += std::stod(fields[i]) / tick;
    });
    return out;
}

// What happens in a window while nothing should: frames drawn by the view (its "draw"
// signal on the UI side, one per frame the web process hands over), changes to the
// page's document (a MutationObserver: the nodes and attributes the page's own code
// wrote), the commands the page called, and each process's CPU share. Reported as
// PREFIX_frames, PREFIX_mutations (with a note naming the elements written most),
// PREFIX_commands (with a note of them by name) and PREFIX_<kind>_pct.
class IdleWatch {
public:
    // Construction opens the window and finish() closes it. Both wait for the main loop, so
    // neither may run on it. The promise captured by reference is a local, which works because the
    // constructor waits for it before going on.
    IdleWatch(std::function<WebKitWebView*()> view, std::string prefix) : view_(std::move(view)), prefix_(std::move(prefix)) {
        std::promise<void> connected;
        run_on_main([this, &connected] {
            if (WebKitWebView* v = view_()) {
                // The reference keeps the widget alive until finish() has disconnected the
                // handler. Returning FALSE from the handler lets the view go on and draw as usual.
                widget_ = GTK_WIDGET(g_object_ref(v));
                handler_ = g_signal_connect(widget_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer self) {
                                                static_cast<IdleWatch*>(self)->frames_.fetch_add(1);
                                                return FALSE;
                                            }),
                                            this);
            }
            connected.set_value();
        });
        connected.get_future().wait();
        // To tell what each poll costs: VELMORA_BENCH_IDLE_STOP names the page's polls to stop
        // for the window ("all", or names of PAGE_POLLS and conn, feedback, notifications,
        // metrics, comma-separated).
        if (const char* stop = std::getenv("VELMORA_BENCH_IDLE_STOP"); stop && *stop && prefix_ == "dialog_idle") {
            // Dumping the variable as JSON gives a quoted and escaped JavaScript string literal,
            // so quotes in it do not break the script.
            nlohmann::json stopped = call_js(view_,
                "const want = " + nlohmann::json(std::string(stop)).dump() + ".split(',');"
                "const all = want.includes('all'), out = [];"
                "const hit = (n) => all || want.includes(n);"
                "if (typeof PAGE_POLLS === 'object') for (const [n] of PAGE_POLLS) if (hit(n) && PAGE_POLL_TIMERS[n]) {"
                " clearInterval(PAGE_POLL_TIMERS[n]); out.push(n); }"
                "const stops = { conn: 'stopConnPoll', feedback: 'stopFeedbackPoll',"
                " notifications: 'stopNotificationsPoll', metrics: 'stopMetricsUploadTimer' };"
                "for (const [n, f] of Object.entries(stops)) if (hit(n) && typeof window[f] === 'function') {"
                " window[f](); out.push(n); }"
                "return out.join(',');");
            note("polls stopped for the idle window: " + stopped.dump());
        }
        // VELMORA_BENCH_IDLE_SCRIPT: a script run in the page as the window opens (after
        // the stops), to time one kind of work alone, for example one command every second.
        if (const char* script = std::getenv("VELMORA_BENCH_IDLE_SCRIPT"); script && *script && prefix_ == "dialog_idle")
            note("idle script: " + call_js(view_, script).dump());
        // Each change is counted under the nearest element with an id: a class written on a span
        // inside #status counts as "#status span attributes:class". The page's invoke is wrapped
        // to count and time calls by name, then called with the same this and arguments. The
        // original is kept in w.invoke for finish() to put back.
        call_js(view_,
                "const w = window.__idleWatch = { n: 0, by: {} };"
                "const name = (n) => { const e = n.nodeType === 1 ? n : n.parentElement;"
                " if (!e) return '?'; const h = e.closest('[id]'); return (h ? '#' + h.id : e.tagName) +"
                " (h === e ? '' : ' ' + e.tagName.toLowerCase()); };"
                "w.obs = new MutationObserver((list) => { for (const r of list) { w.n++;"
                " const k = name(r.target) + ' ' + r.type + (r.attributeName ? ':' + r.attributeName : '');"
                " w.by[k] = (w.by[k] || 0) + 1; } });"
                "w.obs.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });"
                "w.calls = {}; w.invoke = window.invoke;"
                "if (typeof w.invoke === 'function') window.invoke = function (name) {"
                " w.calls[name] = (w.calls[name] || 0) + 1; w.times.push([performance.now(), name]);"
                " return w.invoke.apply(this, arguments); };"
                "w.times = [];"
                "return true;");
        // VELMORA_BENCH_IDLE_PIDS: a file to write the tree's process ids to (kind and id a
        // line) as the window opens, for a profiler started from outside.
        if (const char* path = std::getenv("VELMORA_BENCH_IDLE_PIDS"); path && *path && prefix_ == "dialog_idle") {
            // Written under another name and then renamed, so a program waiting for the file does
            // not find it half written.
            std::ofstream out(std::string(path) + ".tmp");
            for_each_in_tree(getpid(), [&](long pid, const std::vector<std::string>&) {
                out << comm_of("/proc/" + std::to_string(pid)) << ' ' << pid << '\n';
            });
            out.close();
            std::rename((std::string(path) + ".tmp").c_str(), path);
        }
        threads_ = std::getenv("VELMORA_BENCH_IDLE_THREADS") != nullptr && prefix_ == "dialog_idle";
        if (threads_) threads_at_ = process_tree_threads(getpid(), true);
        // The CPU baseline and the start time come last, so the scripts and /proc walks above are
        // not charged to the window.
        cpu_ = cpu_by_kind();
        t0_ = seconds_since_process_start();
    }
    void finish() {
        // CPU is read before anything else here, so that the work of closing the window does not
        // count in its shares. A kind that first appeared during the window has no baseline, and
        // cpu_[kind] then gives 0.
        auto cpu = cpu_by_kind();
        double t = seconds_since_process_start() - t0_;
        for (const auto& [kind, s] : cpu)
            if (kind == "ui" || kind == "web" || kind == "network")
                report(prefix_ + "_" + kind + "_pct", t > 0 ? (s - cpu_[kind]) / t * 100 : 0);
        report(prefix_ + "_frames", frames_.load());
        // VELMORA_BENCH_IDLE_THREADS: each thread group's CPU milliseconds in the window.
        if (threads_)
            for (const auto& [name, s] : process_tree_threads(getpid(), true))
                if (double d = s - (threads_at_.count(name) ? threads_at_[name] : 0.0); d > 0)
                    report(prefix_ + "_thr:" + name, d * 1000);
        // Stops the observer and restores invoke before summing up, so a later watch starts from
        // the page's own function. A burst begins when a call comes more than 250 ms after the one
        // before: calls at 0, 100, 300 and 700 ms make 2 bursts. Listed times are in seconds from
        // the first call.
        nlohmann::json seen = call_js(view_,
                                      "const w = window.__idleWatch; w.obs.disconnect();"
                                      "if (w.invoke) window.invoke = w.invoke;"
                                      "const top = Object.entries(w.by).sort((a, b) => b[1] - a[1]).slice(0, 12);"
                                      "const calls = Object.entries(w.calls).sort((a, b) => b[1] - a[1]);"
                                      "let bursts = 0, last = -1e9;"
                                      "for (const [t] of w.times) { if (t - last > 250) bursts++; last = t; }"
                                      "const t0 = w.times.length ? w.times[0][0] : 0;"
                                      "return { n: w.n, top: top.map(([k, v]) => v + ' ' + k).join(', '), bursts,"
                                      " times: w.times.map(([t, k]) => ((t - t0) / 1000).toFixed(2) + ' ' + k).join(', '),"
                                      " calls: calls.reduce((a, [, v]) => a + v, 0),"
                                      " byName: calls.map(([k, v]) => v + ' ' + k).join(', ') };");
        // A failed script returns an object without "n"; looking it up gives null, so no page
        // figures are printed.
        if (seen.is_object() && seen["n"].is_number()) {
            report(prefix_ + "_mutations", seen["n"].get<double>());
            if (seen["n"].get<double>() > 0) note(prefix_ + " document changes: " + seen["top"].get<std::string>());
            if (seen["calls"].is_number() && seen["calls"].get<double>() > 0) {
                report(prefix_ + "_commands", seen["calls"].get<double>());
                note(prefix_ + " commands: " + seen["byName"].get<std::string>());
                // The moments the page called them: calls within 250 ms of the one before
                // share one wake-up of both processes.
                if (seen["bursts"].is_number()) report(prefix_ + "_command_bursts", seen["bursts"].get<double>());
                if (std::getenv("VELMORA_BENCH_IDLE_TIMES")) note(prefix_ + " command times (s): " + seen["times"].get<std::string>());
            }
        }
        // Disconnecting on the main thread and waiting for it means no draw can reach this object
        // afterwards. finish() must therefore run before the watch is destroyed.
        std::promise<void> done;
        run_on_main([this, &done] {
            if (widget_) {
                g_signal_handler_disconnect(widget_, handler_);
                g_object_unref(widget_);
            }
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    std::function<WebKitWebView*()> view_;
    std::string prefix_;
    // Stays null when there was no view at construction; the frame count is then 0 and finish()
    // has nothing to disconnect.
    GtkWidget* widget_ = nullptr;
    gulong handler_ = 0;
    // Atomic because the main thread counts the draws while the measuring thread reads the total.
    std::atomic<int> frames_{0};
    std::map<std::string, double> cpu_;
    bool threads_ = false;
    std::map<std::string, double> threads_at_;
    double t0_ = 0;
};

// The page's own timing of its start, read from the Performance interface: the navigation
// entry and the mark the page's script sets at its first statement; the page's other marks
// (the end of its start-up steps) are printed as a note.
void page_timing(Probe& probe) {
    // Times are in milliseconds from the start of navigation. A value that is missing, or 0
    // because the event has not happened yet, becomes -1 and its figure is left out below.
    nlohmann::json t = call_js(probe.view,
        "const n = performance.getEntriesByType('navigation')[0] || {};"
        "const m = performance.getEntriesByName('velmora:first-script')[0];"
        "const p = performance.getEntriesByType('paint')[0];"
        "return { first: m ? m.startTime : -1, html: n.responseEnd || -1, dcl: n.domContentLoadedEventStart || -1,"
        " paint: p ? p.startTime : -1, marks: performance.getEntriesByType('mark').filter(e => e.name.startsWith('velmora:'))"
        ".map(e => e.name.slice(8) + ' ' + e.startTime.toFixed(0)).join(', '),"
        " load: n.loadEventStart || -1 };");
    if (!t.is_object() || t.contains("js_error")) {
        note("page timing: " + t.dump());
        return;
    }
    if (t["marks"].is_string()) note("page marks (ms after navigation): " + t["marks"].get<std::string>());
    const std::pair<const char*, const char*> figures[] = {
        {"first", "first_script_ms"}, {"html", "html_ms"}, {"dcl", "dcl_ms"}, {"paint", "first_paint_ms"}, {"load", "load_event_ms"}};
    for (const auto& [key, name] : figures)
        if (t[key].is_number() && t[key].get<double>() >= 0) report(name, t[key].get<double>());
        else if (std::string(key) == "first") note("the page set no first-script mark");
}

}  // namespace

std::optional<std::chrono::milliseconds> composite_after_load_from_env() {
    const char* after = std::getenv("VELMORA_BENCH_COMPOSITE_AFTER_MS");
    // Unset, empty, not a number, zero or negative all mean no delay was asked for, and the caller
    // gets nullopt.
    const long ms = after && *after ? std::strtol(after, nullptr, 10) : 0;
    if (ms <= 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

double cpu_seconds_after_load() {
    const char* after = std::getenv("VELMORA_BENCH_AFTER_LOAD_S");
    const double s = after && *after ? std::strtod(after, nullptr) : 0;
    // Four seconds unless the variable holds a positive number; fractions are accepted.
    return s > 0 ? s : 4.0;
}

void common_figures(Probe& probe, double loaded_s, bool bridge, bool idle, bool dialog, bool threads) {
    report("load_ms", loaded_s * 1000);
    std::map<std::string, double> at_load;
    // The baseline for the thr_load figures: CPU used from here to the end of the settling time.
    // thr_start gives the same threads' CPU since they started.
    if (threads) at_load = process_tree_threads(getpid());
    sleep_until_process_time(loaded_s + cpu_seconds_after_load());
    // The tree's CPU first, so that reading the threads does not count in it.
    TreeUse use = process_tree_use(getpid(), false);
    if (threads) {
        for (const auto& [name, s] : process_tree_threads(getpid())) {
            report("thr_start:" + name, s);
            report("thr_load:" + name, s - (at_load.count(name) ? at_load[name] : 0.0));
        }
    }
    // Only the memory is taken from this second walk. The CPU and process count reported are those
    // of the first.
    use.pss_mb = process_tree_use(getpid()).pss_mb;
    report("cpu_s", use.cpu_s);
    report("pss_mb", use.pss_mb);
    report("procs", use.processes);
    if (idle) {
        page_timing(probe);
        double at = seconds_since_process_start();
        report("idle_cpu_pct", tree_cpu_pct(at, at + 3.0));
    }
    if (dialog) {
        if (!wait_for_splash_gone(probe.view)) note("the splash was still there after 15 s");
        // The script has to return exactly true once the dialog is open. If it does not, a note is
        // printed and the measuring goes on.
        if (!probe.dialog_script.empty() && call_js(probe.view, probe.dialog_script) != true)
            note("the dialog did not open");
        double opened = seconds_since_process_start();
        // The watch is opened before the CPU reading and closed right after, so its figures cover
        // the same three seconds. Its prefix is not "dialog_idle", so the environment switches for
        // the idle window do not apply to it.
        IdleWatch busy(probe.view, "dialog_busy");
        report("dialog_busy_cpu_pct", tree_cpu_pct(opened, opened + 3.0));
        busy.finish();
        // Thirty seconds: the CPU clock counts in 10 ms ticks, and thirty seconds hold a
        // whole number of turns of most of the page's polls (every 5, 10, 15 and 30 s).
        // Beside the whole tree's share: each kind of process's share, the frames the
        // view drew and the page's own changes to its document over the same window.
        sleep_until_process_time(opened + 11.0);
        IdleWatch watch(probe.view, "dialog_idle");
        report("dialog_idle_cpu_pct", tree_cpu_pct(opened + 11.0, opened + 41.0));
        watch.finish();
        if (!probe.dialog_open_script.empty()) {
            // Asked again at the end, because idle figures would mean little if the dialog had
            // closed during the window.
            bool open = call_js(probe.view, probe.dialog_open_script) == true;
            report("dialog_still_open", open ? 1 : 0);
            if (!open) note("the dialog was closed before the end of the idle window");
        }
    }
    if (!bridge) return;
    if (!wait_for_splash_gone(probe.view)) note("the splash was still there after 15 s");

    // Recording is on only around the sequential script, so other traffic from the page stays out
    // of the gaps.
    probe.arrivals->record(true);
    nlohmann::json done = call_js(probe.view, probe.sequential_script);
    probe.arrivals->record(false);
    auto gaps = probe.arrivals->gaps_ms();
    if (gaps.size() < 1000) note("sequential calls: " + std::to_string(gaps.size() + 1) + " arrived, " + done.dump());
    if (!gaps.empty()) {
        // Relies on gaps_ms() having sorted the list. With 999 gaps the median is index 499 and
        // the 99th percentile index 989; the integer division keeps both below the size.
        report("seq_median_ms", gaps[gaps.size() / 2]);
        report("seq_p99_ms", gaps[gaps.size() * 99 / 100]);
    }

    // Timed from posting the script to receiving its answer, so one round trip of call_js is part
    // of the figure. The script is expected to return the number of calls answered.
    auto t0 = Clock::now();
    nlohmann::json answered = call_js(probe.view, probe.concurrent_script);
    double took = ms(Clock::now() - t0);
    if (answered != 1000) note("concurrent calls: answered " + answered.dump());
    report("concurrent_ms", took);
}

}  // namespace bench
