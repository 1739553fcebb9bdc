#include "platform/fs/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/text/utf8.hpp"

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

// The answer of a call given a path with a NUL byte, which the system call would read
// only up to the NUL (another, shorter path).
Error nul_error() { return os_error(EINVAL); }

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

std::string path_text(const stdfs::path& path) { return text::repair_utf8(path.native()); }

bool has_nul(const stdfs::path& path) { return path.native().find('\0') != std::string::npos; }

namespace {

// Reads what `fd` holds to its end; closes it.
Result<std::string> read_to_end(int fd) {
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

}  // namespace

Result<std::string> read_file(const stdfs::path& path) {
    if (has_nul(path)) return nul_error();
    int fd = retry_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return os_error(errno);
    return read_to_end(fd);
}

Result<std::optional<std::string>> read_regular_file(const stdfs::path& path) {
    if (has_nul(path)) return nul_error();
    int fd = retry_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        // ENOTDIR: a component of the path is no directory, so nothing has that name.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
        return os_error(errno);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return os_error(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("Not a regular file");
    }
    // A regular file never blocks; reading it normally keeps short reads out of the way.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    auto content = read_to_end(fd);
    if (!content) return std::move(content).take_error();
    return std::optional<std::string>(std::move(content.value()));
}

Status create_dirs(const stdfs::path& dir) {
    if (dir.empty()) return {};
    if (has_nul(dir)) return nul_error();
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) return os_error(ec.value());
    return {};
}

Status write_file_atomic(const stdfs::path& path, std::string_view data) {
    if (path.empty() || !path.has_relative_path()) return fail("Invalid path");
    if (has_nul(path)) return nul_error();
    stdfs::path parent = path.parent_path();
    stdfs::path dir = parent.empty() ? stdfs::path(".") : parent;
    if (auto st = create_dirs(parent); !st) return st;

    const std::string name = path.filename().native();
    const pid_t pid = ::getpid();

    // The name carries the pid and a nanosecond stamp; should it still be taken (two
    // threads of this process in the same nanosecond, or a leftover), take a fresh stamp.
    stdfs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = dir / temp_file_name(name, pid, nanos_since_epoch() + static_cast<std::uint64_t>(attempt));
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

std::string temp_file_name(std::string_view target_name, pid_t pid, std::uint64_t nanos) {
    std::string name(target_name);
    if (name.empty() || !text::is_valid_utf8(name)) name = "tmp";
    return "." + name + "." + std::to_string(pid) + "." + std::to_string(nanos) + ".tmp";
}

namespace {

// Decimal digits only, no sign, no leading "+"; nothing for an empty or too long text.
template <typename T>
std::optional<T> parse_decimal(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<TempFileName> parse_temp_file_name(std::string_view name) {
    // "." name "." pid "." nanos ".tmp": read from the end, the target's name may hold dots.
    constexpr std::string_view kSuffix = ".tmp";
    if (name.size() < 1 + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) return std::nullopt;
    std::string_view rest = name.substr(1, name.size() - 1 - kSuffix.size());
    auto nanos_dot = rest.rfind('.');
    if (nanos_dot == std::string_view::npos) return std::nullopt;
    auto pid_dot = rest.rfind('.', nanos_dot == 0 ? 0 : nanos_dot - 1);
    if (pid_dot == std::string_view::npos || pid_dot == 0 || pid_dot + 1 >= nanos_dot) return std::nullopt;
    auto pid = parse_decimal<pid_t>(rest.substr(pid_dot + 1, nanos_dot - pid_dot - 1));
    auto nanos = parse_decimal<std::uint64_t>(rest.substr(nanos_dot + 1));
    if (!pid || *pid <= 0 || !nanos) return std::nullopt;
    return TempFileName{*pid, *nanos};
}

namespace {

// When the process `pid` started, in nanoseconds since the Unix epoch, from the kernel's
// boot time and the process's start in clock ticks after boot; nothing when unknown.
std::optional<std::uint64_t> process_start_nanos(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat_file, line)) return std::nullopt;
    // The command name (field 2) is in parentheses and may hold spaces: count after it.
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // Field 3 (state) is the first after the name; the start time is field 22.
    for (int n = 3; n <= 22; ++n)
        if (!(fields >> field)) return std::nullopt;
    auto ticks = parse_decimal<std::uint64_t>(field);

    std::ifstream proc_stat("/proc/stat");
    std::optional<std::uint64_t> boot_seconds;
    while (std::getline(proc_stat, line))
        if (line.rfind("btime ", 0) == 0) boot_seconds = parse_decimal<std::uint64_t>(line.substr(6));
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !boot_seconds || ticks_per_second <= 0) return std::nullopt;
    return *boot_seconds * 1'000'000'000ull + *ticks * (1'000'000'000ull / static_cast<std::uint64_t>(ticks_per_second));
}

}  // namespace

bool temp_writer_may_be_running(const TempFileName& temp) {
    if (::kill(temp.pid, 0) != 0 && errno == ESRCH) return false;
    // A process of that pid exists. When it started after the temporary file was written,
    // the pid was reused and the writer is gone. The boot time is whole seconds and the
    // start time in clock ticks, so only a start clearly after the write counts.
    constexpr std::uint64_t kSlack = 2'000'000'000ull;
    auto started = process_start_nanos(temp.pid);
    if (!started) return true;
    return *started <= temp.nanos + kSlack;
}

std::size_t remove_stale_temp_files(const stdfs::path& dir) {
    if (has_nul(dir)) return 0;
    int dfd = retry_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (dfd < 0) return 0;
    DIR* listing = ::fdopendir(dfd);
    if (!listing) {
        ::close(dfd);
        return 0;
    }
    std::size_t removed = 0;
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(listing)) {
        auto temp = parse_temp_file_name(entry->d_name);
        if (!temp) continue;
        struct stat st;
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
        if (temp_writer_may_be_running(*temp)) continue;
        if (::unlinkat(dfd, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    return removed;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    // Closing the only descriptor of the open file releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> FileLock::acquire(const stdfs::path& path, std::chrono::milliseconds wait) {
    if (has_nul(path)) return nul_error();
    int fd = retry_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return os_error(errno);
    return lock_fd(fd, path, wait);
}

Result<FileLock> FileLock::acquire_file(const stdfs::path& path, std::chrono::milliseconds wait) {
    if (has_nul(path)) return nul_error();
    int fd = retry_open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return os_error(errno);
    return lock_fd(fd, path, wait);
}

Result<FileLock> FileLock::lock_fd(int fd, const stdfs::path& path, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) {
            ::close(fd);
            return os_error(err);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return fail(path_text(path) + " is locked by another process");
        }
        ::usleep(2000);
    }
}

bool exists_no_follow(const stdfs::path& path) {
    struct stat st;
    return !has_nul(path) && ::lstat(path.c_str(), &st) == 0;
}

bool exists_follow(const stdfs::path& path) {
    struct stat st;
    return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

bool is_dir_follow(const stdfs::path& path) {
    struct stat st;
    return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file_follow(const stdfs::path& path) {
    struct stat st;
    return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_symlink(const stdfs::path& path) {
    struct stat st;
    return !has_nul(path) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<stdfs::path> canonicalize(const stdfs::path& path) {
    if (has_nul(path)) return nul_error();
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
    if (has_nul(from) || has_nul(to)) return nul_error();
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return os_error(errno);
    return {};
}

}  // namespace platform::fs
