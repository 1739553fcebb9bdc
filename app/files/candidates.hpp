#pragma once
// Counting the sync candidates of the roots' group folders against what the local state
// says about each tracked file. Both functions only read and never fail: whatever cannot
// be read is left out of the counts.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::files {

struct TrackedFileMeta {
    std::optional<std::uint64_t> size;
    std::optional<double> mtime;
};

using TrackedMap = std::unordered_map<std::string, TrackedFileMeta>;

struct CandidateCounts {
    std::uint64_t candidate_count = 0;
    std::uint64_t new_count = 0;
    std::uint64_t changed_count = 0;
    std::uint64_t unchanged_count = 0;
    bool operator==(const CandidateCounts&) const = default;
};

// The "files" records of state.json in the settings directory: an integer "size" and a
// numeric "mtime" when present; members that are not objects are left out. Empty when the
// file is missing or not JSON.
TrackedMap read_tracked_file_meta();
// The same from a parsed state document.
TrackedMap tracked_file_meta_from_state(const nlohmann::json& state);

// True for "{anything}[{id}]" with a non-empty id of ASCII letters, digits, "-" and "_".
bool is_group_folder_name(std::string_view name);

// Walks every group folder directly in each root (links not followed, skipped folders
// not entered) and counts its eligible files as new, changed (size differs, or time more
// than 1 s away, or the record lacks either) or unchanged.
CandidateCounts estimate_candidate_counts(const std::vector<std::string>& roots, const TrackedMap& tracked);

}  // namespace velmora::files
