/*
 * Keeps a JSON map from group id to folder paths, turns group names into folder names and back,
 * and writes or deletes a small metadata file in group folders. In the map a lone path is a plain
 * string and several are an array; edits read through group_paths_from_value and write back
 * through paths_value, so both shapes are handled alike. Clean-up opens the root by path and then
 * recurses through directory descriptors, with one counter and one error list shared by the entire
 * walk.
 */
#include "app/config/groups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <unicode/utf8.h>

#include "app/config/filters.hpp"
#include "app/config/unicode.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"

namespace velmora::config {

namespace fs = std::filesystem;

namespace {

// The list must not be empty: callers erase or skip a group without paths first. {"a"} becomes
// "a", {"a", "b"} becomes ["a", "b"].
nlohmann::json paths_value(const std::vector<std::string>& paths) {
    if (paths.size() == 1) return paths.front();
    return paths;
}

}  // namespace

std::string safe_group_folder_name(std::string_view name, std::string_view group_id) {
    std::string cleaned;
    const auto* s = reinterpret_cast<const uint8_t*>(name.data());
    const int32_t length = static_cast<int32_t>(name.size());
    for (int32_t i = 0; i < length;) {
        // U8_NEXT moves i past the character, so its start is kept to copy the original bytes
        // unchanged.
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT gives a negative value for ill-formed UTF-8; the c >= 0 test keeps that out of
        // the letter check, and the bad bytes become "_". "A/B: x" ends up as "A_B_ x".
        bool keep = c == ' ' || c == '-' || c == '[' || c == ']' || c == '_' ||
                    (c >= 0 && is_alphabetic_or_numeric(static_cast<char32_t>(c)));
        if (keep)
            cleaned.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        else
            cleaned.push_back('_');
    }
    std::string_view t = trim_unicode(cleaned);
    std::string folder = t.empty() ? std::string("Group") : std::string(t);
    // The id goes last because group_id_from_folder_name reads the last bracket pair: "Ops [EU]"
    // with id 7 gives "Ops [EU] [7]", which reads back as "7".
    return folder + " [" + std::string(group_id) + "]";
}

std::optional<std::string> group_id_from_folder_name(std::string_view name) {
    auto close = name.rfind(']');
    if (close == std::string_view::npos || close == 0) return std::nullopt;
    // Walks back from the character before "]" down to index 0. Text after the last "]" does not
    // matter: "x [a] copy" gives "a".
    for (std::size_t i = close; i-- > 0;) {
        char c = name[i];
        if (c == '/' || c == '\\') return std::nullopt;
        if (c == '[') {
            if (i + 1 == close) return std::nullopt;
            return std::string(name.substr(i + 1, close - i - 1));
        }
    }
    return std::nullopt;
}

std::vector<std::string> group_paths_from_value(const nlohmann::json& value) {
    std::vector<std::string> out;
    if (value.is_string()) {
        out.push_back(value.get<std::string>());
    } else if (value.is_array()) {
        // Elements that are not strings are passed over, so they are lost once an edit writes the
        // list back.
        for (const auto& v : value)
            if (v.is_string()) out.push_back(v.get<std::string>());
    }
    return out;
}

bool group_paths_insert(nlohmann::json& groups, std::string_view group_id, std::string_view path) {
    // Any other kind of value, null included, is replaced by an empty map, so a first insert needs
    // no set-up.
    if (!groups.is_object()) groups = nlohmann::json::object();
    const std::string id(group_id);
    std::vector<std::string> paths;
    if (auto it = groups.find(id); it != groups.end()) paths = group_paths_from_value(*it);
    // Paths are compared byte for byte: "/a" and "/a/" count as two.
    for (const auto& p : paths)
        if (p == path) return false;
    paths.emplace_back(path);
    groups[id] = paths_value(paths);
    return true;
}

bool group_paths_remove_prefix(nlohmann::json& groups, std::string_view prefix) {
    if (!groups.is_object()) return false;
    // The keys are copied first because erasing from the object while iterating over it would
    // invalidate the iterator.
    std::vector<std::string> keys;
    for (const auto& [k, v] : groups.items()) keys.push_back(k);
    bool changed = false;
    for (const auto& key : keys) {
        std::vector<std::string> kept;
        for (auto& p : group_paths_from_value(groups[key])) {
            std::string_view pv(p);
            // The "/" after the prefix is what marks a path below it: "/a/b" covers "/a/b" and
            // "/a/b/c" but not "/a/bc". The size test guards the index.
            bool inside = pv == prefix || (pv.starts_with(prefix) && pv.size() > prefix.size() && pv[prefix.size()] == '/');
            if (!inside) kept.push_back(std::move(p));
        }
        // This also removes a group whose value held no strings to begin with.
        if (kept.empty()) {
            groups.erase(key);
            changed = true;
            continue;
        }
        auto value = paths_value(kept);
        // Compared as JSON, so a change of shape counts too: ["a"] rewritten as "a" is reported as
        // changed.
        if (value != groups[key]) {
            groups[key] = std::move(value);
            changed = true;
        }
    }
    return changed;
}

bool group_paths_replace_exact(nlohmann::json& groups, std::string_view old_path, std::string_view new_path) {
    if (!groups.is_object()) return false;
    bool changed = false;
    // Only values are assigned here, no key is added or erased, so iterating in place is fine.
    for (auto& [key, value] : groups.items()) {
        auto paths = group_paths_from_value(value);
        if (paths.empty()) continue;
        bool replaced = false;
        for (auto& p : paths)
            if (p == old_path) {
                p = std::string(new_path);
                replaced = true;
            }
        if (replaced) {
            value = paths_value(paths);
            changed = true;
        }
    }
    return changed;
}

platform::Status write_group_meta_file(const fs::path& folder, std::string_view group_id,
                                       const std::optional<std::string>& name) {
    nlohmann::json meta = nlohmann::json::object();
    meta["group_id"] = std::string(group_id);
    if (name) {
        std::string_view trimmed = trim_unicode(*name);
        if (!trimmed.empty()) meta["name"] = std::string(trimmed);
    }
    return platform::fs::write_file_atomic(folder / kGroupMetaFileName, platform::json::dump_pretty(meta));
}

namespace {

// Retries when a signal interrupts the call. On failure the result is negative and errno is that
// of the last try; otherwise the caller closes the descriptor.
int open_dir_at(int dirfd, const char* name, int extra_flags) {
    int fd;
    do {
        fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The names in the opened folder (its descriptor stays open); false when it cannot be listed.
bool list_names(int fd, std::vector<std::string>& names, int& error) {
    // closedir also closes the descriptor it was given, so the listing gets a duplicate and the
    // caller can go on using fd.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!dir) {
        // Saved before close, which may overwrite errno.
        error = errno;
        if (copy >= 0) ::close(copy);
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on an error; only a cleared errno tells them
        // apart.
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) break;
        std::string_view n(e->d_name);
        if (n != "." && n != "..") names.emplace_back(n);
    }
    // A listing that breaks off keeps the entries read so far.
    error = errno;
    ::closedir(dir);
    return true;
}

}  // namespace

void remove_group_meta_at(int dirfd, const fs::path& shown, std::size_t& removed, std::vector<std::string>& errors) {
    const std::string meta_name(kGroupMetaFileName);
    struct stat st;
    // The metadata file counts when it is a regular file, through a link too; what is
    // removed is the entry in this folder, never what a link leads to.
    if (::fstatat(dirfd, meta_name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
        if (::unlinkat(dirfd, meta_name.c_str(), 0) == 0)
            ++removed;
        else
            errors.push_back("Failed to remove " + platform::fs::path_text(shown / meta_name) + ": " +
                             platform::fs::os_error_text(errno));
    }

    // All names are read before descending, so no directory stream stays open during the
    // recursion.
    std::vector<std::string> names;
    int list_error = 0;
    if (!list_names(dirfd, names, list_error)) {
        errors.push_back("Failed to read " + platform::fs::path_text(shown) + ": " +
                         platform::fs::os_error_text(list_error));
        return;
    }
    if (list_error != 0)
        errors.push_back("Failed to read " + platform::fs::path_text(shown) + ": " +
                         platform::fs::os_error_text(list_error));
    for (const auto& name : names) {
        // Each entry is examined and opened as itself, below this folder's descriptor: an
        // entry that cannot be examined is skipped, and one that became a link since it
        // was examined is not entered.
        struct stat est;
        if (::fstatat(dirfd, name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(est.st_mode)) continue;
        const std::string text = platform::fs::path_text(fs::path(name));
        // The trash folder is not entered, so metadata files inside it stay.
        if (should_skip_dir(text) || text == kTrashFolderName) continue;
        const int sub = open_dir_at(dirfd, name.c_str(), O_NOFOLLOW);
        if (sub < 0) {
            // These codes mean the entry was replaced by a link or another kind of file, or
            // deleted, since it was examined; that is not reported as a failure.
            if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT)
                errors.push_back("Failed to read " + platform::fs::path_text(shown / name) + ": " +
                                 platform::fs::os_error_text(errno));
            continue;
        }
        // Each level keeps its descriptor open until its subfolders are done, so the number open
        // grows with the depth.
        remove_group_meta_at(sub, shown / name, removed, errors);
        ::close(sub);
    }
}

void remove_group_meta_recursive(const fs::path& folder, std::size_t& removed, std::vector<std::string>& errors) {
    struct stat st;
    // A folder that cannot be examined, such as a missing one, ends the call without an error
    // text.
    if (::stat(folder.c_str(), &st) != 0) return;
    // The folder itself is taken as named (a root may be a link); everything below it is
    // walked through descriptors.
    const int fd = open_dir_at(AT_FDCWD, folder.c_str(), 0);
    if (fd < 0) {
        errors.push_back("Failed to read " + platform::fs::path_text(folder) + ": " + platform::fs::os_error_text(errno));
        return;
    }
    remove_group_meta_at(fd, folder, removed, errors);
    ::close(fd);
}

}  // namespace velmora::config
