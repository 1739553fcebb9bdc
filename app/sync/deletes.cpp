// Working off the queue of local files whose documents were deleted on the service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>

#include "app/config/config.hpp"
#include "app/config/roots.hpp"
#include "app/config/state.hpp"
#include "app/files/beneath.hpp"
#include "app/sync/sync.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/utf8.hpp"

namespace velmora::sync {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTrashFolder = ".velmora-trash";

bool exists_no_follow(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// "name (n).ext", or "name (n)" for a name without an extension (a leading dot alone
// is no extension).
std::string numbered_name(const std::string& file_name, unsigned long n) {
    std::string stem = file_name, ext;
    const auto dot = file_name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        stem = file_name.substr(0, dot);
        ext = file_name.substr(dot + 1);
    }
    if (!platform::text::is_valid_utf8(stem)) stem.clear();
    if (!platform::text::is_valid_utf8(ext)) ext.clear();
    std::string out = stem + " (" + std::to_string(n) + ")";
    if (!ext.empty()) out += "." + ext;
    return out;
}

std::string os_text(int err) { return platform::fs::os_error_text(err); }

// What became of one queued file: removed (deleted or in the trash), gone already, or
// still where it was, with the reason.
struct Outcome {
    bool removed = false;
    std::string failure;  // empty unless the file could not be removed
};

Outcome failed(std::string text) { return Outcome{false, std::move(text)}; }

// The root folder itself, in any spelling or through a link to it.
bool is_root_itself(const config::RootMatch& match) {
    auto strip = [](fs::path p) {
        p = p.lexically_normal();
        if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
        return p;
    };
    if (strip(match.path) == strip(fs::path(match.root))) return true;
    auto real_path = platform::fs::canonicalize(match.path);
    auto real_root = platform::fs::canonicalize(match.root);
    return real_path && real_root && *real_path == *real_root;
}

// Copies the file into the trash under `dest` and then deletes the source. A copy whose
// source cannot be deleted is taken out of the trash again, so that the file is never
// there twice; a failed copy leaves nothing behind.
Outcome copy_then_delete(int dir, const std::string& name, int trash, const std::string& dest) {
    files::Fd in(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) return failed(os_text(errno));
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return failed(os_text(errno));
    if (!S_ISREG(st.st_mode)) return failed(os_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(os_text(errno));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    files::Fd out(::openat(trash, dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return failed(os_text(errno));
    auto written = files::write_all(out.get(), bytes);
    if (written && ::close(out.release()) != 0) written = files::errno_error();
    if (!written) {
        ::unlinkat(trash, dest.c_str(), 0);
        return failed(written.error());
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0) {
        const int err = errno;
        if (err == ENOENT) return Outcome{true, {}};  // removed by someone else meanwhile
        ::unlinkat(trash, dest.c_str(), 0);
        return failed(os_text(err));
    }
    return Outcome{true, {}};
}

// Deletes the queued file or moves it into its root's trash folder. Every step works
// relative to folders opened below the root, and the file's own name is never followed:
// a folder on the way swapped for a link, or a trash folder that is a link, cannot lead
// the deletion or the move out of the root.
Outcome remove_local(const config::RootMatch& match, bool to_trash) {
    const fs::path root(match.root);
    auto root_fd = files::open_dir_beneath(root, root, false);
    files::Fd trash;
    std::string trash_failure;
    if (!root_fd) {
        trash_failure = root_fd.error();
    } else {
        if (::mkdirat(root_fd->get(), kTrashFolder, 0777) != 0 && errno != EEXIST) trash_failure = os_text(errno);
        trash = files::Fd(::openat(root_fd->get(), kTrashFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!trash && trash_failure.empty()) {
            const int err = errno;
            struct stat st;
            const bool link = ::fstatat(root_fd->get(), kTrashFolder, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            trash_failure = link ? "The trash folder is a symbolic link" : os_text(err);
        }
    }

    if (is_root_itself(match)) return failed("The root folder is never removed");
    const files::EntryPath entry = files::split_entry(match.path);
    if (entry.name.empty()) return failed("The root folder is never removed");
    if (!exists_no_follow(match.path)) return Outcome{true, {}};  // gone already
    auto dir = files::open_dir_beneath(root, entry.parent, false);
    if (!dir) return failed(dir.error());
    struct stat st;
    if (::fstatat(dir->get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Outcome{true, {}};
        return failed(os_text(errno));
    }
    // The queue names files: a folder is never removed on its strength.
    if (S_ISDIR(st.st_mode)) return failed(os_text(EISDIR));

    if (!to_trash) {
        if (::unlinkat(dir->get(), entry.name.c_str(), 0) == 0 || errno == ENOENT) return Outcome{true, {}};
        return failed(os_text(errno));
    }
    if (!trash) return failed(trash_failure);
    std::string dest = entry.name;
    for (unsigned long n = 1;; ++n) {
        struct stat taken;
        if (::fstatat(trash.get(), dest.c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0) {
            auto moved = files::rename_no_replace_at(dir->get(), entry.name, trash.get(), dest);
            if (moved) return Outcome{true, {}};
            // Taken meanwhile: the next free name.
            if (::fstatat(trash.get(), dest.c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0)
                return copy_then_delete(dir->get(), entry.name, trash.get(), dest);
        }
        dest = numbered_name(entry.name, n);
    }
}

}  // namespace

platform::Result<json> apply_pending_remote_deletes(const LogSink& sink) {
    // The slow part works on a snapshot; the result is then applied to the file as it is
    // at the end, so that what the agent queued or recorded meanwhile is kept.
    const json snapshot = config::read_state();
    const config::DesktopConfig cfg = config::read_cfg();
    json queue = json::array();
    bool queue_is_array = false;
    json original_queue;
    bool had_queue = false;
    if (snapshot.is_object())
        if (auto it = snapshot.find("pending_remote_deletes"); it != snapshot.end()) {
            had_queue = true;
            original_queue = *it;
            if (it->is_array()) {
                queue = *it;
                queue_is_array = true;
            }
        }

    std::vector<json> done;                 // elements that leave the queue
    std::vector<std::string> forget_paths;  // tracked files no longer tracked
    std::uint64_t count = 0;
    for (const json& element : queue) {
        const json* path_value = nullptr;
        if (element.is_object())
            if (auto it = element.find("path"); it != element.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                path_value = &*it;
        if (!path_value) {
            done.push_back(element);  // nothing usable: discarded without a file operation
            continue;
        }
        const std::string& path = path_value->get_ref<const std::string&>();
        auto match = config::resolve_root_for_path(path, cfg.root_paths);
        if (!match) continue;  // in no configured root: stays queued for a later call
        // The element leaves the queue and the tracked files whatever became of the file;
        // only what was removed counts, and what could not be is logged.
        const Outcome outcome = remove_local(*match, cfg.delete_to_trash);
        if (outcome.removed) {
            ++count;
        } else {
            emit_sync(sink, "[remote-deletes] Could not remove " + platform::fs::path_text(match->path) + ": " +
                                outcome.failure);
        }
        done.push_back(element);
        forget_paths.push_back(path);
    }

    auto written = config::update_state([&](json& state) -> platform::Result<bool> {
        if (!state.is_object()) return true;  // rewritten as it is
        if (auto it = state.find("pending_remote_deletes"); it != state.end()) {
            if (it->is_array()) {
                json kept = json::array();
                std::vector<bool> used(done.size(), false);
                for (auto& element : *it) {
                    bool removed = false;
                    for (std::size_t i = 0; i < done.size() && !removed; ++i)
                        if (!used[i] && done[i] == element) used[i] = removed = true;
                    if (!removed) kept.push_back(std::move(element));
                }
                if (kept.empty()) {
                    state.erase(it);
                } else {
                    *it = std::move(kept);
                }
            } else if (!queue_is_array && had_queue && *it == original_queue) {
                state.erase(it);  // a queue that is no array counts as empty and goes
            }
        }
        if (auto files = state.find("files"); files != state.end() && files->is_object())
            for (const auto& path : forget_paths) files->erase(path);
        return true;
    });
    if (!written) return std::move(written).take_error();
    return json(count);
}

}  // namespace velmora::sync
