#pragma once
// Start at login through an XDG autostart entry: a desktop entry file named after the
// application in $XDG_CONFIG_HOME/autostart (~/.config/autostart when that is unset or
// not absolute), which starts the program with no arguments when the user logs in.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/desktop/facility.hpp"

namespace platform::desktop {

struct AutostartEntry {
    std::string file_name;  // base name of the entry file, without ".desktop"
    std::string name;       // the entry's Name
    std::string exec_path;  // absolute path of the program to start
    std::string comment;    // optional Comment
    std::string icon;       // optional Icon (a theme name or an absolute path)
};

// The autostart directory of the current user.
std::filesystem::path autostart_dir();

// The entry file for `file_name`.
std::filesystem::path autostart_file(std::string_view file_name);

// One Exec argument quoted as desktop entries require: plain when it holds no reserved
// character, else in double quotes with ", `, $ and \ escaped; "%" is doubled.
std::string quote_exec_argument(std::string_view argument);

// The whole entry file, written as a GLib key file (which escapes backslashes, line breaks
// and tabs in the values).
std::string render_autostart_entry(const AutostartEntry& entry);

// The path of the running program (/proc/self/exe resolved).
Result<std::string> current_executable();

// Writes the entry through the durable atomic writer of platform/fs (replacing an older
// one), creating the directory.
Status enable_autostart(const AutostartEntry& entry);
// Removes the entry; a missing entry is success.
Status disable_autostart(std::string_view file_name);
// Whether an entry exists and is not switched off inside (Hidden=true, or
// X-GNOME-Autostart-enabled=false, which desktop settings tools write). An entry that is
// not a readable desktop entry starts nothing: it answers false.
Result<bool> autostart_enabled(std::string_view file_name);

// Registers "autostart.enable", "autostart.disable" (answer null) and
// "autostart.isEnabled" (answers a boolean) with the facility registry, for `entry`.
// The file work runs on the task runtime, never on the GTK main thread.
void register_autostart_facilities(AutostartEntry entry);

}  // namespace platform::desktop
