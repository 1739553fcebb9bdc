#pragma once
// Shared by the settings and state files: a process-wide lock per file, held around each
// read-change-write, one reader that never blocks, and the rule that a file which exists
// but cannot be used is moved aside (to "<name>.corrupt-<unix time>") before anything
// replaces it.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace velmora::config::detail {

// Recursive so that a writer called inside a read-change-write takes it again safely.
std::recursive_mutex& config_file_lock();
std::recursive_mutex& state_file_lock();

// Which file a path names, as far as telling a rewrite apart goes: a replacement by rename
// is another inode, a change in place another size or change time.
struct FileIdentity {
    unsigned long long dev = 0, ino = 0;
    long long size = 0, mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at `path` (not following a link), or none.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// The file that the settings or state file at `path` stands for: `path` itself, or, when
// it is a symbolic link (a dotfile manager keeps the user's files elsewhere and links
// them in), the file its chain of links leads to, which need not exist yet: a dangling
// link reads as no file, and the first write creates its target beside it. A chain that
// loops or ends at something other than a regular file (a folder, a FIFO) answers `path`
// itself: that link is what cannot be used, and what is moved aside, never the thing it
// leads to.
std::filesystem::path own_file_target(const std::filesystem::path& path);

// What a settings or state file holds.
struct OwnFile {
    enum class Kind {
        missing,   // no file of that name
        text,      // a regular file holding valid UTF-8 (`text`)
        unusable,  // something else: a directory, FIFO, socket, device or symbolic link,
                   // a file that cannot be read, or bytes that are not UTF-8 (`problem`)
    };
    Kind kind = Kind::missing;
    std::string text;
    std::string problem;
    // The file the text was read from, when it stayed the same file during the read.
    std::optional<FileIdentity> identity;
};

// Reads the file at `path` without blocking and without following a link
// (platform::fs::read_regular_file). Unless a test has replaced the reader (below).
OwnFile read_own_file(const std::filesystem::path& path);

// Tests only: the reader that read_own_file uses for every path, to inject errors that
// cannot be provoked for real as root (EIO, EACCES). Nothing restores the real reader.
using FileReader = std::function<platform::Result<std::optional<std::string>>(const std::filesystem::path&)>;
void set_file_reader_for_tests(FileReader reader);
// Whether a test has replaced the reader: every read then goes to it (no kept parse).
bool file_reader_replaced_for_tests();

// Notes that the file `read` came from read as a usable file (its text parsed), so that
// move_aside_if_unusable need not read and parse it again while it is still that file.
void remember_usable(const std::filesystem::path& path, const OwnFile& read);

// When something exists at `path` that does not read as a usable file (read_own_file
// answers unusable, or `usable` rejects its text), renames it to
// "<path>.corrupt-<unix time>" (never replacing an existing file) and prints one line
// naming both and why. A missing file is left alone, and so is the very file that
// remember_usable last noted for this path (unchanged since it was read). Fails (and the caller must not
// write) when such a file could not be moved.
platform::Status move_aside_if_unusable(const std::filesystem::path& path, const std::function<bool(std::string_view)>& usable,
                            std::string_view tag);

}  // namespace velmora::config::detail
