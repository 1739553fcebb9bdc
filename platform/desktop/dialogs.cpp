/*
 * Turns JSON requests into GTK dialogs and hands the user's choice back through a callback. A
 * request enters through a facility registered at the bottom, has its arguments parsed into plain
 * option structs, and is rejected before a window appears if parsing fails. Otherwise a show
 * function builds the dialog, attaches its answer through on_response and returns with the dialog
 * still open. When the user responds, the handler reads the widget first, the widget is then
 * destroyed, and only after that does the callback run and resolve the reply.
 */
#include "platform/desktop/dialogs.hpp"

#include <cctype>
#include <memory>
#include <utility>

#include "platform/glib/owned.hpp"

namespace platform::desktop {
namespace {

using nlohmann::json;

// Answers a dialog's first response: `answer` reads what it needs from the dialog and gives
// back what is to run once the dialog is destroyed. Later responses find nothing to do.
using ResponseHandler = std::function<std::function<void()>(GtkDialog* dialog, int response)>;

// Splitting the answer in two lets the handler query the live widget while the caller's callback
// runs with the dialog already gone, so that callback may open another dialog. The handler is
// owned by the signal connection, and Data::destroy_closure is called when GLib drops the closure.
void on_response(GtkWidget* dialog, ResponseHandler answer) {
    using Data = glib::OneShot<ResponseHandler>;
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            // Taking the handler out before calling it leaves an empty one behind, so a response
            // that arrives again during the destroy or later returns at the next check. The local
            // copy also keeps the captures alive until this call ends.
            ResponseHandler handler = std::exchange(Data::from(data), nullptr);
            if (!handler) return;
            std::function<void()> then = handler(d, response);
            gtk_widget_destroy(GTK_WIDGET(d));
            if (then) then();
        }),
        Data::release(std::move(answer)), Data::destroy_closure, GConnectFlags(0));
}

// A missing key and an explicit null both give the fallback. Nothing is coerced: 1 or "true" is an
// error that names the key.
Result<bool> read_bool(const json& object, const char* key, bool fallback) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) return fail(std::string("dialog option ") + key + " must be a boolean");
    return it->get<bool>();
}

// Absent, null and "" all come back as an empty string, so callers treat empty as "not given" and
// cannot tell the three apart.
Result<std::string> read_string(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::string();
    if (!it->is_string()) return fail(std::string("dialog option ") + key + " must be a string");
    return it->get<std::string>();
}

// Looks the text up in GTK's own message catalogue, so default labels match the toolkit's
// language. The msgid itself comes back when there is no translation, which is why the strings
// must be spelled as GTK spells them, underscore included.
const char* gtk_text(const char* msgid) { return g_dgettext("gtk30", msgid); }


}  // namespace

// Stops at the first bad member and returns its error, so a caller gets either complete options or
// none.
Result<OpenDialogOptions> parse_open_options(const json& options) {
    OpenDialogOptions out;
    if (options.is_null()) return out;
    if (!options.is_object()) return fail("dialog options must be an object");
    auto directory = read_bool(options, "directory", false);
    if (!directory) return std::move(directory).take_error();
    auto multiple = read_bool(options, "multiple", false);
    if (!multiple) return std::move(multiple).take_error();
    auto title = read_string(options, "title");
    if (!title) return std::move(title).take_error();
    auto default_path = read_string(options, "defaultPath");
    if (!default_path) return std::move(default_path).take_error();
    out.directory = *directory;
    out.multiple = *multiple;
    out.title = *title;
    out.default_path = *default_path;
    auto filters = options.find("filters");
    if (filters != options.end() && !filters->is_null()) {
        if (!filters->is_array()) return fail("dialog option filters must be an array");
        for (const auto& f : *filters) {
            if (!f.is_object()) return fail("each dialog filter must be an object");
            FileFilter filter;
            auto name = read_string(f, "name");
            if (!name) return std::move(name).take_error();
            filter.name = *name;
            auto exts = f.find("extensions");
            // Unlike the other members, extensions has no default: absent or null fails here just
            // as a wrong type does.
            if (exts == f.end() || !exts->is_array()) return fail("each dialog filter needs an extensions array");
            for (const auto& e : *exts) {
                if (!e.is_string()) return fail("dialog filter extensions must be strings");
                // Leading dots are dropped because extension_pattern adds its own: ".pdf" becomes
                // "pdf" and ".tar.gz" becomes "tar.gz". An entry made only of dots ends up empty
                // and is skipped.
                std::string ext = e.get<std::string>();
                while (!ext.empty() && ext.front() == '.') ext.erase(ext.begin());
                if (!ext.empty()) filter.extensions.push_back(ext);
            }
            out.filters.push_back(std::move(filter));
        }
    }
    return out;
}

Result<MessageOptions> parse_message_options(const json& options) {
    MessageOptions out;
    if (options.is_null()) return out;
    if (options.is_string()) {
        out.title = options.get<std::string>();
        return out;
    }
    if (!options.is_object()) return fail("dialog options must be an object or a title");
    auto title = read_string(options, "title");
    if (!title) return std::move(title).take_error();
    auto kind = read_string(options, "kind");
    if (!kind) return std::move(kind).take_error();
    auto ok = read_string(options, "okLabel");
    if (!ok) return std::move(ok).take_error();
    auto cancel = read_string(options, "cancelLabel");
    if (!cancel) return std::move(cancel).take_error();
    out.title = *title;
    // An absent kind was read as "" and so counts as info. The comparison is case-sensitive:
    // "Warning" is rejected, not taken as a default.
    if (kind->empty() || *kind == "info") {
        out.kind = MessageKind::Info;
    } else if (*kind == "warning") {
        out.kind = MessageKind::Warning;
    } else if (*kind == "error") {
        out.kind = MessageKind::Error;
    } else {
        return fail("dialog option kind must be info, warning or error");
    }
    out.ok_label = *ok;
    out.cancel_label = *cancel;
    return out;
}

// Only an extension that is exactly "*" acts as a wildcard; a star inside a longer one is
// bracketed. Letters become two-case sets and digits pass through, so "mp3" gives "*.[mM][pP]3".
std::string extension_pattern(const std::string& extension) {
    if (extension == "*") return "*";
    std::string pattern = "*.";
    // Read as unsigned char because std::isalpha and its relatives are undefined for negative
    // values, which bytes above 127 would give where char is signed.
    for (unsigned char c : extension) {
        if (std::isalpha(c)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(c));
            pattern += static_cast<char>(std::toupper(c));
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            // Glob characters in an extension are taken literally.
            pattern += '[';
            pattern += static_cast<char>(c);
            pattern += ']';
        } else {
            pattern += static_cast<char>(c);
        }
    }
    return pattern;
}

// The shape follows the `multiple` option, not the number of files: one file chosen with
// `multiple` set is still an array of one. An accepted dialog that yields no paths counts as
// cancelled.
json open_dialog_answer(bool accepted, bool multiple, const std::vector<std::string>& paths) {
    if (!accepted || paths.empty()) return nullptr;
    if (!multiple) return paths.front();
    return json(paths);
}

void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options, std::function<void(json)> done) {
    GtkFileChooserAction action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = options.title;
    if (title.empty()) title = options.directory ? gtk_text("Select a Folder") : gtk_text("Open File");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, gtk_text("_Cancel"),
                                                    GTK_RESPONSE_CANCEL,
                                                    options.directory ? gtk_text("_Select") : gtk_text("_Open"),
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_window_set_modal(GTK_WINDOW(dialog), parent != nullptr);
    // The answer is made of file system paths, so the choice is limited to files that have one.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);

    if (!options.directory) {
        for (const auto& f : options.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            // A null name leaves the filter unnamed instead of giving it an empty label.
            gtk_file_filter_set_name(filter, f.name.empty() ? nullptr : f.name.c_str());
            for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
            // The chooser takes over the filter's floating reference, so nothing is released here.
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }
    // Three cases: a directory is opened, an existing file is selected in its folder, and for a
    // path that doesn't exist the parent folder is tried. With "/home/u/new.txt" missing, the
    // chooser starts in "/home/u". If that is no directory either, GTK picks the starting folder.
    if (!options.default_path.empty()) {
        const std::string& p = options.default_path;
        if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else if (g_file_test(p.c_str(), G_FILE_TEST_EXISTS)) {
            gtk_file_chooser_set_filename(chooser, p.c_str());
        } else {
            glib::Owned<char> dir(g_path_get_dirname(p.c_str()));
            if (g_file_test(dir.get(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir.get());
        }
    }

    // `multiple` is copied because the options reference may be gone by the time the user answers.
    on_response(dialog, [multiple = options.multiple, done = std::move(done)](GtkDialog* d, int response) mutable {
        std::vector<std::string> paths;
        bool accepted = response == GTK_RESPONSE_ACCEPT;
        if (accepted) {
            // Both the list and its strings belong to the caller, so each path is copied before
            // everything is freed. This has to happen here, as the chooser is destroyed once the
            // handler returns.
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* l = files; l; l = l->next) paths.emplace_back(static_cast<char*>(l->data));
            g_slist_free_full(files, g_free);
        }
        // The answer is computed now and stored in the returned function. Any response but accept,
        // closing the window included, gives null.
        return std::function<void()>([done = std::move(done), answer = open_dialog_answer(accepted, multiple, paths)] {
            if (done) done(answer);
        });
    });
    gtk_widget_show(dialog);
}

namespace {

// Builds the box without buttons; each caller adds its own so that labels can be replaced, then
// connects the response and shows it. The dialog is modal only when there is a parent.
GtkWidget* message_dialog(GtkWindow* parent, const std::string& text, const MessageOptions& options) {
    GtkMessageType type = options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                          : options.kind == MessageKind::Error ? GTK_MESSAGE_ERROR
                                                               : GTK_MESSAGE_INFO;
    // "%s" keeps the page's text literal: no format directives, no markup.
    GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0), type,
                                               GTK_BUTTONS_NONE, "%s", text.c_str());
    if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    return dialog;
}

}  // namespace

void show_message_dialog(GtkWindow* parent, const std::string& text, const MessageOptions& options,
                         std::function<void()> done) {
    GtkWidget* dialog = message_dialog(parent, text, options);
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.empty() ? gtk_text("_OK") : options.ok_label.c_str(),
                          GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // The response code is ignored: pressing the button and closing the window both count as
    // acknowledged. An empty `done` is passed on as it is, since on_response tests it before
    // calling.
    on_response(dialog, [done = std::move(done)](GtkDialog*, int) mutable { return std::move(done); });
    gtk_widget_show(dialog);
}

void show_confirm_dialog(GtkWindow* parent, const std::string& text, const MessageOptions& options,
                         std::function<void(bool)> done) {
    GtkWidget* dialog = message_dialog(parent, text, options);
    gtk_dialog_add_button(GTK_DIALOG(dialog),
                          options.cancel_label.empty() ? gtk_text("_Cancel") : options.cancel_label.c_str(),
                          GTK_RESPONSE_CANCEL);
    // An underscore in a label, custom ones included, marks the following letter as the keyboard
    // mnemonic.
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.empty() ? gtk_text("_OK") : options.ok_label.c_str(),
                          GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // Only the OK button means yes. Cancel, Escape and closing the window arrive as other response
    // codes and all give false.
    on_response(dialog, [done = std::move(done)](GtkDialog*, int response) mutable {
        return std::function<void()>([done = std::move(done), yes = response == GTK_RESPONSE_OK] {
            if (done) done(yes);
        });
    });
    gtk_widget_show(dialog);
}

namespace {

// Missing or null text shows an empty message, while arguments that aren't an object fail.
Result<std::string> text_argument(const json& args) {
    if (!args.is_object()) return fail("dialog arguments must be an object");
    auto it = args.find("text");
    if (it == args.end() || it->is_null()) return std::string();
    if (!it->is_string()) return fail("dialog text must be a string");
    return it->get<std::string>();
}

// Gives null for anything it can't find, which the parsers read as defaults. So "dialog.open"
// works with no arguments at all, whereas the other two have already failed in text_argument.
json options_argument(const json& args) {
    if (!args.is_object()) return nullptr;
    auto it = args.find("options");
    return it == args.end() ? json(nullptr) : *it;
}

}  // namespace

void register_dialog_facilities(std::function<GtkWindow*()> parent) {
    // The handlers outlive this call and each holds a copy of parent_window; the shared pointer
    // lets them all use one function object. It is called for each request, so the parent is the
    // window current at that moment, or none if the function is empty.
    auto parent_fn = std::make_shared<std::function<GtkWindow*()>>(std::move(parent));
    auto parent_window = [parent_fn]() -> GtkWindow* { return *parent_fn ? (*parent_fn)() : nullptr; };

    register_facility("dialog.open", [parent_window](const json& args, Reply reply) {
        auto options = parse_open_options(options_argument(args));
        if (!options) {
            reply.reject(options.error());
            return;
        }
        // The reply is captured by value because this handler returns while the dialog is still
        // open; it is resolved later from the callback.
        show_open_dialog(parent_window(), *options, [reply](json answer) { reply.resolve(std::move(answer)); });
    });
    register_facility("dialog.message", [parent_window](const json& args, Reply reply) {
        auto text = text_argument(args);
        auto options = parse_message_options(options_argument(args));
        // Both arguments are parsed before either is checked, and if both are bad the error about
        // the text is reported.
        if (!text || !options) {
            reply.reject(!text ? text.error() : options.error());
            return;
        }
        show_message_dialog(parent_window(), *text, *options, [reply] { reply.resolve(nullptr); });
    });
    register_facility("dialog.confirm", [parent_window](const json& args, Reply reply) {
        auto text = text_argument(args);
        auto options = parse_message_options(options_argument(args));
        if (!text || !options) {
            reply.reject(!text ? text.error() : options.error());
            return;
        }
        // Declining is an ordinary result: the reply resolves with false, and rejection is kept
        // for malformed arguments.
        show_confirm_dialog(parent_window(), *text, *options, [reply](bool yes) { reply.resolve(yes); });
    });
}

}  // namespace platform::desktop
