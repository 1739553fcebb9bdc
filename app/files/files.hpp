#pragma once
// The file commands of the page's browser, over the roots of the configuration. Each reads
// the configuration afresh, confines every path to its root (ensure_within_root) and
// answers one JSON value or one error text: the command's own short texts, the
// confinement texts, or the operating system's error text unchanged.
//
// Writes work below the opened root (see beneath.hpp): no link swapped in after the check
// can redirect them, nothing existing is ever replaced by write_file, rename_entry or
// move_entry, and delete_entry never removes the root.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"
#include "platform/http/client.hpp"

namespace velmora::files {

// Above this size a file is not sent whole as a preview.
inline constexpr std::uint64_t kMaxPreviewBytes = 50ull * 1024 * 1024;
inline constexpr std::uint64_t kDefaultTextBytes = 1000000;

// {root, path, items: [{name, is_dir, size, rel}]} in the order the folder yields them, as
// its compact JSON text (keys in byte order, non-ASCII as UTF-8, invalid UTF-8 as U+FFFD),
// written entry by entry as the folder is read: a long folder's answer is never built as a
// tree of values.
platform::Result<std::string> list_dir_text(const std::optional<std::string>& path,
                                            const std::optional<std::string>& root_path);
// The same answer as a value (its text parsed).
platform::Result<nlohmann::json> list_dir(const std::optional<std::string>& path,
                                          const std::optional<std::string>& root_path);
// {name, kind, mime, text, truncated} or {name, kind, mime, data_base64}.
platform::Result<nlohmann::json> read_file(const std::string& rel_path, std::optional<std::uint64_t> max_bytes);
// Writes a new file; an existing name gets the first free "name (n).ext". Answers null.
platform::Result<nlohmann::json> write_file(const std::string& rel_path, const std::string& data_base64);
platform::Result<nlohmann::json> create_folder(const std::string& name, const std::optional<std::string>& parent);
platform::Result<nlohmann::json> rename_entry(const std::string& rel_path, const std::string& new_name);
platform::Result<nlohmann::json> move_entry(const std::string& rel_src, const std::string& rel_dst_dir);
platform::Result<nlohmann::json> delete_entry(const std::string& rel_path);
platform::Result<nlohmann::json> delete_entry(platform::http::Transport& transport, const std::string& rel_path);
platform::Result<nlohmann::json> create_group_for_folder(const std::string& name,
                                                         const std::optional<std::string>& parent);
platform::Result<nlohmann::json> create_group_for_folder(platform::http::Transport& transport,
                                                         const std::string& name,
                                                         const std::optional<std::string>& parent);
// {copied, dest, include_subfolders, skipped}.
platform::Result<nlohmann::json> import_folder(const std::string& source_path, const std::string& dest_folder,
                                               std::optional<bool> include_subfolders);
// The path that open_path hands to the desktop's opener: the active root joined with
// `rel_path`, confined to it (the shell starts the opener; open_root takes its text as is).
platform::Result<std::string> open_path_target(const std::string& rel_path);
// open_root's text, unchanged, when it is an absolute path; refused with a logged reason
// otherwise: "Invalid path" for one holding a NUL, which the opener's argument list would
// cut short, and a text starting with "-", which the opener would read as an option.
platform::Result<std::string> open_root_target(const std::string& root);

// The entry that `rel` names, confined by its own path: the folder that holds it passes
// ensure_within_root and its last component is a plain name, so a symbolic link is judged
// by where it is, never by where it leads. A path whose last component is "." or ".." (or
// that ends in "/") is confined whole.
platform::Result<std::filesystem::path> confine_own_path(const std::string& root, const std::string& rel);

// The state key of a confined path: the root text, then the path below it in lexical
// normal form ("./a" and "x/../a" give the key of "a"), invalid UTF-8 as U+FFFD.
std::string state_key(const std::string& root, const std::filesystem::path& confined);

// Removes the `files` records at or below the key; true when any was there.
bool drop_file_records(nlohmann::json& state, const std::string& key);

}  // namespace velmora::files
