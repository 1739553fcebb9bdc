#pragma once
// The tray icon: a StatusNotifierItem of the program's own over GDBus. The item owns a bus
// name of its own ("org.kde.StatusNotifierItem-<pid>-<n>"), exports the item object at
// /StatusNotifierItem and its menu at /MenuBar as com.canonical.dbusmenu (libdbusmenu-glib's
// server), and registers with org.kde.StatusNotifierWatcher whenever a watcher is on the
// bus: at start, when one turns up later, and again after the watcher restarts.
//
// The host's calls become pointer events for one listener: Activate is a left click,
// SecondaryActivate a middle click and ContextMenu a right click, each a press followed by
// a release; ContextMenu also pops the menu up as a GTK menu at the given point, for hosts
// that do not show the exported menu themselves. Menu items activated from either menu go
// to the item listener with their ids.
//
// The icon goes to the host as pixels (IconPixmap: a few sizes, ARGB32 in network byte
// order) and as a file (IconName in IconThemePath, a private directory) for hosts that
// prefer names. The item has no title and no tooltip; it is not a menu-only item.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "platform/core/result.hpp"
#include "platform/desktop/menu.hpp"
#include "platform/glib/owned.hpp"

namespace platform::desktop {

class App;

// A pointer event on the tray icon, as the item's listener sees it.
struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Other } kind = Kind::Other;
    enum class Button { Left, Right, Middle } button = Button::Left;
    enum class State { Down, Up } state = State::Up;
};

using TrayIconListener = std::function<void(const TrayIconEvent& event)>;

// One size of the icon as a StatusNotifierItem pixmap: width × height pixels, each four
// bytes A, R, G, B (ARGB32 in network byte order), rows top to bottom.
struct TrayPixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
};

// The sizes the icon is offered in when TrayOptions::icon_sizes is empty.
const std::vector<int>& default_tray_icon_sizes();

// Decodes PNG data and scales it to each square size. Fails on data that is not a PNG image
// or a size outside 1..1024.
Result<std::vector<TrayPixmap>> tray_pixmaps(const std::vector<std::uint8_t>& png, const std::vector<int>& sizes);

struct TrayOptions {
    std::string id;                      // the item's Id, e.g. "velmora-desktop"; also names
                                         // the private directory of the icon file
    std::vector<MenuItemDef> items;      // the menu, in display order (normal, check and
                                         // separator items)
    MenuListener on_item;                // called with the id of an activated item
    TrayIconListener on_icon_event;      // called for the host's clicks on the icon
    std::vector<std::uint8_t> icon_png;  // the icon as PNG data; no icon when empty
    std::vector<int> icon_sizes;         // pixmap sizes; empty: default_tray_icon_sizes()
    // Called on the main thread whenever the item becomes registered with a watcher or
    // stops being registered (the watcher left the bus).
    std::function<void(bool connected)> on_connection_changed;
};

class Tray {
public:
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Builds the menus and the icon, then starts, without waiting, to export the item and
    // register it. Fails on a bad menu table or icon. One Tray per process at a time (the
    // object paths are fixed). Main thread only; every callback runs on the main thread.
    static Result<std::unique_ptr<Tray>> create(TrayOptions options);

    // Whether a watcher has accepted the item's registration and is still on the bus.
    bool connected() const { return connected_; }
    // The item's own bus name ("" until it is owned).
    const std::string& bus_name() const { return bus_name_; }
    // Path of the icon file handed to the host ("" without an icon), and its name.
    const std::string& icon_path() const { return icon_path_; }
    const std::string& icon_name() const { return icon_name_; }
    const std::vector<TrayPixmap>& pixmaps() const { return pixmaps_; }
    // The menu ContextMenu pops up (owned by the tray).
    GtkWidget* menu() const { return menu_.get(); }

    static constexpr const char* kItemPath = "/StatusNotifierItem";
    static constexpr const char* kMenuPath = "/MenuBar";

private:
    Tray() = default;
    struct Calls;  // the GDBus callbacks, which reach the private members

    void set_connected(bool connected);
    void register_with_watcher();
    void deliver_click(TrayIconEvent::Button button);
    void popup_menu(int x, int y);

    TrayOptions options_;
    platform::glib::Owned<GtkWidget> menu_;
    platform::glib::Owned<GObject> menu_server_;  // DbusmenuServer
    platform::glib::Owned<GObject> menu_root_;    // DbusmenuMenuitem
    platform::glib::Owned<GCancellable> cancellable_;
    platform::glib::Owned<GDBusConnection> bus_;
    platform::glib::Owned<GVariant> pixmap_variant_;  // a(iiay)
    std::vector<TrayPixmap> pixmaps_;
    std::string bus_name_;
    std::string wanted_name_;
    std::string icon_dir_;
    std::string icon_path_;
    std::string icon_name_;
    unsigned registration_id_ = 0;
    unsigned own_id_ = 0;
    unsigned watch_id_ = 0;
    unsigned generation_ = 0;  // counts watcher appearances; stale replies are dropped
    bool watcher_present_ = false;
    bool connected_ = false;
};

// What an App knows about its tray: the tray itself (when one could be made), whether a
// tray host shows it, whether hide on launch waits for a host to take the icon, and the
// application-wide listener of the icon's pointer events. Each App owns one
// (App::tray_state()). The flags may be read and set from any thread; the tray, the wait
// and the listener are the main thread's.
struct TrayState {
    TrayState() = default;
    ~TrayState();  // stops the wait for a host, then destroys the tray
    TrayState(const TrayState&) = delete;
    TrayState& operator=(const TrayState&) = delete;

    std::unique_ptr<Tray> tray;
    std::atomic<bool> connected{false};
    std::atomic<bool> launch_hide_pending{false};
    unsigned grace_source = 0;  // the timeout waiting for a tray host, while it runs
    std::function<void(App& app, const TrayIconEvent& event)> icon_listener;
};

// Writes PNG data as "<file_name>.png" (mode 0600, replaced atomically) into a private
// directory (mode 0700): $XDG_RUNTIME_DIR/<dir_name>, or a fresh directory in the
// temporary directory when there is no runtime directory. Answers the file's path;
// `dir_out` receives the directory. Fails on data that is not a PNG image.
Result<std::string> write_icon_file(const std::vector<std::uint8_t>& png, const std::string& dir_name,
                                    const std::string& file_name, std::string* dir_out = nullptr);

}  // namespace platform::desktop
