// The desktop facilities against real components: GTK widgets and dialogs on the test
// display, the tray item driven over D-Bus by the session's (fake) tray host, and the
// (fake) notification server on the session bus. Cases named DISABLED_ run only from
// their own private bus (see CMakeLists.txt), where the server or host is absent.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "tests/support/jsonl.hpp"
#include "platform/desktop/autostart.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/desktop/facility.hpp"
#include "platform/desktop/menu.hpp"
#include "platform/desktop/notifications.hpp"
#include "platform/desktop/tray.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/tray_host.hpp"

namespace fs = std::filesystem;
using namespace platform::desktop;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::Result;

namespace {

// Runs the GTK main context until `done` holds or `ms` pass; answers `done()`.
bool pump_until(const std::function<bool()>& done, int ms = 15000) {
    // The steady clock keeps the limit right when the system time is changed.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the deadline, so one that already holds answers true without
    // running the loop, even with ms at 0. Conditions may pump themselves: several below call
    // off_main, which nests another pump_until inside this one.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // The iteration does not block, because a blocking one could sleep past the deadline when
        // no event arrives. The 5 ms sleep comes only after an idle round, so queued events are
        // worked off without delay.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The condition never holds, so the loop runs for the full time. This gives late or unwanted
// events a chance to show up.
void pump_for(int ms) {
    pump_until([] { return false; }, ms);
}

// Runs `fn` on a worker thread while the main loop keeps serving (the D-Bus objects under
// test answer from the main loop).
template <class F>
auto off_main(F fn) {
    // The async policy forces a real thread. With a deferred one, fn would run inside get() on the
    // main thread, where a call to an object served by the main loop would wait for itself.
    auto future = std::async(std::launch::async, fn);
    pump_until([&] { return future.wait_for(0ms) == std::future_status::ready; }, 15000);
    // Hands on the result of fn, or rethrows what it threw.
    return future.get();
}

std::vector<json> read_log(const std::string& name) { return testsupport::read_service_log(name); }

// A bus connection of the test's own, used from worker threads as a client.
struct Client {
    GDBusConnection* bus = nullptr;
    Client() {
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        bus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
    }
    ~Client() {
        if (bus) g_object_unref(bus);
    }
    // Calls a method; answers the reply or the error text.
    std::pair<GVariant*, std::string> call(const std::string& dest, const std::string& path, const char* iface,
                                           const char* method, GVariant* args) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        std::string text = error ? error->message : "";
        if (error) g_error_free(error);
        return {reply, text};
    }
};

// Built once and shared, so that the bytes given to the tray and the bytes compared with its icon
// file are the same.
const std::vector<std::uint8_t>& test_png() {
    static const std::vector<std::uint8_t> png = [] {
        // 16 by 16 pixels with an alpha channel, 8 bits per sample. The fill colour is in R G B A
        // order, so its last byte, ff, makes the square opaque.
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
        gdk_pixbuf_fill(pixbuf, 0x3366ccff);
        gchar* buffer = nullptr;
        gsize size = 0;
        gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
        // The bytes are copied before the buffer, which belongs to the caller, is freed.
        std::vector<std::uint8_t> bytes(buffer, buffer + size);
        g_free(buffer);
        g_object_unref(pixbuf);
        return bytes;
    }();
    return png;
}

// Binary mode and the stream buffer iterator keep each byte, whitespace included. A file that
// cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Desktop : public ::testing::Test {
protected:
    // Runs once before the tests of a suite, as GTK has to be initialised before a widget is made.
    // The _check form reports a missing display instead of ending the process.
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

// --- Tray ----------------------------------------------------------------------------

const std::vector<MenuItemDef> kTrayItems = {
    {MenuItemKind::Normal, "show", "Show Window"},
    {MenuItemKind::Normal, "start", "Start"},
    {MenuItemKind::Check, "login", "At Login", false},
    {MenuItemKind::Normal, "quit", "Quit"},
};

// A tray together with a record of what it reports. The callbacks hold a pointer to this object,
// so it must stay where it is while the tray lives. The tray is declared last and is therefore
// destroyed first, while the vectors it may still report into exist.
struct TrayUnderTest {
    std::vector<std::string> activated;
    std::vector<bool> connections;
    std::vector<TrayIconEvent> clicks;
    std::unique_ptr<Tray> tray;

    // Answers true, or the error of Tray::create, in which case `tray` stays null. The defaults
    // give the standard menu and a valid icon, so a test passes just the part it wants to vary.
    Result<bool> create(const std::string& id, std::vector<MenuItemDef> items = kTrayItems,
                        std::vector<std::uint8_t> icon = test_png()) {
        TrayOptions o;
        o.id = id;
        o.items = std::move(items);
        o.on_item = [this](const std::string& item) { activated.push_back(item); };
        o.on_icon_event = [this](const TrayIconEvent& e) { clicks.push_back(e); };
        o.icon_png = std::move(icon);
        o.on_connection_changed = [this](bool c) { connections.push_back(c); };
        auto made = Tray::create(std::move(o));
        if (!made) return std::move(made).take_error();
        tray = std::move(*made);
        return true;
    }
};

// An icon event as "kind/button/state", for readable comparisons.
std::string describe(const TrayIconEvent& e) {
    // The three tables are indexed by enum value, so their order must follow that of the
    // enumerators.
    static const char* kinds[] = {"click", "double", "other"};
    static const char* buttons[] = {"left", "right", "middle"};
    static const char* states[] = {"down", "up"};
    return std::string(kinds[static_cast<int>(e.kind)]) + "/" + buttons[static_cast<int>(e.button)] + "/" +
           states[static_cast<int>(e.state)];
}
// Keeps the order of the events, so a comparison also checks that "down" comes before "up".
std::vector<std::string> describe(const std::vector<TrayIconEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(describe(e));
    return out;
}

// Picks this process's item out of the host's list, which can hold items of other processes.
const pid_t kSelf = getpid();

// The tray and the client asking about it live in one process. The tray answers from the main
// loop, so the host queries here go through off_main; made directly on the main thread, they would
// block the loop that has to answer them.
TEST_F(Desktop, TrayRegistersWithTheHostAndExportsItsPropertiesAndMenu) {
    TrayUnderTest t;
    ASSERT_TRUE(t.create("velmora-facility-test").ok());
    // Registration finishes on the main loop after create() has returned, so the connection has to
    // be waited for.
    ASSERT_TRUE(pump_until([&] { return t.tray->connected(); })) << "the tray never connected to the host";
    // Exactly one report: neither an initial false nor a repeated true.
    EXPECT_EQ(t.connections, std::vector<bool>{true});
    testsupport::TrayHost host;
    std::optional<json> items;
    // The tray being connected does not yet mean that the host lists the item, so the host is
    // asked again until it does.
    ASSERT_TRUE(pump_until([&] {
        return off_main([&] { return host.has_item(kSelf); });
    })) << "the host has no item of this process: " << host.error();
    items = off_main([&] { return host.items(); });
    ASSERT_TRUE(items);
    for (const auto& item : *items) {
        if (item["pid"] != kSelf) continue;
        // A bus name of its own, at the standard path.
        EXPECT_EQ(item["bus_name"], t.tray->bus_name());
        // Searching backwards from position 0 makes rfind a prefix test. For pid 4242 the name has
        // to start with "org.kde.StatusNotifierItem-4242-".
        EXPECT_EQ(item["bus_name"].get<std::string>().rfind("org.kde.StatusNotifierItem-" + std::to_string(kSelf) + "-", 0),
                  0u);
        EXPECT_EQ(item["path"], "/StatusNotifierItem");
    }

    // The properties as the host reads them.
    auto props = off_main([&] { return host.properties(kSelf); });
    ASSERT_TRUE(props) << host.error();
    EXPECT_EQ((*props)["Category"], "ApplicationStatus");
    EXPECT_EQ((*props)["Id"], "velmora-facility-test");
    EXPECT_EQ((*props)["Status"], "Active");
    // False tells the host that a primary click should call Activate rather than just open the
    // menu.
    EXPECT_EQ((*props)["ItemIsMenu"], false);
    EXPECT_EQ((*props)["Menu"], "/MenuBar");
    // No title and no tooltip.
    EXPECT_EQ((*props)["Title"], "");
    EXPECT_EQ((*props)["ToolTip"], (json{{"icon_name", ""}, {"pixmaps", json::array()}, {"title", ""},
                                         {"description", ""}}));
    // The icon by name: our PNG, in a private directory the host is pointed at.
    std::string icon_file = (*props)["IconThemePath"].get<std::string>() + "/" +
                            (*props)["IconName"].get<std::string>() + ".png";
    EXPECT_EQ(icon_file, t.tray->icon_path());
    EXPECT_EQ(read_file(icon_file), std::string(test_png().begin(), test_png().end()));
    // owner_all is 0700, so group and others have no access to the directory.
    EXPECT_EQ(fs::status(fs::path(icon_file).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // The icon as pixels: a few sizes of the 0x3366cc opaque square, A R G B per pixel.
    const json& pixmaps = (*props)["IconPixmap"];
    // Asserted rather than expected, because the loop uses the same index for both lists.
    ASSERT_EQ(pixmaps.size(), default_tray_icon_sizes().size());
    // Each entry is width, height and base64 pixel data, in the order of the default sizes. The
    // source is one solid colour, so scaling it leaves the same colour in each pixel.
    for (size_t i = 0; i < pixmaps.size(); ++i) {
        const int size = default_tray_icon_sizes()[i];
        EXPECT_EQ(pixmaps[i][0], size);
        EXPECT_EQ(pixmaps[i][1], size);
        gsize len = 0;
        guchar* raw = g_base64_decode(pixmaps[i][2].get<std::string>().c_str(), &len);
        // The length is passed along because pixel data is not a C string and could hold zero
        // bytes.
        std::string bytes(reinterpret_cast<char*>(raw), len);
        g_free(raw);
        // Four bytes per pixel with no row padding: a size of 24 would need 24 * 24 * 4 = 2304
        // bytes.
        ASSERT_EQ(bytes.size(), static_cast<size_t>(size) * size * 4);
        // The fill value 0x3366ccff has its alpha last, while the tray protocol wants it first,
        // hence ff 33 66 cc.
        std::string pixel("\xff\x33\x66\xcc", 4);
        // An assertion stops at the first wrong pixel instead of reporting thousands.
        for (size_t p = 0; p < bytes.size(); p += 4) ASSERT_EQ(bytes.substr(p, 4), pixel) << "size " << size;
    }

    // The menu read back over dbusmenu: the items in order with ids 1..4, the check item
    // unchecked, nothing else marked.
    auto layout = off_main([&] { return host.layout(kSelf); });
    ASSERT_TRUE(layout) << host.error();
    // The root of a dbusmenu layout has id 0; the items hang below it as children.
    EXPECT_EQ((*layout)["id"], 0);
    std::vector<std::string> labels;
    std::vector<int> ids;
    for (const auto& child : (*layout)["children"]) {
        labels.push_back(child["properties"].value("label", ""));
        ids.push_back(child["id"]);
        // The label tells the check item apart, and the toggle properties must be present on that
        // item alone.
        const bool check = child["properties"].value("label", "") == "At Login";
        EXPECT_EQ(child["properties"].value("toggle-type", ""), check ? "checkmark" : "");
        EXPECT_EQ(child["properties"].contains("toggle-state"), check);
        if (check) {
            // State 0 is "unchecked", matching the false in kTrayItems.
            EXPECT_EQ(child["properties"]["toggle-state"], 0);
        }
        // dbusmenu leaves out properties that have their default value, so a missing "enabled" or
        // "visible" counts as true.
        EXPECT_NE(child["properties"].value("enabled", true), false);
        EXPECT_NE(child["properties"].value("visible", true), false);
        EXPECT_TRUE(child["children"].empty());
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Show Window", "Start", "At Login", "Quit"}));
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4}));

    // Clicking items through the host reaches the listener with their ids.
    struct Click {
        // "At Login" is clicked twice, so that switching the check item on and switching it off
        // again both have to be reported.
        const char* label;
        const char* id;
    } clicks[] = {{"Start", "start"}, {"At Login", "login"}, {"Show Window", "show"}, {"At Login", "login"}};
    std::vector<std::string> expected;
    for (const auto& c : clicks) {
        auto clicked = off_main([&] { return host.click(kSelf, c.label); });
        ASSERT_TRUE(clicked) << c.label << ": " << host.error();
        expected.push_back(c.id);
        // The host's call can return before the listener has run on the main loop. Waiting after
        // each click also ties a missing report to its own label.
        ASSERT_TRUE(pump_until([&] { return t.activated.size() == expected.size(); })) << c.label;
    }
    EXPECT_EQ(t.activated, expected);
    EXPECT_TRUE(t.clicks.empty()) << "menu clicks are no icon clicks";

    // The item leaves the host with the tray, and its icon file goes too.
    t.tray.reset();
    // Checked without pumping: the file has to be gone by the time the tray's destructor returns.
    // The host learns of the departure over the bus, so that part is polled.
    EXPECT_FALSE(fs::exists(icon_file));
    EXPECT_TRUE(pump_until([&] { return !off_main([&] { return host.has_item(kSelf); }); }));
}

// One host call has to yield two icon events, a press followed by a release of the matching
// button: Activate is left, SecondaryActivate is middle and ContextMenu is right.
TEST_F(Desktop, TrayHostClicksBecomeIconEventsAndTheContextMenuPopsUp) {
    TrayUnderTest t;
    ASSERT_TRUE(t.create("velmora-facility-test").ok());
    testsupport::TrayHost host;
    ASSERT_TRUE(pump_until([&] { return t.tray->connected() && off_main([&] { return host.has_item(kSelf); }); }));
    struct Case {
        const char* method;
        // Holds the host call back so that off_main can run it on a worker thread.
        std::function<bool()> call;
        std::vector<std::string> events;
    } cases[] = {
        {"Activate", [&] { return host.activate(kSelf, 5, 5); }, {"click/left/down", "click/left/up"}},
        {"SecondaryActivate", [&] { return host.secondary_activate(kSelf, 5, 5); },
         {"click/middle/down", "click/middle/up"}},
        {"ContextMenu", [&] { return host.context_menu(kSelf, 40, 30); }, {"click/right/down", "click/right/up"}},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so the comparison sees just the events of that call.
        t.clicks.clear();
        ASSERT_TRUE(off_main(c.call)) << c.method << ": " << host.error();
        // Waits for at least the expected number; the exact list is compared afterwards, so a
        // surplus event that has already arrived fails the case.
        EXPECT_TRUE(pump_until([&] { return t.clicks.size() >= c.events.size(); })) << c.method;
        EXPECT_EQ(describe(t.clicks), c.events) << c.method;
    }
    // ContextMenu also shows the menu itself, for hosts that leave that to the item.
    GtkWidget* menu = t.tray->menu();
    ASSERT_TRUE(menu);
    // The menu is mapped by the main loop some time after the call, so this is polled.
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(menu); })) << "the context menu did not pop up";
    std::vector<std::string> labels;
    // The returned list belongs to the caller and is freed below; the widgets in it still belong
    // to the menu.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l; l = l->next) labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
    g_list_free(children);
    EXPECT_EQ(labels, (std::vector<std::string>{"Show Window", "Start", "At Login", "Quit"}));
    // Its items reach the same listener.
    children = gtk_container_get_children(GTK_CONTAINER(menu));
    // Index 3 is "Quit", the fourth item. Activating the widget calls the listener directly, so no
    // pumping is needed before the check below.
    gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(children, 3)));
    g_list_free(children);
    gtk_menu_popdown(GTK_MENU(menu));
    EXPECT_EQ(t.activated, std::vector<std::string>{"quit"});
    // Popping the menu up and down must not cost the tray its registration.
    EXPECT_TRUE(t.tray->connected());
}

// create() has to fail as a whole, with a message that names the reason. The cases are matched by
// substring because some of them give just a key word of the message.
TEST_F(Desktop, TrayWithABadMenuOrIconIsRefused) {
    const std::vector<std::uint8_t> not_png = {'G', 'I', 'F', '8', '9', 'a'};
    // 20 bytes hold the 8-byte signature, the 8-byte header of the first chunk and 4 bytes of its
    // data. The signature check therefore passes and the failure comes from decoding, which has an
    // error text of its own.
    std::vector<std::uint8_t> broken_png(test_png().begin(), test_png().begin() + 20);
    struct Case {
        const char* name;
        std::vector<MenuItemDef> items;
        std::vector<std::uint8_t> icon;
        const char* error;
    } cases[] = {
        {"clipboard item", {{MenuItemKind::Normal, "a", "A"}, {MenuItemKind::Copy, "", ""}}, test_png(),
         "a tray menu holds no clipboard items"},
        {"duplicate id", {{MenuItemKind::Normal, "a", "A"}, {MenuItemKind::Normal, "a", "B"}}, test_png(), "duplicate"},
        {"no label", {{MenuItemKind::Normal, "a", ""}}, test_png(), "label"},
        {"not a PNG", kTrayItems, not_png, "the icon is not a PNG image"},
        {"cut-off PNG", kTrayItems, broken_png, "the icon cannot be read"},
    };
    for (const auto& c : cases) {
        TrayUnderTest t;
        auto made = t.create("velmora-facility-test", c.items, c.icon);
        ASSERT_FALSE(made.ok()) << c.name;
        EXPECT_NE(made.error().find(c.error), std::string::npos) << c.name << ": " << made.error();
    }
    // Without an icon the item has no image, and still registers.
    TrayUnderTest plain;
    // An empty icon means "no image" and is accepted, unlike data that is present but unreadable.
    ASSERT_TRUE(plain.create("velmora-facility-test", kTrayItems, {}).ok());
    EXPECT_TRUE(plain.tray->pixmaps().empty());
    EXPECT_EQ(plain.tray->icon_path(), "");
    EXPECT_TRUE(pump_until([&] { return plain.tray->connected(); }));
}

// Run on a private bus with no tray host.
TEST_F(Desktop, DISABLED_TrayWithoutHostStaysDisconnected) {
    TrayUnderTest t;
    ASSERT_TRUE(t.create("velmora-facility-test").ok());
    // Once the bus name is there the item is up, so a missing connection is due to the missing
    // host and not to looking too early.
    ASSERT_TRUE(pump_until([&] { return !t.tray->bus_name().empty(); })) << "the item never got its bus name";
    // Leaves time for a wrong report of a connection to turn up.
    pump_for(1500);
    EXPECT_FALSE(t.tray->connected());
    // An empty list passes, and so do reports of false; a single true fails.
    for (bool c : t.connections) EXPECT_FALSE(c);
}

// Run on a private bus with no tray host: one turns up after the item was made.
TEST_F(Desktop, DISABLED_TrayRegistersWithAWatcherThatComesLater) {
    TrayUnderTest t;
    ASSERT_TRUE(t.create("velmora-facility-test").ok());
    ASSERT_TRUE(pump_until([&] { return !t.tray->bus_name().empty(); }));
    // The starting state: without it, the later connection could not be credited to the new
    // watcher.
    EXPECT_FALSE(t.tray->connected());
    testsupport::WatcherProcess watcher;
    // Started on a worker, so the main loop keeps serving the tray while the watcher comes up and
    // the tray may register with it.
    ASSERT_TRUE(off_main([&] { return watcher.start(); })) << "the fake watcher did not start";
    ASSERT_TRUE(pump_until([&] { return t.tray->connected(); })) << "no registration with the new watcher";
    // The time without a watcher must not have been reported as a lost connection.
    EXPECT_EQ(t.connections, std::vector<bool>{true});
    testsupport::TrayHost host;
    EXPECT_TRUE(off_main([&] { return host.has_item(kSelf); }));
    ASSERT_TRUE(off_main([&] { return host.activate(kSelf); })) << host.error();
    // One Activate gives two events, the press and the release.
    EXPECT_TRUE(pump_until([&] { return t.clicks.size() == 2; }));
    ASSERT_TRUE(off_main([&] { return host.click(kSelf, "Start").has_value(); })) << host.error();
    EXPECT_TRUE(pump_until([&] { return t.activated == std::vector<std::string>{"start"}; }));
}

// Run on a private bus with no tray host: the test's own watcher comes, goes and comes back.
TEST_F(Desktop, DISABLED_TrayRegistersAgainWhenTheWatcherRestarts) {
    testsupport::WatcherProcess watcher;
    // Called directly, as no tray exists yet that would need the main loop meanwhile. The restarts
    // below go through off_main for that reason.
    ASSERT_TRUE(watcher.start()) << "the fake watcher did not start";
    TrayUnderTest t;
    ASSERT_TRUE(t.create("velmora-facility-test").ok());
    ASSERT_TRUE(pump_until([&] { return t.tray->connected(); }));
    // Two rounds show that registering again works repeatedly and not just once.
    for (int restart = 1; restart <= 2; ++restart) {
        ASSERT_TRUE(off_main([&] { return watcher.stop(); })) << "the watcher did not leave the bus";
        // The loss has to be seen before the new watcher starts; otherwise the next wait could
        // pass on the old connection.
        ASSERT_TRUE(pump_until([&] { return !t.tray->connected(); })) << "restart " << restart;
        ASSERT_TRUE(off_main([&] { return watcher.start(); }));
        ASSERT_TRUE(pump_until([&] { return t.tray->connected(); })) << "not registered again, restart " << restart;
        // The new watcher's host finds the item and its menu.
        testsupport::TrayHost host;
        ASSERT_TRUE(off_main([&] { return host.has_item(kSelf); })) << host.error();
        // Drops the "quit" of the previous round, which would satisfy the wait below at once.
        t.activated.clear();
        ASSERT_TRUE(off_main([&] { return host.click(kSelf, "Quit").has_value(); })) << host.error();
        EXPECT_TRUE(pump_until([&] { return t.activated == std::vector<std::string>{"quit"}; }));
    }
    // The first connection plus a false and a true for each restart: 1 + 2 * 2 = 5 reports.
    EXPECT_EQ(t.connections, (std::vector<bool>{true, false, true, false, true}));
}

// --- Notifications -------------------------------------------------------------------

std::optional<json> logged_notification(const std::string& summary) {
    // The loop runs to the end of the log, so the last matching record wins. Records without a
    // method or summary count as empty and are passed over, and nullopt means that the server
    // logged no such notification.
    std::optional<json> found;
    for (const auto& r : read_log("notifications.jsonl"))
        if (r.value("method", "") == "Notify" && r.value("summary", "") == summary) found = r;
    return found;
}

// The body holds "<", ">", "&" and quotes, so the logged text shows whether it was escaped on the
// way.
Notification sample(const std::string& summary) {
    Notification n;
    n.app_name = "Velmora Test";
    n.summary = summary;
    n.body = "3 new comments on <Report> & \"Notes\"";
    n.icon_path = "/tmp/velmora-test-icon.png";
    n.desktop_entry = "velmora-desktop";
    return n;
}

// The pid and a microsecond clock make a text like "Async 4242-987654321". Notifications are
// looked up in the log by summary, so a repeated one could match a record of another test or an
// earlier run.
std::string unique(const char* what) {
    return std::string(what) + " " + std::to_string(getpid()) + "-" + std::to_string(g_get_monotonic_time());
}

// The two routes to the server: spoken directly over D-Bus, and through libnotify.
struct Route {
    // Goes into the failure trace, and tells the hung-server test which error text to expect.
    const char* name;
    // Both routes share this signature, so a test can run the same checks on each. The second
    // argument is the limit on the wait for the server.
    Result<uint32_t> (*send)(const Notification&, std::chrono::milliseconds);
};
const Route kRoutes[] = {{"D-Bus", &send_notification}, {"libnotify", &send_notification_via_libnotify}};

TEST_F(Desktop, NotificationReachesTheServerWithTitleBodyAndIcon) {
    for (const auto& route : kRoutes) {
        SCOPED_TRACE(route.name);
        // Markup characters are put into the title on purpose, to show that it is not escaped like
        // the body.
        const std::string summary = unique("Summary <b>&");
        // The call blocks until the server has answered with an id, and it refuses to run on the
        // main loop's thread, so it goes to a worker.
        auto id = off_main([&] { return route.send(sample(summary), 5s); });
        ASSERT_TRUE(id.ok()) << id.error();
        auto got = logged_notification(summary);
        ASSERT_TRUE(got) << "the server logged no such notification";
        EXPECT_EQ((*got)["pid"], static_cast<int>(getpid()));
        EXPECT_EQ((*got)["id"], *id);
        EXPECT_EQ((*got)["app_name"], "Velmora Test");
        // The title is plain text by the protocol; the body is escaped for a markup server.
        EXPECT_EQ((*got)["summary"], summary);
        EXPECT_EQ((*got)["body"], "3 new comments on &lt;Report&gt; &amp; &quot;Notes&quot;");
        EXPECT_EQ((*got)["app_icon"], "/tmp/velmora-test-icon.png");
        EXPECT_EQ((*got)["hints"]["desktop-entry"], "velmora-desktop");
        EXPECT_EQ((*got)["hints"]["image-path"], "/tmp/velmora-test-icon.png");
        // -1 leaves the expiry to the server; it is what a notification without a time of its own
        // sends.
        EXPECT_EQ((*got)["expire_timeout"], -1);

        // Text that is not UTF-8 arrives repaired, and the expiry as asked.
        Notification odd = sample(unique("Odd"));
        // C3 opens a two-byte sequence but a space follows, and FF cannot occur in UTF-8. Each bad
        // byte becomes one U+FFFD, while the space and the "!" survive.
        odd.body = "caf\xC3 \xFF!";
        odd.expire_timeout_ms = 4000;
        auto odd_id = off_main([&] { return route.send(odd, 5s); });
        ASSERT_TRUE(odd_id.ok()) << odd_id.error();
        got = logged_notification(odd.summary);
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["body"], "caf\uFFFD \uFFFD!");
        EXPECT_EQ((*got)["expire_timeout"], 4000);
    }
}

// The asynchronous form may be called on the main thread, where the blocking routes refuse,
// because its answer comes through a callback.
TEST_F(Desktop, NotificationAsyncAnswersOnTheMainLoop) {
    const std::string summary = unique("Async");
    // Empty means "not answered yet", which is different from an answer that holds an error.
    std::optional<Result<uint32_t>> answer;
    send_notification_async(sample(summary), [&](Result<uint32_t> r) { answer.emplace(std::move(r)); });
    ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
    ASSERT_TRUE(answer->ok()) << answer->error();
    auto got = logged_notification(summary);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["id"], answer->value());
}

TEST_F(Desktop, NotificationRefusesToBlockTheMainLoop) {
    for (const auto& route : kRoutes) {
        SCOPED_TRACE(route.name);
        const std::string summary = unique("Blocked");
        GMainContext* ctx = g_main_context_default();
        // Outside an iteration no thread owns the default context. Acquiring it puts this thread
        // in the position of one that is running the main loop.
        ASSERT_TRUE(g_main_context_acquire(ctx));
        auto r = route.send(sample(summary), 5s);
        // Released before the assertions, since a failed one returns from the test and would leave
        // the context owned.
        g_main_context_release(ctx);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "a blocking notification call on the main thread");
        // The refusal comes before anything is sent, so the server must not have logged the
        // notification.
        EXPECT_FALSE(logged_notification(summary));
    }
}

// Run on a private bus whose server does not read markup.
TEST_F(Desktop, DISABLED_NotificationBodyGoesAsIsToAPlainServer) {
    for (const auto& route : kRoutes) {
        SCOPED_TRACE(route.name);
        const std::string summary = unique("Plain");
        auto id = off_main([&] { return route.send(sample(summary), 5s); });
        ASSERT_TRUE(id.ok()) << id.error();
        auto got = logged_notification(summary);
        ASSERT_TRUE(got);
        // The same body that a markup server receives escaped.
        EXPECT_EQ((*got)["body"], "3 new comments on <Report> & \"Notes\"");
    }
}

// Run on a private bus without a notification server.
TEST_F(Desktop, DISABLED_NotificationWithoutServerFailsFast) {
    for (const auto& route : kRoutes) {
        SCOPED_TRACE(route.name);
        auto start = std::chrono::steady_clock::now();
        auto r = off_main([&] { return route.send(sample("nobody"), 4s); });
        ASSERT_FALSE(r.ok());
        // The error has to name the service that is missing.
        EXPECT_NE(r.error().find("org.freedesktop.Notifications"), std::string::npos) << r.error();
        // Finishing below the 4 s bound shows that the absence was noticed, rather than the time
        // limit running out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    }
}

// Run on a private bus whose server takes each notification and never answers.
TEST_F(Desktop, DISABLED_NotificationToAHungServerEndsByItsTimeBound) {
    for (const auto& route : kRoutes) {
        SCOPED_TRACE(route.name);
        const std::string summary = unique("Hung");
        // The start is taken outside off_main, so the measured time covers the worker thread and
        // the pumping as well.
        auto start = std::chrono::steady_clock::now();
        auto r = off_main([&] { return route.send(sample(summary), 1s); });
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r.ok());
        // GDBus's own text for the direct call; libnotify's call is abandoned by the waiter.
        EXPECT_EQ(r.error(), std::string(route.name) == "libnotify"
                                 ? "the notification server did not answer within 1000 ms"
                                 : "Timeout was reached");
        // The bound is 1 s; the rest is slack for a slow machine.
        EXPECT_LT(took, 4s);
        // It failed at the server, where the notification arrived and hung.
        EXPECT_TRUE(pump_until([&] { return logged_notification(summary).has_value(); }, 5000));
    }
}

// --- Dialogs -------------------------------------------------------------------------

template <class T>
T* find_toplevel(const std::function<bool(GtkWidget*)>& match) {
    // Keeps the first visible window that `match` accepts, or null. The cast below is unchecked,
    // so `match` has to test the widget's type itself, as both callers do with a GTK_IS_ macro.
    T* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (!found && gtk_widget_get_visible(GTK_WIDGET(l->data)) && match(GTK_WIDGET(l->data)))
            found = reinterpret_cast<T*>(l->data);
    // Frees the list alone; the windows belong to GTK, and so does the one returned.
    g_list_free(all);
    return found;
}

GtkMessageDialog* find_message_dialog(const std::string& title) {
    // Pumps until a visible message dialog with this title shows up and answers null when the time
    // runs out, so callers assert on the result.
    GtkMessageDialog* d = nullptr;
    pump_until([&] {
        d = find_toplevel<GtkMessageDialog>([&](GtkWidget* w) {
            return GTK_IS_MESSAGE_DIALOG(w) && title == gtk_window_get_title(GTK_WINDOW(w));
        });
        return d != nullptr;
    });
    return d;
}

std::string dialog_text(GtkMessageDialog* d) {
    gchar* text = nullptr;
    // Reading a string property gives a copy that the caller has to free.
    g_object_get(d, "text", &text, nullptr);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// Closing the window counts as "no", just like Cancel. The response is sent to the dialog
// directly, in place of a click on its button.
TEST_F(Desktop, ConfirmAnswersTrueOnlyForOk) {
    struct Case {
        int response;
        bool expected;
    } cases[] = {{GTK_RESPONSE_OK, true}, {GTK_RESPONSE_CANCEL, false}, {GTK_RESPONSE_DELETE_EVENT, false}};
    for (const auto& c : cases) {
        std::optional<bool> answer;
        MessageOptions o;
        // A title of its own for each response, such as "Confirm -5" for OK, so the search cannot
        // pick up the dialog of an earlier case.
        o.title = "Confirm " + std::to_string(c.response);
        o.kind = MessageKind::Warning;
        // "%s" would be read as a directive if the text were used as a format string, and "<b>"
        // would vanish if it were read as markup.
        show_confirm_dialog(nullptr, "Delete <b>%s</b>?", o, [&](bool yes) { answer = yes; });
        GtkMessageDialog* d = find_message_dialog(o.title);
        ASSERT_NE(d, nullptr);
        // The page's text is shown literally: no format directives, no markup.
        EXPECT_EQ(dialog_text(d), "Delete <b>%s</b>?");
        EXPECT_FALSE(answer.has_value()) << "answered before the user did";
        gtk_dialog_response(GTK_DIALOG(d), c.response);
        ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, c.expected) << c.response;
    }
}

TEST_F(Desktop, DialogFacilitiesAnswerThroughTheRegistry) {
    // The callback supplies the parent window; null stands for none.
    register_dialog_facilities([] { return nullptr; });
    // The flag says whether the call succeeded; the value is the result or the error text.
    std::optional<std::pair<bool, json>> answer;
    auto sink = [&](bool ok, json v) { answer.emplace(ok, std::move(v)); };

    call_facility("dialog.message", {{"text", "Saved."}, {"options", {{"title", "Facility message"}}}},
                  Reply::to_function(sink));
    GtkMessageDialog* d = find_message_dialog("Facility message");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dialog_text(d), "Saved.");
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
    EXPECT_TRUE(answer->first);
    // A message dialog has nothing to tell, so its successful answer is null.
    EXPECT_EQ(answer->second, json(nullptr));

    // Without the reset, the next wait would end at once on the previous answer.
    answer.reset();
    // The options are a bare string here, which is taken as the title.
    call_facility("dialog.confirm", {{"text", "Sure?"}, {"options", "Facility confirm"}}, Reply::to_function(sink));
    d = find_message_dialog("Facility confirm");
    ASSERT_NE(d, nullptr);
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->second, json(true));

    // Bad options are rejected at once, with the reason.
    answer.reset();
    call_facility("dialog.open", {{"options", {{"multiple", "yes"}}}}, Reply::to_function(sink));
    // No pumping comes before this check: the rejection has to arrive before call_facility
    // returns, without a dialog being shown.
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->first);
    EXPECT_EQ(answer->second, json("dialog option multiple must be a boolean"));
    answer.reset();
    call_facility("dialog.confirm", {{"text", 3}}, Reply::to_function(sink));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->second, json("dialog text must be a string"));
}

class DesktopFiles : public Desktop {
protected:
    // A member of the fixture, so each test has its own.
    testsupport::TempHome home_;
};

GtkFileChooserDialog* find_chooser(const std::string& title) {
    // Like find_message_dialog, but for file choosers: null after the default time limit.
    GtkFileChooserDialog* d = nullptr;
    pump_until([&] {
        d = find_toplevel<GtkFileChooserDialog>([&](GtkWidget* w) {
            return GTK_IS_FILE_CHOOSER_DIALOG(w) && title == gtk_window_get_title(GTK_WINDOW(w));
        });
        return d != nullptr;
    });
    return d;
}

// Runs the dialog three times, once for each shape of answer: a single path, a list and null.
TEST_F(DesktopFiles, OpenDialogAnswersNullAPathOrAList) {
    fs::path root = home_.path() / "pick";
    fs::create_directories(root / "Reports");
    testsupport::write_text(root / "many" / "a.pdf", "a");
    testsupport::write_text(root / "many" / "b.PDF", "b");
    testsupport::write_text(root / "many" / "c.txt", "c");

    // `pick` selects in the dialog and answers whether the selection has taken (the
    // chooser loads folders in the background).
    auto run = [&](OpenDialogOptions o, const std::function<bool(GtkFileChooser*)>& pick, int response) {
        std::optional<json> answer;
        show_open_dialog(nullptr, o, [&](json a) { answer = std::move(a); });
        GtkFileChooserDialog* d = find_chooser(o.title);
        // An expectation with a return below, because a fatal assertion cannot be used in a lambda
        // that returns a value. "no dialog" and "no answer" match none of the expected results, so
        // the caller's check fails too.
        EXPECT_NE(d, nullptr);
        if (!d) return json("no dialog");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
        EXPECT_EQ(gtk_file_chooser_get_select_multiple(chooser), o.multiple);
        EXPECT_EQ(gtk_file_chooser_get_action(chooser),
                  o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
        // `pick` is called again on each round until it answers true, so it has to tolerate
        // repetition. Responding before the selection has taken could answer without the chosen
        // files.
        EXPECT_TRUE(pump_until([&] { return pick(chooser); }, 10000)) << "the selection did not take";
        gtk_dialog_response(GTK_DIALOG(d), response);
        EXPECT_TRUE(pump_until([&] { return answer.has_value(); }));
        return answer.value_or(json("no answer"));
    };

    OpenDialogOptions folder;
    folder.directory = true;
    folder.title = "Pick a folder";
    folder.default_path = root.string();
    auto selected = [](GtkFileChooser* c) {
        // The list and the names in it both belong to the caller: the names are freed one by one,
        // then the list.
        GSList* files = gtk_file_chooser_get_filenames(c);
        std::vector<std::string> out;
        for (GSList* l = files; l; l = l->next) {
            out.emplace_back(static_cast<char*>(l->data));
            g_free(l->data);
        }
        g_slist_free(files);
        return out;
    };
    json a = run(folder, [&](GtkFileChooser* c) {
            gtk_file_chooser_select_filename(c, (root / "Reports").c_str());
            return selected(c) == std::vector<std::string>{(root / "Reports").string()};
        }, GTK_RESPONSE_ACCEPT);
    // With multiple off, the answer is the path itself and not a list of one.
    EXPECT_EQ(a, json((root / "Reports").string()));

    OpenDialogOptions files;
    files.multiple = true;
    files.title = "Pick files";
    files.default_path = (root / "many").string();
    files.filters = {{"PDF", {"pdf"}}};
    // With the filter on, "all" is the two PDF files, whatever the letter case.
    a = run(files, [&](GtkFileChooser* c) {
            // Repeated until both files are selected, since early rounds can find the folder not
            // yet loaded.
            gtk_file_chooser_select_all(c);
            return selected(c).size() == 2;
        }, GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(a.is_array()) << a.dump();
    std::vector<std::string> got = a.get<std::vector<std::string>>();
    // The order of the selection is no part of the test, so the paths are sorted before comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{(root / "many" / "a.pdf").string(), (root / "many" / "b.PDF").string()}));

    OpenDialogOptions cancelled;
    cancelled.title = "Pick nothing";
    // Nothing has to be selected, so `pick` is content at once, and the cancel response gives
    // null.
    a = run(cancelled, [](GtkFileChooser*) { return true; }, GTK_RESPONSE_CANCEL);
    EXPECT_EQ(a, json(nullptr));
}

// Walks the entry through off, on and off again. The state is read through the facility and, after
// each change, checked against the file as well.
TEST_F(DesktopFiles, AutostartFacilitiesWorkOffTheMainThread) {
    AutostartEntry entry{"velmora-facility-test", "Velmora Test", "/usr/bin/velmora-desktop", "", ""};
    register_autostart_facilities(entry);
    auto call = [](const char* name) {
        // The answer arrives on a worker thread.
        auto answer = std::make_shared<std::promise<std::pair<bool, json>>>();
        // The promise is shared because the reply function has to be copyable, which a promise is
        // not. It also stays alive for a late answer if the wait below has given up.
        auto future = answer->get_future();
        call_facility(name, json::object(),
                      Reply::to_function([answer](bool ok, json v) { answer->set_value({ok, std::move(v)}); }));
        pump_until([&] { return future.wait_for(0ms) == std::future_status::ready; });
        // get() is called only when the answer is there; otherwise it would block without a limit.
        return future.wait_for(0ms) == std::future_status::ready ? future.get()
                                                                 : std::pair<bool, json>(false, "no answer");
    };
    // A pair of "succeeded" and the value: no entry exists yet, so the call works and answers
    // false.
    EXPECT_EQ(call("autostart.isEnabled"), std::make_pair(true, json(false)));
    EXPECT_EQ(call("autostart.enable"), std::make_pair(true, json(nullptr)));
    EXPECT_TRUE(fs::exists(autostart_file("velmora-facility-test")));
    EXPECT_EQ(call("autostart.isEnabled"), std::make_pair(true, json(true)));
    EXPECT_EQ(call("autostart.disable"), std::make_pair(true, json(nullptr)));
    EXPECT_FALSE(fs::exists(autostart_file("velmora-facility-test")));
    EXPECT_EQ(call("autostart.isEnabled"), std::make_pair(true, json(false)));
}

// --- Menus ---------------------------------------------------------------------------

std::vector<GtkWidget*> children_of(GtkWidget* container) {
    // Copies the children into a vector so that tests can index them. The list is freed, while the
    // widgets stay with their container.
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(container));
    for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(list);
    return out;
}

std::string label_of(GtkWidget* item) {
    // The label can be null, which must not reach the std::string constructor.
    const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    return l ? l : "";
}

TEST_F(Desktop, MenuBarHoldsTheTableAndReportsActivations) {
    std::vector<std::string> activated;
    auto bar = build_menu_bar({{"File", {{MenuItemKind::Normal, "open", "Open"},
                                         {MenuItemKind::Separator, "", ""},
                                         {MenuItemKind::Check, "check", "Checked", true}}},
                               {"Edit", {{MenuItemKind::Copy, "", ""}, {MenuItemKind::SelectAll, "", ""}}}},
                              [&](const std::string& id) { activated.push_back(id); });
    ASSERT_TRUE(bar.ok()) << bar.error();
    // A new widget has a floating reference. This bar never goes into a container, so the test
    // takes the reference itself and drops it at the end.
    g_object_ref_sink(*bar);
    auto tops = children_of(*bar);
    ASSERT_EQ(tops.size(), 2u);
    EXPECT_EQ(label_of(tops[0]), "File");
    EXPECT_EQ(label_of(tops[1]), "Edit");
    auto file = children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(tops[0])));
    // The separator counts as a child, so the check item is at index 2.
    ASSERT_EQ(file.size(), 3u);
    EXPECT_EQ(label_of(file[0]), "Open");
    EXPECT_EQ(menu_item_id(file[0]), "open");
    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(file[1]));
    ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(file[2]));
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(file[2])));
    auto edit = children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(tops[1])));
    ASSERT_EQ(edit.size(), 2u);
    // Predefined items leave id and label empty in the table; the label comes from the kind.
    EXPECT_EQ(label_of(edit[0]), predefined_label(MenuItemKind::Copy));
    EXPECT_FALSE(label_of(edit[0]).empty());

    gtk_menu_item_activate(GTK_MENU_ITEM(file[0]));
    // Activating a check item flips its mark and reports its id like a normal item.
    gtk_menu_item_activate(GTK_MENU_ITEM(file[2]));
    gtk_menu_item_activate(GTK_MENU_ITEM(edit[0]));  // predefined: no listener call
    EXPECT_EQ(activated, (std::vector<std::string>{"open", "check"}));
    g_object_unref(*bar);
}

// The message names the offending item by what it still has: its label when the id is missing, its
// id when the label is missing or the id is repeated.
TEST_F(Desktop, MenuTablesWithMistakesAreRefused) {
    auto noop = [](const std::string&) {};
    EXPECT_EQ(build_menu({{MenuItemKind::Normal, "a", "A"}, {MenuItemKind::Normal, "a", "B"}}, noop).error(),
              "duplicate menu item id a");
    EXPECT_EQ(build_menu({{MenuItemKind::Normal, "", "A"}}, noop).error(), "menu item \"A\" has no id");
    EXPECT_EQ(build_menu({{MenuItemKind::Check, "a", ""}}, noop).error(), "menu item a has no label");
    // Ids are unique across the submenus of one bar.
    EXPECT_FALSE(build_menu_bar({{"A", {{MenuItemKind::Normal, "x", "X"}}}, {"B", {{MenuItemKind::Normal, "x", "Y"}}}},
                                noop)
                     .ok());
}

// The window starts with an entry as its content, which serves both as the widget to be moved
// below the bar and as the focus the edit items act on.
TEST_F(Desktop, MenuBarGoesAboveTheWindowContentAndEditItemsActOnTheFocus) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    auto bar = build_menu_bar({{"Edit",
                                {{MenuItemKind::Cut, "", ""},
                                 {MenuItemKind::Copy, "", ""},
                                 {MenuItemKind::Paste, "", ""},
                                 {MenuItemKind::SelectAll, "", ""}}}},
                              [](const std::string&) {});
    ASSERT_TRUE(bar.ok());
    // A window holds a single child, so the content has to move into a box together with the bar.
    // The box takes the bar's floating reference, and no ref or unref is needed here.
    ASSERT_TRUE(install_menu_bar(GTK_WINDOW(window), *bar).ok());
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
    ASSERT_TRUE(GTK_IS_BOX(box));
    auto rows = children_of(box);
    ASSERT_EQ(rows.size(), 2u);
    // Order matters: the bar is the first row and the old content the second.
    EXPECT_EQ(rows[0], *bar);
    EXPECT_EQ(rows[1], entry);

    gtk_widget_show_all(window);
    gtk_entry_set_text(GTK_ENTRY(entry), "feedback text");
    // The edit items carry no target of their own; they work on whatever has the focus.
    gtk_widget_grab_focus(entry);
    // Taking the focus can select an entry's whole text. Clearing that makes sure the selection
    // found below comes from Select All.
    gtk_editable_select_region(GTK_EDITABLE(entry), 0, 0);
    // Lets the window appear and the focus settle before the items are used.
    pump_for(100);
    auto items = children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(children_of(*bar)[0])));
    gtk_menu_item_activate(GTK_MENU_ITEM(items[3]));  // Select All
    int start = -1, end = -1;
    ASSERT_TRUE(gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), &start, &end));
    EXPECT_EQ(start, 0);
    // "feedback text" has 8 + 1 + 4 = 13 characters, so the selection spans the whole text.
    EXPECT_EQ(end, 13);
    gtk_menu_item_activate(GTK_MENU_ITEM(items[0]));  // Cut
    // Cut acts on the selection left by Select All, so the entry is empty at once and the text is
    // on the clipboard.
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "");
    gtk_menu_item_activate(GTK_MENU_ITEM(items[2]));  // Paste
    // Pasting asks the clipboard for its content and gets it through the main loop, so the text
    // may come back later.
    ASSERT_TRUE(pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "feedback text"; }))
        << gtk_entry_get_text(GTK_ENTRY(entry));
    // Destroys the box, the bar and the entry along with the window.
    gtk_widget_destroy(window);
}

}  // namespace
