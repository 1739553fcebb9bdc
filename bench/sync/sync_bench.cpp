// Timed figures of the sync subsystem, each beside its baseline in the same run:
//   - an agent printing 10,000 lines per second for 10 seconds: its lines go through the
//     continuous run's readers to a sink that posts each line onto a GLib main loop (as
//     the application's event emitter does); the longest gap of a 1 ms timer on that loop
//     (budget 50 ms), the growth of the peak resident memory, and whether every line
//     arrived in order;
//   - estimate_sync over 100,000 files against `find -printf` over the same tree
//     (budget 1.2x);
//   - stop_sync of a continuous agent with a grandchild (kill the group, reap, record)
//     against a bare group kill and waitpid of the same kind of child (budget 200 ms).
//
//   build/bench/sync/bench_sync [--quick]
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/config/config.hpp"
#include "app/config/state.hpp"
#include "app/sync/agents.hpp"
#include "app/sync/sync.hpp"
#include "platform/process/process.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Where the figures go (the program's own output goes to a log file).
FILE* figures = stderr;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
    fs::path p = dir / name;
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
}

// The flooding agent: this program, run with --flood (a copy, since the program is
// never its own agent).
int flood(int per_second, int seconds) {
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    const auto start = Clock::now();
    long n = 0;
    for (int s = 0; s < seconds; ++s) {
        for (int i = 0; i < per_second; ++i) std::printf("line %ld with some progress text of a typical length\n", n++);
        std::fflush(stdout);
        std::this_thread::sleep_until(start + std::chrono::seconds(s + 1));
    }
    return 0;
}

struct Stall {
    Clock::time_point last = Clock::now();
    double longest_ms = 0;
};

void bench_flood(const fs::path& home, bool quick) {
    const int seconds = quick ? 2 : 10;
    const fs::path agent = home / "flood-agent";
    fs::copy_file("/proc/self/exe", agent, fs::copy_options::overwrite_existing);
    ::chmod(agent.c_str(), 0755);
    const fs::path wrapper = script(home, "flood.sh", "exec '" + agent.string() + "' --flood 10000 " + std::to_string(seconds) + "\n");
    ::setenv("VELMORA_SIDECAR", wrapper.c_str(), 1);

    GMainContext* ctx = g_main_context_default();
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    Stall stall;
    g_timeout_add(1, +[](gpointer p) -> gboolean {
        auto* s = static_cast<Stall*>(p);
        auto now = Clock::now();
        s->longest_ms = std::max(s->longest_ms, ms(now - s->last));
        s->last = now;
        return G_SOURCE_CONTINUE;
    }, &stall);
    struct Received {
        long next = 0;
        long out_of_order = 0;
        long total = 0;
        bool ended = false;
    };
    auto* received = new Received;
    static Received* counted = received;
    velmora::sync::LogSink counting = [ctx](const std::string& line) {
        auto* copy = new std::string(line);
        // Always queued on the loop (an invoke may run at once on the calling thread).
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, +[](gpointer p) -> gboolean {
            std::unique_ptr<std::string> l(static_cast<std::string*>(p));
            if (l->rfind("line ", 0) == 0) {
                long n = std::stol(l->substr(5));
                if (n != counted->next) ++counted->out_of_order;
                counted->next = n + 1;
                ++counted->total;
            } else if (l->rfind("[sync-exit]", 0) == 0) {
                counted->ended = true;
            }
            return G_SOURCE_REMOVE;
        }, copy, nullptr);
        g_source_attach(source, ctx);
        g_source_unref(source);
    };
    const long rss_before = peak_rss_kb();
    velmora::shell::SyncProc sync;
    auto started = velmora::sync::start_sync({"https://127.0.0.1:9/api", std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt},
                                             counting, sync);
    if (!started) {
        std::fprintf(figures, "flood: start failed: %s\n", started.error().c_str());
        return;
    }
    stall.last = Clock::now();
    stall.longest_ms = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds + 20);
    while (!received->ended && Clock::now() < deadline) g_main_context_iteration(ctx, TRUE);
    const long rss_after = peak_rss_kb();
    std::fprintf(figures, "flood: %ld lines of 10,000/s for %d s arrived, %ld out of order; longest 1 ms timer gap %.2f ms "
                "(budget 50 ms); peak RSS %ld -> %ld kB\n",
                received->total, seconds, received->out_of_order, stall.longest_ms, rss_before, rss_after);
    g_main_loop_unref(loop);
    ::unsetenv("VELMORA_SIDECAR");
}

void bench_estimate(const fs::path& home, bool quick) {
    const int folders = quick ? 100 : 1000, per_folder = 100;
    const fs::path root = home / "Velmora";
    const fs::path group = root / "Big[g1]";
    for (int d = 0; d < folders; ++d) {
        fs::create_directories(group / ("d" + std::to_string(d)));
        for (int f = 0; f < per_folder; ++f)
            std::ofstream(group / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".md")) << "x";
    }
    auto cfg = velmora::config::DesktopConfig::defaults();
    cfg.use_keychain = false;
    cfg.root_path = root.string();
    cfg.root_paths = {root.string()};
    (void)velmora::config::write_cfg(cfg);
    const std::string find = "find '" + root.string() + "' -printf '%s %T@ %p\\n' > /dev/null";
    double best_find = 1e9, best_estimate = 1e9;
    for (int round = 0; round < 5; ++round) {
        auto t0 = Clock::now();
        if (std::system(find.c_str()) != 0) std::fprintf(figures, "find failed\n");
        auto t1 = Clock::now();
        auto counts = velmora::sync::estimate_sync();
        auto t2 = Clock::now();
        best_find = std::min(best_find, ms(t1 - t0));
        best_estimate = std::min(best_estimate, ms(t2 - t1));
        if (round == 0) std::fprintf(figures, "estimate: %s\n", counts->dump().c_str());
    }
    std::fprintf(figures, "estimate_sync over %d files: %.1f ms, find -printf %.1f ms: ratio %.2f (budget 1.2)\n",
                folders * per_folder, best_estimate, best_find, best_estimate / best_find);
}

void bench_stop(const fs::path& home) {
    const fs::path agent = script(home, "idle-agent", "sleep 1000 &\necho started\nwhile :; do sleep 1; done\n");
    double worst_stop = 0, worst_bare = 0, sum_stop = 0, sum_bare = 0;
    const int rounds = 10;
    for (int i = 0; i < rounds; ++i) {
        ::setenv("VELMORA_SIDECAR", agent.c_str(), 1);
        velmora::shell::SyncProc sync;
        std::atomic<bool> up{false};
        (void)velmora::sync::start_sync({"https://127.0.0.1:9/api", std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt},
                                        [&](const std::string& l) {
                                            if (l == "started") up = true;
                                        },
                                        sync);
        while (!up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto t0 = Clock::now();
        (void)velmora::sync::stop_sync(sync);
        double stop = ms(Clock::now() - t0);

        platform::process::SpawnOptions o;
        o.program = agent.string();
        o.stdout_mode = platform::process::Stream::Pipe;
        o.new_process_group = true;
        auto bare = platform::process::spawn(o);
        char c;
        while (::read(bare->stdout_fd(), &c, 1) == 1 && c != '\n') {
        }
        auto t1 = Clock::now();
        ::kill(-bare->pid(), SIGKILL);
        (void)bare->wait();
        double plain = ms(Clock::now() - t1);
        worst_stop = std::max(worst_stop, stop);
        worst_bare = std::max(worst_bare, plain);
        sum_stop += stop;
        sum_bare += plain;
    }
    ::unsetenv("VELMORA_SIDECAR");
    std::fprintf(figures, "stop_sync: mean %.2f ms, worst %.2f ms (budget 200 ms); bare group kill and waitpid: mean %.2f ms, "
                "worst %.2f ms; mean ratio %.2f\n",
                sum_stop / rounds, worst_stop, sum_bare / rounds, worst_bare, sum_stop / sum_bare);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--flood") return flood(std::atoi(argv[2]), std::atoi(argv[3]));
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    char tmpl[] = "/tmp/velmora-sync-bench-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    ::setenv("HOME", (home / "home").c_str(), 1);
    fs::create_directories(home / "home");
    // The readers print every line on standard output, as the program does; that goes to
    // a log file, the figures to standard error.
    if (!std::freopen((home / "program-output.log").c_str(), "w", stdout)) return 1;
    bench_stop(home / "home");
    bench_estimate(home / "home", quick);
    bench_flood(home / "home", quick);
    fs::remove_all(home);
    return 0;
}
