/*
 * Puts an icon in the desktop's tray by exporting a StatusNotifierItem object and a dbusmenu menu
 * on the session bus. Tray::create builds menus, pixmaps and icon file at once and can fail there;
 * the bus part follows in callbacks: connection, object export, own bus name, watch for the tray
 * watcher, registration with it. set_connected reports when that chain completes or breaks. Calls
 * from the host arrive in method_call, menu choices in item_activated, and both lead to the
 * listeners in options_. The callbacks carry a raw Tray pointer, so the destructor has to cut off
 * their sources.
 */
#include "platform/desktop/tray.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include <glib/gstdio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "platform/fs/fs.hpp"

namespace platform::desktop {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// fill_menu stores the table id on an item under this key, and item_activated reads it back.
constexpr const char* kItemIdKey = "platform-desktop-tray-item-id";

// GDBus checks incoming calls against this description and refuses unknown methods and wrong
// argument types before method_call runs. A method or property added here therefore also needs its
// branch in method_call or get_property.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed on first use and kept for the life of the process. The interface takes its own reference
// because it belongs to the node, which is released right after.
GDBusInterfaceInfo* item_interface() {
    static GDBusInterfaceInfo* info = [] {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
        GDBusInterfaceInfo* iface = g_dbus_interface_info_ref(node->interfaces[0]);
        g_dbus_node_info_unref(node);
        return iface;
    }();
    return info;
}

// The element type is spelled out because an empty array has no child to take it from. The result
// is floating, so whoever receives it takes it over.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Tells a call ended by the tray's cancellable from a real failure. Callbacks ask this before they
// touch the tray, which may already be gone.
bool cancelled(const GError* error) { return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

// The menu table as dbusmenu items under `root`, ids 1, 2, ... in display order; each item
// keeps its table id for the activation listener.
Status fill_menu(DbusmenuMenuitem* root, const std::vector<MenuItemDef>& items) {
    // Id 0 belongs to the root. Separators use up a number too: Open, a separator and Quit get 1,
    // 2 and 3.
    int next = 1;
    for (const auto& def : items) {
        // A kind that cannot be shown stops the whole menu. Items added before it stay under the
        // root, which the caller then drops.
        if (def.kind != MenuItemKind::Normal && def.kind != MenuItemKind::Check && def.kind != MenuItemKind::Separator)
            return fail("a tray menu holds no clipboard items");
        DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(next++);
        if (def.kind == MenuItemKind::Separator) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        } else {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, def.label.c_str());
            // The item owns this copy and frees it with itself, so the table may go away. A
            // separator gets no id, and item_activated ignores items without one.
            g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(def.id.c_str()), g_free);
        }
        if (def.kind == MenuItemKind::Check) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
            dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                               def.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                           : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        }
        dbusmenu_menuitem_child_append(root, item);
        g_object_unref(item);  // the root holds it
    }
    return {};
}

// A directory only this user can enter: $XDG_RUNTIME_DIR/<name> (made once, then reused,
// so runs leave nothing behind there), else a fresh one in the temporary directory, where
// a predictable name could be taken by someone else first.
Result<std::string> private_dir(const std::string& name) {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (runtime && g_path_is_absolute(runtime) && g_file_test(runtime, G_FILE_TEST_IS_DIR)) {
        std::string dir = std::string(runtime) + "/" + name;
        // An existing entry is no error yet, as it is normally the directory of an earlier run;
        // the check below decides. Another failure ends the function without trying the temporary
        // directory.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail("cannot create " + dir + ": " + std::string(g_strerror(errno)));
        }
        struct stat st {};
        // lstat does not follow links, so a link under this name does not pass as a directory.
        // Something that is no directory, or belongs to another user, is left alone and the
        // temporary directory is used. The chmod narrows a directory that was made with wider
        // rights.
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
            ::chmod(dir.c_str(), 0700);
            return dir;
        }
    }
    std::string pattern = std::string(g_get_tmp_dir()) + "/" + name + "-XXXXXX";
    // g_mkdtemp_full writes the chosen name over the X characters, so it needs a writable buffer
    // with its own terminating zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!g_mkdtemp_full(buf.data(), 0700)) {
        return fail("cannot create the icon directory: " + std::string(g_strerror(errno)));
    }
    return std::string(buf.data());
}

bool is_png(const std::vector<std::uint8_t>& data) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The length is compared first, so data shorter than the signature is refused without reading
    // past its end.
    return data.size() >= sizeof kSignature && std::equal(std::begin(kSignature), std::end(kSignature), data.begin());
}

}  // namespace

// Checks the data and both names before touching the disk, then writes the file into a private
// directory. `dir_out` may be null and is set only on success, so after a failure the caller still
// holds its old value.
Result<std::string> write_icon_file(const std::vector<std::uint8_t>& png, const std::string& dir_name,
                                    const std::string& file_name, std::string* dir_out) {
    if (!is_png(png)) return fail("the icon is not a PNG image");
    // Both names must be single path components: with no slash and no dot names, the file cannot
    // end up outside the directory made for it.
    auto bad = [](const std::string& n) { return n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos; };
    if (bad(dir_name) || bad(file_name)) return fail("invalid icon file name");
    auto dir = private_dir(dir_name);
    if (!dir) return std::move(dir).take_error();
    std::string path = *dir + "/" + file_name + ".png";
    std::string_view data(reinterpret_cast<const char*>(png.data()), png.size());
    // Written atomically because the fixed path may be read by the tray host while it is being
    // replaced.
    if (auto written = platform::fs::write_file_atomic(path, data); !written)
        return fail("cannot write the icon: " + written.error());
    if (dir_out) *dir_out = *dir;
    return path;
}

// Used by Tray::create when the options name no sizes.
const std::vector<int>& default_tray_icon_sizes() {
    static const std::vector<int> sizes = {16, 22, 24, 32, 48, 64};
    return sizes;
}

// Decodes the image once and makes one square pixmap for each requested size, in the order given.
// A bad size or an image that cannot be read fails the whole call, so no partial list comes back.
Result<std::vector<TrayPixmap>> tray_pixmaps(const std::vector<std::uint8_t>& png, const std::vector<int>& sizes) {
    if (!is_png(png)) return fail("the icon is not a PNG image");
    // The sizes are checked before any decoding. The upper bound also limits the memory: 1024 by
    // 1024 pixels of 4 bytes are 4 MiB.
    for (int size : sizes)
        if (size < 1 || size > 1024) return fail("invalid icon size " + std::to_string(size));
    platform::glib::ErrorSlot error;
    platform::glib::Owned<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", error.out()));
    if (!loader) return fail("the icon cannot be read: " + error.message());
    bool read = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), error.out());
    // The loader must be closed even after a failed write, so the close stands to the left of the
    // &&. It gets no error slot in that case, since the slot already holds the write's error.
    read = gdk_pixbuf_loader_close(loader.get(), read ? error.out() : nullptr) && read;
    // This pixbuf belongs to the loader; gdk_pixbuf_add_alpha makes a separate one from it.
    GdkPixbuf* decoded = read ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (!decoded) return fail("the icon cannot be read: " + (error ? error.message() : std::string("no image")));
    // Every pixel with an alpha byte, whatever the file held.
    platform::glib::Owned<GdkPixbuf> source(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
    if (!source) return fail("the icon cannot be read: out of memory");

    std::vector<TrayPixmap> out;
    for (int size : sizes) {
        // The image's own size goes out as it is; others are scaled.
        const bool same = gdk_pixbuf_get_width(source.get()) == size && gdk_pixbuf_get_height(source.get()) == size;
        // Either way `scaled` owns one reference, so both cases are released alike. Scaling does
        // not keep proportions: a 64 by 32 image asked for at 32 becomes 32 by 32.
        platform::glib::Owned<GdkPixbuf> scaled(
            same ? GDK_PIXBUF(g_object_ref(source.get()))
                 : gdk_pixbuf_scale_simple(source.get(), size, size, GDK_INTERP_BILINEAR));
        if (!scaled) return fail("the icon cannot be scaled to " + std::to_string(size));
        const int width = gdk_pixbuf_get_width(scaled.get()), height = gdk_pixbuf_get_height(scaled.get());
        // A source row may be padded, so rows are stepped by the stride and not by width times
        // channels.
        const int stride = gdk_pixbuf_get_rowstride(scaled.get());
        const int channels = gdk_pixbuf_get_n_channels(scaled.get());
        const guchar* pixels = gdk_pixbuf_read_pixels(scaled.get());
        TrayPixmap pixmap{width, height, std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 4)};
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // The target has no padding: with a width of 16, the pixel at x 2, y 1 starts at
                // byte (16 + 2) * 4 = 72.
                const guchar* rgba = pixels + static_cast<ptrdiff_t>(y) * stride + static_cast<ptrdiff_t>(x) * channels;
                std::uint8_t* argb = pixmap.argb.data() + (static_cast<size_t>(y) * width + x) * 4;
                // The pixbuf stores red, green, blue, alpha; the tray protocol wants alpha first.
                // An opaque red pixel 255, 0, 0, 255 becomes 255, 255, 0, 0.
                argb[0] = rgba[3];
                argb[1] = rgba[0];
                argb[2] = rgba[1];
                argb[3] = rgba[2];
            }
        }
        out.push_back(std::move(pixmap));
    }
    return out;
}

// The GDBus and dbusmenu callbacks. Each async call carries the tray's cancellable, which
// the tray cancels when it goes: a reply that arrives later is a cancelled one and touches
// nothing. Name owning and watching end with the tray (unown/unwatch), and so do the
// exported objects.
struct Tray::Calls {
    // A registration call in flight: which tray, and for which appearance of the watcher.
    struct Pending {
        // A plain pointer that may outlive the tray, so `registered` looks for cancellation before
        // following it.
        Tray* tray;
        unsigned generation;
    };

    // Answer to the g_bus_get in Tray::create. A failure here only leaves a message on stderr, as
    // create has long returned; the tray then stays unconnected.
    static void bus_ready(GObject*, GAsyncResult* result, gpointer data) {
        platform::glib::ErrorSlot error;
        GDBusConnection* bus = g_bus_get_finish(result, error.out());
        // Must come before `data` is used: after a cancel the tray it points to may be destroyed.
        if (cancelled(error.get())) {
            if (bus) g_object_unref(bus);
            return;
        }
        auto* tray = static_cast<Tray*>(data);
        if (!bus) {
            std::fprintf(stderr, "[tray] no session bus: %s\n", error.message().c_str());
            return;
        }
        // The tray takes over the reference that g_bus_get_finish handed out.
        tray->bus_.reset(bus);
        static const GDBusInterfaceVTable vtable = {&Calls::method_call, &Calls::get_property, nullptr, {nullptr}};
        // The object is exported before the name is requested, so whoever finds the name also
        // finds the item behind it.
        platform::glib::ErrorSlot reg_error;
        tray->registration_id_ =
            g_dbus_connection_register_object(bus, kItemPath, item_interface(), &vtable, tray, nullptr, reg_error.out());
        if (!tray->registration_id_) {
            std::fprintf(stderr, "[tray] cannot export the tray item: %s\n", reg_error.message().c_str());
            return;
        }
        // Without queueing, a name that is already taken leads to name_lost at once instead of a
        // silent wait for its owner to leave.
        tray->own_id_ = g_bus_own_name_on_connection(bus, tray->wanted_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                     &Calls::name_acquired, &Calls::name_lost, tray, nullptr);
    }

    static void name_acquired(GDBusConnection* bus, const gchar* name, gpointer data) {
        auto* tray = static_cast<Tray*>(data);
        // register_with_watcher sends this name and does nothing while it is empty, which is why
        // the watch starts only now. The guard on watch_id_ keeps a second acquisition from adding
        // a second watch.
        tray->bus_name_ = name;
        if (!tray->watch_id_)
            tray->watch_id_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                             &Calls::watcher_appeared, &Calls::watcher_vanished, tray,
                                                             nullptr);
    }

    static void name_lost(GDBusConnection*, const gchar* name, gpointer data) {
        auto* tray = static_cast<Tray*>(data);
        // An empty bus_name_ means the name was never held, so this is a failed request and worth
        // a message; otherwise a name we had was lost.
        if (tray->bus_name_.empty()) std::fprintf(stderr, "[tray] cannot own the bus name %s\n", name);
        tray->bus_name_.clear();
        tray->set_connected(false);
    }

    static void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* tray = static_cast<Tray*>(data);
        tray->watcher_present_ = true;
        // A new number for each change of the watcher lets `registered` tell a current reply from
        // an old one.
        ++tray->generation_;
        tray->register_with_watcher();
    }

    static void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* tray = static_cast<Tray*>(data);
        tray->watcher_present_ = false;
        ++tray->generation_;
        tray->set_connected(false);
    }

    // Reply to register_with_watcher. The unique_ptr takes the Pending first, so it is freed on
    // each way out, the cancelled one included.
    static void registered(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        platform::glib::ErrorSlot error;
        platform::glib::Owned<GVariant> reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        if (cancelled(error.get())) return;
        Tray* tray = pending->tray;
        // Example: the watcher appears (1), vanishes (2) and returns (3). A late reply to the call
        // made at 1 is dropped, and only the one made at 3 can connect the tray.
        if (pending->generation != tray->generation_ || !tray->watcher_present_) return;  // a watcher gone since
        if (!reply) {
            std::fprintf(stderr, "[tray] the tray watcher refused the icon: %s\n", error.message().c_str());
            return;
        }
        tray->set_connected(true);
    }

    static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* tray = static_cast<Tray*>(data);
        const std::string name = method;
        // Scroll carries an integer and a string, so it has to leave before the two integers are
        // unpacked below. It is answered but not passed on.
        if (name == "Scroll") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        gint32 x = 0, y = 0;
        g_variant_get(params, "(ii)", &x, &y);
        // Answer first: the listener may take its time, or end the process.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (name == "Activate") {
            tray->deliver_click(TrayIconEvent::Button::Left);
        } else if (name == "SecondaryActivate") {
            tray->deliver_click(TrayIconEvent::Button::Middle);
        } else if (name == "ContextMenu") {
            tray->deliver_click(TrayIconEvent::Button::Right);
            tray->popup_menu(x, y);
        }
    }

    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                  GError** error, gpointer data) {
        auto* tray = static_cast<Tray*>(data);
        const std::string name = property;
        if (name == "Category") return g_variant_new_string("ApplicationStatus");
        if (name == "Id") return g_variant_new_string(tray->options_.id.c_str());
        if (name == "Title") return g_variant_new_string("");
        if (name == "Status") return g_variant_new_string("Active");
        if (name == "WindowId") return g_variant_new_int32(0);
        if (name == "IconName") return g_variant_new_string(tray->icon_name_.c_str());
        if (name == "IconThemePath") return g_variant_new_string(tray->icon_dir_.c_str());
        // GDBus takes over the value it is given. The other branches make a new one, but this one
        // is kept for later reads, so it needs an extra reference.
        if (name == "IconPixmap")
            return tray->pixmap_variant_ ? g_variant_ref(tray->pixmap_variant_.get()) : empty_pixmaps();
        if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
            return g_variant_new_string("");
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
        // The @ puts a ready-made variant into the tuple as it stands. All four parts are empty,
        // so the host has no tooltip to show.
        if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), "", "");
        // False tells the host that the item handles activation itself, so a left click comes in
        // as Activate instead of just opening the menu.
        if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (name == "Menu") return g_variant_new_object_path(kMenuPath);
        // The error must be set along with the null result, since GDBus sends it to the caller.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
        return nullptr;
    }

    static void item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
        auto* tray = static_cast<Tray*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
        if (!id || !tray->options_.on_item) return;
        const std::string copy = id;  // the listener may destroy the tray, and the item with it
        tray->options_.on_item(copy);
    }
};

// Everything that can fail with an error comes before the bus is asked for, and an early return
// lets the unique_ptr clean up what was built so far. Success means only that the tray was set up;
// whether a watcher took the icon is told later through on_connection_changed.
Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
    if (options.id.empty()) return fail("tray id is empty");
    std::unique_ptr<Tray> tray(new Tray());

    // The same table twice: the exported menu for the host, a GTK menu for ContextMenu.
    // Both report to the same listener.
    auto menu = build_menu(options.items, options.on_item);
    if (!menu) return std::move(menu).take_error();
    // A new GTK widget starts with a floating reference; sinking it makes the tray a real owner.
    tray->menu_.reset(GTK_WIDGET(g_object_ref_sink(*menu)));

    DbusmenuMenuitem* root = dbusmenu_menuitem_new_with_id(0);
    // menu_root_ owns the root from here on, also when fill_menu fails. The plain pointer stays
    // usable as long as the tray keeps it.
    tray->menu_root_.reset(G_OBJECT(root));
    dbusmenu_menuitem_property_set(root, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY, DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    if (auto filled = fill_menu(root, options.items); !filled) return std::move(filled).take_error();

    if (!options.icon_png.empty()) {
        auto pixmaps = tray_pixmaps(options.icon_png,
                                    options.icon_sizes.empty() ? default_tray_icon_sizes() : options.icon_sizes);
        if (!pixmaps) return std::move(pixmaps).take_error();
        tray->pixmaps_ = std::move(*pixmaps);
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
        for (const auto& p : tray->pixmaps_) {
            // The pixels are copied into the variant, with elements of 1 byte each, so it does not
            // depend on pixmaps_ staying unchanged.
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
            g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height, bytes);
        }
        // Sunk so that the tray keeps the value for repeated reads of IconPixmap instead of
        // building it each time.
        tray->pixmap_variant_.reset(g_variant_ref_sink(g_variant_builder_end(&builder)));

        // The process id keeps the icons of several running processes apart, since they may share
        // one directory. The host joins this name with icon_dir_ to find the file.
        tray->icon_name_ = "tray-" + std::to_string(::getpid());
        auto path = write_icon_file(options.icon_png, options.id, tray->icon_name_, &tray->icon_dir_);
        if (!path) return std::move(path).take_error();
        tray->icon_path_ = *path;
    }
    // Moved only now, because the steps above still read from `options`; from here on only
    // options_ is valid.
    tray->options_ = std::move(options);

    // The list belongs to the root and is not freed here. The handlers get the tray's address,
    // which stays the same when the unique_ptr is moved to the caller.
    GList* children = dbusmenu_menuitem_get_children(root);
    for (GList* l = children; l; l = l->next)
        g_signal_connect(l->data, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Calls::item_activated),
                         tray.get());
    DbusmenuServer* server = dbusmenu_server_new(kMenuPath);
    tray->menu_server_.reset(G_OBJECT(server));
    dbusmenu_server_set_root(server, root);

    static std::atomic<unsigned> counter{0};
    // The process id and a running number make the name unique within the session: the first tray
    // of process 4242 ends in -4242-1, the second in -4242-2.
    tray->wanted_name_ =
        "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    tray->cancellable_.reset(g_cancellable_new());
    // Comes last, as its callback expects a finished tray. It runs from the main loop, so not
    // before create has returned to it.
    g_bus_get(G_BUS_TYPE_SESSION, tray->cancellable_.get(), &Calls::bus_ready, tray.get());
    return tray;
}

void Tray::register_with_watcher() {
    // Nothing can be registered without a connection and an owned name, as the name is what the
    // watcher is told.
    if (!bus_ || bus_name_.empty()) return;
    // Pending records the generation at the time of sending and is freed by `registered`, which
    // GDBus also calls after a cancel or an error.
    g_dbus_connection_call(bus_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           cancellable_.get(), &Calls::registered, new Calls::Pending{this, generation_});
}

// Reports changes only, so repeated losses, such as a vanished watcher followed by a lost name,
// reach the listener once. The field is set before the listener runs.
void Tray::set_connected(bool connected) {
    if (connected == connected_) return;
    connected_ = connected;
    if (options_.on_connection_changed) options_.on_connection_changed(connected);
}

void Tray::deliver_click(TrayIconEvent::Button button) {
    if (!options_.on_icon_event) return;
    // A host reports a finished click: the press, then the release.
    options_.on_icon_event({TrayIconEvent::Kind::Click, button, TrayIconEvent::State::Down});
    options_.on_icon_event({TrayIconEvent::Kind::Click, button, TrayIconEvent::State::Up});
}

void Tray::popup_menu(int x, int y) {
    // There may be no root window, and then no menu is shown.
    GdkWindow* root = gdk_get_default_root_window();
    if (!root || !menu_) return;
    // The host's coordinates become a rectangle of one pixel, and the two matching gravities put
    // the menu's top left corner on it.
    GdkRectangle at{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu_.get()), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
}

TrayState::~TrayState() {
    // Zero stands for no source. Another value must belong to a source that is still attached, or
    // GLib complains about an unknown id.
    if (grace_source) g_source_remove(grace_source);
}

Tray::~Tray() {
    // No reply, name or watcher callback reaches this tray after here.
    if (cancellable_) g_cancellable_cancel(cancellable_.get());
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (own_id_) g_bus_unown_name(own_id_);
    // Needs the connection that exported the object, so it runs while bus_ is still held.
    if (registration_id_ && bus_) g_dbus_connection_unregister_object(bus_.get(), registration_id_);
    if (menu_root_) {
        GList* children = dbusmenu_menuitem_get_children(DBUSMENU_MENUITEM(menu_root_.get()));
        // An item may be held elsewhere and outlive the tray; without this its handler would still
        // carry the tray's address.
        for (GList* l = children; l; l = l->next) g_signal_handlers_disconnect_by_data(l->data, this);
    }
    // The server goes before the root it exports, so the menu is withdrawn from the bus while its
    // items still exist.
    menu_server_.reset();
    menu_root_.reset();
    // Dropping our reference alone would not end the menu, because GTK holds its window as well;
    // destroying it makes GTK let go.
    if (menu_) gtk_widget_destroy(menu_.get());
    menu_.reset();
    // The file goes first, since rmdir removes only an empty directory. If another process still
    // keeps its icon there, the rmdir fails and the directory stays.
    if (!icon_path_.empty()) g_remove(icon_path_.c_str());
    if (!icon_dir_.empty()) g_rmdir(icon_dir_.c_str());
}

}  // namespace platform::desktop
