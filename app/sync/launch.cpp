/*
 * Finds the agent executable and builds what is needed to start it: argument lists, environment
 * and spawn options. The functions ending in _from work on paths and values passed in, while their
 * short wrappers read the environment and the program's own location. agent_spawn_options joins
 * the parts, taking a list such as continuous_args returns and adding PYTHONPATH and the sign-in
 * variables. The helpers at the end are separate and turn values into quoted text.
 */
#include "app/sync/launch.hpp"

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/config/paths.hpp"
#include "platform/text/utf8.hpp"

namespace velmora::sync {

namespace fs = std::filesystem;

namespace {

// Unset and invalid UTF-8 both give nothing, but a variable set to the empty string comes back as
// an empty string, which callers have to handle.
std::optional<std::string> unicode_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !platform::text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// The file system reports metadata for the path, following links.
bool exists(const fs::path& path, struct stat* st) { return ::stat(path.c_str(), st) == 0; }

}  // namespace

// Order matters, since find_sidecar_from takes the first usable entry. The ".." parts stay in the
// path for the file system to resolve: from /w/a/b/c the last two entries lie in /w/sidecar.
std::vector<fs::path> sidecar_candidates(const fs::path& exe_dir) {
    return {exe_dir / "velmora-sync",
            exe_dir / "VelmoraSync",
            exe_dir / "velmora-desktop",
            exe_dir / ".." / "Resources" / "velmora-sync",
            exe_dir / ".." / "Resources" / "VelmoraSync",
            exe_dir / ".." / ".." / ".." / "sidecar" / "velmora-sync",
            exe_dir / ".." / ".." / ".." / "sidecar" / "VelmoraSync"};
}

std::optional<fs::path> find_sidecar_from(const std::optional<std::string>& override_path, const fs::path& exe_dir,
                                          const fs::path& self) {
    // Device and inode identify the file itself, so a link or second name for the running program
    // is recognised too. If this stat fails, the comparison is skipped and existence alone
    // decides.
    struct stat self_st {};
    const bool know_self = ::stat(self.c_str(), &self_st) == 0;
    auto usable = [&](const fs::path& path) {
        struct stat st {};
        if (!exists(path, &st)) return false;
        // Starting the running program as its own agent would start another client.
        return !(know_self && st.st_dev == self_st.st_dev && st.st_ino == self_st.st_ino);
    };
    // An override that is empty, missing or the running program itself is passed over without an
    // error, and the search goes on with the candidates.
    if (override_path && !override_path->empty() && usable(*override_path)) return fs::path(*override_path);
    for (const auto& candidate : sidecar_candidates(exe_dir))
        if (usable(candidate)) return candidate;
    return std::nullopt;
}

std::optional<fs::path> find_sidecar() {
    // stat follows the /proc/self/exe link, so the identity check sees the running executable
    // whatever path it was started by.
    return find_sidecar_from(unicode_env("VELMORA_SIDECAR"), config::exe_dir(), "/proc/self/exe");
}

std::optional<std::string> pythonpath_with_repo_from(const fs::path& exe_dir, const std::optional<std::string>& inherited) {
    const fs::path dev = exe_dir / ".." / ".." / "desktop";
    // The agent's environment holds the sign-in token, and the first PYTHONPATH entry wins
    // over every installed module: the folder goes first only when it is a development
    // tree of the agent, holding the agent's own package, not any folder that happens to
    // be called "desktop" two levels up (for ~/.local/bin, that is ~/desktop).
    struct stat st {};
    if (!exists(dev / "velmora_desktop", &st) || !S_ISDIR(st.st_mode)) return std::nullopt;
    std::vector<std::string> entries{dev.string()};
    // Inherited entries keep their order behind the development folder, empty ones included:
    // "/x::/y" yields "/x", "" and "/y".
    if (inherited) {
        std::size_t start = 0;
        for (;;) {
            std::size_t end = inherited->find(':', start);
            entries.push_back(inherited->substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // A colon inside an entry cannot be expressed in PYTHONPATH. The inherited pieces were
        // split at colons, so just the development folder can fail here; the answer is then
        // nothing and agent_spawn_options leaves the variable alone.
        if (entries[i].find(':') != std::string::npos) return std::nullopt;
        if (i) joined += ':';
        joined += entries[i];
    }
    if (!platform::text::is_valid_utf8(joined)) return std::nullopt;
    return joined;
}

std::optional<std::string> pythonpath_with_repo() {
    return pythonpath_with_repo_from(config::exe_dir(), unicode_env("PYTHONPATH"));
}

void apply_auth_env(platform::process::SpawnOptions& options, const config::DesktopConfig& cfg) {
    // Without a token the variable is not set here at all, rather than set to an empty string.
    if (cfg.auth_token) options.env_set["VELMORA_AUTH_TOKEN"] = *cfg.auth_token;
    options.env_set["VELMORA_AGENT_NOTIFY_MODE"] = "off";
}

platform::process::SpawnOptions agent_spawn_options(const fs::path& agent, std::vector<std::string> args,
                                                     const config::DesktopConfig& cfg) {
    platform::process::SpawnOptions options;
    options.program = agent.string();
    // A relative agent path is run as a path, never looked up on PATH.
    if (options.program.find('/') == std::string::npos) options.program = "./" + options.program;
    options.args = std::move(args);
    if (auto pythonpath = pythonpath_with_repo()) options.env_set["PYTHONPATH"] = *pythonpath;
    apply_auth_env(options, cfg);
    options.stdin_mode = platform::process::Stream::Null;
    options.stdout_mode = platform::process::Stream::Pipe;
    // Both outputs are pipes, so whoever starts the agent must keep reading them: a full pipe
    // blocks the agent's writes.
    options.stderr_mode = platform::process::Stream::Pipe;
    // The group kills in agents.cpp signal the negated pid, which works because the agent leads
    // its own group.
    options.new_process_group = true;
    // The tray's Quit leaves through _Exit without stopping agents first, so their end then rests
    // on this signal.
    options.parent_death_signal = SIGKILL;
    return options;
}

namespace {

std::vector<std::string> with_roots(std::vector<std::string> args, const std::vector<std::string>& roots) {
    for (const auto& root : roots) {
        args.push_back("--root");
        args.push_back(root);
    }
    return args;
}

}  // namespace

// An unset feedback choice acts like true: neither adds a flag. With base B, false and the root /a
// the result is --api B sync --no-feedback --watch --root /a.
std::vector<std::string> continuous_args(const std::string& base, std::optional<bool> generate_feedback,
                                         const std::vector<std::string>& roots) {
    std::vector<std::string> args{"--api", base, "sync"};
    if (generate_feedback == false) args.push_back("--no-feedback");
    args.push_back("--watch");
    return with_roots(std::move(args), roots);
}

// Same list as continuous_args but without --watch.
std::vector<std::string> once_args(const std::string& base, std::optional<bool> generate_feedback,
                                   const std::vector<std::string>& roots) {
    std::vector<std::string> args{"--api", base, "sync"};
    if (generate_feedback == false) args.push_back("--no-feedback");
    return with_roots(std::move(args), roots);
}

std::vector<std::string> repair_args(const std::string& base, std::optional<bool> process_missing,
                                     const std::vector<std::string>& roots) {
    std::vector<std::string> args{"--api", base, "repair"};
    // Three cases, unlike the feedback flag: true and false each send their own flag, and an unset
    // value sends none, leaving the choice to the agent.
    if (process_missing) args.push_back(*process_missing ? "--process-missing" : "--no-process-missing");
    return with_roots(std::move(args), roots);
}

std::string quoted_form(std::string_view text) {
    std::string out = "\"";
    // Unsigned matters: where char is signed, bytes from 0x80 up would be negative, pass the test
    // for control characters and break UTF-8 text into escapes. As it is, they are copied
    // unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Quoting the items keeps a comma inside one apart from the separators; an empty list gives "[]".
std::string list_form(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted_form(items[i]);
    }
    return out + "]";
}

// An empty string gives Some("") and so stays distinct from an absent value, None.
std::string optional_text(const std::optional<std::string>& value) {
    return value ? "Some(" + quoted_form(*value) + ")" : "None";
}
std::string optional_flag(const std::optional<bool>& value) {
    return value ? "Some(" + flag(*value) + ")" : "None";
}
std::string optional_number(const std::optional<int>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

}  // namespace velmora::sync
