/*
 * Points the home and XDG variables at a fresh directory tree while a TempHome lives, and gives
 * tests a few file helpers. The constructor makes the root, remembers the old values and then
 * overwrites them; the destructor puts them back and deletes the tree. The environment belongs to
 * the whole process, so TempHome objects that overlap must end in reverse order of creation.
 */
#include "tests/support/temp_home.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace fs = std::filesystem;

namespace {
const char* const kVars[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};
}

TempHome::TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-test-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so root_ can be taken from it only afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (const char* var : kVars) {
        const char* old = std::getenv(var);
        // An unset variable is kept as nullopt, distinct from an empty one, so that the destructor
        // unsets it again.
        saved_[var] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    fs::create_directories(home());
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "cache");
    fs::create_directories(root_ / "state");
    setenv("HOME", home().c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
}

TempHome::~TempHome() {
    for (const auto& [var, value] : saved_) {
        if (value) setenv(var.c_str(), value->c_str(), 1);
        else unsetenv(var.c_str());
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // This check is not fatal: the test is marked failed, but the caller still gets an empty text
    // back.
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool lock_folder(const fs::path& dir, bool lock) {
    if (::geteuid() != 0) {
        fs::permissions(dir, lock ? fs::perms::owner_read | fs::perms::owner_exec : fs::perms::owner_all);
        return true;
    }
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The present flags are read first so that only the immutable bit changes. If reading fails,
    // the && below skips the write.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = lock ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

}  // namespace testsupport
