#include "app/config/file_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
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

namespace {

std::mutex& reader_lock() {
    static std::mutex m;
    return m;
}

FileReader& injected_reader() {
    static FileReader reader;
    return reader;
}

}  // namespace

void set_file_reader_for_tests(FileReader reader) {
    std::lock_guard lock(reader_lock());
    injected_reader() = std::move(reader);
}

OwnFile read_own_file(const std::filesystem::path& path) {
    FileReader reader;
    {
        std::lock_guard lock(reader_lock());
        reader = injected_reader();
    }
    auto content = reader ? reader(path) : platform::fs::read_regular_file(path);
    OwnFile out;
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

platform::Status move_aside_if_unusable(const std::filesystem::path& path,
                                        const std::function<bool(std::string_view)>& usable, std::string_view tag) {
    const OwnFile file = read_own_file(path);
    if (file.kind == OwnFile::Kind::missing) return {};
    if (file.kind == OwnFile::Kind::text && usable(file.text)) return {};
    const std::string why = file.kind == OwnFile::Kind::unusable ? file.problem : "not a valid " + std::string(tag) + " file";

    const std::string base = path.native() + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    // Should every name be taken, that is the reason.
    std::string last_error = platform::fs::os_error_text(EEXIST);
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
            std::printf("[%.*s] %s could not be read (%s); moved it aside to %s\n", static_cast<int>(tag.size()),
                        tag.data(), platform::fs::path_text(path).c_str(), why.c_str(),
                        platform::fs::path_text(aside).c_str());
            std::fflush(stdout);
            return {};
        }
        last_error = platform::fs::os_error_text(err);
        if (err != EEXIST) break;
    }
    return platform::fail(platform::fs::path_text(path) + " could not be read (" + why +
                          ") and could not be moved aside: " + last_error);
}

}  // namespace velmora::config::detail
