#include "platform/desktop/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform::desktop {
namespace {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

bool valid_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string trim(std::string s) {
    auto issp = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && issp(s.back())) s.pop_back();
    size_t i = 0;
    while (i < s.size() && issp(s[i])) ++i;
    return s.substr(i);
}

// Writes `text` to `path` through a new file beside it, flushed, then renamed over it.
Status write_file_atomically(const std::filesystem::path& path, const std::string& text) {
    std::string tmp = path.string() + ".tmp-" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
        ::unlink(tmp.c_str());
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (fd < 0) return fail(os_error(errno));
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(os_error(err));
        }
        off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error(err));
    }
    return {};
}

}  // namespace

std::filesystem::path autostart_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return std::filesystem::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    std::filesystem::path base = (home && home[0]) ? std::filesystem::path(home) : std::filesystem::current_path();
    return base / ".config" / "autostart";
}

std::filesystem::path autostart_file(std::string_view file_name) {
    return autostart_dir() / (std::string(file_name) + ".desktop");
}

std::string quote_exec_argument(std::string_view argument) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string doubled;
    for (char c : argument) {
        doubled += c;
        if (c == '%') doubled += '%';
    }
    bool needs_quotes = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    if (!needs_quotes) return doubled;
    std::string out = "\"";
    for (char c : doubled) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string escape_entry_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string render_autostart_entry(const AutostartEntry& e) {
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.0\n"
        << "Name=" << escape_entry_value(e.name) << "\n";
    if (!e.comment.empty()) out << "Comment=" << escape_entry_value(e.comment) << "\n";
    out << "Exec=" << escape_entry_value(quote_exec_argument(e.exec_path)) << "\n";
    if (!e.icon.empty()) out << "Icon=" << escape_entry_value(e.icon) << "\n";
    out << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    return out.str();
}

Result<std::string> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return path.string();
}

Status enable_autostart(const AutostartEntry& entry) {
    if (!valid_file_name(entry.file_name)) return fail("invalid autostart entry name");
    if (entry.exec_path.empty() || entry.exec_path[0] != '/') return fail("the program path is not absolute");
    if (entry.name.empty()) return fail("the autostart entry has no name");
    std::error_code ec;
    std::filesystem::create_directories(autostart_dir(), ec);
    if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return write_file_atomically(autostart_file(entry.file_name), render_autostart_entry(entry));
}

Status disable_autostart(std::string_view file_name) {
    if (!valid_file_name(file_name)) return fail("invalid autostart entry name");
    auto path = autostart_file(file_name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
    return {};
}

Result<bool> autostart_enabled(std::string_view file_name) {
    if (!valid_file_name(file_name)) return fail("invalid autostart entry name");
    auto path = autostart_file(file_name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return fail(os_error(errno));
    }
    if (!S_ISREG(st.st_mode)) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error(errno));
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20)) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    std::istringstream lines(text);
    std::string line;
    bool in_main_group = false;
    while (std::getline(lines, line)) {
        line = trim(line);
        if (!line.empty() && line[0] == '[') {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return true;
}

void register_autostart_facilities(AutostartEntry entry) {
    auto shared = std::make_shared<const AutostartEntry>(std::move(entry));
    auto off_main = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
    register_facility("autostart.enable", [shared, off_main](const nlohmann::json&, Reply reply) {
        off_main([shared, reply] {
            auto status = enable_autostart(*shared);
            status ? reply.resolve(nullptr) : reply.reject(status.error());
        });
    });
    register_facility("autostart.disable", [shared, off_main](const nlohmann::json&, Reply reply) {
        off_main([shared, reply] {
            auto status = disable_autostart(shared->file_name);
            status ? reply.resolve(nullptr) : reply.reject(status.error());
        });
    });
    register_facility("autostart.isEnabled", [shared, off_main](const nlohmann::json&, Reply reply) {
        off_main([shared, reply] {
            auto enabled = autostart_enabled(shared->file_name);
            enabled ? reply.resolve(*enabled) : reply.reject(enabled.error());
        });
    });
}

}  // namespace platform::desktop
