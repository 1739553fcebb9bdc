#pragma once
// The roots (the user's document folders) and the confinement of page-given paths to a
// root: the gate of every file command that takes a path.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config/settings.hpp"
#include "platform/core/result.hpp"

namespace velmora::config {

// Trimmed (Unicode white space) and without trailing "/" and "\" (keeping the first
// character, so "///" gives "/"); nothing when blank.
std::optional<std::string> normalize_root_path(std::string_view root);

struct RootList {
    std::string root_path;                // the first of root_paths
    std::vector<std::string> root_paths;  // never empty
};

// root_path (when not blank) then every entry of root_paths, each normalised, blanks and
// exact repeats dropped, order kept; an empty result becomes the default root alone.
RootList normalize_root_paths(std::string_view root_path, const std::vector<std::string>& root_paths);

// Confines `path` (relative to the root, or absolute) to `root`, creating the root when
// it does not exist. Answers the path as built (the root joined with a relative path, or
// the absolute path as given; a path that does not exist yet comes back with "." and
// ".." folded). Fails with "Path outside root" when the path, followed through every
// symbolic link, leaves the root, when it ends in or passes through a dangling link, or
// when it holds a NUL; with "Absolute path not allowed" for an absolute component after
// the root; with the os error text when the root cannot be created or resolved.
platform::Result<std::filesystem::path> ensure_within_root(std::string_view root, std::string_view path);

struct RootMatch {
    std::string root;             // exactly as listed
    std::filesystem::path path;   // what ensure_within_root answered
};

// The first root (in list order) that confines the path; nothing when none does.
std::optional<RootMatch> resolve_root_for_path(std::string_view path, const std::vector<std::string>& roots);

// Checks a new file or folder name (trimmed for the check only): "Name cannot be empty",
// "Invalid name" ("." and "..", or a NUL inside), "Name must not contain path separators".
platform::Status validate_single_component(std::string_view name);

// Every folder the reset of user data cleans: root_path, root_paths, then the folders of
// the group path map (groups in key order), trimmed, blanks and exact repeats dropped,
// first occurrence and order kept.
std::vector<std::string> collect_cleanup_roots(const DesktopConfig& cfg, const nlohmann::json& state);

}  // namespace velmora::config
