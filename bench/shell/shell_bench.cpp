// Timed figures of the program's shell beside a bare WebKitGTK window, in one run so that
// the ratios read directly on a shared machine. Run under a display and session bus:
//
//   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- tests/env/session.sh
//     build/bench/shell/bench_shell [--runs N] [--scenario-runs M] [--only startup|idle|large|hung|burst|bigarg|huge|memory]
//
// Each window runs in a child process of its own (this program again, with --child), in a
// folder of its own as HOME; the parent collects the figures the children print and shows
// min/median/max, the ratio of medians and the budget:
//   - start-up: process start to load finished, with an empty cache folder (cold: a fresh
//     XDG_CACHE_HOME, where Mesa keeps its shader cache) and with a persistent one (warm,
//     filled by one discarded run first); CPU seconds and PSS of all processes of the
//     window 4 s after load; each beside the bare window serving the program's page and
//     beside the bare window serving a bare page (a heading and one small script); warm,
//     also the page's own timing of its start (navigation to its first script statement),
//     the idle CPU share signed out and (idle scenario), for the program signed in at the
//     local service, the CPU seconds from start to 4 s after load at a later start and at
//     the first start after signing in (a fresh home each round), and with the Get Started
//     dialog open (its first 3 s, and 11 s to 41 s when its bounded animations have ended)
//     beside the bare page's same windows;
//   - bridge, once the splash is gone: median and 99th percentile round trip over 1000
//     sequential calls (the gap between arrivals of consecutive calls at the native
//     handler), and 1000 concurrent calls; the bare window answers a bare script message
//     handler with reply;
//   - program only: the longest gap of a 1 ms main-loop timer during bursts of 200
//     concurrent commands; main-thread time of a get_state answer of a 100,000-file state
//     and of a 10 MB string argument; get_state and load_settings while 200 service calls
//     hang at the local service, then whether it survives their end;
//   - memory: four rounds of 2,000 mixed calls against a slow local service, the RSS after
//     each round and after idle, beside the C heap's held and in-use bytes, the anonymous
//     RSS and the thread count of the same moment (and, in a sanitizer build, whether the
//     leak checker found anything).
// The children inherit the environment except WEBKIT_SKIA_ENABLE_CPU_RENDERING and Mesa's
// cache-folder overrides, so each window renders as it would by default.
// VELMORA_BENCH_PROGRAM_WRAPPER (words split at blanks, e.g. "heaptrack -o /tmp/h") runs
// each program window under a tool; the bare windows run as they are. A window gets 240 s
// to finish, or VELMORA_BENCH_CHILD_TIMEOUT_S.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "app/shell/rendering.hpp"
#include "bench/shell/windows.hpp"
#include "devservice/testing/dev_service.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Samples {
    std::map<std::string, std::vector<double>> figures;
    std::vector<std::string> failures;
};

std::map<std::string, Samples> g_series;  // "program warm", "bare cold", ...

struct ChildRun {
    std::string series;           // where its figures go; empty: discarded
    std::string kind;             // "program" or "bare"
    std::vector<std::string> flags;
    fs::path home;
    fs::path cache;
    std::map<std::string, std::string> env;  // added to the children's environment
    std::function<void(const std::string&)> on_wait;  // answers the child's "WAIT what" line
};

std::string g_self;
fs::path g_root;
int g_child_count = 0;

std::vector<std::string> child_environment(const ChildRun& run) {
    static const char* const kDropped[] = {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "MESA_SHADER_CACHE_DIR",
                                           "MESA_GLSL_CACHE_DIR", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                           "XDG_CACHE_HOME", "XDG_STATE_HOME"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (std::find(std::begin(kDropped), std::end(kDropped), name) != std::end(kDropped)) continue;
        if (run.env.count(name)) continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + run.home.string());
    env.push_back("XDG_CONFIG_HOME=" + (run.home / ".config").string());
    env.push_back("XDG_DATA_HOME=" + (run.home / ".local/share").string());
    env.push_back("XDG_STATE_HOME=" + (run.home / ".local/state").string());
    env.push_back("XDG_CACHE_HOME=" + run.cache.string());
    for (const auto& [k, v] : run.env) env.push_back(k + "=" + v);
    return env;
}

std::string tail_of(const fs::path& file, std::size_t lines) {
    std::ifstream in(file);
    std::vector<std::string> all;
    for (std::string l; std::getline(in, l);) all.push_back(l);
    std::string out;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += "    " + all[i] + "\n";
    return out;
}

// Processes left by a finished window (this program is their subreaper: WebKit's helper
// processes come back to it when their UI process has gone), other than the local
// service: waited for, killed after 3 s, so that no window's leftovers weigh on the next.
void reap_leftovers() {
    auto leftovers = [] {
        std::vector<pid_t> found;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
            std::string comm = line.substr(line.find('(') + 1, line.rfind(')') - line.find('(') - 1);
            std::istringstream rest(line.substr(line.rfind(')') + 2));
            std::string state;
            long ppid = 0;
            rest >> state >> ppid;
            if (ppid == getpid() && comm.rfind("velmora-devserv", 0) != 0) found.push_back(std::stoi(name));
        }
        return found;
    };
    auto until = Clock::now() + std::chrono::seconds(3);
    for (;;) {
        auto left = leftovers();
        for (pid_t p : left) waitpid(p, nullptr, WNOHANG);
        left = leftovers();
        if (left.empty()) return;
        if (Clock::now() > until) {
            for (pid_t p : left) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Starts one child, collects its figure lines, and records how it ended.
void run_child(const ChildRun& run) {
    fs::create_directories(run.home);
    fs::create_directories(run.cache);
    fs::path err_log = g_root / ("child-" + std::to_string(++g_child_count) + "-" + run.kind + ".err");
    std::vector<std::string> args;
    if (const char* wrapper = std::getenv("VELMORA_BENCH_PROGRAM_WRAPPER"); wrapper && run.kind == "program") {
        std::istringstream words(wrapper);
        for (std::string w; words >> w;) args.push_back(w);
    }
    for (const char* a : {g_self.c_str(), "--child", run.kind.c_str()}) args.emplace_back(a);
    args.insert(args.end(), run.flags.begin(), run.flags.end());
    std::vector<std::string> env = child_environment(run);

    int out_pipe[2], in_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(out_pipe[1], 1);
        dup2(in_pipe[0], 0);
        int err = open(err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) dup2(err, 2);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(in_pipe[0]);

    Samples discard;
    Samples& into = run.series.empty() ? discard : g_series[run.series];
    std::string buffer;
    // A window run under a tool is slower: VELMORA_BENCH_CHILD_TIMEOUT_S lengthens the wait.
    const char* timeout_s = std::getenv("VELMORA_BENCH_CHILD_TIMEOUT_S");
    const int limit_s = timeout_s && std::atoi(timeout_s) > 0 ? std::atoi(timeout_s) : 240;
    auto deadline = Clock::now() + std::chrono::seconds(limit_s);
    bool timed_out = false;
    for (;;) {
        pollfd p{out_pipe[0], POLLIN, 0};
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) {
            timed_out = true;
            break;
        }
        int r = poll(&p, 1, std::min(left, 1000));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char chunk[4096];
        ssize_t n = read(out_pipe[0], chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            std::istringstream words(line);
            std::string tag, name;
            words >> tag;
            if (tag == "FIG") {
                double value = 0;
                words >> name >> value;
                into.figures[name].push_back(value);
            } else if (tag == "NOTE") {
                std::printf("  [%s] %s\n", run.series.empty() ? "priming" : run.series.c_str(), line.substr(5).c_str());
            } else if (tag == "WAIT") {
                words >> name;
                if (run.on_wait) run.on_wait(name);
                const char go[] = "go\n";
                if (write(in_pipe[1], go, sizeof go - 1) < 0) std::perror("write");
            }
        }
    }
    if (timed_out) kill(-pid, SIGKILL);
    close(out_pipe[0]);
    close(in_pipe[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    kill(-pid, SIGKILL);
    reap_leftovers();
    std::string how;
    if (timed_out)
        how = "did not finish within " + std::to_string(limit_s) + " s";
    else if (WIFSIGNALED(status))
        how = std::string("ended by signal ") + strsignal(WTERMSIG(status));
    else if (WEXITSTATUS(status) != 0)
        how = "exited with status " + std::to_string(WEXITSTATUS(status));
    if (!how.empty()) {
        into.failures.push_back(how);
        std::printf("  [%s] the %s window %s; its last output:\n%s", run.series.empty() ? "priming" : run.series.c_str(),
                    run.kind.c_str(), how.c_str(), tail_of(err_log, 8).c_str());
    }
}

struct Stat {
    double min = NAN, median = NAN, max = NAN;
    std::size_t n = 0;
};

Stat stat_of(const std::string& series, const std::string& figure) {
    Stat s;
    auto it = g_series.find(series);
    if (it == g_series.end()) return s;
    auto f = it->second.figures.find(figure);
    if (f == it->second.figures.end() || f->second.empty()) return s;
    auto v = f->second;
    std::sort(v.begin(), v.end());
    s.n = v.size();
    s.min = v.front();
    s.max = v.back();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return s;
}

std::string triple(const Stat& s, int decimals) {
    if (s.n == 0) return "-";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.*f/%.*f/%.*f", decimals, s.min, decimals, s.median, decimals, s.max);
    return buf;
}

// A figure of the program beside the bare window's: ratio of medians against a budget.
void compare_row(const std::string& title, const std::string& program_series, const std::string& bare_series,
                 const std::string& figure, int decimals, double ratio_budget) {
    Stat p = stat_of(program_series, figure), b = stat_of(bare_series, figure);
    double ratio = p.median / b.median;
    std::string verdict = "";
    if (ratio_budget > 0 && std::isfinite(ratio)) verdict = ratio <= ratio_budget ? "within" : "OVER";
    char budget[32] = "";
    if (ratio_budget > 0) std::snprintf(budget, sizeof budget, "<= %.2fx", ratio_budget);
    std::printf("  %-44s %-24s %-24s %6.2fx  %-9s %s\n", title.c_str(), triple(p, decimals).c_str(),
                triple(b, decimals).c_str(), ratio, budget, verdict.c_str());
}

// A figure of the program alone against an absolute budget (on the median, or on the
// maximum when `on_max`).
void program_row(const std::string& title, const std::string& series, const std::string& figure, int decimals,
                 double budget, bool on_max) {
    Stat p = stat_of(series, figure);
    std::string verdict;
    char b[48] = "";
    if (budget > 0 && p.n) {
        double v = on_max ? p.max : p.median;
        verdict = v <= budget ? "within" : "OVER";
        std::snprintf(b, sizeof b, "%s <= %g", on_max ? "max" : "median", budget);
    }
    std::printf("  %-58s %-26s n=%-3zu %-16s %s\n", title.c_str(), triple(p, decimals).c_str(), p.n, b, verdict.c_str());
}

// A control call to the local service over its plain-http port: its HTTPS workers are all
// taken by the hung requests, so the fixture's own control calls would wait behind them.
nlohmann::json plain_control(const devservice::testing::DevService& svc, const std::string& method,
                             const std::string& path) {
    CURL* curl = curl_easy_init();
    std::string url = svc.http_base_url() + path, body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) std::printf("  [program hung] control %s %s: %s\n", method.c_str(), path.c_str(), curl_easy_strerror(rc));
    return nlohmann::json::parse(body, nullptr, false);
}

std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// A state document with `count` tracked files, as the sync agent writes it.
void write_large_state(const fs::path& home, int count) {
    nlohmann::json files = nlohmann::json::object();
    char path[96];
    for (int i = 0; i < count; ++i) {
        std::snprintf(path, sizeof path, "/home/bench/Documents/project-%03d/chapter-%06d.md", i % 500, i);
        files[path] = {{"document_id", "doc_" + std::to_string(100000 + i)},
                       {"group_id", "grp_" + std::to_string(i % 37)},
                       {"hash", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
                       {"mtime", 1765000000.25 + i},
                       {"size", 1024 + i % 9000},
                       {"status", "synced"}};
    }
    nlohmann::json state = {{"files", files}, {"groups", nlohmann::json::object()}, {"tasks", nlohmann::json::object()}};
    fs::create_directories(home / ".velmora-desktop");
    std::ofstream(home / ".velmora-desktop/state.json") << state.dump(2);
}

// A settings file of about 60 MB (its roots list) and a state of 500,000 tracked files
// with 20,000 tasks, as a long-used installation may have.
void write_huge_files(const fs::path& home) {
    fs::create_directories(home / ".velmora-desktop");
    nlohmann::ordered_json roots = nlohmann::ordered_json::array();
    char name[96];
    for (int i = 0; i < 600000; ++i) {
        std::snprintf(name, sizeof name, "%s/Documents/roots/project-%07d-", home.c_str(), i);
        roots.push_back(std::string(name) + std::string(60, 'x'));
    }
    nlohmann::ordered_json cfg = {{"base_url", "https://api.velmora.example/api"}, {"root_path", roots[0]},
                                  {"root_paths", roots}, {"use_keychain", false}, {"skip_intro", true}};
    std::ofstream(home / ".velmora-desktop/config.json") << cfg.dump(2);
    nlohmann::json files = nlohmann::json::object(), tasks = nlohmann::json::object();
    char path[96];
    for (int i = 0; i < 500000; ++i) {
        std::snprintf(path, sizeof path, "/home/bench/Documents/project-%03d/chapter-%06d.md", i % 500, i);
        files[path] = {{"document_id", "doc_" + std::to_string(100000 + i)}, {"mtime", 1765000000.25 + i},
                       {"size", 1024 + i % 9000}};
    }
    for (int i = 0; i < 20000; ++i) tasks["doc_" + std::to_string(100000 + i)] = {{"status", "processing"}, {"progress", i % 100}};
    nlohmann::json state = {{"files", std::move(files)}, {"groups", nlohmann::json::object()}, {"tasks", std::move(tasks)},
                            {"agent", {{"status", "watching"}, {"progress", 40}, {"active_tasks", 3}}}};
    std::ofstream(home / ".velmora-desktop/state.json") << state.dump(2);
}

// Variants of the program's window for the drawing scenario, from VELMORA_BENCH_VARIANTS:
// "NAME:VAR=VALUE,VAR=VALUE;NAME:..." (for example "nocomp:WEBKIT_DISABLE_COMPOSITING_MODE=1;
// css:VELMORA_BENCH_PAGE_DIR=/tmp/page-variant"), each added to the environment of its windows.
std::vector<std::pair<std::string, std::map<std::string, std::string>>> bench_variants() {
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> variants;
    const char* spec = std::getenv("VELMORA_BENCH_VARIANTS");
    std::istringstream all(spec ? spec : "");
    for (std::string one; std::getline(all, one, ';');) {
        auto colon = one.find(':');
        if (one.empty() || colon == std::string::npos) continue;
        std::map<std::string, std::string> env;
        std::istringstream pairs(one.substr(colon + 1));
        for (std::string kv; std::getline(pairs, kv, ',');)
            if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        variants.emplace_back(one.substr(0, colon), env);
    }
    return variants;
}

// What drawing costs at start: the CPU seconds from start to 4 s after load, with each
// thread group's share, of the bare page, the bare window drawing the onboarding stage's
// hero line alone (the floor of that stage's drawing; as WebKit draws by default, and with
// the rasteriser and WebKit features the program picks here), the program signed out, signed in
// at a later start (the setup dialog opens) and at the first start after signing in (Get
// Started opens) and signed in with settings that name no user (no dialog opens: the splash
// shows uncovered), and each variant of the program's window (VELMORA_BENCH_VARIANTS) in
// those three ways; interleaved rounds. Answers the series in the order of their table.
std::vector<std::string> drawcost_scenario(int runs, const std::vector<std::string>& setup_flag,
                                           const fs::path& program_cache, const fs::path& program_home) {
    devservice::testing::DevService svc;
    const devservice::testing::SeededUser user = svc.add_user("drawcost-bench@velmora.local");
    // The settings a sign-in leaves (with the user's id, which the page's first-run dialogs
    // go by).
    const std::string config = nlohmann::json{{"base_url", svc.api_base()},
                                              {"auth_token", user.auth_token},
                                              {"user_id", user.user_id},
                                              {"use_keychain", false}}.dump(2);
    const fs::path signed_in_home = g_root / "home-drawcost-signed-in";
    fs::create_directories(signed_in_home / ".velmora-desktop");
    std::ofstream(signed_in_home / ".velmora-desktop/config.json") << config;
    // Signed in with settings that name no user (as the idle scenario's): the page opens no
    // first-run dialog, so the intro splash shows uncovered for its two seconds.
    const fs::path no_dialog_home = g_root / "home-drawcost-no-dialog";
    fs::create_directories(no_dialog_home / ".velmora-desktop");
    std::ofstream(no_dialog_home / ".velmora-desktop/config.json")
        << nlohmann::json{{"base_url", svc.api_base()}, {"auth_token", user.auth_token}, {"use_keychain", false}}.dump(2);
    int fresh = 0;
    auto first_home = [&] {
        fs::path home = g_root / ("home-drawcost-first-" + std::to_string(fresh++));
        fs::create_directories(home / ".velmora-desktop");
        std::ofstream(home / ".velmora-desktop/config.json") << config;
        return home;
    };
    const fs::path bare_cache = g_root / "warm-cache-drawcost-bare";
    std::vector<std::string> flags = setup_flag;
    flags.push_back("--threads");
    // Each window: its series and how to start it (a fresh home for each first start).
    std::vector<std::pair<std::string, std::function<ChildRun(bool)>>> windows;
    auto bare = [&](const std::string& name, const char* page, std::map<std::string, std::string> env) {
        windows.emplace_back(name, [=, &flags](bool measured) {
            std::vector<std::string> f = flags;
            f.push_back(page);
            return ChildRun{measured ? name : "", "bare", f, g_root / "home-drawcost-bare", bare_cache, env, nullptr};
        });
    };
    bare("bare page", "--bare-page", {});
    bare("bare hero", "--hero-page", {});
    {
        // The rasteriser, the WebKit features and the compositing the program picks on this
        // desktop.
        const auto rendering = velmora::shell::current_rendering_environment();
        std::map<std::string, std::string> as_program;
        if (velmora::shell::should_enable_cpu_rendering(rendering))
            as_program[velmora::shell::kCpuRenderingVariable] = "1";
        std::string features;
        for (const auto& f : velmora::shell::web_features_for(rendering)) features += (features.empty() ? "" : ",") + f;
        as_program["VELMORA_BENCH_WEB_FEATURES"] = features;
        if (const auto after = velmora::shell::composite_after_load_for(rendering))
            as_program["VELMORA_BENCH_COMPOSITE_AFTER_MS"] = std::to_string(after->count());
        bare("bare hero, drawn as the program draws", "--hero-page", as_program);
    }
    windows.emplace_back("program signed out", [&](bool measured) {
        return ChildRun{measured ? "program signed out" : "", "program", flags, program_home, program_cache, {}, nullptr};
    });
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> kinds{{"", {}}};
    std::size_t unvaried = 0;  // the windows before the variants
    for (auto& v : bench_variants()) kinds.push_back(v);
    for (const auto& [variant, extra] : kinds) {
        std::map<std::string, std::string> env = extra;
        env["SSL_CERT_FILE"] = svc.ca_file();
        const std::string suffix = variant.empty() ? "" : " [" + variant + "]";
        const std::string later = "program signed in" + suffix, first = "program first signed in" + suffix,
                          uncovered = "program signed in, no dialog" + suffix;
        windows.emplace_back(later, [=, &flags](bool measured) {
            return ChildRun{measured ? later : "", "program", flags, signed_in_home, program_cache, env, nullptr};
        });
        windows.emplace_back(first, [=, &flags, &first_home](bool measured) {
            return ChildRun{measured ? first : "", "program", flags, first_home(), program_cache, env, nullptr};
        });
        windows.emplace_back(uncovered, [=, &flags](bool measured) {
            return ChildRun{measured ? uncovered : "", "program", flags, no_dialog_home, program_cache, env, nullptr};
        });
        if (variant.empty()) unvaried = windows.size();
    }
    // One priming start of each window but the variants, which share their homes and caches
    // (the signed-in home's first start shows Get Started, so that its later starts open the
    // setup dialog), then the measured rounds, their order turning.
    for (std::size_t k = 0; k < unvaried; ++k) run_child(windows[k].second(false));
    const std::size_t n = windows.size();
    for (int i = 0; i < runs; ++i) {
        std::printf("round %d of %d (load average %s)\n", i + 1, runs, loadavg().c_str());
        for (std::size_t k = 0; k < n; ++k) run_child(windows[(i + k) % n].second(true));
    }
    std::vector<std::string> names;
    for (auto& w : windows) names.push_back(w.first);
    return names;
}

// The drawing scenario's tables: each window's CPU seconds beside the bare page's and the
// hero floor's, then the median CPU seconds of each thread group, window by window.
void drawcost_tables(const std::vector<std::string>& series) {
    // The budget is for the start to 4 s after load.
    const double after = bench::cpu_seconds_after_load();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", after);
    const std::string to = std::string("to ") + seconds + " s after load";
    std::printf("\nCPU seconds from start %s (min/median/max)\n", to.c_str());
    std::printf("  %-44s %-24s %-24s %7s  %s\n", "window", "window", "bare page", "ratio", "budget");
    for (const auto& s : series) {
        if (s == "bare page") continue;
        compare_row(s, s, "bare page", "cpu_s", 2, s.rfind("program", 0) == 0 && after == 4.0 ? 1.5 : 0);
    }
    std::printf("  %-44s %-24s %-24s %7s\n", "window", "window", "hero floor", "ratio");
    for (const auto& s : series)
        if (s.rfind("program", 0) == 0) compare_row(s, s, "bare hero, drawn as the program draws", "cpu_s", 2, 0);
    std::printf("  %-44s %-24s %-24s %7s\n", "start -> load finished (ms)", "window", "bare page", "ratio");
    for (const auto& s : series)
        if (s != "bare page") compare_row(s, s, "bare page", "load_ms", 0, 0);
    for (const char* part : {"thr_start:", "thr_load:"}) {
        std::printf("\nmedian CPU seconds by thread, %s %s\n", std::string(part) == "thr_start:" ? "start" : "load",
                    to.c_str());
        std::map<std::string, bool> groups;
        for (const auto& s : series)
            for (const auto& [figure, values] : g_series[s].figures)
                if (figure.rfind(part, 0) == 0) groups[figure.substr(std::strlen(part))] = true;
        std::printf("  %-28s", "thread");
        for (std::size_t k = 0; k < series.size(); ++k) std::printf(" %7s", ("w" + std::to_string(k + 1)).c_str());
        std::printf("\n");
        for (const auto& [group, unused] : groups) {
            std::vector<double> medians;
            double largest = 0;
            for (const auto& s : series) {
                Stat st = stat_of(s, part + group);
                medians.push_back(st.n ? st.median : 0);
                largest = std::max(largest, medians.back());
            }
            if (largest < 0.02) continue;  // two clock ticks: nothing to see
            std::printf("  %-28s", group.c_str());
            for (double m : medians) std::printf(" %7.2f", m);
            std::printf("\n");
        }
        for (std::size_t k = 0; k < series.size(); ++k) std::printf("    w%zu = %s\n", k + 1, series[k].c_str());
    }
}

int parent_main(int argc, char** argv) {
    int runs = 5, scenario_runs = 3;
    std::string only;
    bool no_setup = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--scenario-runs" && i + 1 < argc)
            scenario_runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--no-setup")
            no_setup = true;
        else {
            std::fprintf(stderr,
                         "usage: bench_shell [--runs N] [--scenario-runs M] [--only startup|idle|drawcost|large|hung|burst|bigarg|huge|memory] [--no-setup]\n");
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    g_self = fs::read_symlink("/proc/self/exe").string();
    char tmpl[] = "/tmp/velmora-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    g_root = tmpl;
    if (const char* user = std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"))
        std::printf("note: WEBKIT_SKIA_ENABLE_CPU_RENDERING=%s is not passed to the windows\n", user);
    std::printf("load average at start: %s (%u processors)\n", loadavg().c_str(), std::thread::hardware_concurrency());
    auto t_start = Clock::now();
    std::vector<std::string> setup_flag;
    if (no_setup) setup_flag.push_back("--no-setup");

    const fs::path warm_cache[2] = {g_root / "warm-cache-program", g_root / "warm-cache-bare"};
    const char* kinds[2] = {"program", "bare"};
    auto home_of = [](int k) { return g_root / (std::string("home-") + (k == 0 ? "program" : "bare")); };

    if (only.empty() || only == "startup") {
        // Three windows, in an order that turns each round: the program, the bare window
        // serving the program's page, and the bare window serving a bare page.
        const fs::path bare_page_home = g_root / "home-bare-page", bare_page_cache = g_root / "warm-cache-bare-page";
        auto start_run = [&](int k, const std::string& cache_kind, const fs::path& cache, bool warm) {
            auto flags = setup_flag;
            if (warm) flags.push_back("--idle");
            if (k == 2) {
                flags.push_back("--bare-page");
                return ChildRun{"bare page " + cache_kind, "bare", flags, bare_page_home, cache, {}, nullptr};
            }
            if (warm) flags.push_back("--bridge");
            if (warm && k == 0) flags.push_back("--bursts");
            return ChildRun{std::string(kinds[k]) + " " + cache_kind, kinds[k], flags, home_of(k), cache, {}, nullptr};
        };
        for (int k = 0; k < 3; ++k) {
            ChildRun priming = start_run(k, "warm", k == 2 ? bare_page_cache : warm_cache[k], false);
            priming.series.clear();
            run_child(priming);
        }
        for (int i = 0; i < runs; ++i) {
            std::printf("round %d of %d\n", i + 1, runs);
            int order[3] = {i % 3, (i + 1) % 3, (i + 2) % 3};
            for (int k : order) {
                fs::path cold = g_root / ("cold-cache-" + std::to_string(i) + "-" + std::to_string(k));
                run_child(start_run(k, "cold", cold, false));
                fs::remove_all(cold);
            }
            for (int k : order) run_child(start_run(k, "warm", k == 2 ? bare_page_cache : warm_cache[k], true));
        }
    }
    if (only == "idle") {
        // The start-up's page timing and idle CPU alone (no bridge figures): the program and
        // the bare page, warm, interleaved; and the program signed in at the local service
        // with Get Started open beside the bare page's same windows.
        const fs::path bare_page_home = g_root / "home-bare-page", bare_page_cache = g_root / "warm-cache-bare-page";
        devservice::testing::DevService svc;
        const devservice::testing::SeededUser user = svc.add_user("idle-bench@velmora.local");
        const fs::path dialog_home = g_root / "home-dialog";
        fs::create_directories(dialog_home / ".velmora-desktop");
        std::ofstream(dialog_home / ".velmora-desktop/config.json")
            << nlohmann::json{{"base_url", svc.api_base()}, {"auth_token", user.auth_token},
                              {"use_keychain", false}}.dump(2);
        const std::map<std::string, std::string> dialog_env{{"SSL_CERT_FILE", svc.ca_file()}};
        // The first start after signing in: a fresh home with the signed-in settings only (no
        // local storage yet), so the page opens its first-run dialog by itself.
        int first_starts = 0;
        auto first_signed_in_home = [&] {
            fs::path home = g_root / ("home-first-signed-in-" + std::to_string(first_starts++));
            fs::create_directories(home / ".velmora-desktop");
            fs::copy_file(dialog_home / ".velmora-desktop/config.json", home / ".velmora-desktop/config.json");
            return home;
        };
        auto idle_run = [&](int k, bool measured) {
            if (k == 3) {
                auto flags = setup_flag;
                if (measured) flags.push_back("--idle");
                return ChildRun{measured ? "program first signed in" : "", "program", flags, first_signed_in_home(),
                                warm_cache[0], dialog_env, nullptr};
            }
            auto flags = setup_flag;
            if (measured) flags.push_back("--idle");
            if (k == 0) return ChildRun{measured ? "program warm" : "", "program", flags, home_of(0), warm_cache[0], {}, nullptr};
            if (k == 2) {
                flags = setup_flag;
                if (measured) flags.push_back("--dialog");
                return ChildRun{measured ? "program dialog" : "", "program", flags, dialog_home, warm_cache[0], dialog_env,
                                nullptr};
            }
            flags.push_back("--bare-page");
            if (measured) flags.push_back("--dialog");
            return ChildRun{measured ? "bare page warm" : "", "bare", flags, bare_page_home, bare_page_cache, {}, nullptr};
        };
        // VELMORA_BENCH_IDLE_WINDOWS: the windows to run, as digits (0 program signed out, 1
        // bare page, 2 program with Get Started, 3 first start signed in); all by default.
        const char* windows = std::getenv("VELMORA_BENCH_IDLE_WINDOWS");
        auto wanted = [&](int k) { return !windows || !*windows || std::strchr(windows, '0' + k) != nullptr; };
        for (int k = 0; k < 4; ++k)
            if (wanted(k)) run_child(idle_run(k, false));
        for (int i = 0; i < runs; ++i) {
            std::printf("round %d of %d\n", i + 1, runs);
            for (int k : {i % 4, (i + 1) % 4, (i + 2) % 4, (i + 3) % 4})
                if (wanted(k)) run_child(idle_run(k, true));
        }
    }
    std::vector<std::string> drawcost_series;  // in the order of its table
    if (only == "drawcost") drawcost_series = drawcost_scenario(runs, setup_flag, warm_cache[0], home_of(0));
    if (only.empty() || only == "large") {
        fs::path home = g_root / "home-large";
        write_large_state(home, 100000);
        for (int i = 0; i < scenario_runs; ++i) {
            auto flags = setup_flag;
            flags.push_back("--large");
            run_child({"program large", "program", flags, home, warm_cache[0], {}, nullptr});
        }
    }
    if (only.empty() || only == "burst") {
        for (int i = 0; i < scenario_runs; ++i) {
            int order[2] = {i % 2, 1 - i % 2};
            for (int k : order) {
                auto flags = setup_flag;
                flags.push_back("--burst");
                run_child({std::string(kinds[k]) + " burst", kinds[k], flags, home_of(k), warm_cache[k], {}, nullptr});
            }
        }
    }
    if (only.empty() || only == "bigarg") {
        for (int i = 0; i < scenario_runs; ++i) {
            auto flags = setup_flag;
            flags.push_back("--bigarg");
            run_child({"program bigarg", "program", flags, g_root / "home-bigarg", warm_cache[0], {}, nullptr});
        }
    }
    if (only.empty() || only == "huge") {
        fs::path home = g_root / "home-huge";
        write_huge_files(home);
        for (int i = 0; i < scenario_runs; ++i) {
            auto flags = setup_flag;
            flags.push_back("--huge");
            // The bare window (serving the program's page) beside it, for the start gap.
            run_child({"bare huge", "bare", {"--huge"}, home, warm_cache[1], {}, nullptr});
            run_child({"program huge", "program", flags, home, warm_cache[0], {}, nullptr});
        }
    }
    if (only.empty() || only == "memory") {
        devservice::testing::DevService svc;
        // Every sign-in and capability check answers after 400 ms, the notification list after 250 ms.
        svc.script("/api/login", devservice::testing::Answer::json(401, {{"detail", "Invalid credentials"}}).after(400).repeat(0));
        svc.script("/api/capabilities", devservice::testing::Answer::json(200, {{"features", nlohmann::json::array()}}).after(400).repeat(0));
        svc.script("/api/notification_events", devservice::testing::Answer::json(200, nlohmann::json::array()).after(250).repeat(0));
        fs::path home = g_root / "home-memory";
        fs::create_directories(home / ".velmora-desktop");
        std::ofstream(home / ".velmora-desktop/config.json")
            << nlohmann::json{{"base_url", svc.api_base()}, {"auth_token", "bench-token"}, {"use_keychain", false},
                              {"skip_intro", true}}.dump(2);
        ChildRun run{"program memory", "program", setup_flag, home, warm_cache[0],
                     {{"VELMORA_BENCH_API_BASE", svc.api_base()}, {"SSL_CERT_FILE", svc.ca_file()}}, nullptr};
        run.flags.push_back("--memory");
        run_child(run);
    }
    if (only.empty() || only == "hung") {
        devservice::testing::DevService svc;
        for (int i = 0; i < scenario_runs; ++i) {
            svc.reset();
            svc.script("/api/login", devservice::testing::Answer::hanging(60000).repeat(0));
            ChildRun run{"program hung", "program", setup_flag, g_root / "home-hung", warm_cache[0],
                         {{"VELMORA_BENCH_API_BASE", svc.api_base()}, {"SSL_CERT_FILE", svc.ca_file()}}, nullptr};
            run.flags.push_back("--hung");
            run.on_wait = [&svc](const std::string& what) {
                // The measurements are done: the hung requests end (and no more hang).
                if (what == "release") {
                    plain_control(svc, "DELETE", "/_control/script");
                    plain_control(svc, "POST", "/_control/reset");
                    return;
                }
                // As many sign-in requests as the program sends at once, held at the service.
                std::size_t held = 0, seen = 0;
                auto stable_since = Clock::now(), until = Clock::now() + std::chrono::seconds(10);
                while (Clock::now() < until) {
                    auto log = plain_control(svc, "GET", "/_control/requests?path=%2Fapi%2Flogin");
                    held = log.is_object() && log["requests"].is_array() ? log["requests"].size() : 0;
                    if (held != seen) {
                        seen = held;
                        stable_since = Clock::now();
                    } else if (held > 0 && Clock::now() - stable_since > std::chrono::milliseconds(400)) {
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                g_series["program hung"].figures["hung_held_requests"].push_back(static_cast<double>(held));
            };
            run_child(run);
        }
    }

    double minutes = std::chrono::duration<double>(Clock::now() - t_start).count() / 60;
    std::printf("\nload average at the end: %s; %.1f min\n", loadavg().c_str(), minutes);
    std::printf("\nstart-up beside a bare page (the bare window serving a heading and one small script)\n");
    std::printf("min/median/max; ratio = program median / bare page median\n");
    std::printf("  %-44s %-24s %-24s %7s  %s\n", "figure", "program", "bare page", "ratio", "budget");
    compare_row("start -> load finished, warm cache (ms)", "program warm", "bare page warm", "load_ms", 0, 1.2);
    compare_row("start -> load finished, cold cache (ms)", "program cold", "bare page cold", "load_ms", 0, 1.2);
    compare_row("navigation -> first script statement (ms)", "program warm", "bare page warm", "first_script_ms", 0, 0);
    compare_row("navigation -> document arrived (ms)", "program warm", "bare page warm", "html_ms", 0, 0);
    compare_row("navigation -> DOMContentLoaded (ms)", "program warm", "bare page warm", "dcl_ms", 0, 0);
    compare_row("navigation -> first paint (ms)", "program warm", "bare page warm", "first_paint_ms", 0, 0);
    compare_row("navigation -> load event (ms)", "program warm", "bare page warm", "load_event_ms", 0, 0);
    compare_row("CPU s, start to 4 s after load, warm", "program warm", "bare page warm", "cpu_s", 2, 1.5);
    compare_row("CPU s, start to 4 s after load, cold", "program cold", "bare page cold", "cpu_s", 2, 1.5);
    compare_row("CPU s, start to 4 s after load, signed in", "program dialog", "bare page warm", "cpu_s", 2, 1.5);
    compare_row("CPU s, to 4 s after load, first start signed in", "program first signed in", "bare page warm", "cpu_s",
                2, 1.5);
    compare_row("start -> load finished, signed in (ms)", "program dialog", "bare page warm", "load_ms", 0, 0);
    compare_row("start -> load finished, first start signed in", "program first signed in", "bare page warm", "load_ms",
                0, 0);
    compare_row("idle CPU, signed out (% of a core)", "program warm", "bare page warm", "idle_cpu_pct", 2, 0);
    compare_row("Get Started open, its first 3 s (% of a core)", "program dialog", "bare page warm",
                "dialog_busy_cpu_pct", 2, 0);
    compare_row("Get Started open, its first 3 s: frames drawn", "program dialog", "bare page warm",
                "dialog_busy_frames", 0, 0);
    compare_row("Get Started open, 11 s to 41 s (% of a core)", "program dialog", "bare page warm",
                "dialog_idle_cpu_pct", 2, 2.0);
    compare_row("  of it the UI process", "program dialog", "bare page warm", "dialog_idle_ui_pct", 2, 0);
    compare_row("  of it the web process", "program dialog", "bare page warm", "dialog_idle_web_pct", 2, 0);
    compare_row("  of it the network process", "program dialog", "bare page warm", "dialog_idle_network_pct", 2, 0);
    compare_row("Get Started open, 11-41 s: frames drawn", "program dialog", "bare page warm", "dialog_idle_frames", 0, 0);
    compare_row("Get Started open, 11-41 s: document changes", "program dialog", "bare page warm",
                "dialog_idle_mutations", 0, 0);
    compare_row("Get Started open, 11-41 s: commands called", "program dialog", "bare page warm",
                "dialog_idle_commands", 0, 0);
    compare_row("  in bursts (calls within 250 ms of another)", "program dialog", "bare page warm",
                "dialog_idle_command_bursts", 0, 0);
    {
        // With VELMORA_BENCH_IDLE_THREADS: each thread group's CPU milliseconds in that window.
        std::set<std::string> groups;
        for (const char* s : {"program dialog", "bare page warm"})
            for (const auto& [figure, values] : g_series[s].figures)
                if (figure.rfind("dialog_idle_thr:", 0) == 0) groups.insert(figure);
        for (const auto& figure : groups)
            compare_row("  ms, " + figure.substr(std::strlen("dialog_idle_thr:")), "program dialog", "bare page warm",
                        figure, 0, 0);
    }
    compare_row("idle PSS of all processes, warm (MB)", "program warm", "bare page warm", "pss_mb", 1, 1.15);
    std::printf("\nbeside the bare window serving the program's page\n");
    std::printf("min/median/max; ratio = program median / bare median\n");
    compare_row("navigation -> first script statement (ms)", "program warm", "bare warm", "first_script_ms", 0, 0);
    compare_row("navigation -> document arrived (ms)", "program warm", "bare warm", "html_ms", 0, 0);
    compare_row("navigation -> DOMContentLoaded (ms)", "program warm", "bare warm", "dcl_ms", 0, 0);
    // The page's first frame beside the same page's in the bare window (a bare page's
    // heading paints before a 150 KB document could have arrived).
    compare_row("navigation -> first paint (ms)", "program warm", "bare warm", "first_paint_ms", 0, 1.2);
    compare_row("navigation -> load event (ms)", "program warm", "bare warm", "load_event_ms", 0, 0);
    compare_row("idle CPU, signed out (% of a core)", "program warm", "bare warm", "idle_cpu_pct", 2, 0);
    std::printf("  %-44s %-24s %-24s %7s  %s\n", "figure", "program", "bare window", "ratio", "budget");
    compare_row("start -> load finished, cold cache (ms)", "program cold", "bare cold", "load_ms", 0, 1.2);
    compare_row("start -> load finished, warm cache (ms)", "program warm", "bare warm", "load_ms", 0, 1.2);
    compare_row("start -> page committed, warm cache (ms)", "program warm", "bare warm", "committed_ms", 0, 0);
    compare_row("idle PSS of all processes, warm (MB)", "program warm", "bare warm", "pss_mb", 1, 1.15);
    compare_row("idle PSS of all processes, cold (MB)", "program cold", "bare cold", "pss_mb", 1, 1.15);
    compare_row("CPU s, start to 4 s after load, warm", "program warm", "bare warm", "cpu_s", 2, 0);
    compare_row("CPU s, start to 4 s after load, cold", "program cold", "bare cold", "cpu_s", 2, 0);
    compare_row("round trip, median of 1000 sequential (ms)", "program warm", "bare warm", "seq_median_ms", 3, 1.3);
    compare_row("round trip, p99 of 1000 sequential (ms)", "program warm", "bare warm", "seq_p99_ms", 3, 0);
    compare_row("1000 concurrent calls (ms)", "program warm", "bare warm", "concurrent_ms", 1, 1.3);
    std::printf("\nprogram only\n");
    program_row("round trip p99 of 1000 sequential calls (ms)", "program warm", "seq_p99_ms", 3, 2, false);
    program_row("Get Started still open at 41 s, signed in (1 = yes)", "program dialog", "dialog_still_open", 0, 0, false);
    for (const char* b : {"idle", "burst_get_file_filters", "burst_get_state", "burst_load_settings", "burst_open_url",
                          "burst_mix"})
        program_row(std::string("longest 1 ms timer gap, ") + b + " (ms)", "program warm",
                    std::string("stall_") + b + "_ms", 2, 16, true);
    program_row("get_state of 100,000 files: main-thread stall (ms)", "program large", "state_stall_ms", 1, 50, true);
    program_row("get_state of 100,000 files: call in the page (ms)", "program large", "state_call_ms", 0, 0, false);
    program_row("get_state of 100,000 files: files in the answer", "program large", "state_count", 0, 0, false);
    {
        Stat c = stat_of("program large", "state_call_ms"), j = stat_of("program large", "stateparse_call_ms");
        if (c.n || j.n)  // only when the large scenario ran
            std::printf("  %-44s %-24s %-24s %6.2fx  <= 3.00x   %s\n", "get_state round trip / JSON.parse of its text",
                        triple(c, 0).c_str(), triple(j, 0).c_str(), c.median / j.median,
                        c.median / j.median <= 3 ? "within" : "OVER");
    }
    // The 10 MB argument's round trip beside the 10 MB JSON.parse of the same window's page
    // (both taken in each window of the scenario, one after the other): in the large
    // scenario (a home with a 100,000-file state) and in a fresh home.
    for (const auto& [series, where] : {std::pair{"program large", "large state"}, {"program bigarg", "fresh home"}}) {
        const std::string in = std::string(", ") + where;
        program_row("10 MB string argument" + in + ": main-loop gap (ms)", series, "bigarg_stall_ms", 1, 50, true);
        program_row("10 MB string argument" + in + ": call in the page (ms)", series, "bigarg_call_ms", 0, 0, false);
        program_row("10 MB JSON.parse in the page" + in + " (ms)", series, "parse10mb_call_ms", 0, 0, false);
        Stat c = stat_of(series, "bigarg_call_ms"), j = stat_of(series, "parse10mb_call_ms");
        if (c.n == 0 && j.n == 0) continue;  // the scenario did not run
        std::printf("  %-44s %-24s %-24s %6.2fx  <= 3.00x   %s\n", ("10 MB round trip / JSON.parse" + in).c_str(),
                    triple(c, 0).c_str(), triple(j, 0).c_str(), c.median / j.median,
                    c.median / j.median <= 3 ? "within" : "OVER");
    }
    {
        Stat p = stat_of("program burst", "burst10k_page_ms"), i = stat_of("program burst", "burst10k_invoke_ms"),
             b = stat_of("bare burst", "burst10k_bare_ms");
        std::printf("  %-44s %-24s %-24s %6.2fx  <= 1.30x   %s\n", "10,000-call burst, page's recordClientMetric (ms)",
                    triple(p, 0).c_str(), triple(b, 0).c_str(), p.median / b.median,
                    p.median / b.median <= 1.3 ? "within" : "OVER");
        std::printf("  %-44s %-24s %-24s %6.2fx  <= 1.30x   %s\n", "10,000-call burst, interface invoke (ms)",
                    triple(i, 0).c_str(), triple(b, 0).c_str(), i.median / b.median,
                    i.median / b.median <= 1.3 ? "within" : "OVER");
    }
    program_row("10,000-call burst (page queue): longest main-loop gap (ms)", "program burst", "burst10k_page_stall_ms", 1,
                50, true);
    program_row("10,000-call burst (invoke): longest main-loop gap (ms)", "program burst", "burst10k_invoke_stall_ms", 1,
                50, true);
    program_row("start with 60 MB settings, 500,000-file state: gap (ms)", "program huge", "huge_start_stall_ms", 1, 50,
                true);
    {
        Stat p = stat_of("program huge", "huge_start_stall_ms"), b = stat_of("bare huge", "huge_start_stall_ms");
        std::printf("  %-44s %-24s %-24s %6.2fx\n", "start gap beside the bare window's (ms)", triple(p, 1).c_str(),
                    triple(b, 1).c_str(), p.median / b.median);
    }
    for (const char* f : {"load", "save", "clear"}) {
        program_row(std::string("huge files, ") + f + ": call in the page (ms)", "program huge",
                    std::string("huge_") + f + "_call_ms", 0, 0, false);
        {
            Stat c = stat_of("program huge", std::string("huge_") + f + "_call_ms"),
                 b = stat_of("program huge", std::string(f) == "clear" ? "huge_state_base_ms" : "huge_settings_base_ms");
            std::printf("  %-44s %-24s %-24s %6.2fx  <= 3.00x   %s\n",
                        (std::string("huge ") + f + " / parse+write once").c_str(), triple(c, 0).c_str(),
                        triple(b, 0).c_str(), c.median / b.median, c.median / b.median <= 3 ? "within" : "OVER");
        }
        program_row(std::string("huge files, ") + f + ": longest main-loop gap (ms)", "program huge",
                    std::string("huge_") + f + "_stall_ms", 1, 50, true);
        if (std::string(f) == "save")
            program_row("huge files, save: its call's JSON.stringify in the page (ms)", "program huge",
                        "huge_stringify_call_ms", 0, 0, false);
    }
    if (!drawcost_series.empty()) drawcost_tables(drawcost_series);
    for (const char* when : {"before", "round1", "round2", "round3", "round4", "after_idle"})
        for (const char* what : {"rss_mb", "malloc_held_mb", "malloc_in_use_mb", "rss_anon_mb", "threads"}) {
            const std::string f = std::string("mem_") + when + "_" + what;
            program_row("2,000 mixed calls per round, slow service: " + f, "program memory", f, 1, 0, false);
        }
    program_row("2,000 mixed calls per round: leaks the leak checker found", "program memory", "mem_lsan_leaks_found",
                0, 0, false);
    program_row("200 hung service calls: requests at the service (its pool: 48)", "program hung", "hung_held_requests", 0, 0,
                false);
    program_row("200 hung service calls: get_state answers in (ms)", "program hung", "hung_get_state_ms", 0, 50, true);
    program_row("200 hung service calls: load_settings answers in (ms)", "program hung", "hung_load_settings_ms", 0,
                50, true);
    program_row("200 hung service calls: all settled after (ms)", "program hung", "hung_settle_ms", 0, 0, false);
    program_row("200 hung service calls: program answers afterwards (1 = yes)", "program hung", "hung_alive_after", 0,
                0, false);
    for (const auto& [series, samples] : g_series)
        if (!samples.failures.empty())
            std::printf("  %s: %zu window(s) failed: %s\n", series.c_str(), samples.failures.size(),
                        samples.failures.front().c_str());
    std::error_code ignored;
    fs::remove_all(g_root, ignored);
    return 0;
}

int child_main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string kind = argv[2];
    bench::ChildOptions options;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--bridge") options.bridge = true;
        if (a == "--idle") options.idle = true;
        if (a == "--dialog") options.dialog = true;
        if (a == "--bare-page") options.bare_page = true;
        if (a == "--hero-page") options.hero_page = true;
        if (a == "--threads") options.threads = true;
        if (a == "--bursts") options.bursts = true;
        if (a == "--large") options.large = true;
        if (a == "--hung") options.hung = true;
        if (a == "--no-setup") options.no_setup = true;
        if (a == "--burst") options.burst = true;
        if (a == "--bigarg") options.bigarg = true;
        if (a == "--huge") options.huge = true;
        if (a == "--memory") options.memory = true;
    }
    int code = kind == "bare" ? bench::run_bare_window(options) : bench::run_program_window(options);
    std::fflush(nullptr);
    // Worker threads may still be inside a command: leave without static destructors.
    std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--child") return child_main(argc, argv);
    return parent_main(argc, argv);
}
