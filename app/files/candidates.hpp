#pragma once
// The sync candidates: the eligible files of the folders a sync pass takes up in each root
// (its group folders, "{name} [{id}]" directly in the root, and the folders the state's
// group map maps inside it), found by one folder walk that both the sync estimate and the
// stand-in sync agent use, so that what the estimate counts is what the agent takes up.
// Loose files and plain folders of a root are never uploaded and never counted. The
// functions only read and never fail: whatever cannot be read is left out.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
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

// The folders of the state's group map ("groups": each group id to a path or a list of
// paths), each path without trailing "/" to its group id.
using MappedFolders = std::unordered_map<std::string, std::string>;

// The "files" records of state.json in the settings directory: an integer "size" and a
// numeric "mtime" when present; members that are not objects are left out. Empty when the
// file is missing or not JSON.
TrackedMap read_tracked_file_meta();
// The same from a parsed state document.
TrackedMap tracked_file_meta_from_state(const nlohmann::json& state);
MappedFolders mapped_folders_from_state(const nlohmann::json& state);

// What a pass needs of state.json: the tracked records and the group map, from one read
// of the file (only those two members are built). Both empty when it is missing or not JSON.
// Kept while the file stays the same version (device, inode, size, change times): any
// write of it gives a new version, which is read anew.
struct SyncRecord {
    TrackedMap tracked;
    MappedFolders mapped;
};
std::shared_ptr<const SyncRecord> read_sync_record();
// The same from the text of a state file: exactly the records that parsing the whole
// document and taking both members from it gives, for any text, read without building
// the document.
SyncRecord sync_record_from_text(std::string_view text);

// True for "{anything}[{id}]" with a non-empty id of ASCII letters, digits, "-" and "_".
bool is_group_folder_name(std::string_view name);

// A folder the walk enters: a group folder or mapped folder of a root (depth 1 and more:
// the number of components below the root) or a folder below one.
struct CandidateFolder {
    std::string_view path;      // the folder's path bytes
    std::string_view key;       // its path text: the root joined with the path inside it, U+FFFD for bad bytes
    std::string_view name;      // its own name bytes (the root's whole text for a mapped root)
    std::string_view group_id;  // the group its files go to: the innermost mapped folder's or group folder's
    std::string_view root;      // the root as passed in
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

// Walks, root by root in the order given, the folders a pass takes up: every directory
// directly in the root whose name is a group folder name (not a link to one), and every
// folder of `mapped` that lies in the root or is the root itself, matched by its path as
// written below the root or below the root's canonical path (the group map stores
// canonical paths). Each such folder is walked to the bottom: `on_folder` (when set) for
// every folder entered, each before what lies in it, and `on_file` for every eligible
// file. A mapped folder met inside another walked folder is walked once, as its own, so
// that each file of a root is handed out once with the innermost group. Folders that
// cannot be read are skipped, folders for which should_skip_dir holds are not entered
// (a mapped folder is walked whatever its name), links are never followed, also not on
// the way from the root to a mapped folder. Nothing is read from file contents and no
// status is read for a file unless the visitor asks.
void walk_sync_candidates(const std::vector<std::string>& roots, const MappedFolders& mapped,
                          const CandidateFileVisitor& on_file, const CandidateFolderVisitor& on_folder = {});

// The modification time of a status in seconds since the Unix epoch; nothing before it.
std::optional<double> modification_seconds(const struct stat& st);

// The unchanged test: a record with both a size and a time, the file's time known, the
// same size and the times at most 1 s apart.
bool unchanged_since_recorded(const TrackedFileMeta& meta, std::uint64_t size, std::optional<double> mtime);

// Counts every candidate of walk_sync_candidates as new (no record), unchanged (the
// unchanged test passes) or changed (anything else, also a file whose status cannot be
// read).
CandidateCounts estimate_candidate_counts(const std::vector<std::string>& roots, const TrackedMap& tracked,
                                          const MappedFolders& mapped = {});

// estimate_candidate_counts of the roots against read_sync_record's records and group
// map, with the same counts. A state written since the last read is read on a second
// thread while the folders are walked with the last read's group map (walked again when
// the new one differs); the first read of the process comes before the walk.
CandidateCounts estimate_state_counts(const std::vector<std::string>& roots);

}  // namespace velmora::files
