#pragma once
// File-system helpers: operating-system error texts, whole-file reading, durable atomic
// replacement of a file, and the path tests that confinement to a folder needs.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace platform::fs {

// "{description} (os error {N})", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// A path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// A byte string as valid UTF-8, invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The whole content of a file; the error is the os error text.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates a directory and its missing ancestors (0777 less the umask); an existing
// directory is fine.
Status create_dirs(const std::filesystem::path& dir);

// Replaces the file at `path` by `data` so that readers see the old or the new content,
// never a mixture, and the new content survives a crash once this returns:
//  1. the parent directory is created when missing ("Invalid path" for a path without
//     a parent: the empty path or "/");
//  2. the data goes to a temporary file ".{name}.{pid}.{nanoseconds}.tmp" beside the
//     target, created exclusively, without following links, mode 0600;
//  3. the temporary file is flushed to disk and renamed over the target;
//  4. the directory is flushed so the rename itself is durable.
// A failed step removes the temporary file and answers its os error text.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data);

// lstat-based existence: a symbolic link counts as existing even when dangling.
bool exists_no_follow(const std::filesystem::path& path);
// stat-based existence: follows links.
bool exists_follow(const std::filesystem::path& path);
bool is_dir_follow(const std::filesystem::path& path);
bool is_regular_file_follow(const std::filesystem::path& path);
bool is_symlink(const std::filesystem::path& path);

// realpath(3): absolute, every link, "." and ".." resolved; the error is the os error text.
Result<std::filesystem::path> canonicalize(const std::filesystem::path& path);

// True when `path`'s components start with all of `base`'s components (equality counts):
// /a/b2 is not within /a/b. Compares texts exactly.
bool is_within(const std::filesystem::path& base, const std::filesystem::path& path);

// Renames `from` to `to` without ever replacing an existing `to`.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform::fs
