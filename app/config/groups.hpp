#pragma once
// Group folders: the folder-to-group map (the `groups` object of the local state), the
// folder names of new groups ("{name} [{id}]"), and the group metadata file
// ".velmora-group.json" inside a group folder.
//
// The map helpers change an in-memory state; callers wrap them in update_state() so the
// read-change-write of state.json holds the state lock.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"

namespace velmora::config {

inline constexpr std::string_view kGroupMetaFileName = ".velmora-group.json";
inline constexpr std::string_view kTrashFolderName = ".velmora-trash";

// "{cleaned name} [{group_id}]": letters and digits of any script and " -[]_" are kept,
// every other character becomes "_"; the result is trimmed; "Group" when empty.
std::string safe_group_folder_name(std::string_view name, std::string_view group_id);

// The id between the last "]" and the nearest "[" before it; nothing when there is no
// such pair, when a "/" or "\" lies between them, or when the id would be empty.
std::optional<std::string> group_id_from_folder_name(std::string_view name);

// One map value as a list: a string gives itself, an array its string elements, anything
// else nothing.
std::vector<std::string> group_paths_from_value(const nlohmann::json& value);

// Adds the path to the group (creating it); false when it was already there.
bool group_paths_insert(nlohmann::json& groups, std::string_view group_id, std::string_view path);
// Drops the path and everything below it ("/"-separated) from every group; a group left
// without paths is removed. True when anything changed.
bool group_paths_remove_prefix(nlohmann::json& groups, std::string_view prefix);
// Renames every path equal to `old_path` to `new_path` (paths below it are untouched).
bool group_paths_replace_exact(nlohmann::json& groups, std::string_view old_path, std::string_view new_path);

// Writes {"group_id": id, "name": trimmed name (left out when blank)} to the folder's
// metadata file by atomic replacement.
platform::Status write_group_meta_file(const std::filesystem::path& folder, std::string_view group_id,
                                       const std::optional<std::string>& name);

// Deletes every group metadata file in the folder tree (not entering folders that
// should_skip_dir rejects, nor symbolic links). Adds one to `removed` per deleted file
// and one text to `errors` per failure ("Failed to remove {}: {}", "Failed to read {}: {}").
// The folder is opened as named; below it the walk goes through descriptors
// (remove_group_meta_at).
void remove_group_meta_recursive(const std::filesystem::path& folder, std::size_t& removed,
                                 std::vector<std::string>& errors);
// The same walk in the folder opened as `dirfd` (`shown` is its path for the messages):
// every entry is examined and opened below its folder's descriptor without following a
// link, so a folder swapped for a link during the walk is not entered. An entry that
// cannot be examined is skipped; one that cannot be opened or listed adds "Failed to read
// {}: {}", and the walk goes on. The descriptor stays open.
void remove_group_meta_at(int dirfd, const std::filesystem::path& shown, std::size_t& removed,
                          std::vector<std::string>& errors);

}  // namespace velmora::config
