#pragma once
// Shared by the settings and state files: a process-wide lock per file, held around each
// read-change-write, and the rule that a file which exists but cannot be used is moved
// aside (to "<name>.corrupt-<unix time>") before anything replaces it.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

#include "platform/core/result.hpp"

namespace velmora::config::detail {

// Recursive so that a writer called inside a read-change-write takes it again safely.
std::recursive_mutex& config_file_lock();
std::recursive_mutex& state_file_lock();

// When `path` holds a regular file whose content `usable` rejects, renames it to
// "<path>.corrupt-<unix time>" (never replacing an existing file) and prints one line
// naming both. A missing file, or one that cannot be read, is left alone. Fails (and the
// caller must not write) only when such a file could not be moved.
platform::Status move_aside_if_unusable(const std::filesystem::path& path, const std::function<bool(std::string_view)>& usable,
                            std::string_view tag);

}  // namespace velmora::config::detail
