#include "app/files/candidates.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <utility>

#include "app/config/filters.hpp"
#include "app/config/paths.hpp"
#include "platform/fs/fs.hpp"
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

TrackedMap read_tracked_file_meta() {
    auto text = platform::fs::read_file(config::state_path());
    if (!text) return {};
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return {};
    return tracked_file_meta_from_state(parsed);
}

bool CandidateFile::status(struct stat& out) const {
    if (known) {
        out = *known;
        return true;
    }
    return ::fstatat(dirfd, name, &out, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string CandidateFile::path() const { return joined(folder->path, name); }

void walk_sync_candidates(const std::vector<std::string>& roots, const CandidateFileVisitor& on_file,
                          const CandidateFolderVisitor& on_folder) {
    // Folders still to visit, as (path bytes, key text, depth); links are never followed,
    // so a loop of links cannot trap the walk.
    struct Pending {
        std::string path;
        std::string key;
        int depth;
    };
    std::vector<Pending> stack;
    for (const auto& root : roots) {
        stack.push_back({root, platform::text::repair_utf8(root), 0});
        while (!stack.empty()) {
            Pending current = std::move(stack.back());
            stack.pop_back();
            // A root may itself be a link to its folder; below it nothing is followed.
            const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (current.depth > 0 ? O_NOFOLLOW : 0);
            int fd = ::open(current.path.c_str(), flags);
            if (fd < 0) continue;
            DIR* dir = ::fdopendir(fd);
            if (!dir) {
                ::close(fd);
                continue;
            }
            std::string_view own_name = current.path;
            if (current.depth > 0) own_name.remove_prefix(current.path.rfind('/') + 1);
            const CandidateFolder folder{current.path, current.key, own_name, current.depth};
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
                    stack.push_back({joined(current.path, name), entry_key, current.depth + 1});
                }
            }
            ::closedir(dir);
        }
    }
}

std::optional<double> modification_seconds(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

bool unchanged_since_recorded(const TrackedFileMeta& meta, std::uint64_t size, std::optional<double> mtime) {
    return meta.size && meta.mtime && mtime && *meta.size == size && std::fabs(*meta.mtime - *mtime) <= 1.0;
}

CandidateCounts estimate_candidate_counts(const std::vector<std::string>& roots, const TrackedMap& tracked) {
    CandidateCounts total;
    walk_sync_candidates(roots, [&](const CandidateFile& file) {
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

}  // namespace velmora::files
