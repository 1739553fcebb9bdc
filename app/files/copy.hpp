#pragma once
// The copy walks of the folder import: eligible files only (is_allowed_file_name),
// folders that should_skip_dir rejects not entered, links and special files passed over.
// Target folders are made below the opened destination without following links, and each
// file lands by atomic replacement (a temporary file beside it, renamed over the target),
// so a failed copy never leaves a half-written file under the target's name.
#include <cstdint>
#include <string>

#include "platform/core/result.hpp"

namespace velmora::files {

struct CopyCounts {
    std::uint64_t copied = 0;
    std::uint64_t skipped = 0;
};

// Every eligible file of `source` and its subfolders, at the same relative place (exact
// name bytes) under the folder `dest_dir`. Stops at the first error, with its text.
platform::Status copy_folder_recursive(const std::string& source, int dest_dir, CopyCounts& counts);
// The eligible files directly in `source`, under their names as text.
platform::Status copy_folder_top_level(const std::string& source, int dest_dir, CopyCounts& counts);

}  // namespace velmora::files
