/*
 * Reads the program's own files so that text can be tied to the exact file it came from, and moves
 * an unusable file out of the way before a write replaces it. Callers resolve links with
 * own_file_target, read with read_own_file, and pass the result to remember_usable once it has
 * parsed. move_aside_if_unusable compares that note with the file now on disk and skips a second
 * read when they match. The notes and the replaceable reader are process-wide, each behind its own
 * mutex; the two file locks are for callers to take.
 */
#include "app/config/file_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>

#include "platform/fs/fs.hpp"
#include "platform/text/utf8.hpp"

namespace velmora::config::detail {

std::recursive_mutex& config_file_lock() {
    static std::recursive_mutex m;
    return m;
}

std::recursive_mutex& state_file_lock() {
    static std::recursive_mutex m;
    return m;
}

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    FileIdentity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime_s = st.st_mtim.tv_sec;
    id.mtime_ns = st.st_mtim.tv_nsec;
    id.ctime_s = st.st_ctim.tv_sec;
    id.ctime_ns = st.st_ctim.tv_nsec;
    return id;
}

std::filesystem::path own_file_target(const std::filesystem::path& path) {
    // As many links as the system itself follows in one path.
    constexpr int kMaxLinks = 40;
    std::filesystem::path at = path;
    // The pass with followed at 40 looks at what the fortieth link leads to. A longer chain, or a
    // loop, runs out here and answers the original path.
    for (int followed = 0; followed <= kMaxLinks; ++followed) {
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0) return at;  // nothing there yet (or unreachable)
        if (S_ISREG(st.st_mode)) return at;
        if (!S_ISLNK(st.st_mode)) return path;
        // One byte more than the reported length: a result that fills the buffer, such as 13 bytes
        // for a link reported as 12, may be cut short and is refused below. A reported size of 0
        // gets room for 255.
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) return path;  // gone or changed meanwhile
        link.resize(static_cast<std::size_t>(n));
        const std::filesystem::path next(link);
        // A relative target counts from the folder of the link holding it: /a/config.json linking
        // to ../b/c.json becomes /a/../b/c.json.
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return path;
}

namespace {

std::mutex& reader_lock() {
    static std::mutex m;
    return m;
}

FileReader& injected_reader() {
    static FileReader reader;
    return reader;
}

struct Usable {
    std::mutex mutex;
    std::map<std::string, FileIdentity> by_path;
};

Usable& usable_files() {
    static Usable u;
    return u;
}

}  // namespace

void set_file_reader_for_tests(FileReader reader) {
    std::lock_guard lock(reader_lock());
    injected_reader() = std::move(reader);
}

bool file_reader_replaced_for_tests() {
    std::lock_guard lock(reader_lock());
    return static_cast<bool>(injected_reader());
}

OwnFile read_own_file(const std::filesystem::path& path) {
    FileReader reader;
    {
        std::lock_guard lock(reader_lock());
        reader = injected_reader();
    }
    // The file's identity before and after the read: the same both times, it is the file
    // the text came from.
    const auto before = reader ? std::nullopt : identity_of(path);
    auto content = reader ? reader(path) : platform::fs::read_regular_file(path);
    OwnFile out;
    if (before && identity_of(path) == before) out.identity = before;
    if (!content) {
        out.kind = OwnFile::Kind::unusable;
        out.problem = content.error();
    } else if (!content->has_value()) {
        out.kind = OwnFile::Kind::missing;
    } else if (!platform::text::is_valid_utf8(**content)) {
        out.kind = OwnFile::Kind::unusable;
        out.problem = "not UTF-8 text";
    } else {
        out.kind = OwnFile::Kind::text;
        out.text = std::move(**content);
    }
    return out;
}

void remember_usable(const std::filesystem::path& path, const OwnFile& read) {
    if (read.kind != OwnFile::Kind::text || !read.identity) return;
    auto& u = usable_files();
    std::lock_guard lock(u.mutex);
    u.by_path[path.native()] = *read.identity;
}

platform::Status move_aside_if_unusable(const std::filesystem::path& path,
                                        const std::function<bool(std::string_view)>& usable, std::string_view tag) {
    // The mutex is released at the end of this block, before the file is read and `usable` runs,
    // so neither holds up other users of the notes.
    if (auto now = identity_of(path)) {
        auto& u = usable_files();
        std::lock_guard lock(u.mutex);
        auto it = u.by_path.find(path.native());
        if (it != u.by_path.end() && it->second == *now) return {};
    }
    const OwnFile file = read_own_file(path);
    if (file.kind == OwnFile::Kind::missing) return {};
    if (file.kind == OwnFile::Kind::text && usable(file.text)) return {};
    const std::string why = file.kind == OwnFile::Kind::unusable ? file.problem : "not a valid " + std::string(tag) + " file";

    // Taken names get a counter: config.json.corrupt-1700000000 first, then the same with -1, up
    // to -99.
    const std::string base = path.native() + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    // Should every name be taken, that is the reason.
    std::string last_error = platform::fs::os_error_text(EEXIST);
    for (int n = 0; n < 100; ++n) {
        std::filesystem::path aside = n == 0 ? base : base + "-" + std::to_string(n);
        // The plain rename further down would replace an existing file, so taken names are passed
        // over here.
        if (platform::fs::exists_no_follow(aside)) continue;
        int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
        int err = rc == 0 ? 0 : errno;
        if (rc != 0 && (err == EINVAL || err == ENOSYS)) {
            // A file system without no-replace renames; the name was free a moment ago.
            rc = ::rename(path.c_str(), aside.c_str());
            err = rc == 0 ? 0 : errno;
        }
        if (rc == 0) {
            std::printf("[%.*s] %s could not be read (%s); moved it aside to %s\n", static_cast<int>(tag.size()),
                        tag.data(), platform::fs::path_text(path).c_str(), why.c_str(),
                        platform::fs::path_text(aside).c_str());
            std::fflush(stdout);
            return {};
        }
        last_error = platform::fs::os_error_text(err);
        // Another name helps only when this one was taken meanwhile; an error such as a read-only
        // file system would meet the next name too.
        if (err != EEXIST) break;
    }
    return platform::fail(platform::fs::path_text(path) + " could not be read (" + why +
                          ") and could not be moved aside: " + last_error);
}

}  // namespace velmora::config::detail
