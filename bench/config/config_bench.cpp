// Timed figures of the settings and state commands on huge files, each beside the time of
// parsing and writing the same file once with the JSON library alone (read the text,
// parse it, dump it pretty, write it and flush it), in interleaved rounds of one run:
//   - load_settings (the compact answer text it sends) and save_settings of the
//     page's record, on a settings file of about 60 MB (its roots list);
//   - clear_tasks on a state of 500,000 tracked files and 20,000 tasks.
// No display is needed; the secret store is not used (use_keychain is off, and without a
// session bus the store fails fast).
//
//   build/bench/config/bench_config [--runs N] [--settings-mb M] [--files N]
//
// Figures: min / median / max over the rounds and the ratio of medians to the baseline,
// with its budget (3x).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config/commands.hpp"
#include "app/config/paths.hpp"
#include "platform/json/json.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& p, const std::string& text) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror("open");
        std::exit(1);
    }
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            std::perror("write");
            std::exit(1);
        }
        done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
}

// The baseline: the file parsed and written once by the JSON library alone.
double parse_and_write_once(const fs::path& file, const fs::path& copy, bool ordered) {
    auto t0 = Clock::now();
    std::string text = read_text(file);
    if (ordered)
        write_text(copy, nlohmann::ordered_json::parse(text).dump(2));
    else
        write_text(copy, nlohmann::json::parse(text).dump(2));
    return ms_since(t0);
}

// A settings record whose roots list makes the file about `mb` megabytes.
nlohmann::ordered_json huge_settings(const fs::path& home, std::size_t mb) {
    nlohmann::ordered_json roots = nlohmann::ordered_json::array();
    const std::string pad(60, 'x');
    char name[64];
    std::size_t bytes = 0;
    for (int i = 0; bytes < mb * 1000 * 1000; ++i) {
        std::snprintf(name, sizeof name, "/roots/project-%07d-", i);
        std::string root = (home / "Documents").string() + name + pad;
        bytes += root.size() + 8;  // quotes, comma, newline and indentation
        roots.push_back(std::move(root));
    }
    return nlohmann::ordered_json{
        {"base_url", "https://api.velmora.example/api"}, {"auth_token", nullptr}, {"user_id", "u_bench"},
        {"root_path", roots[0]}, {"root_paths", roots}, {"polling_sec", 5}, {"notify", true},
        {"include_own_activities", false}, {"auto_start_sync", false}, {"minimize_on_launch", false},
        {"close_behavior", "ask"}, {"close_behavior_prompted", false}, {"notif_aggregate_enabled", true},
        {"notif_os_summary_enabled", true}, {"notif_bundle_window_sec", 120}, {"notif_popup_cooldown_sec", 1200},
        {"analytics_opt_in", false}, {"diagnostics_opt_in", true}, {"use_sidecar", true},
        {"mirror_remote_deletes", true}, {"confirm_remote_deletes", true}, {"delete_to_trash", true},
        {"include_own_documents_in_feedback", true}, {"default_publish", true}, {"skip_intro", true},
        {"theme", "system"}, {"density", "compact"}, {"accent", "blue"}, {"motion", "system"},
        {"avatar_emoji", ""}, {"use_keychain", false}};
}

// A state as the sync agent writes it: `files` tracked files and `tasks` sync tasks.
nlohmann::json huge_state(int files, int tasks) {
    nlohmann::json f = nlohmann::json::object();
    char path[96];
    for (int i = 0; i < files; ++i) {
        std::snprintf(path, sizeof path, "/home/bench/Documents/project-%03d/chapter-%06d.md", i % 500, i);
        f[path] = {{"document_id", "doc_" + std::to_string(100000 + i)},
                   {"mtime", 1765000000.25 + i},
                   {"size", 1024 + i % 9000}};
    }
    nlohmann::json t = nlohmann::json::object();
    for (int i = 0; i < tasks; ++i)
        t["doc_" + std::to_string(100000 + i)] = {{"status", "processing"}, {"progress", i % 100},
                                                  {"path", "/home/bench/Documents/chapter-" + std::to_string(i) + ".md"}};
    return {{"files", std::move(f)},
            {"groups", nlohmann::json::object()},
            {"tasks", std::move(t)},
            {"agent", {{"status", "watching"}, {"progress", 40}, {"active_tasks", 3}}}};
}

struct Stat {
    double min = 0, median = 0, max = 0;
};

Stat stat_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    Stat s;
    if (v.empty()) return s;
    s.min = v.front();
    s.max = v.back();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return s;
}

void row(const std::string& title, const std::vector<double>& command, const std::vector<double>& baseline) {
    Stat c = stat_of(command), b = stat_of(baseline);
    double ratio = c.median / b.median;
    std::printf("  %-40s %8.0f/%8.0f/%8.0f %8.0f/%8.0f/%8.0f %6.2fx  <= 3.00x %s\n", title.c_str(), c.min, c.median,
                c.max, b.min, b.median, b.max, ratio, ratio <= 3.0 ? "within" : "OVER");
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5, files = 500000;
    std::size_t settings_mb = 60;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--settings-mb" && i + 1 < argc)
            settings_mb = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
        else if (a == "--files" && i + 1 < argc)
            files = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: bench_config [--runs N] [--settings-mb M] [--files N]\n");
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    char tmpl[] = "/tmp/velmora-bench-config-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path home = tmpl;
    setenv("HOME", home.c_str(), 1);
    const fs::path dir = velmora::config::cfg_dir();
    fs::create_directories(dir);
    const fs::path cfg_file = velmora::config::cfg_path(), state_file = velmora::config::state_path();
    const fs::path copy = home / "baseline-copy.json";

    const nlohmann::ordered_json settings = huge_settings(home, settings_mb);
    write_text(cfg_file, settings.dump(2));
    // What the page sends back: the record as load_settings gave it.
    const nlohmann::json page_cfg = nlohmann::json::parse(settings.dump());
    const nlohmann::json state = huge_state(files, 20000);
    const std::string state_text = platform::json::dump_pretty(state);
    std::printf("settings file %.1f MB (%zu roots); state file %.1f MB (%d files)\n",
                static_cast<double>(fs::file_size(cfg_file)) / 1e6, settings["root_paths"].size(),
                static_cast<double>(state_text.size()) / 1e6, files);

    std::map<std::string, std::vector<double>> fig;
    for (int r = 0; r < runs; ++r) {
        // Settings: the baseline between the commands, so drift weighs on all alike.
        fig["settings_base"].push_back(parse_and_write_once(cfg_file, copy, true));
        auto t0 = Clock::now();
        auto answer = velmora::config::load_settings_text();
        fig["load_settings"].push_back(ms_since(t0));
        if (!answer || answer->size() < settings_mb * 900 * 1000) {
            std::printf("load_settings answered %zu bytes\n", answer ? answer->size() : 0);
            return 1;
        }
        fig["settings_base"].push_back(parse_and_write_once(cfg_file, copy, true));
        t0 = Clock::now();
        auto saved = velmora::config::save_settings(page_cfg);
        fig["save_settings"].push_back(ms_since(t0));
        if (!saved) {
            std::printf("save_settings failed: %s\n", saved.error().c_str());
            return 1;
        }

        // State: written fresh each round (clear_tasks removes the tasks).
        write_text(state_file, state_text);
        fig["state_base"].push_back(parse_and_write_once(state_file, copy, false));
        t0 = Clock::now();
        auto cleared = velmora::config::clear_tasks();
        fig["clear_tasks"].push_back(ms_since(t0));
        if (!cleared) {
            std::printf("clear_tasks failed: %s\n", cleared.error().c_str());
            return 1;
        }
        std::printf("round %d of %d: load %.0f ms, save %.0f ms, clear_tasks %.0f ms\n", r + 1, runs,
                    fig["load_settings"].back(), fig["save_settings"].back(), fig["clear_tasks"].back());
    }
    std::printf("\nmin/median/max (ms); ratio = command median / baseline median\n");
    std::printf("  %-40s %-26s %-26s %7s\n", "figure", "command", "parse+write once", "ratio");
    row("load_settings, 60 MB settings", fig["load_settings"], fig["settings_base"]);
    row("save_settings, 60 MB settings", fig["save_settings"], fig["settings_base"]);
    row("clear_tasks, 500,000-file state", fig["clear_tasks"], fig["state_base"]);
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return 0;
}
