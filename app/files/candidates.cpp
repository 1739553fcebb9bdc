#include "app/files/candidates.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <utility>

#include "app/config/filters.hpp"
#include "app/config/paths.hpp"
#include "platform/text/utf8.hpp"
#include "platform/fs/fs.hpp"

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

void classify(const std::string& key, int dirfd, const char* name, const struct stat* known, const TrackedMap& tracked,
              CandidateCounts& counts) {
    auto it = tracked.empty() ? tracked.end() : tracked.find(key);
    if (it == tracked.end()) {
        ++counts.new_count;
        return;
    }
    struct stat st;
    if (known) {
        st = *known;
    } else if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ++counts.changed_count;
        return;
    }
    const TrackedFileMeta& meta = it->second;
    std::optional<double> file_time;
    if (st.st_mtim.tv_sec >= 0)
        file_time = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    bool unchanged = meta.size && meta.mtime && file_time &&
                     *meta.size == static_cast<std::uint64_t>(st.st_size) &&
                     std::fabs(*meta.mtime - *file_time) <= 1.0;
    ++(unchanged ? counts.unchanged_count : counts.changed_count);
}

void walk_group_folder(const std::string& folder, const std::string& folder_key, const TrackedMap& tracked,
                       CandidateCounts& counts) {
    // Folders still to visit, as (path bytes, key text); links are never followed, so a
    // loop of links cannot trap the walk.
    std::vector<std::pair<std::string, std::string>> stack{{folder, folder_key}};
    while (!stack.empty()) {
        auto [path, key] = std::move(stack.back());
        stack.pop_back();
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            continue;
        }
        while (dirent* e = ::readdir(dir)) {
            std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            struct stat st;
            bool have_stat = false;
            Kind kind = kind_of(::dirfd(dir), e, &st, have_stat);
            if (kind == Kind::File) {
                std::string text = platform::text::repair_utf8(name);
                if (!config::is_allowed_file_name(text)) continue;
                ++counts.candidate_count;
                classify(key + "/" + text, ::dirfd(dir), e->d_name, have_stat ? &st : nullptr, tracked, counts);
            } else if (kind == Kind::Dir) {
                std::string text = platform::text::repair_utf8(name);
                if (config::should_skip_dir(text)) continue;
                stack.emplace_back(path + "/" + std::string(name), key + "/" + text);
            }
        }
        ::closedir(dir);
    }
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

CandidateCounts estimate_candidate_counts(const std::vector<std::string>& roots, const TrackedMap& tracked) {
    CandidateCounts total;
    for (const auto& root : roots) {
        int rootfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (rootfd < 0) continue;
        DIR* dir = ::fdopendir(rootfd);
        if (!dir) {
            ::close(rootfd);
            continue;
        }
        std::vector<std::string> groups;
        while (dirent* e = ::readdir(dir)) {
            std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            struct stat st;
            bool have_stat = false;
            if (kind_of(::dirfd(dir), e, &st, have_stat) != Kind::Dir) continue;
            if (is_group_folder_name(platform::text::repair_utf8(name))) groups.emplace_back(name);
        }
        for (const auto& g : groups) {
            CandidateCounts one;
            walk_group_folder(root + "/" + g, root + "/" + platform::text::repair_utf8(g), tracked, one);
            total.candidate_count += one.candidate_count;
            total.new_count += one.new_count;
            total.changed_count += one.changed_count;
            total.unchanged_count += one.unchanged_count;
        }
        ::closedir(dir);
    }
    return total;
}

}  // namespace velmora::files
