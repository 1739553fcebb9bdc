#pragma once
// File-system helpers: operating-system error texts, whole-file reading, durable atomic
// replacement of a file, the removal of temporary files that interrupted replacements left
// behind, and the path tests that confinement to a folder needs.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/result.hpp"

namespace platform::fs {

// "{description} (os error {N})", e.g. "No such file or directory (os error 2)". The one
// form of every operating-system error the program shows or logs.
std::string os_error_text(int err);

// A path as UTF-8 text, ill-formed sequences replaced by U+FFFD (platform::text).
std::string path_text(const std::filesystem::path& path);

// A path holding a NUL byte names no file: a system call would read it only up to the NUL,
// which is another path. Every helper below refuses such a path as the system refuses an
// invalid argument ("Invalid argument (os error 22)"; the tests answer false).
bool has_nul(const std::filesystem::path& path);

// The whole content of a file; the error is the os error text.
Result<std::string> read_file(const std::filesystem::path& path);

// The whole content of a regular file that `path` names itself, for files the program owns
// and others may have tampered with: the file is opened without following a symbolic link
// and without blocking (a FIFO or device in its place cannot hold up the caller), and only
// a regular file is read. Nothing (no value) when no file of that name exists (ENOENT, or
// ENOTDIR: an ancestor is no directory); an error
// text when something exists but cannot be read as a regular file: "Not a regular file"
// for a directory, FIFO, socket or device, the os error text otherwise (a symbolic link
// gives ELOOP, "Too many levels of symbolic links (os error 40)").
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path);

// Creates a directory and its missing ancestors (0777 less the umask); an existing
// directory is fine.
Status create_dirs(const std::filesystem::path& dir);

// Replaces the file at `path` by `data` so that readers see the old or the new content,
// never a mixture, and the new content survives a crash once this returns:
//  1. the parent directory is created when missing ("Invalid path" for a path without
//     a parent: the empty path or "/");
//  2. the data goes to a temporary file ".{name}.{pid}.{nanoseconds}.tmp" beside the
//     target (see temp_file_name), created exclusively, without following links, mode 0600;
//  3. the temporary file is flushed to disk and renamed over the target;
//  4. the directory is flushed so the rename itself is durable.
// A failed step removes the temporary file and answers its os error text.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data);

// The temporary name write_file_atomic uses for `target_name`, written by process `pid` at
// `nanos` nanoseconds since the Unix epoch: ".{target_name}.{pid}.{nanos}.tmp" ("tmp" in
// place of a name that is empty or not UTF-8).
std::string temp_file_name(std::string_view target_name, pid_t pid, std::uint64_t nanos);

// What a temporary name of write_file_atomic tells: the writer's pid and when it wrote.
struct TempFileName {
    pid_t pid = 0;
    std::uint64_t nanos = 0;
};
// Nothing when `name` is not of the form temp_file_name gives.
std::optional<TempFileName> parse_temp_file_name(std::string_view name);

// Whether the process that wrote a temporary file at `nanos` may still be running: its pid
// exists and the process with that pid did not start after the write (a pid reused by a
// later process does not count). Errs on the side of "running" when unsure.
bool temp_writer_may_be_running(const TempFileName& temp);

// Removes the temporary files of write_file_atomic directly in `dir` whose writer is no
// longer running: regular files (links are not followed) owned by this user and named as
// temp_file_name gives. Answers how many were removed; a missing or unreadable directory
// removes nothing.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir);

// An exclusive advisory lock (flock) on a file or directory, shared by every process that
// takes it the same way; released when the object goes. Locks held through two open calls
// exclude each other even within one process, so take it once per process and operation.
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    bool held() const { return fd_ >= 0; }

    // Locks `path` (opened without following a link), waiting at most `wait` for another
    // holder to let go. Errors: the os error text of the open, or "{path} is locked by
    // another process" after the wait.
    static Result<FileLock> acquire(const std::filesystem::path& path, std::chrono::milliseconds wait);
    // The same for a lock file that is created (empty, mode 0600) when missing.
    static Result<FileLock> acquire_file(const std::filesystem::path& path, std::chrono::milliseconds wait);

private:
    explicit FileLock(int fd) : fd_(fd) {}
    static Result<FileLock> lock_fd(int fd, const std::filesystem::path& path, std::chrono::milliseconds wait);
    int fd_ = -1;
};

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
