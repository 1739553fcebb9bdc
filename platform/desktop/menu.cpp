/*
 * Turns menu descriptions into GTK widgets and routes their activation. Each item carries what its
 * handler needs as object data: either an edit command, or an id plus a shared hold on the
 * listener. One "activate" handler reads that data and then calls the listener or runs the
 * clipboard command on the owning window. While a menu is being built it is held by an owning
 * reference, so an error part-way frees it; the finished widget is handed out floating, for its
 * new parent to sink.
 */
#include "platform/desktop/menu.hpp"

#include <memory>
#include <set>
#include <webkit2/webkit2.h>

#include "platform/glib/owned.hpp"

namespace platform::desktop {
namespace {

using glib::OneShot;
using glib::Owned;
using SharedListener = std::shared_ptr<MenuListener>;

// Keys of the data attached to item widgets. An item has either the edit key, or both the id and
// the listener key; separators have none.
constexpr const char* kIdKey = "platform-desktop-menu-id";
constexpr const char* kListenerKey = "platform-desktop-menu-listener";
constexpr const char* kEditKey = "platform-desktop-menu-edit";

// The window that owns a menu item: menus are separate popup windows, so walk from the
// item up through the widgets each menu is attached to.
GtkWindow* window_of(GtkWidget* widget) {
    GtkWidget* w = widget;
    while (w) {
        GtkWidget* parent = gtk_widget_get_parent(w);
        if (parent && GTK_IS_MENU(parent)) {
            // An item in the File menu leads to the menu, then to the File entry it is attached
            // to, then through the bar up to the window. A menu attached to nothing gives null
            // here and ends the walk.
            w = gtk_menu_get_attach_widget(GTK_MENU(parent));
            continue;
        }
        if (!parent) break;
        w = parent;
    }
    if (w && GTK_IS_WINDOW(w) && gtk_window_get_window_type(GTK_WINDOW(w)) == GTK_WINDOW_TOPLEVEL) {
        return GTK_WINDOW(w);
    }
    // Without a toplevel at the end of the walk, as for a popup menu attached to no widget, the
    // active window of this process is used; the result is null if none is active.
    GtkWindow* active = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        if (gtk_window_is_active(GTK_WINDOW(l->data))) active = GTK_WINDOW(l->data);
    }
    // Frees the list alone: the windows in it are not referenced by the call.
    g_list_free(all);
    return active;
}

WebKitWebView* find_web_view(GtkWidget* widget) {
    if (!widget) return nullptr;
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    // Depth-first search that stops at the first web view found.
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l && !found; l = l->next) found = find_web_view(GTK_WIDGET(l->data));
    g_list_free(children);
    return found;
}

// Runs a clipboard command on whatever holds the keyboard focus in the window: a text
// entry, or the web view (whose editing commands act on the page's focused text).
void run_edit_command(GtkWidget* item, MenuItemKind kind) {
    GtkWindow* window = window_of(item);
    if (!window) return;
    GtkWidget* focus = gtk_window_get_focus(window);
    if (focus && GTK_IS_EDITABLE(focus)) {
        GtkEditable* e = GTK_EDITABLE(focus);
        switch (kind) {
            case MenuItemKind::Cut: gtk_editable_cut_clipboard(e); break;
            case MenuItemKind::Copy: gtk_editable_copy_clipboard(e); break;
            case MenuItemKind::Paste: gtk_editable_paste_clipboard(e); break;
            // An end of -1 means up to the end of the text.
            case MenuItemKind::SelectAll: gtk_editable_select_region(e, 0, -1); break;
            default: break;
        }
        return;
    }
    // When the focus is on neither an entry nor a web view, such as a button or nothing at all,
    // the first web view in the window takes the command.
    WebKitWebView* view = (focus && WEBKIT_IS_WEB_VIEW(focus)) ? WEBKIT_WEB_VIEW(focus)
                                                                 : find_web_view(GTK_WIDGET(window));
    if (!view) return;
    const char* command = nullptr;
    switch (kind) {
        case MenuItemKind::Cut: command = WEBKIT_EDITING_COMMAND_CUT; break;
        case MenuItemKind::Copy: command = WEBKIT_EDITING_COMMAND_COPY; break;
        case MenuItemKind::Paste: command = WEBKIT_EDITING_COMMAND_PASTE; break;
        case MenuItemKind::SelectAll: command = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
        default: return;
    }
    webkit_web_view_execute_editing_command(view, command);
}

void on_activate(GtkMenuItem* item, gpointer) {
    // The kind is stored as a pointer-sized integer, and null means "not an edit item". This works
    // because the predefined kinds are non-zero (Cut is 3); Normal, being 0, could not be stored
    // this way.
    auto* edit = g_object_get_data(G_OBJECT(item), kEditKey);
    if (edit) {
        run_edit_command(GTK_WIDGET(item), static_cast<MenuItemKind>(GPOINTER_TO_INT(edit)));
        return;
    }
    gpointer listener = g_object_get_data(G_OBJECT(item), kListenerKey);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    if (!listener || !id) return;
    const SharedListener& shared = OneShot<SharedListener>::from(listener);
    if (shared && *shared) (*shared)(id);
}

bool is_predefined(MenuItemKind kind) {
    return kind == MenuItemKind::Cut || kind == MenuItemKind::Copy || kind == MenuItemKind::Paste ||
           kind == MenuItemKind::SelectAll;
}

Result<GtkWidget*> make_item(const MenuItemDef& def, const std::shared_ptr<MenuListener>& listener) {
    // A separator gets no data and no handler, and its id and label are not checked.
    if (def.kind == MenuItemKind::Separator) return gtk_separator_menu_item_new();
    GtkWidget* item = nullptr;
    if (is_predefined(def.kind)) {
        // Toolkit labels mark their mnemonic with an underscore, so they need this constructor.
        // The application's own labels below use the plain one, which shows an underscore as it
        // is.
        item = gtk_menu_item_new_with_mnemonic(predefined_label(def.kind).c_str());
        g_object_set_data(G_OBJECT(item), kEditKey, GINT_TO_POINTER(static_cast<int>(def.kind)));
    } else {
        // Both checks come before any widget is created, so failing here leaves nothing to free.
        if (def.id.empty()) return fail("menu item \"" + def.label + "\" has no id");
        if (def.label.empty()) return fail("menu item " + def.id + " has no label");
        if (def.kind == MenuItemKind::Check) {
            item = gtk_check_menu_item_new_with_label(def.label.c_str());
            // Setting the mark emits "activate", so it must happen before the handler is connected
            // below; otherwise building a checked item would call the listener.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), def.checked);
        } else {
            item = gtk_menu_item_new_with_label(def.label.c_str());
        }
        g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(def.id.c_str()), g_free);
        // Each item owns a share of the listener, freed with the widget, so the listener lives as
        // long as the last item that uses it.
        g_object_set_data_full(G_OBJECT(item), kListenerKey, OneShot<SharedListener>::release(listener),
                               OneShot<SharedListener>::destroy);
    }
    g_signal_connect(item, "activate", G_CALLBACK(on_activate), nullptr);
    return item;
}

// A new widget with its floating reference sunk: held by the caller alone.
Owned<GtkWidget> sunk(GtkWidget* widget) { return Owned<GtkWidget>(GTK_WIDGET(g_object_ref_sink(widget))); }

// The caller passes the returned reference on (with `release`) or drops it.
Result<Owned<GtkWidget>> fill_menu(const std::vector<MenuItemDef>& items, const SharedListener& listener,
                                   std::set<std::string>& seen) {
    Owned<GtkWidget> menu = sunk(gtk_menu_new());
    for (const auto& def : items) {
        // Empty ids are skipped, so separators and predefined items without one do not clash.
        // Returning here drops `menu` along with the items already appended.
        if (!def.id.empty() && !seen.insert(def.id).second) return fail("duplicate menu item id " + def.id);
        auto item = make_item(def, listener);
        if (!item) return std::move(item).take_error();
        // Appending sinks the item's floating reference, so the menu now owns it.
        gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), *item);
    }
    // For a GtkMenu this shows the items but does not pop up the menu itself.
    gtk_widget_show_all(menu.get());
    return menu;
}

// Hands a held widget back as a floating reference, as GTK constructors do.
GtkWidget* floating(Owned<GtkWidget> widget) {
    GtkWidget* w = widget.release();
    // Marks the one remaining reference as floating without changing the count, so the container
    // that sinks it becomes the owner and nobody has to unref.
    g_object_force_floating(G_OBJECT(w));
    return w;
}

}  // namespace

std::string predefined_label(MenuItemKind kind) {
    // GTK's own translated labels of its text-entry context menu.
    switch (kind) {
        // Without a translation, g_dgettext returns the English text given here.
        case MenuItemKind::Cut: return g_dgettext("gtk30", "Cu_t");
        case MenuItemKind::Copy: return g_dgettext("gtk30", "_Copy");
        case MenuItemKind::Paste: return g_dgettext("gtk30", "_Paste");
        case MenuItemKind::SelectAll: return g_dgettext("gtk30", "Select _All");
        default: return "";
    }
}

Result<GtkWidget*> build_menu(const std::vector<MenuItemDef>& items, MenuListener listener) {
    std::set<std::string> seen;
    auto menu = fill_menu(items, std::make_shared<MenuListener>(std::move(listener)), seen);
    if (!menu) return std::move(menu).take_error();
    return floating(std::move(*menu));
}

Result<GtkWidget*> build_menu_bar(const std::vector<SubmenuDef>& submenus, MenuListener listener) {
    auto shared = std::make_shared<MenuListener>(std::move(listener));
    // Shared by all submenus, so ids must be unique across the whole bar: "open" under both File
    // and Edit fails.
    std::set<std::string> seen;
    Owned<GtkWidget> bar = sunk(gtk_menu_bar_new());
    for (const auto& sub : submenus) {
        if (sub.label.empty()) return fail("submenu without a label");
        auto menu = fill_menu(sub.items, shared, seen);
        if (!menu) return std::move(menu).take_error();
        GtkWidget* top = gtk_menu_item_new_with_label(sub.label.c_str());
        // This also attaches the menu to `top`, the link window_of follows from an item back to
        // its window.
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu->get());  // takes its own reference
        gtk_menu_shell_append(GTK_MENU_SHELL(bar.get()), top);
    }
    return floating(std::move(bar));
}

Status install_menu_bar(GtkWindow* window, GtkWidget* menu_bar) {
    if (!window || !menu_bar) return fail("no window for the menu bar");
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child && GTK_IS_BOX(child) &&
        gtk_orientable_get_orientation(GTK_ORIENTABLE(child)) == GTK_ORIENTATION_VERTICAL) {
        // Packing puts the bar after the existing children, so it is then moved to position 0.
        gtk_box_pack_start(GTK_BOX(child), menu_bar, FALSE, FALSE, 0);
        gtk_box_reorder_child(GTK_BOX(child), menu_bar, 0);
    } else {
        // Wrap the current content in a vertical box with the menu bar on top.
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        // Held across the move: removing it from the window drops the window's reference.
        auto held = Owned<GtkWidget>::adopt_ref(child);
        // A window holds a single child, so the content has to leave before the box can be added.
        if (child) gtk_container_remove(GTK_CONTAINER(window), child);
        gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
        // Expand and fill give the content all the height the bar leaves over.
        if (child) gtk_box_pack_start(GTK_BOX(box), child, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        // Shows the box alone, so content that was hidden stays hidden.
        gtk_widget_show(box);
    }
    gtk_widget_show_all(menu_bar);
    return {};
}

std::string menu_item_id(GtkWidget* item) {
    // The string belongs to the widget; the caller gets a copy.
    const char* id = item ? static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey)) : nullptr;
    return id ? id : "";
}

}  // namespace platform::desktop
