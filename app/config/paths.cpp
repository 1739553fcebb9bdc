/*
 * Works out the per-user locations anew on each call, from the home directory or the running
 * program's link in /proc, and keeps no state.
 */
#include "app/config/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/fs/fs.hpp"

namespace velmora::config {

namespace fs = std::filesystem;

fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    // sysconf gives -1 when it has no limit to report; 16384 bytes are used then. The strings in
    // pw point into buf, so the path is copied out before buf goes.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
        return fs::path(found->pw_dir);
    return fs::path(".");
}

fs::path cfg_dir() { return home_dir() / ".velmora-desktop"; }
fs::path cfg_path() { return cfg_dir() / "config.json"; }
fs::path state_path() { return cfg_dir() / "state.json"; }

fs::path exe_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return fs::path(".");
    return exe.parent_path();
}

std::string default_root() { return platform::fs::path_text(home_dir() / "Velmora"); }

std::vector<std::string> default_root_paths() { return {default_root()}; }

}  // namespace velmora::config
