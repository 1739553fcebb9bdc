// The metrics files on disk: the private settings directory, the locked append with its
// rotation, and the line reader the summary and the upload share.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <span>
#include <thread>

#include "app/config/paths.hpp"
#include "app/metrics/metrics.hpp"
#include "app/metrics/metrics_impl.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/utf8.hpp"

namespace velmora::metrics {

namespace fs = std::filesystem;
using platform::fail;
using platform::fs::os_error_text;

std::string_view app_version() { return VELMORA_APP_VERSION; }

fs::path metrics_path() { return config::cfg_dir() / "metrics.ndjson"; }
fs::path prev_metrics_path() { return config::cfg_dir() / "metrics.prev.ndjson"; }
fs::path upload_state_path() { return config::cfg_dir() / "metrics-upload-state.json"; }

std::mutex& detail::append_lock() {
    static std::mutex lock;
    return lock;
}

Status ensure_private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) {
        ::chmod(dir.c_str(), 0700);  // whatever the umask took away or left
        return {};
    }
    int err = errno;
    if (err == ENOENT) {
        if (dir.has_parent_path() && dir.parent_path() != dir)
            if (auto made = platform::fs::create_dirs(dir.parent_path()); !made) return made;
        if (::mkdir(dir.c_str(), 0700) == 0) {
            ::chmod(dir.c_str(), 0700);
            return {};
        }
        err = errno;
    }
    if (err != EEXIST) return fail(os_error_text(err));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), st.st_mode & 0700);
    return {};
}

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

constexpr auto kLockWait = std::chrono::seconds(5);

// An exclusive flock on an open file, waiting at most kLockWait for another process.
bool lock_file(int fd) {
    const auto until = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) return fail("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

AppendOutcome append_lines(const fs::path& path, const fs::path& prev, std::span<const std::string_view> lines) {
    if (lines.empty()) return {};
    if (!path.has_parent_path()) return {0, fail("Invalid metrics path")};
    if (auto dir = ensure_private_dir(path.parent_path()); !dir) return {0, dir};

    std::lock_guard in_process(detail::append_lock());
    AppendOutcome outcome;  // outcome.written: the lines that went out, the first ones
    // The line before which a rotation was tried: once per line, so a failed rename leaves
    // that line in this file and the next line tries again.
    std::size_t rotated_before = lines.size();
    // A few rounds at most per line: another process may rotate or remove the file between
    // our open and our lock; the file at the path is then opened again.
    for (int round = 0; outcome.written < lines.size(); ++round) {
        if (round == 8) return {outcome.written, fail(platform::fs::path_text(path) + " keeps changing under the writer")};
        Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) return {outcome.written, fail(os_error_text(errno))};
        if (!lock_file(fd.get()))
            return {outcome.written, fail(platform::fs::path_text(path) + " is locked by another process")};
        struct stat held {}, named {};
        if (::fstat(fd.get(), &held) != 0) return {outcome.written, fail(os_error_text(errno))};
        if (::stat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) continue;
        if ((held.st_mode & 077) != 0 && held.st_uid == ::geteuid()) ::fchmod(fd.get(), 0600);

        const auto size = static_cast<std::uintmax_t>(held.st_size);
        if (rotated_before != outcome.written && size > kRotateAbove) {
            rotated_before = outcome.written;
            if (::rename(path.c_str(), prev.c_str()) == 0) continue;
        }
        std::string out;
        char last = '\n';
        if (held.st_size > 0 && ::pread(fd.get(), &last, 1, held.st_size - 1) == 1 && last != '\n') out.push_back('\n');
        // This line, and the next ones as long as the file before each holds no more than
        // kRotateAbove bytes; the first line that finds it above goes after a rotation.
        std::size_t end = outcome.written;
        do {
            out.append(lines[end]);
            out.push_back('\n');
            ++end;
        } while (end < lines.size() && size + out.size() <= kRotateAbove);
        if (auto written = write_all(fd.get(), out); !written) return {outcome.written, written};
        outcome.written = end;
        round = -1;  // the next line has rounds of its own
    }
    return outcome;
}

Status append_line(const fs::path& path, const fs::path& prev, std::string_view text) {
    return append_lines(path, prev, std::span<const std::string_view>(&text, 1)).status;
}

bool read_lines(const fs::path& path, const LineVisitor& visit) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

    auto emit = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        visit(line, platform::text::is_valid_utf8(line));
    };
    std::string pending;
    std::string chunk(64 * 1024, '\0');
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return true;  // a read error ends the reading; what came before counts
        }
        if (n == 0) break;
        std::string_view got(chunk.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl = got.find('\n'); nl != std::string_view::npos; nl = got.find('\n', start)) {
            if (pending.empty()) {
                emit(got.substr(start, nl - start));
            } else {
                pending.append(got.substr(start, nl - start));
                emit(pending);
                pending.clear();
            }
            start = nl + 1;
        }
        pending.append(got.substr(start));
    }
    if (!pending.empty()) emit(pending);
    return true;
}

}  // namespace velmora::metrics
