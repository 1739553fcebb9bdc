/*
 * Switches start at login on and off by writing, removing and reading one desktop entry file in
 * the user's autostart directory. Enabling checks the entry, renders it as a key file and writes
 * it atomically; disabling unlinks that file, and the query parses it again to see whether it is
 * switched off inside. The state lives in the file alone, so each call sees changes made by other
 * programs. The registered facilities wrap these three operations in tasks and share one constant
 * entry.
 */
#include "platform/desktop/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs/fs.hpp"
#include "platform/glib/owned.hpp"
#include "platform/tasks/runtime.hpp"

namespace platform::desktop {
namespace {

using glib::ErrorSlot;
using glib::Owned;

constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;

// Keeps the name a single path component, so the file stays directly inside the autostart
// directory. An embedded NUL is refused because it would cut the path short in system calls.
bool valid_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A boolean key of the main group that says `value`; a missing key or one that is not a
// boolean says nothing.
bool key_says(GKeyFile* file, const char* key, bool value) {
    // On a missing or unparsable key GLib returns FALSE and sets the error. Checking the error
    // first keeps that FALSE from passing for a written "false", so such a key matches neither
    // value.
    ErrorSlot error;
    gboolean got = g_key_file_get_boolean(file, kGroup, key, error.out());
    return !error && static_cast<bool>(got) == value;
}

}  // namespace

std::filesystem::path autostart_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty value is ignored, as if the variable were unset.
    if (config && config[0] == '/') return std::filesystem::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    // With HOME unset or empty, the path is built under the current directory.
    std::filesystem::path base = (home && home[0]) ? std::filesystem::path(home) : std::filesystem::current_path();
    return base / ".config" / "autostart";
}

// Does not check the name itself; the enable, disable and query functions validate it before they
// call this. "demo" gives "demo.desktop".
std::filesystem::path autostart_file(std::string_view file_name) {
    return autostart_dir() / (std::string(file_name) + ".desktop");
}

std::string quote_exec_argument(std::string_view argument) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string doubled;
    for (char c : argument) {
        doubled += c;
        // A single percent sign starts a field code in Exec, so a literal one is written twice,
        // quoted or not: "/opt/50%/run" becomes "/opt/50%%/run".
        if (c == '%') doubled += '%';
    }
    bool needs_quotes = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    if (!needs_quotes) return doubled;
    std::string out = "\"";
    for (char c : doubled) {
        // Inside double quotes these four still need a backslash: /opt/a $b becomes "/opt/a \$b",
        // quotes included. The key file writer later escapes that backslash once more, so the file
        // itself holds two.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string render_autostart_entry(const AutostartEntry& e) {
    Owned<GKeyFile> file(g_key_file_new());
    auto set = [&](const char* key, const std::string& value) {
        // Empty values leave their key out, so an entry without a comment or icon has no blank
        // line for it.
        if (!value.empty()) g_key_file_set_string(file.get(), kGroup, key, value.c_str());
    };
    set(G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
    set(G_KEY_FILE_DESKTOP_KEY_VERSION, "1.0");
    g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_NAME, e.name.c_str());
    set(G_KEY_FILE_DESKTOP_KEY_COMMENT, e.comment);
    g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, quote_exec_argument(e.exec_path).c_str());
    set(G_KEY_FILE_DESKTOP_KEY_ICON, e.icon);
    g_key_file_set_boolean(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
    // Written explicitly so that enabling also replaces a "false" left in the older file, which
    // the query would report as switched off.
    g_key_file_set_boolean(file.get(), kGroup, "X-GNOME-Autostart-enabled", TRUE);
    gsize length = 0;
    Owned<char> text(g_key_file_to_data(file.get(), &length, nullptr));
    // The length comes from GLib, and the text is copied before its owner frees it.
    return std::string(text.get(), length);
}

Result<std::string> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fs::os_error_text(ec.value()));
    return path.string();
}

Status enable_autostart(const AutostartEntry& entry) {
    if (!valid_file_name(entry.file_name)) return fail("invalid autostart entry name");
    // The empty check must come first, since the next test reads the first character. A relative
    // path would depend on where the login session looks for programs.
    if (entry.exec_path.empty() || entry.exec_path[0] != '/') return fail("the program path is not absolute");
    if (entry.name.empty()) return fail("the autostart entry has no name");
    // The writer creates the directory when it is missing.
    return fs::write_file_atomic(autostart_file(entry.file_name), render_autostart_entry(entry));
}

Status disable_autostart(std::string_view file_name) {
    if (!valid_file_name(file_name)) return fail("invalid autostart entry name");
    auto path = autostart_file(file_name);
    // A missing file already is the wanted result, so disabling twice succeeds; other errors are
    // reported.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(fs::os_error_text(errno));
    return {};
}

Result<bool> autostart_enabled(std::string_view file_name) {
    if (!valid_file_name(file_name)) return fail("invalid autostart entry name");
    auto path = autostart_file(file_name);
    struct stat st {};
    // Follows symbolic links, so a link to a regular file counts as an entry, while a dangling one
    // gives ENOENT and answers false.
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR means a parent in the path is not a directory, so no entry can exist there.
        // Other failures, such as denied access, leave the answer unknown and are returned as
        // errors.
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return fail(fs::os_error_text(errno));
    }
    if (!S_ISREG(st.st_mode)) return false;
    auto text = fs::read_file(path);
    if (!text) return std::move(text).take_error();
    Owned<GKeyFile> file(g_key_file_new());
    ErrorSlot error;
    // An entry the desktop cannot read starts nothing.
    if (!g_key_file_load_from_data(file.get(), text->data(), text->size(), G_KEY_FILE_NONE, error.out())) return false;
    if (!g_key_file_has_group(file.get(), kGroup)) return false;
    // Both tests look for an explicit switch-off, so an entry with neither key counts as enabled.
    return !key_says(file.get(), G_KEY_FILE_DESKTOP_KEY_HIDDEN, true) &&
           !key_says(file.get(), "X-GNOME-Autostart-enabled", false);
}

void register_autostart_facilities(AutostartEntry entry) {
    // The handlers and their tasks can run after this function returns, so each holds a share of
    // the entry. It is const, which lets several tasks read it at once without a lock.
    auto shared = std::make_shared<const AutostartEntry>(std::move(entry));
    register_facility("autostart.enable", [shared](const nlohmann::json&, Reply reply) {
        tasks::spawn([shared, reply] {
            auto status = enable_autostart(*shared);
            status ? reply.resolve(nullptr) : reply.reject(status.error());
        });
    });
    register_facility("autostart.disable", [shared](const nlohmann::json&, Reply reply) {
        tasks::spawn([shared, reply] {
            auto status = disable_autostart(shared->file_name);
            status ? reply.resolve(nullptr) : reply.reject(status.error());
        });
    });
    register_facility("autostart.isEnabled", [shared](const nlohmann::json&, Reply reply) {
        tasks::spawn([shared, reply] {
            auto enabled = autostart_enabled(shared->file_name);
            enabled ? reply.resolve(*enabled) : reply.reject(enabled.error());
        });
    });
}

}  // namespace platform::desktop
