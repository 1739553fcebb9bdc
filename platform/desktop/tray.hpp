#pragma once
// The tray icon: a StatusNotifierItem made through the desktop's indicator library, which
// is loaded at run time (libayatana-appindicator3, else the older libappindicator3), so
// the program runs where neither is installed. The icon is written as a PNG file into a
// private temporary directory, where the tray host reads it. The menu is a GTK menu built
// from a table (menu.hpp); the library exports it to the host over D-Bus.
//
// Indicator hosts do not deliver left clicks to the program: a click opens the menu. The
// one click a host can pass on is the "secondary activate" (usually the middle button),
// which activates the menu item named by `secondary_activate_id`.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <cstdint>

#include "platform/core/result.hpp"
#include "platform/desktop/menu.hpp"
#include "platform/glib/owned.hpp"

namespace platform::desktop {

struct TrayOptions {
    std::string id;                     // the item's id on the bus, e.g. "velmora-desktop"
    std::vector<MenuItemDef> items;    // the context menu, in display order
    MenuListener on_item;               // called with the id of an activated item
    std::vector<std::uint8_t> icon_png; // the icon as PNG data; no icon when empty
    std::string secondary_activate_id;  // menu item the host's secondary activate triggers
    std::string title;                  // "" sets no title
    // Called on the main thread whenever the connection to the tray host changes.
    std::function<void(bool connected)> on_connection_changed;
    // Library names tried in order; empty means the two standard names.
    std::vector<std::string> library_names;
};

class Tray {
public:
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Loads the indicator library, writes the icon and registers the item. Fails when no
    // library can be loaded or the item cannot be made. Main thread only.
    static Result<std::unique_ptr<Tray>> create(TrayOptions options);

    // Whether a tray host currently shows the item.
    bool connected() const { return connected_; }
    // Path of the icon file handed to the host ("" without an icon).
    const std::string& icon_path() const { return icon_path_; }
    // The name of the library that was loaded.
    const std::string& library() const { return library_; }
    // The menu shown by the host (owned by the tray).
    GtkWidget* menu() const { return menu_.get(); }

private:
    Tray() = default;
    static void on_connection_changed(void* indicator, int connected, void* self);

    void* handle_ = nullptr;  // dlopen handle
    platform::glib::Owned<GObject> indicator_;
    platform::glib::Owned<GtkWidget> menu_;
    std::string icon_dir_;
    std::string icon_path_;
    std::string library_;
    bool connected_ = false;
    std::function<void(bool)> on_connection_changed_;
};

// What an App knows about its tray: the tray itself (when one could be made), whether a
// tray host shows it, and whether hide on launch waits for a host to take the icon. Each
// App owns one (App::tray_state()). The flags may be read and set from any thread; the
// tray and the wait are the main thread's.
struct TrayState {
    TrayState() = default;
    ~TrayState();  // stops the wait for a host, then destroys the tray
    TrayState(const TrayState&) = delete;
    TrayState& operator=(const TrayState&) = delete;

    std::unique_ptr<Tray> tray;
    std::atomic<bool> connected{false};
    std::atomic<bool> launch_hide_pending{false};
    unsigned grace_source = 0;  // the timeout waiting for a tray host, while it runs
};

// Writes PNG data as "<file_name>.png" (mode 0600, replaced atomically) into a private
// directory (mode 0700): $XDG_RUNTIME_DIR/<dir_name>, or a fresh directory in the
// temporary directory when there is no runtime directory. Answers the file's path;
// `dir_out` receives the directory. Fails on data that is not a PNG image.
Result<std::string> write_icon_file(const std::vector<std::uint8_t>& png, const std::string& dir_name,
                                    const std::string& file_name, std::string* dir_out = nullptr);

}  // namespace platform::desktop
