#pragma once
// The sync candidates: every eligible file under the roots, found by one folder walk that
// both the sync estimate and the stand-in sync agent use, so that what the estimate counts
// is what the agent takes up. The functions only read and never fail: whatever cannot be
// read is left out.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// A folder the walk enters: a root (depth 0) or a folder below one.
struct CandidateFolder {
    std::string_view path;  // the folder's path bytes
    std::string_view key;   // its path text: the root joined with the path inside it, U+FFFD for bad bytes
    std::string_view name;  // its own name bytes (the root's whole text for a root)
    int depth = 0;
};

// An eligible file the walk meets: a regular file (links are neither followed nor
// counted) whose name passes the file filter, in a folder that is not skipped.
struct CandidateFile {
    const std::string& key;       // the file's path text, the key of its tracked record
    const CandidateFolder* folder;
    const char* name;             // the entry's name bytes
    int dirfd;                    // the open folder, for reads relative to it
    const struct stat* known;     // the entry's own status when the walk already has it

    // The entry's own status (links not followed), read only when asked for.
    bool status(struct stat& out) const;
    // The file's path bytes.
    std::string path() const;
};

using CandidateFileVisitor = std::function<void(const CandidateFile&)>;
using CandidateFolderVisitor = std::function<void(const CandidateFolder&)>;

// Walks each root's whole folder tree in turn, in the order given: `on_folder` (when set)
// for every folder entered, the root first and each folder before what lies in it, and
// `on_file` for every eligible file. Folders that cannot be read are skipped, folders for
// which should_skip_dir holds are not entered, links are not followed; nested roots are
// walked once each. Nothing is read from file contents and no status is read for a file
// unless the visitor asks.
void walk_sync_candidates(const std::vector<std::string>& roots, const CandidateFileVisitor& on_file,
                          const CandidateFolderVisitor& on_folder = {});

// The modification time of a status in seconds since the Unix epoch; nothing before it.
std::optional<double> modification_seconds(const struct stat& st);

// The unchanged test: a record with both a size and a time, the file's time known, the
// same size and the times at most 1 s apart.
bool unchanged_since_recorded(const TrackedFileMeta& meta, std::uint64_t size, std::optional<double> mtime);

// Counts every candidate of walk_sync_candidates as new (no record), unchanged (the
// unchanged test passes) or changed (anything else, also a file whose status cannot be
// read).
CandidateCounts estimate_candidate_counts(const std::vector<std::string>& roots, const TrackedMap& tracked);

}  // namespace velmora::files
