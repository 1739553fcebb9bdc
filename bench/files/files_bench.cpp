// Timed figures of the file walks beside the standard tools on the same tree, in one run:
//   list_dir of a folder of 10,000 entries      vs  find DIR -maxdepth 1 -printf '%s %y\n'
//   (the answer's text, as the command hands it to the bridge)
//   candidate counting, 100,000 files in 1,000 folders (tracked map empty, and full)
//                                               vs  find DIR -printf '%s %T@\n'
//   the records of that state read from its text  vs  parsing its two members
//   estimate_sync on those files, all tracked in a state file of about 30 MB, the state
//   unchanged and just written                  vs  find DIR -printf '%s %T@\n'
//   import_folder of 10,000 files (1 GB)        vs  cp -r
// Each pair is run alternately, several rounds; the figure is the ratio of the medians.
// Usage: bench_files [work folder] (default: a fresh folder under /tmp; removed at the end)
#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "app/config/config.hpp"
#include "app/config/paths.hpp"
#include "app/files/candidates.hpp"
#include "app/files/files.hpp"
#include "app/config/state.hpp"
#include "app/sync/sync.hpp"
#include "platform/json/json.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()>& fn) {
    auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs a program with its output sent to /dev/null and waits for it.
void run_tool(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        std::perror("posix_spawnp");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << argv[0] << " failed\n";
        std::exit(1);
    }
}

void write_file(const fs::path& p, std::size_t size) {
    static const std::string chunk(1 << 20, 'x');
    std::ofstream out(p, std::ios::binary);
    for (std::size_t left = size; left > 0;) {
        std::size_t n = std::min(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

void report(const char* what, const std::vector<double>& ours, const std::vector<double>& tool, const char* tool_name,
            double budget) {
    double a = median(ours), b = median(tool);
    std::fflush(stdout);
    double load[1] = {0};
    (void)::getloadavg(load, 1);
    char limit[24] = "";
    if (budget > 0) std::snprintf(limit, sizeof limit, " (budget %.1f)", budget);
    std::printf("%-44s ours %9.2f ms  %-8s %9.2f ms  ratio %.2f%s  load %.2f\n", what, a * 1e3, tool_name, b * 1e3,
                a / b, limit, load[0]);
}

// One record as the sync agent writes it.
nlohmann::json tracked_entry(std::size_t n, double mtime) {
    return {{"size", 3},
            {"mtime", mtime},
            {"document_id", "doc-" + std::to_string(n) + "-0123456789abcdef0123456789abcdef"},
            {"group_id", "g0"},
            {"uploaded_ts", 1700000000.123456},
            {"sha256", std::string(64, 'a')}};
}

// The state of a long-used installation: the records, the ten group folders of `groups` mapped.
nlohmann::json long_used_state(nlohmann::json files, const fs::path& groups) {
    nlohmann::json groups_map = nlohmann::json::object();
    for (int g = 0; g < 10; ++g)
        groups_map["g" + std::to_string(g)] = (groups / ("Group " + std::to_string(g) + " [g" + std::to_string(g) + "]")).string();
    return {{"files", std::move(files)}, {"groups", groups_map}, {"tasks", nlohmann::json::object()}};
}

// The records of a state read from its text, beside parsing the document's two members and
// taking the records from it.
void records_beside_parse(const std::string& state_text, int rounds) {
    std::vector<double> scanned, parsed;
    for (int round = 0; round < rounds; ++round) {
        scanned.push_back(seconds([&] {
            if (velmora::files::sync_record_from_text(state_text).tracked.size() != 100000) std::exit(1);
        }));
        parsed.push_back(seconds([&] {
            auto doc = platform::json::parse_picked(state_text, [](std::string_view k) { return k == "files" || k == "groups"; });
            if (!doc || velmora::files::tracked_file_meta_from_state(*doc).size() != 100000 ||
                velmora::files::mapped_folders_from_state(*doc).size() != 10)
                std::exit(1);
        }));
    }
    char what[80];
    std::snprintf(what, sizeof what, "records of a %.0f MB state", static_cast<double>(state_text.size()) / 1e6);
    report(what, scanned, parsed, "parse", 0);
}

}  // namespace

// VELMORA_BENCH_ONLY=list|count|import runs one of the three; =records only reads the
// records of the same state, made in memory (no files), in more rounds.
bool wanted(const char* part) {
    const char* only = std::getenv("VELMORA_BENCH_ONLY");
    return !only || !*only || std::string(only) == part;
}

int main(int argc, char** argv) {
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("velmora-bench-files-" + std::to_string(::getpid()));
    fs::create_directories(work);
    ::setenv("HOME", (work / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (work / "home/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (work / "home/.local/share").c_str(), 1);
    const fs::path root = work / "root";
    fs::create_directories(root);
    auto cfg = velmora::config::DesktopConfig::defaults();
    cfg.use_keychain = false;
    cfg.root_path = root.string();
    cfg.root_paths = {cfg.root_path};
    if (!velmora::config::write_cfg(cfg)) return 1;

    if (wanted("list")) {
    // 1. A flat folder of 10,000 entries: files of a few sizes and some folders.
    const fs::path flat = root / "Flat";
    fs::create_directories(flat);
    for (int i = 0; i < 10000; ++i) {
        if (i % 10 == 0) fs::create_directory(flat / ("dir " + std::to_string(i)));
        else write_file(flat / ("file " + std::to_string(i) + ".md"), static_cast<std::size_t>(i % 7));
    }
    {
        std::vector<double> ours, tool;
        for (int round = 0; round < 15; ++round) {
            // The command's whole work: the answer's text as the bridge sends it.
            std::string text;
            ours.push_back(seconds([&] {
                auto out = velmora::files::list_dir_text(std::string("Flat"), std::nullopt);
                if (!out) std::exit(1);
                text = std::move(*out);
            }));
            if (nlohmann::json::parse(text)["items"].size() != 10000) std::exit(1);
            tool.push_back(seconds([&] { run_tool({"find", flat.string(), "-maxdepth", "1", "-printf", "%s %y\\n"}); }));
        }
        report("list_dir, 10,000 entries", ours, tool, "find", 1.2);
    }
    }

    if (const char* only = std::getenv("VELMORA_BENCH_ONLY"); only && std::string(only) == "records") {
        const fs::path groups = work / "groups";
        nlohmann::json files = nlohmann::json::object();
        for (int g = 0; g < 10; ++g)
            for (int d = 0; d < 100; ++d)
                for (int f = 0; f < 100; ++f)
                    files[(groups / ("Group " + std::to_string(g) + " [g" + std::to_string(g) + "]") / ("folder " + std::to_string(d)) /
                           ("doc " + std::to_string(f) + ".pdf"))
                              .string()] = tracked_entry(files.size(), 1765000000.123456789 + f);
        records_beside_parse(platform::json::dump_pretty(long_used_state(std::move(files), groups)), 15);
    }

    if (wanted("count")) {
    // 2. 100,000 files in 1,000 folders: 10 group folders of 100 folders of 100 files.
    const fs::path groups = work / "groups";
    for (int g = 0; g < 10; ++g) {
        const fs::path gf = groups / ("Group " + std::to_string(g) + " [g" + std::to_string(g) + "]");
        for (int d = 0; d < 100; ++d) {
            const fs::path dir = gf / ("folder " + std::to_string(d));
            fs::create_directories(dir);
            for (int f = 0; f < 100; ++f) write_file(dir / ("doc " + std::to_string(f) + ".pdf"), 3);
        }
    }
    {
        velmora::files::TrackedMap tracked;
        const velmora::files::TrackedMap empty;
        for (int g = 0; g < 10; ++g)
            for (int d = 0; d < 100; ++d)
                for (int f = 0; f < 100; ++f)
                    tracked[groups.string() + "/Group " + std::to_string(g) + " [g" + std::to_string(g) + "]/folder " +
                            std::to_string(d) + "/doc " + std::to_string(f) + ".pdf"] = {3, 0.0};
        std::vector<double> ours_empty, ours_full, tool;
        for (int round = 0; round < 7; ++round) {
            ours_empty.push_back(seconds([&] {
                auto c = velmora::files::estimate_candidate_counts({groups.string()}, empty);
                if (c.candidate_count != 100000 || c.new_count != 100000) std::exit(1);
            }));
            ours_full.push_back(seconds([&] {
                auto c = velmora::files::estimate_candidate_counts({groups.string()}, tracked);
                if (c.candidate_count != 100000 || c.changed_count != 100000) std::exit(1);
            }));
            tool.push_back(seconds([&] { run_tool({"find", groups.string(), "-printf", "%s %T@\\n"}); }));
        }
        report("candidates, 100,000 files, none tracked", ours_empty, tool, "find", 1.2);
        report("candidates, 100,000 files, all tracked", ours_full, tool, "find", 1.2);
    }
    {
        // The estimate_sync command whole, as the setup dialog calls it: the settings, the
        // state file of a long-used installation (every file tracked, unchanged, with the
        // members the agent records: about 30 MB) and the walk of the group folders.
        nlohmann::json files = nlohmann::json::object();
        for (const auto& e : fs::recursive_directory_iterator(groups)) {
            if (!e.is_regular_file()) continue;
            struct stat st;
            if (::stat(e.path().c_str(), &st) != 0) std::exit(1);
            files[e.path().string()] = tracked_entry(files.size(), static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
        }
        if (!velmora::config::write_state(long_used_state(std::move(files), groups))) return 1;
        const auto state_size = fs::file_size(velmora::config::state_path());
        auto counted = cfg;
        counted.root_path = groups.string();
        counted.root_paths = {groups.string()};
        if (!velmora::config::write_cfg(counted)) return 1;
        const auto state_text = [&] { std::ifstream in(velmora::config::state_path(), std::ios::binary); return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()); }();
        auto estimate = [&] {
            auto answer = velmora::sync::estimate_sync();
            if (!answer || (*answer)["unchanged_count"] != 100000) {
                std::cerr << (answer ? answer->dump() : answer.error()) << "\n";
                std::exit(1);
            }
        };
        // Again and again on one state (the setup dialog's refresh points), and once after
        // each write of the state (as the agent's).
        std::vector<double> again, written, tool;
        for (int round = 0; round < 7; ++round) {
            again.push_back(seconds(estimate));
            tool.push_back(seconds([&] { run_tool({"find", groups.string(), "-printf", "%s %T@\\n"}); }));
            const fs::path tmp = velmora::config::state_path().string() + ".bench";
            std::ofstream(tmp) << state_text;
            fs::rename(tmp, velmora::config::state_path());
            written.push_back(seconds(estimate));
        }
        records_beside_parse(state_text, 7);
        char what[80];
        std::snprintf(what, sizeof what, "estimate_sync, %.0f MB state unchanged", state_size / 1e6);
        report(what, again, tool, "find", 1.2);
        std::snprintf(what, sizeof what, "estimate_sync, %.0f MB state just written", state_size / 1e6);
        report(what, written, tool, "find", 1.2);
        if (!velmora::config::write_cfg(cfg)) return 1;
        if (!velmora::config::write_state(velmora::config::state_skeleton())) return 1;
    }
    }

    if (wanted("import")) {
    // 3. Import of 10,000 files of 100 kB (1 GB) in 100 folders.
    const fs::path source = work / "source";
    for (int d = 0; d < 100; ++d) {
        const fs::path dir = source / ("part " + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 100; ++f) write_file(dir / ("doc " + std::to_string(f) + ".pdf"), 100 * 1000);
    }
    {
        std::vector<double> ours, tool;
        const fs::path cp_dest = work / "cp-dest";
        auto run_cp = [&] {
            tool.push_back(seconds([&] { run_tool({"cp", "-r", source.string(), cp_dest.string()}); }));
        };
        auto run_ours = [&] {
            ours.push_back(seconds([&] {
                auto out = velmora::files::import_folder(source.string(), "Imported", true);
                if (!out || (*out)["copied"] != 10000) {
                    std::cerr << (out ? out->dump() : out.error()) << "\n";
                    std::exit(1);
                }
            }));
        };
        // The order alternates so that neither side always follows the other's writeback.
        for (int round = 0; round < 6; ++round) {
            fs::remove_all(root / "Imported");
            fs::remove_all(cp_dest);
            ::sync();
            if (round % 2) run_cp(); else run_ours();
            ::sync();
            if (round % 2) run_ours(); else run_cp();
        }
        report("import_folder, 10,000 files (1 GB)", ours, tool, "cp -r", 1.3);
    }
    }
    if (argc <= 1) fs::remove_all(work);
    return 0;
}
