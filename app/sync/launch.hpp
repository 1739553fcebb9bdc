#pragma once
// Where the sync agent is found, the environment and command lines it is started with,
// and the display forms of the diagnostic lines about it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/settings.hpp"
#include "platform/process/process.hpp"

namespace velmora::sync {

inline constexpr std::string_view kAgentMissing = "Bundled sync agent missing. Reinstall Velmora Desktop.";

// The agent's candidate paths beside a program in `exe_dir`, in search order.
std::vector<std::filesystem::path> sidecar_candidates(const std::filesystem::path& exe_dir);

// The search with its inputs given: `override_path` (the value of VELMORA_SIDECAR, when
// set and Unicode) first, then the candidates of `exe_dir`. A path that does not exist,
// or that is the running program itself (same device and inode as `self`), is passed
// over.
std::optional<std::filesystem::path> find_sidecar_from(const std::optional<std::string>& override_path,
                                                       const std::filesystem::path& exe_dir,
                                                       const std::filesystem::path& self);

// find_sidecar_from with VELMORA_SIDECAR, the program's directory and /proc/self/exe.
std::optional<std::filesystem::path> find_sidecar();

// PYTHONPATH for the agent: the development module directory beside a build tree, then
// the inherited entries; nothing unless that directory holds the agent's own package (a
// folder "velmora_desktop").
std::optional<std::string> pythonpath_with_repo_from(const std::filesystem::path& exe_dir,
                                                     const std::optional<std::string>& inherited);
std::optional<std::string> pythonpath_with_repo();

// Adds VELMORA_AUTH_TOKEN (when the settings hold a token) and VELMORA_AGENT_NOTIFY_MODE.
void apply_auth_env(platform::process::SpawnOptions& options, const config::DesktopConfig& cfg);

// The process set-up every launch shares: the agent's path, PYTHONPATH, the token
// variables, standard input from the null device, both outputs to pipes, a process group
// of its own and the kill signal when this program ends.
platform::process::SpawnOptions agent_spawn_options(const std::filesystem::path& agent,
                                                     std::vector<std::string> args,
                                                     const config::DesktopConfig& cfg);

// The three command lines (without the program).
std::vector<std::string> continuous_args(const std::string& base, std::optional<bool> generate_feedback,
                                         const std::vector<std::string>& roots);
std::vector<std::string> once_args(const std::string& base, std::optional<bool> generate_feedback,
                                   const std::vector<std::string>& roots);
std::vector<std::string> repair_args(const std::string& base, std::optional<bool> process_missing,
                                     const std::vector<std::string>& roots);

// Display forms: "text" with backslash escapes, ["a", "b"], Some(...) / None.
std::string quoted_form(std::string_view text);
std::string list_form(const std::vector<std::string>& items);
std::string optional_text(const std::optional<std::string>& value);
std::string optional_flag(const std::optional<bool>& value);
std::string optional_number(const std::optional<int>& value);
inline std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace velmora::sync
