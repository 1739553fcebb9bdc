/*
 * Copies the eligible files of one folder, flat or with its subtree, by a depth-first walk that
 * works relative to open directory descriptors. Both public functions go through start, which
 * opens the source and wraps the caller's destination descriptor in a LazyDir. walk then reads one
 * level at a time and hands each subfolder a LazyDir linked to its parent, so a target folder
 * appears once a file needs it. The counts are shared by reference down the recursion and keep
 * what was reached when an error ends it.
 */
#include "app/files/copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "app/config/filters.hpp"
#include "app/files/beneath.hpp"
#include "platform/text/utf8.hpp"
#include "platform/fs/fs.hpp"

namespace velmora::files {

namespace {

// A destination folder that is made only when the first file is copied into it.
struct LazyDir {
    // Null for the top folder alone, whose fd start sets beforehand. An instance without an fd
    // needs a parent that outlives it; walk meets this by keeping each parent in a calling stack
    // frame.
    LazyDir* parent = nullptr;
    int fd = -1;          // opened folder (not owned when `owned` is false)
    std::string name;     // name in the parent
    Fd owned;

    // Opens the chain from the top down and caches the descriptor. If only a/b/c holds a file, the
    // call on c makes a, then b, then c; later calls return fd at once.
    platform::Result<int> open() {
        if (fd >= 0) return fd;
        auto up = parent->open();
        if (!up) return std::move(up).take_error();
        // An existing entry is accepted here, so an import merges into folders already there; the
        // openat below decides whether it really is a folder.
        if (::mkdirat(*up, name.c_str(), 0777) != 0 && errno != EEXIST) return errno_error();
        owned = Fd(::openat(*up, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!owned) {
            if (errno == ELOOP) return platform::fail("Path outside root");
            return errno_error();
        }
        fd = owned.get();
        return fd;
    }
};

// The process id and counter keep concurrent copies apart: "a.pdf" in process 412 first gives
// ".a.pdf.412.0.part". Cutting the base to 200 bytes leaves room for these additions within the
// usual 255-byte name limit.
std::string part_name(const std::string& name) {
    static std::atomic<unsigned long> counter{0};
    std::string base = name.size() > 200 ? name.substr(0, 200) : name;
    return "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".part";
}

// Copies one file (content and permission bits) from src_dir/name to dst_dir/target.
platform::Status copy_one(int src_dir, const char* name, int dst_dir, const std::string& target) {
    Fd in(::openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return errno_error();
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return errno_error();
    const std::string tmp = part_name(target);
    Fd out(::openat(dst_dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return errno_error();
    // The caller builds the error before this runs, so the unlink cannot overwrite the errno it
    // reports.
    auto abandon = [&](platform::Error e) -> platform::Status {
        ::unlinkat(dst_dir, tmp.c_str(), 0);
        return e;
    };
    bool use_read = false;
    for (;;) {
        // Null offsets make the call advance both descriptors' own positions, so a short copy
        // continues where it stopped, and so does the read and write fallback.
        ssize_t n = use_read ? 0 : ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
        if (!use_read && n < 0) {
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
                use_read = true;
                continue;
            }
            return abandon(errno_error());
        }
        if (!use_read) {
            if (n == 0) break;
            continue;
        }
        char buf[1 << 16];
        ssize_t r = ::read(in.get(), buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return abandon(errno_error());
        }
        if (r == 0) break;
        for (ssize_t off = 0; off < r;) {
            ssize_t w = ::write(out.get(), buf + off, static_cast<std::size_t>(r - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                return abandon(errno_error());
            }
            off += w;
        }
    }
    // Set after the content is written, so the temporary file stays owner-only until then. The
    // mask drops the file type bits, and fchmod is not subject to the umask.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return abandon(errno_error());
    // Closed by hand because a delayed write error can surface here, and it must stop the rename.
    if (::close(out.release()) != 0) return abandon(errno_error());
    if (::renameat(dst_dir, tmp.c_str(), dst_dir, target.c_str()) != 0) return abandon(errno_error());
    return {};
}

platform::Status walk(int src_dir, LazyDir& dst, CopyCounts& counts, bool recursive, int depth) {
    // closedir will close the descriptor it was given, while src_dir still belongs to the caller,
    // hence the duplicate. Both share one read offset, which is why the stream is rewound.
    int fd = ::fcntl(src_dir, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errno_error();
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        auto e = errno_error();
        ::close(fd);
        return e;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    ::rewinddir(dir);
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) return errno_error();
            break;
        }
        std::string_view raw(e->d_name);
        if (raw == "." || raw == "..") continue;
        struct stat st;
        // Links are not followed here, so they match neither branch below and are passed over
        // without being counted.
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_error();
        const std::string text = platform::text::repair_utf8(raw);
        if (S_ISREG(st.st_mode)) {
            if (!config::is_allowed_file_name(text)) {
                ++counts.skipped;
                continue;
            }
            auto target_dir = dst.open();
            if (!target_dir) return std::move(target_dir).take_error();
            // The recursive walk keeps each name's exact bytes; the top level its text.
            if (auto s = copy_one(::dirfd(dir), e->d_name, *target_dir, recursive ? std::string(raw) : text); !s)
                return s;
            ++counts.copied;
        } else if (S_ISDIR(st.st_mode) && recursive) {
            if (config::should_skip_dir(text)) continue;
            // Each level holds descriptors and a stack frame until it returns, so nesting is
            // bounded.
            if (depth > 4096) return platform::fail(platform::fs::os_error_text(ELOOP));
            Fd sub(::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) return errno_error();
            LazyDir child;
            child.parent = &dst;
            child.name = std::string(raw);
            if (auto s = walk(sub.get(), child, counts, true, depth + 1); !s) return s;
        }
    }
    return {};
}

platform::Status start(const std::string& source, int dest_dir, CopyCounts& counts, bool recursive) {
    Fd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!src) return errno_error();
    LazyDir top;
    top.fd = dest_dir;
    return walk(src.get(), top, counts, recursive, 0);
}

}  // namespace

platform::Status copy_folder_recursive(const std::string& source, int dest_dir, CopyCounts& counts) {
    return start(source, dest_dir, counts, true);
}

platform::Status copy_folder_top_level(const std::string& source, int dest_dir, CopyCounts& counts) {
    return start(source, dest_dir, counts, false);
}

}  // namespace velmora::files
