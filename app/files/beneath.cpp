/*
 * Opens, creates, renames and removes entries below a root folder while the tree may be changing.
 * A path is first resolved and compared with the real root, then opened again from the root's
 * descriptor with links refused, so a link slipped in below the root between the two steps is not
 * followed. The later operations take a folder descriptor and an entry name, so they stay tied to
 * the folder that was opened, even if its path comes to mean something else. New files are written
 * under a temporary name and renamed into place without replacing anything.
 */
#include "app/files/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/fs/fs.hpp"

namespace velmora::files {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOutside = "Path outside root";
constexpr const char* kTaken = "An entry with that name already exists";

int retry_openat(int dirfd, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dirfd, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A link where a plain folder was expected means the tree changed under us.
platform::Error open_error(int err) {
    // openat2 answers ELOOP for a link on the way and EXDEV for a path that would leave its
    // starting folder.
    if (err == ELOOP || err == EXDEV) return platform::fail(kOutside);
    return platform::fail(platform::fs::os_error_text(err));
}

std::vector<std::string> parts_of(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        const std::string& s = c.native();
        // Drops the "/" of an absolute path, the empty part after a trailing slash, and ".". A
        // path equal to the root, relative form ".", thus gives an empty list. ".." is kept.
        if (s.empty() || s == "/" || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

// Looks at the link itself, so a dangling link counts as existing and open_dir_beneath leaves it
// to realpath to refuse. Any lstat failure counts as not there.
bool lexists(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Opens `rel` (no link in it) below `base` with `flags` for its last component (a folder
// by default): openat2 confines it to the root in one call; where the kernel lacks
// openat2, the components are opened one by one without following links.
platform::Result<Fd> open_existing_beneath(int base, const std::vector<std::string>& rel,
                                           int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC) {
    // No components means the base itself. The caller gets a duplicate to own, as `base` stays
    // with its owner; a caller that did not ask for a folder gets "is a directory".
    if (rel.empty()) {
        if (!(flags & O_DIRECTORY)) return platform::fail(platform::fs::os_error_text(EISDIR));
        int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return errno_error();
        return Fd(fd);
    }
    std::string joined;
    for (const auto& c : rel) joined += (joined.empty() ? "" : "/") + c;
    // Shared by all threads, so the missing call is tried only until one of them has seen it fail.
    // Relaxed order is enough: a thread that misses the flag just tries once more.
    static std::atomic<bool> no_openat2{false};
    if (!no_openat2.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = static_cast<unsigned>(flags) | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd;
        do {
            // The kernel answers EAGAIN when a rename elsewhere kept it from proving that the path
            // stays beneath; trying again is the documented response.
            fd = ::syscall(SYS_openat2, base, joined.c_str(), &how, sizeof how);
        } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
        if (fd >= 0) return Fd(static_cast<int>(fd));
        // EPERM counts as a missing call too, since sandbox filters answer unknown system calls
        // with it.
        if (errno != ENOSYS && errno != EPERM) return open_error(errno);
        no_openat2.store(true, std::memory_order_relaxed);
    }
    // Starts from a duplicate, because moving on to the next folder closes the one before it.
    Fd cur(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!cur) return errno_error();
    for (std::size_t i = 0; i < rel.size(); ++i) {
        const bool last = i + 1 == rel.size();
        // O_NOFOLLOW guards only the last component of a name, hence one open per component. Only
        // the final one gets the caller's flags; those before it must be folders.
        const int f = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        Fd next(retry_openat(cur.get(), rel[i].c_str(), f));
        if (!next) return open_error(errno);
        cur = std::move(next);
    }
    return cur;
}

// The real root, opened, and the components of the real location of the existing path
// `existing` below it; "Path outside root" when that location is not within the root.
struct RealBelow {
    Fd root;
    // Relative to `root`, and meaningful only together with that descriptor.
    std::vector<std::string> rel;
};

platform::Result<RealBelow> real_below_root(const fs::path& root, const fs::path& existing, bool missing_is_outside) {
    // The root is resolved as well, so that two real paths are compared; a root reached through a
    // link would otherwise never match.
    auto real_root = platform::fs::canonicalize(root);
    if (!real_root) return std::move(real_root).take_error();
    Fd root_fd(retry_openat(AT_FDCWD, real_root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) return errno_error();
    char* resolved = ::realpath(existing.c_str(), nullptr);
    if (!resolved) {
        // Folder opens pass true, having already found the entry with lstat: ENOENT then means a
        // link to nowhere. File opens pass false and report an ordinary missing file.
        if (errno == ELOOP || (errno == ENOENT && missing_is_outside)) return platform::fail(kOutside);
        return errno_error();
    }
    const fs::path real(resolved);
    std::free(resolved);
    if (!platform::fs::is_within(*real_root, real)) return platform::fail(kOutside);
    return RealBelow{std::move(root_fd), parts_of(real.lexically_relative(*real_root))};
}

// renameat2 without replacing; file systems without the flag fall back to a hard link
// for files (which never replaces either) and to an existence check for folders.
int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    // Only a missing flag or call leads to the fallback; other errors, EEXIST among them, go to
    // the caller in errno.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    struct stat st;
    if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        // Fails with EEXIST when the name is taken. Without AT_SYMLINK_FOLLOW a symbolic link is
        // itself linked, not its target.
        if (::linkat(from_dir, from, to_dir, to, 0) != 0) return -1;
        return ::unlinkat(from_dir, from, 0);
    }
    if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Set by hand so that callers see the same error as from renameat2.
        errno = EEXIST;
        return -1;
    }
    return ::renameat(from_dir, from, to_dir, to);
}

// Removes the entry `name`, for a folder everything in it first. A symbolic link is unlinked
// itself and its target left alone: neither the look nor the open follows it.
platform::Status remove_tree_at(int dirfd, const std::string& name, int depth) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_error();
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirfd, name.c_str(), 0) != 0) return errno_error();
        return {};
    }
    // Every level keeps a directory stream and a stack frame, so the nesting is bounded.
    if (depth > 4096) return platform::fail(platform::fs::os_error_text(ELOOP));
    int fd = retry_openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno_error();
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // Saved before close can change errno. Once fdopendir succeeds, the stream owns the
        // descriptor and closedir closes it.
        int err = errno;
        ::close(fd);
        return platform::fail(platform::fs::os_error_text(err));
    }
    // The names are gathered first, so that removing entries does not disturb the listing under
    // way.
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) break;
        std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    int read_err = errno;
    platform::Status st_out;
    if (read_err != 0) st_out = platform::fail(platform::fs::os_error_text(read_err));
    for (const auto& n : names) {
        // The first failure ends the work; what was removed by then stays removed.
        if (!st_out) break;
        st_out = remove_tree_at(::dirfd(dir), n, depth + 1);
    }
    ::closedir(dir);
    if (!st_out) return st_out;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return errno_error();
    return {};
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this check, assigning a descriptor to itself would close it.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

std::string part_file_name(std::string_view name) {
    static std::atomic<unsigned long> counter{0};
    std::string base(name.empty() ? "tmp" : name);
    // Leaves room for the dots, process id, counter and suffix within the usual 255-byte limit on
    // names. The id separates processes, the counter calls within one: "a.txt" may become
    // ".a.txt.1234.0.part".
    if (base.size() > 200) base.resize(200);
    return "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".part";
}

platform::Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // write may take fewer bytes than offered; the loop goes on with the rest.
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error();
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Reads errno as it stands, so call it before anything that may change it, such as close or
// unlink.
platform::Error errno_error() { return platform::fail(platform::fs::os_error_text(errno)); }

platform::Result<Fd> open_dir_beneath(const fs::path& root, const fs::path& dir, bool create) {
    // System calls stop at a NUL, so the path opened would be shorter than the path checked.
    if (root.native().find('\0') != std::string::npos || dir.native().find('\0') != std::string::npos)
        return platform::fail(kOutside);

    // The nearest folder on the way that exists, resolved; the rest is made below it.
    fs::path existing = dir;
    std::vector<std::string> missing;
    // For "/r/a/b/c" where only "/r/a" exists, this ends with `existing` "/r/a" and `missing`
    // holding "b" and "c".
    while (!existing.empty() && !lexists(existing)) {
        if (existing == existing.parent_path()) break;
        const std::string last = existing.filename().native();
        if (!last.empty()) missing.insert(missing.begin(), last);
        existing = existing.parent_path();
    }
    if (existing.empty()) return platform::fail(kOutside);
    // A link on the way that leads nowhere cannot be shown to stay inside.
    auto below = real_below_root(root, existing, true);
    if (!below) return std::move(below).take_error();
    for (const auto& m : missing)
        if (m == "." || m == "..") return platform::fail(kOutside);

    auto opened = open_existing_beneath(below->root.get(), below->rel);
    if (!opened) return opened;
    Fd cur = std::move(*opened);
    for (const auto& m : missing) {
        if (!create) return platform::fail(platform::fs::os_error_text(ENOENT));
        // EEXIST is fine: someone else made it meanwhile, and the open below still insists on a
        // folder that is not a link.
        if (::mkdirat(cur.get(), m.c_str(), 0777) != 0 && errno != EEXIST) return errno_error();
        Fd next(retry_openat(cur.get(), m.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return open_error(errno);
        cur = std::move(next);
    }
    return cur;
}

platform::Result<Fd> open_file_beneath(const fs::path& root, const fs::path& file) {
    if (root.native().find('\0') != std::string::npos || file.native().find('\0') != std::string::npos)
        return platform::fail(kOutside);
    auto below = real_below_root(root, file, false);
    if (!below) return std::move(below).take_error();
    // Non-blocking, so that a FIFO put in the file's place cannot hold the open up.
    auto opened = open_existing_beneath(below->root.get(), below->rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened) return opened;
    int fl = ::fcntl(opened->get(), F_GETFL);
    // Only the open had to be non-blocking; later reads get the usual behaviour.
    if (fl >= 0) ::fcntl(opened->get(), F_SETFL, fl & ~O_NONBLOCK);
    return opened;
}

EntryPath split_entry(const fs::path& path) {
    fs::path p = path.lexically_normal();
    // A trailing slash leaves no file name: "/a/b/" becomes "/a/b", giving name "b" and parent
    // "/a".
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    EntryPath out;
    std::string name = p.filename().native();
    // An empty name tells the caller that the path names no entry in a parent, as with "/" or
    // "..".
    if (name == "." || name == ".." || p == p.root_path()) name.clear();
    out.name = name;
    out.parent = p.parent_path();
    return out;
}

std::string numbered_name(std::string_view name, int n) {
    std::size_t dot = name.rfind('.');
    // A leading dot is no extension: ".profile" gives ".profile (2)", while "a.txt" gives "a
    // (2).txt".
    if (dot == std::string_view::npos || dot == 0) dot = name.size();
    return std::string(name.substr(0, dot)) + " (" + std::to_string(n) + ")" + std::string(name.substr(dot));
}

platform::Result<std::string> write_new_file(int dirfd, std::string_view name, std::string_view data) {
    const std::string tmp = part_file_name(name);
    int fd = retry_openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno_error();
    auto abandon = [&](platform::Error e) -> platform::Result<std::string> {
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return e;
    };
    if (auto st = write_all(fd, data); !st) {
        ::close(fd);
        return abandon(std::move(st).take_error());
    }
    // The data reaches the disk before the rename, so a crash cannot leave the final name on a
    // half-written file.
    if (::fsync(fd) != 0) {
        auto e = errno_error();
        ::close(fd);
        return abandon(std::move(e));
    }
    if (::close(fd) != 0) return abandon(errno_error());
    std::string target(name);
    for (int n = 2;; ++n) {
        if (rename_noreplace(dirfd, tmp.c_str(), dirfd, target.c_str()) == 0) break;
        // The first try is the plain name, then "(2)" and so on up to "(999)". The error text is
        // made before `abandon` unlinks, so errno is still that of the rename.
        if (errno != EEXIST || n > 999) return abandon(errno_error());
        target = numbered_name(name, n);
    }
    ::fsync(dirfd);
    // May differ from the name asked for, so callers must use this one.
    return target;
}

platform::Status rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    if (rename_noreplace(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return {};
    // ENOTEMPTY can come from the plain rename of a folder in the fallback, and means a taken name
    // as well.
    if (errno == EEXIST || errno == ENOTEMPTY) return platform::fail(kTaken);
    return errno_error();
}

platform::Status remove_entry_at(int dirfd, const std::string& name) { return remove_tree_at(dirfd, name, 0); }

}  // namespace velmora::files
