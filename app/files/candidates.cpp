#include "app/files/candidates.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/config/filters.hpp"
#include "app/config/groups.hpp"
#include "app/config/paths.hpp"
#include "app/config/shared_read.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace velmora::files {

namespace {

enum class Kind { File, Dir, Other, Unreadable };

// The entry's own type, links not followed; the directory's type field saves a stat call
// where the file system fills it in.
Kind kind_of(int dirfd, const dirent* e, struct stat* st, bool& have_stat) {
    have_stat = false;
    switch (e->d_type) {
        case DT_REG: return Kind::File;
        case DT_DIR: return Kind::Dir;
        case DT_UNKNOWN: break;
        default: return Kind::Other;
    }
    if (::fstatat(dirfd, e->d_name, st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Unreadable;
    have_stat = true;
    if (S_ISREG(st->st_mode)) return Kind::File;
    if (S_ISDIR(st->st_mode)) return Kind::Dir;
    return Kind::Other;
}

// `parent` joined with one more component: "/" between them unless `parent` ends in one.
std::string joined(std::string_view parent, std::string_view name) {
    std::string out;
    out.reserve(parent.size() + 1 + name.size());
    out.append(parent);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::string_view without_trailing_slashes(std::string_view text) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    return text;
}

}  // namespace

bool is_group_folder_name(std::string_view name) {
    if (name.empty() || name.back() != ']') return false;
    std::string_view body = name.substr(0, name.size() - 1);
    std::size_t open = body.rfind('[');
    if (open == std::string_view::npos) return false;
    std::string_view id = body.substr(open + 1);
    if (id.empty()) return false;
    for (unsigned char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

TrackedMap tracked_file_meta_from_state(const nlohmann::json& state) {
    TrackedMap out;
    if (!state.is_object()) return out;
    auto files = state.find("files");
    if (files == state.end() || !files->is_object()) return out;
    out.reserve(files->size());
    for (const auto& [key, value] : files->items()) {
        if (!value.is_object()) continue;
        TrackedFileMeta meta;
        if (auto s = value.find("size"); s != value.end() && s->is_number_unsigned()) meta.size = s->get<std::uint64_t>();
        if (auto m = value.find("mtime"); m != value.end() && m->is_number()) meta.mtime = m->get<double>();
        out.emplace(key, meta);
    }
    return out;
}

namespace {

MappedFolders mapped_folders_from_groups(const nlohmann::json& groups) {
    MappedFolders out;
    if (!groups.is_object()) return out;
    for (const auto& [id, value] : groups.items())
        for (const auto& path : config::group_paths_from_value(value)) {
            auto [it, added] = out.emplace(std::string(without_trailing_slashes(path)), id);
            if (!added && id < it->second) it->second = id;
        }
    return out;
}

}  // namespace

MappedFolders mapped_folders_from_state(const nlohmann::json& state) {
    if (!state.is_object()) return {};
    auto groups = state.find("groups");
    return groups == state.end() ? MappedFolders{} : mapped_folders_from_groups(*groups);
}

namespace {

using platform::json::Cursor;

// One tracked record: "size" and "mtime" kept by the rules of tracked_file_meta_from_state,
// the other members only checked. The last of a repeated member wins, as in a parsed
// document.
bool scan_tracked_entry(Cursor& c, std::string& member, TrackedFileMeta& meta) {
    if (!c.enter_object()) return false;
    nlohmann::json number;
    while (c.next_member(member)) {
        const bool size = member == "size";
        if (!size && member != "mtime") {
            if (!c.skip_value()) return false;
            continue;
        }
        const bool is_number = c.peek() == Cursor::Kind::number;
        if (!(is_number ? c.read_value(number) : c.skip_value())) return false;
        if (size)
            meta.size = is_number && number.is_number_unsigned() ? std::optional(number.get<std::uint64_t>()) : std::nullopt;
        else
            meta.mtime = is_number ? std::optional(number.get<double>()) : std::nullopt;
    }
    return !c.failed();
}

// The records of a state text read straight into their maps: only the keys, sizes and
// times of "files" and the small "groups" member are built, the rest is checked as the
// whole document's parse checks it. Nothing when the text is not taken that way.
std::optional<SyncRecord> scan_sync_record(std::string_view text) {
    Cursor c(text);
    SyncRecord out;
    if (c.peek() != Cursor::Kind::object) {
        // A document that is not an object has neither member.
        if (!c.skip_value() || !c.finish()) return std::nullopt;
        return out;
    }
    c.enter_object();
    nlohmann::json groups;
    std::string key, path, member;
    while (c.next_member(key)) {
        if (key == "groups") {
            if (!c.read_value(groups)) return std::nullopt;
            continue;
        }
        if (key != "files") {
            if (!c.skip_value()) return std::nullopt;
            continue;
        }
        out.tracked.clear();  // a repeated "files": the last one holds
        if (c.peek() != Cursor::Kind::object) {
            if (!c.skip_value()) return std::nullopt;
            continue;
        }
        c.enter_object();
        // The records are most of the text, a few hundred bytes each.
        out.tracked.reserve(text.size() / 256);
        while (c.next_member(path)) {
            if (c.peek() != Cursor::Kind::object) {
                // Not a record: left out, also in place of an earlier one under the same key.
                if (!c.skip_value()) return std::nullopt;
                out.tracked.erase(path);
                continue;
            }
            TrackedFileMeta meta;
            if (!scan_tracked_entry(c, member, meta)) return std::nullopt;
            out.tracked.insert_or_assign(std::move(path), meta);
        }
        if (c.failed()) return std::nullopt;
    }
    if (c.failed() || !c.finish()) return std::nullopt;
    out.mapped = mapped_folders_from_groups(groups);
    return out;
}

// The whole text of a regular file in memory of its own, read in one pass into room made
// once from its size. A state file is tens of megabytes: grown step by step, its text is
// copied several times over into fresh memory, which costs more than reading it; large
// pages are asked for where the system gives them on request, for fewer page faults.
class FileText {
public:
    explicit FileText(const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            // One byte more than the size: a file that grew since is seen as such.
            capacity_ = static_cast<std::size_t>(st.st_size) + 1;
            void* room = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (room != MAP_FAILED) {
                data_ = static_cast<char*>(room);
                (void)::madvise(room, capacity_, MADV_HUGEPAGE);
                std::size_t got = 0;
                bool failed = false;
                while (got < capacity_) {
                    const ssize_t n = ::read(fd, data_ + got, capacity_ - got);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) failed = true;
                    if (n <= 0) break;
                    got += static_cast<std::size_t>(n);
                }
                // The end was reached within the room (a failed read is not an end).
                complete_ = !failed && got < capacity_;
                size_ = got;
            }
        }
        ::close(fd);
    }
    ~FileText() {
        if (data_) ::munmap(data_, capacity_);
    }
    FileText(const FileText&) = delete;
    FileText& operator=(const FileText&) = delete;

    // The text, when it was read whole this way.
    std::optional<std::string_view> text() const {
        if (!data_ || !complete_) return std::nullopt;
        return std::string_view(data_, size_);
    }

private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    bool complete_ = false;
};

SyncRecord parse_sync_record(const std::filesystem::path& path) {
    {
        const FileText file(path);
        if (auto text = file.text()) return sync_record_from_text(*text);
    }
    // Empty, changing while it is read, not a regular file, or no memory for it at once:
    // read as any file is.
    auto text = platform::fs::read_file(path);
    if (!text) return {};
    return sync_record_from_text(*text);
}

}  // namespace

SyncRecord sync_record_from_text(std::string_view text) {
    if (auto scanned = scan_sync_record(text)) return std::move(*scanned);
    // Not taken by the scan (a byte-order mark, or not JSON at all): the document's own
    // parse decides, and takes what the library takes.
    auto parsed = platform::json::parse_picked(text, [](std::string_view key) { return key == "files" || key == "groups"; });
    if (!parsed) return {};
    return {tracked_file_meta_from_state(*parsed), mapped_folders_from_state(*parsed)};
}

namespace {

// The group map of the last record read: what the next one most likely holds too.
std::mutex last_mapped_mutex;
std::shared_ptr<const MappedFolders> last_mapped;

}  // namespace

std::shared_ptr<const SyncRecord> read_sync_record() {
    // Kept while the file stays the same version: the setup dialog asks for an estimate at
    // each of its refresh points, and the records of a long-used installation take longer
    // to read than the walk itself.
    static config::detail::SharedRead<SyncRecord> reads(true);
    // A linked state file is read, and its version taken, where the link leads.
    const auto path = config::detail::own_file_target(config::state_path());
    auto record = reads.read(path, [&] { return std::make_shared<const SyncRecord>(parse_sync_record(path)); });
    std::lock_guard lock(last_mapped_mutex);
    // A copy of its own: the records it came with are let go of with their version.
    if (!last_mapped || *last_mapped != record->mapped) last_mapped = std::make_shared<const MappedFolders>(record->mapped);
    return record;
}

TrackedMap read_tracked_file_meta() { return read_sync_record()->tracked; }

bool CandidateFile::status(struct stat& out) const {
    if (known) {
        out = *known;
        return true;
    }
    return ::fstatat(dirfd, name, &out, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string CandidateFile::path() const { return joined(folder->path, name); }

namespace {

// The path of `path` below `base` ("" for `base` itself), when it lies there.
std::optional<std::string_view> below(std::string_view base, std::string_view path) {
    if (base.empty()) return std::nullopt;
    if (path == base) return std::string_view();
    if (base == "/") return path.size() > 1 && path.front() == '/' ? std::optional(path.substr(1)) : std::nullopt;
    if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/')
        return path.substr(base.size() + 1);
    return std::nullopt;
}

// Whether every "/"-separated component of a path below a root names a real entry (no
// empty, "." or ".." components, which a stored canonical path never has).
bool plain_components(std::string_view rel) {
    if (rel.empty()) return true;
    std::size_t at = 0;
    for (;;) {
        std::size_t end = rel.find('/', at);
        std::string_view part = rel.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        at = end + 1;
    }
}

// The root's folder opened anew: a listing of its own, never sharing the position of
// another (as a duplicated descriptor would).
int reopen(int root_fd) { return ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// The folder at `rel` below the open root, each component opened without following a link.
int open_below(int root_fd, const std::string& rel) {
    int fd = reopen(root_fd);
    std::size_t at = 0;
    while (fd >= 0 && at < rel.size()) {
        std::size_t end = rel.find('/', at);
        if (end == std::string::npos) end = rel.size();
        const std::string part = rel.substr(at, end - at);
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        ::close(fd);
        fd = next;
        at = end + 1;
    }
    return fd;
}

// A folder where a walk of one root starts: its path below the root and its group.
using Starts = std::map<std::string, std::string>;

// The group folders directly in the root (links to folders are not looked at) and the
// mapped folders in it; a mapped folder's group wins over the one its name carries.
Starts starts_of_root(const std::string& root, int root_fd, const MappedFolders& mapped) {
    Starts starts;
    const std::string_view written = without_trailing_slashes(root);
    std::string canonical;
    if (char* real = ::realpath(root.c_str(), nullptr)) {
        canonical = real;
        std::free(real);
    }
    for (const auto& [folder, group] : mapped) {
        const std::string_view path = without_trailing_slashes(folder);
        for (std::string_view base : {written, std::string_view(canonical)}) {
            auto rel = below(base, path);
            if (!rel || !plain_components(*rel)) continue;
            auto [it, added] = starts.emplace(std::string(*rel), group);
            if (!added && group < it->second) it->second = group;  // one folder in two groups: the same one each time
        }
    }
    int fd = reopen(root_fd);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (fd >= 0) ::close(fd);
        return starts;
    }
    while (dirent* e = ::readdir(dir)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        struct stat st;
        bool have_stat = false;
        if (kind_of(::dirfd(dir), e, &st, have_stat) != Kind::Dir) continue;
        const std::string text = platform::text::repair_utf8(name);
        if (!is_group_folder_name(text)) continue;
        const std::size_t open = text.rfind('[');
        starts.emplace(std::string(name), text.substr(open + 1, text.size() - open - 2));
    }
    ::closedir(dir);
    return starts;
}

void walk_root(const std::string& root, const MappedFolders& mapped, const CandidateFileVisitor& on_file,
               const CandidateFolderVisitor& on_folder) {
    // The root itself may be a link to its folder; below it nothing is followed.
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return;
    const Starts starts = starts_of_root(root, root_fd, mapped);
    const std::string root_key = platform::text::repair_utf8(root);
    // Folders still to visit; links are never followed, so a loop of links cannot trap the
    // walk. `fd` is open for a start, -1 for a folder found in a listing.
    struct Pending {
        std::string path;
        std::string key;
        std::string rel;
        std::string_view group;
        int depth;
        int fd;
        bool start;
    };
    std::vector<Pending> stack;
    for (const auto& [rel, group] : starts) {
        // A start inside another one's walk is left to its own turn.
        stack.push_back({rel.empty() ? root : joined(root, rel), rel.empty() ? root_key : joined(root_key, platform::text::repair_utf8(rel)),
                         rel, group, rel.empty() ? 0 : 1 + static_cast<int>(std::count(rel.begin(), rel.end(), '/')),
                         open_below(root_fd, rel), true});
        while (!stack.empty()) {
            Pending current = std::move(stack.back());
            stack.pop_back();
            // A start is opened component by component or not at all; a folder found in a
            // listing by its path, itself not followed.
            int fd = current.start ? current.fd
                                   : ::open(current.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) continue;
            DIR* dir = ::fdopendir(fd);
            if (!dir) {
                ::close(fd);
                continue;
            }
            std::string_view own_name = current.path;
            if (!current.rel.empty()) own_name.remove_prefix(current.path.rfind('/') + 1);
            const CandidateFolder folder{current.path, current.key, own_name, current.group, root, current.depth};
            if (on_folder) on_folder(folder);
            // One key buffer per folder: its own key and "/", then each name in turn.
            std::string entry_key = current.key;
            if (entry_key.empty() || entry_key.back() != '/') entry_key.push_back('/');
            const std::size_t base = entry_key.size();
            while (dirent* e = ::readdir(dir)) {
                std::string_view name(e->d_name);
                if (name == "." || name == "..") continue;
                struct stat st;
                bool have_stat = false;
                Kind kind = kind_of(::dirfd(dir), e, &st, have_stat);
                if (kind == Kind::Other || kind == Kind::Unreadable) continue;
                entry_key.resize(base);
                if (platform::text::is_valid_utf8(name)) entry_key.append(name);
                else entry_key.append(platform::text::repair_utf8(name));
                const std::string_view text = std::string_view(entry_key).substr(base);
                if (kind == Kind::File) {
                    if (!config::is_allowed_file_name(text)) continue;
                    on_file(CandidateFile{entry_key, &folder, e->d_name, ::dirfd(dir), have_stat ? &st : nullptr});
                } else {
                    if (config::should_skip_dir(text)) continue;
                    std::string rel = current.rel.empty() ? std::string(name) : joined(current.rel, name);
                    if (starts.count(rel)) continue;
                    stack.push_back({joined(current.path, name), entry_key, std::move(rel), current.group,
                                     current.depth + 1, -1, false});
                }
            }
            ::closedir(dir);
        }
    }
    ::close(root_fd);
}

}  // namespace

void walk_sync_candidates(const std::vector<std::string>& roots, const MappedFolders& mapped,
                          const CandidateFileVisitor& on_file, const CandidateFolderVisitor& on_folder) {
    for (const auto& root : roots) walk_root(root, mapped, on_file, on_folder);
}

std::optional<double> modification_seconds(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

bool unchanged_since_recorded(const TrackedFileMeta& meta, std::uint64_t size, std::optional<double> mtime) {
    return meta.size && meta.mtime && mtime && *meta.size == size && std::fabs(*meta.mtime - *mtime) <= 1.0;
}

CandidateCounts estimate_candidate_counts(const std::vector<std::string>& roots, const TrackedMap& tracked,
                                          const MappedFolders& mapped) {
    CandidateCounts total;
    walk_sync_candidates(roots, mapped, [&](const CandidateFile& file) {
        ++total.candidate_count;
        auto it = tracked.empty() ? tracked.end() : tracked.find(file.key);
        if (it == tracked.end()) {
            ++total.new_count;
            return;
        }
        // Only a tracked file costs a status read.
        struct stat st;
        const bool same = file.status(st) && unchanged_since_recorded(it->second, static_cast<std::uint64_t>(st.st_size),
                                                                      modification_seconds(st));
        ++(same ? total.unchanged_count : total.changed_count);
    });
    return total;
}

CandidateCounts estimate_state_counts(const std::vector<std::string>& roots) {
    std::shared_ptr<const MappedFolders> guess;
    {
        std::lock_guard lock(last_mapped_mutex);
        guess = last_mapped;
    }
    const auto serial = [&roots] {
        const auto record = read_sync_record();
        return estimate_candidate_counts(roots, record->tracked, record->mapped);
    };
    if (!guess) return serial();

    // The records are read on a second thread while the group folders are walked with the
    // group map of the last read. Until they are in, each candidate's status is read
    // anyway and kept beside its key, to be sorted once they are; after that each is
    // sorted at once, as estimate_candidate_counts does. A group map that turns out to
    // differ from the one walked with makes the whole count run again with the new one.
    struct Shared {
        std::atomic<bool> ready{false};
        std::shared_ptr<const SyncRecord> record;
        std::exception_ptr error;
    };
    auto shared = std::make_shared<Shared>();
    // Joined however the walk ends.
    struct Joined {
        std::thread thread;
        ~Joined() {
            if (thread.joinable()) thread.join();
        }
    } reader;
    try {
        reader.thread = std::thread([shared] {
            try {
                shared->record = read_sync_record();
            } catch (...) {
                shared->error = std::current_exception();
            }
            shared->ready.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        return serial();  // no thread to be had: one after the other
    }
    struct Early {
        std::string key;
        bool readable;
        std::uint64_t size;
        std::optional<double> mtime;
    };
    std::vector<Early> early;
    const SyncRecord* record = nullptr;
    CandidateCounts total;
    walk_sync_candidates(roots, *guess, [&](const CandidateFile& file) {
        ++total.candidate_count;
        if (!record && shared->ready.load(std::memory_order_acquire) && shared->record) record = shared->record.get();
        struct stat st;
        if (!record) {
            const bool readable = file.status(st);
            early.push_back({file.key, readable, readable ? static_cast<std::uint64_t>(st.st_size) : 0,
                             readable ? modification_seconds(st) : std::nullopt});
            return;
        }
        auto it = record->tracked.empty() ? record->tracked.end() : record->tracked.find(file.key);
        if (it == record->tracked.end()) {
            ++total.new_count;
            return;
        }
        const bool same = file.status(st) && unchanged_since_recorded(it->second, static_cast<std::uint64_t>(st.st_size),
                                                                      modification_seconds(st));
        ++(same ? total.unchanged_count : total.changed_count);
    });
    reader.thread.join();
    if (shared->error) std::rethrow_exception(shared->error);
    const SyncRecord& read = *shared->record;
    if (read.mapped != *guess) return estimate_candidate_counts(roots, read.tracked, read.mapped);
    for (const auto& e : early) {
        auto it = read.tracked.find(e.key);
        if (it == read.tracked.end()) {
            ++total.new_count;
            continue;
        }
        const bool same = e.readable && unchanged_since_recorded(it->second, e.size, e.mtime);
        ++(same ? total.unchanged_count : total.changed_count);
    }
    return total;
}

}  // namespace velmora::files
