#include "platform/fs/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace platform::fs {

namespace stdfs = std::filesystem;

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns a pointer to the text (not always into buf).
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

namespace {

Error os_error(int err) { return fail(os_error_text(err)); }

// Length of a valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned min_second = 0x80, max_second = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) min_second = 0xA0;
        if (c == 0xED) max_second = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) min_second = 0x90;
        if (c == 0xF4) max_second = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) {
        return 0;
    }
    if (b(i + 1) < min_second || b(i + 1) > max_second) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    return len;
}

int retry_open(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::uint64_t nanos_since_epoch() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        auto len = utf8_sequence_length(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto len = utf8_sequence_length(bytes, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Skip the maximal invalid prefix: one lead byte and the continuation bytes
            // that could have followed it.
            ++i;
            while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80 &&
                   utf8_sequence_length(bytes, i) == 0)
                ++i;
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

std::string path_text(const stdfs::path& path) { return utf8_lossy(path.native()); }

Result<std::string> read_file(const stdfs::path& path) {
    int fd = retry_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return os_error(errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return os_error(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Status create_dirs(const stdfs::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) return os_error(ec.value());
    return {};
}

Status write_file_atomic(const stdfs::path& path, std::string_view data) {
    if (path.empty() || !path.has_relative_path()) return fail("Invalid path");
    stdfs::path parent = path.parent_path();
    stdfs::path dir = parent.empty() ? stdfs::path(".") : parent;
    if (auto st = create_dirs(parent); !st) return st;

    std::string name = path.filename().native();
    if (name.empty() || !is_valid_utf8(name)) name = "tmp";
    const std::string prefix = "." + name + "." + std::to_string(::getpid()) + ".";

    // The name carries the pid and a nanosecond stamp; should it still be taken (two
    // threads of this process in the same nanosecond, or a leftover), take a fresh stamp.
    stdfs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = dir / (prefix + std::to_string(nanos_since_epoch() + static_cast<std::uint64_t>(attempt)) + ".tmp");
        fd = retry_open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return os_error(errno);
    }
    if (fd < 0) return os_error(EEXIST);

    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return os_error(err);
    };
    // The creation mode is filtered by the umask; the file must end up exactly 0600.
    if (::fchmod(fd, 0600) != 0) return abandon(errno);
    if (auto st = write_all(fd, data); !st) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return st;
    }
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return os_error(err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return os_error(err);
    }
    // Flush the directory entry; a failure here leaves the new content in place, so it
    // is not reported.
    int dfd = retry_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

bool exists_no_follow(const stdfs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool exists_follow(const stdfs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_dir_follow(const stdfs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file_follow(const stdfs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_symlink(const stdfs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<stdfs::path> canonicalize(const stdfs::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return os_error(errno);
    stdfs::path out(resolved);
    std::free(resolved);
    return out;
}

bool is_within(const stdfs::path& base, const stdfs::path& path) {
    auto b = base.begin(), be = base.end();
    auto p = path.begin(), pe = path.end();
    for (; b != be; ++b, ++p) {
        // A trailing separator shows up as one empty last component: it asks for nothing.
        if (b->empty() && std::next(b) == be) break;
        if (p == pe || *b != *p) return false;
    }
    return true;
}

Status rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return os_error(errno);
    return {};
}

}  // namespace platform::fs
