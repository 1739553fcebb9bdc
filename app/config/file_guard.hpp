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
};

// Reads the file at `path` without blocking and without following a link
// (platform::fs::read_regular_file). Unless a test has replaced the reader (below).
OwnFile read_own_file(const std::filesystem::path& path);

// Tests only: the reader that read_own_file uses for every path, to inject errors that
// cannot be provoked for real as root (EIO, EACCES). Nothing restores the real reader.
using FileReader = std::function<platform::Result<std::optional<std::string>>(const std::filesystem::path&)>;
void set_file_reader_for_tests(FileReader reader);

// When something exists at `path` that does not read as a usable file (read_own_file
// answers unusable, or `usable` rejects its text), renames it to
// "<path>.corrupt-<unix time>" (never replacing an existing file) and prints one line
// naming both and why. A missing file is left alone. Fails (and the caller must not
// write) when such a file could not be moved.
platform::Status move_aside_if_unusable(const std::filesystem::path& path, const std::function<bool(std::string_view)>& usable,
                            std::string_view tag);

}  // namespace velmora::config::detail
