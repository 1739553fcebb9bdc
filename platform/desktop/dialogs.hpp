#pragma once
// Native dialogs offered to the page: an open dialog (files or folders, one or several),
// a message box in place of the page's alert and a yes-or-no question in place of its
// confirm. Each dialog is modal for its parent window but asynchronous: the function
// returns at once and the answer arrives through a callback on the main thread, so the
// event loop keeps running while the user decides.
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"
#include "platform/desktop/facility.hpp"

namespace platform::desktop {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; "*" matches every file
};

struct OpenDialogOptions {
    bool directory = false;
    bool multiple = false;
    std::string title;
    std::string default_path;
    std::vector<FileFilter> filters;
};

enum class MessageKind { Info, Warning, Error };

struct MessageOptions {
    std::string title;
    MessageKind kind = MessageKind::Info;
    std::string ok_label;      // "" gives the toolkit's own "OK"
    std::string cancel_label;  // confirmation only; "" gives the toolkit's "Cancel"
};

// Reads the page's options: {directory, multiple, title, defaultPath, filters:[{name,
// extensions}]}; null or absent means the defaults. A member of the wrong type fails.
Result<OpenDialogOptions> parse_open_options(const nlohmann::json& options);
// Reads {title, kind: "info"|"warning"|"error", okLabel, cancelLabel}; a plain string is
// the title.
Result<MessageOptions> parse_message_options(const nlohmann::json& options);

// The glob pattern GTK matches for one extension, letter case ignored ("pdf" -> "*.[pP][dD][fF]").
std::string extension_pattern(const std::string& extension);

// The dialog's answer as the page receives it: null when cancelled, one path, or (with
// `multiple`) an array of paths.
nlohmann::json open_dialog_answer(bool accepted, bool multiple, const std::vector<std::string>& paths);

void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options,
                      std::function<void(nlohmann::json answer)> done);
void show_message_dialog(GtkWindow* parent, const std::string& text, const MessageOptions& options,
                         std::function<void()> done);
void show_confirm_dialog(GtkWindow* parent, const std::string& text, const MessageOptions& options,
                         std::function<void(bool confirmed)> done);

// Registers "dialog.open", "dialog.message" and "dialog.confirm" with the facility
// registry. `parent` names the window the dialogs belong to (may answer nullptr).
// Arguments: {"options": ...} for open, {"text": string, "options": ...} for the others;
// open answers null, a path or an array of paths, message null, confirm a boolean.
void register_dialog_facilities(std::function<GtkWindow*()> parent);

}  // namespace platform::desktop
