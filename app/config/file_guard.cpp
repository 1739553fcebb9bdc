#include "app/config/file_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/fs/fs.hpp"

namespace velmora::config::detail {

std::recursive_mutex& config_file_lock() {
    static std::recursive_mutex m;
    return m;
}

std::recursive_mutex& state_file_lock() {
    static std::recursive_mutex m;
    return m;
}

platform::Status move_aside_if_unusable(const std::filesystem::path& path,
                                        const std::function<bool(std::string_view)>& usable, std::string_view tag) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    auto text = platform::fs::read_file(path);
    if (!text || usable(*text)) return {};

    const std::string base = path.native() + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    std::string last_error;
    for (int n = 0; n < 100; ++n) {
        std::filesystem::path aside = n == 0 ? base : base + "-" + std::to_string(n);
        if (platform::fs::exists_no_follow(aside)) continue;
        int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
        int err = rc == 0 ? 0 : errno;
        if (rc != 0 && (err == EINVAL || err == ENOSYS)) {
            // A file system without no-replace renames; the name was free a moment ago.
            rc = ::rename(path.c_str(), aside.c_str());
            err = rc == 0 ? 0 : errno;
        }
        if (rc == 0) {
            std::printf("[%.*s] %s could not be read; moved it aside to %s\n", static_cast<int>(tag.size()),
                        tag.data(), platform::fs::path_text(path).c_str(), platform::fs::path_text(aside).c_str());
            std::fflush(stdout);
            return {};
        }
        last_error = platform::fs::os_error_text(err);
        if (err != EEXIST) break;
    }
    return platform::fail(platform::fs::path_text(path) + " could not be read and could not be moved aside: " +
                          last_error);
}

}  // namespace velmora::config::detail
