#pragma once
// Menus described as plain tables and built into GTK 3 widgets: the window's menu bar and
// the tray's context menu both come from these descriptions. Activating an item calls one
// listener with the item's id; the predefined clipboard items act on the focused widget of
// the window (the web view's editing commands, or a text entry) and reach no listener.
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "platform/core/result.hpp"

namespace platform::desktop {

enum class MenuItemKind {
    Normal,     // an item with an id and a label
    Check,      // a check item with an id and a label; `checked` is its initial mark
    Separator,  // a plain separator line
    Cut,        // predefined clipboard items, labelled by the toolkit
    Copy,
    Paste,
    SelectAll,
};

struct MenuItemDef {
    MenuItemKind kind = MenuItemKind::Normal;
    std::string id;
    std::string label;
    bool checked = false;
};

struct SubmenuDef {
    std::string label;
    std::vector<MenuItemDef> items;
};

// Called on the main thread with the id of the activated item.
using MenuListener = std::function<void(const std::string& id)>;

// The label the toolkit gives a predefined item (with its mnemonic underscore), "" for
// the other kinds.
std::string predefined_label(MenuItemKind kind);

// Builds a GtkMenu (floating reference) from `items`. The id of every item is kept on its
// widget (see menu_item_id). Fails on an item without id or label, or on a duplicate id.
Result<GtkWidget*> build_menu(const std::vector<MenuItemDef>& items, MenuListener listener);

// Builds a GtkMenuBar (floating reference) with one submenu per entry, in order.
Result<GtkWidget*> build_menu_bar(const std::vector<SubmenuDef>& submenus, MenuListener listener);

// Puts `menu_bar` at the top of `window`, above its current content, and shows it.
Status install_menu_bar(GtkWindow* window, GtkWidget* menu_bar);

// The id given to a built menu item, "" for separators and predefined items.
std::string menu_item_id(GtkWidget* item);

}  // namespace platform::desktop
