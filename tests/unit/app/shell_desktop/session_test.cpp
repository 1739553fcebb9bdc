// The start-up hook, the application menu and the tray in the real program's window: a
// real App (GTK window, WebKit web view, script interface) shows a small page that binds
// listeners for the shell's events and reports every event back through a command. The
// tray is driven the way a tray host drives it, over D-Bus (StatusNotifierItem calls and
// dbusmenu), by the host side of the session's fake StatusNotifierWatcher; the desktop
// opener is the recording stub.
#include <brotli/encode.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "tests/support/jsonl.hpp"
#include "app/config/config.hpp"
#include "app/config/file_guard.hpp"
#include "app/config/settings.hpp"
#include "app/shell/close_policy.hpp"
#include "app/shell/context.hpp"
#include "app/config/paths.hpp"
#include "app/shell/setup_app.hpp"
#include "app/shell/tray_menu.hpp"
#include "app/shell/window_ops.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/menu.hpp"
#include "platform/fs/fs.hpp"
#include "platform/desktop/tray.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/tray_host.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
namespace desktop = platform::desktop;
namespace shell = velmora::shell;

namespace {

const char* kPageHtml = R"(<!doctype html><html><head><meta charset="utf-8"><title>t</title>
<script src="main.js"></script></head><body>test page</body></html>)";
const char* kPageJs = R"((function () {
  const B = window.__VELMORA_DESKTOP__;
  const names = ['autorun', 'tray', 'tray-autostart', 'open-settings', 'open-notifications',
                 'close-policy-requested'];
  Promise.all(names.map((n) => B.event.listen(n, (e) => B.core.invoke('record', { event: e.event, payload: e.payload }))))
    .then(() => B.core.invoke('record', { event: 'ready', payload: null }));
})();)";

struct CompressedAsset {
    std::string key;
    std::vector<unsigned char> data;
    size_t original;
};

std::vector<CompressedAsset>& page_assets() {
    static std::vector<CompressedAsset> assets = [] {
        std::vector<CompressedAsset> out;
        for (auto [key, text] : {std::pair{"/index.html", kPageHtml}, std::pair{"/main.js", kPageJs}}) {
            std::string in = text;
            size_t size = BrotliEncoderMaxCompressedSize(in.size());
            std::vector<unsigned char> buf(size);
            BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                                  reinterpret_cast<const uint8_t*>(in.data()), &size, buf.data());
            buf.resize(size);
            out.push_back({key, std::move(buf), in.size()});
        }
        return out;
    }();
    return assets;
}

std::vector<desktop::EmbeddedAsset>& asset_rows() {
    static std::vector<desktop::EmbeddedAsset> rows = [] {
        std::vector<desktop::EmbeddedAsset> r;
        for (auto& a : page_assets()) r.push_back({a.key, a.data.data(), a.data.size(), a.original});
        return r;
    }();
    return rows;
}

std::vector<json> read_log(const fs::path& file) { return testsupport::read_jsonl(file); }

// One run of the program's shell around the test page.
class Scenario {
public:
    desktop::App* app = nullptr;
    std::atomic<bool> loop_ended{false};

    // The events the page heard, in order.
    std::vector<json> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::optional<json> wait_event(const std::string& name, const std::function<bool(const json&)>& match = nullptr,
                                   int ms = 8000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& e : events())
                if (e["event"] == name && (!match || match(e["payload"]))) return e;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    size_t count(const std::string& name) {
        size_t n = 0;
        for (const auto& e : events()) n += e["event"] == name;
        return n;
    }
    bool wait_until(const std::function<bool()>& check, int ms = 15000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!check()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Runs `fn` on the main thread and waits for it.
    template <class F>
    auto on_main(F fn) {
        auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
        auto future = task->get_future();
        desktop::App::post_to_main([task] { (*task)(); });
        return future.get();
    }

    // Activates an item of the window's menu bar by id, as a click does.
    bool activate_menu(const std::string& id) {
        return on_main([this, id] {
            GtkWindow* window = app->gtk_window(shell::kMainWindow);
            if (!window) return false;
            GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
            GList* rows = gtk_container_get_children(GTK_CONTAINER(box));
            GtkWidget* bar = rows && GTK_IS_MENU_BAR(rows->data) ? GTK_WIDGET(rows->data) : nullptr;
            g_list_free(rows);
            if (!bar) return false;
            GtkWidget* found = nullptr;
            GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
            for (GList* t = tops; t && !found; t = t->next) {
                GList* items = gtk_container_get_children(
                    GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data))));
                for (GList* i = items; i && !found; i = i->next)
                    if (desktop::menu_item_id(GTK_WIDGET(i->data)) == id) found = GTK_WIDGET(i->data);
                g_list_free(items);
            }
            g_list_free(tops);
            if (found) gtk_menu_item_activate(GTK_MENU_ITEM(found));
            return found != nullptr;
        });
    }

    std::vector<std::string> menu_bar_labels() {
        return on_main([this] {
            std::vector<std::string> labels;
            GtkWindow* window = app->gtk_window(shell::kMainWindow);
            GtkWidget* box = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
            if (!box || !GTK_IS_BOX(box)) return labels;
            GList* rows = gtk_container_get_children(GTK_CONTAINER(box));
            if (rows && GTK_IS_MENU_BAR(rows->data)) {
                GList* tops = gtk_container_get_children(GTK_CONTAINER(rows->data));
                for (GList* t = tops; t; t = t->next) labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(t->data)));
                g_list_free(tops);
            }
            g_list_free(rows);
            return labels;
        });
    }

    bool visible() {
        auto v = app->is_visible(shell::kMainWindow);
        return v.ok() && *v;
    }

    // The tray as the host sees it. Host calls block: they run on the script's thread while
    // the main loop answers them.
    testsupport::TrayHost host;

    // Waits until the host has this process's tray item.
    bool tray_registered(int ms = 15000) {
        return wait_until([&] { return host.has_item(getpid()); }, ms);
    }

    // The tray menu as the host reads it: (dbusmenu id, label, toggle-type) per item.
    std::vector<std::tuple<int, std::string, std::string>> tray_layout() {
        std::vector<std::tuple<int, std::string, std::string>> out;
        auto layout = host.layout(getpid());
        if (!layout) return out;
        for (const auto& child : (*layout)["children"])
            out.emplace_back(child["id"].get<int>(), child["properties"].value("label", ""),
                             child["properties"].value("toggle-type", ""));
        return out;
    }

    // Clicks a tray menu item by its label, as the tray host does.
    bool tray_click(const std::string& label) {
        if (!tray_registered()) return false;
        // The exported menu fills in shortly after the item registers.
        bool clicked = wait_until([&] { return host.click(getpid(), label).has_value(); });
        if (!clicked) ADD_FAILURE() << "click " << label << ": " << host.error();
        return clicked;
    }

    // The host's clicks on the icon itself.
    bool tray_activate() { return tray_registered() && checked(host.activate(getpid(), 10, 10), "Activate"); }
    bool tray_secondary_activate() {
        return tray_registered() && checked(host.secondary_activate(getpid(), 10, 10), "SecondaryActivate");
    }

    // How often the main window got the input focus since the scenario began.
    int focus_ins() { return focus_ins_.load(); }
    bool mapped() {
        return on_main([this] {
            GtkWindow* window = app->gtk_window(shell::kMainWindow);
            return window && gtk_widget_get_mapped(GTK_WIDGET(window));
        });
    }
    // Returns once every main-loop job queued before it has run.
    void sync_main() {
        on_main([] { return true; });
    }

    // Runs the shell with `script` on a thread of its own; answers run()'s outcome.
    platform::Result<int> run(std::function<void(Scenario&)> script) {
        auto ctx = shell::create_app_context();
        if (!ctx) return std::move(ctx).take_error();
        desktop::AppOptions spec = ctx->options;
        spec.assets = desktop::AssetTable(asset_rows().data(), asset_rows().size());
        desktop::App the_app(spec);
        app = &the_app;
        the_app.set_command_handler([this](desktop::CommandCall call) {
            if (call.name != "record") return false;
            {
                std::lock_guard lock(mutex_);
                events_.push_back(call.args);
            }
            call.reply.resolve(nullptr);
            return true;
        });
        // As the program entry installs them: the tray icon's listener, the close policy.
        the_app.set_tray_icon_handler(
            [](desktop::App& a, const desktop::TrayIconEvent& e) { shell::handle_tray_icon_event(a, e); });
        the_app.set_close_request_handler(
            [](desktop::App& a, const std::string& label) { return shell::handle_window_event(a, label); });
        std::thread worker;
        the_app.set_setup_hook([&](desktop::App& a) {
            if (GtkWindow* window = a.gtk_window(shell::kMainWindow))
                g_signal_connect(window, "focus-in-event", G_CALLBACK(&Scenario::on_focus_in), &focus_ins_);
            auto status = shell::setup_app(a);
            if (status.ok()) {
                worker = std::thread([this, script, &a] {
                    // A first web process can take long to start on a loaded machine (eight
                    // windows at once, each with a fresh shader cache): wait for the page
                    // well inside the test's own time limit.
                    if (!wait_event("ready", nullptr, 60000)) {
                        ADD_FAILURE() << "the page never got ready";
                    } else {
                        script(*this);
                    }
                    // A script whose window closed has ended the loop already: a job
                    // posted now would only run in the next test's loop.
                    if (!loop_ended.load()) a.exit(0);
                });
            }
            return status;
        });
        auto result = the_app.run();
        loop_ended.store(true);
        if (worker.joinable()) worker.join();
        app = nullptr;
        return result;
    }

private:
    bool checked(bool ok, const char* what) {
        if (!ok) ADD_FAILURE() << what << ": " << host.error();
        return ok;
    }
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<std::atomic<int>*>(data)->fetch_add(1);
        return FALSE;
    }

    std::atomic<int> focus_ins_{0};
    std::mutex mutex_;
    std::vector<json> events_;
};

class ShellDesktop : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        opener_log_ = home_.path() / "opener.log";
        setenv("VELMORA_E2E_OPENER_LOG", opener_log_.c_str(), 1);
        std::string path = std::string(VELMORA_SOURCE_DIR) + "/tests/e2e/lib/bin:" + std::getenv("PATH");
        setenv("PATH", path.c_str(), 1);
    }

    void write_config(const std::function<void(velmora::config::DesktopConfig&)>& change) {
        auto cfg = velmora::config::DesktopConfig::defaults();
        change(cfg);
        testsupport::write_text(velmora::config::cfg_dir() / "config.json", velmora::config::config_to_pretty_text(cfg));
    }

    std::vector<json> opener_calls() { return read_log(opener_log_); }

    fs::path opener_log_;
};

const std::vector<std::string> kTrayLabels = {"Show Velmora Desktop", "Start Sync",     "Stop Sync",
                                              "Open Folder",          "Review Notifications", "Open Settings",
                                              "Start at Login",       "Quit"};

TEST_F(ShellDesktop, WithoutConfigurationMenuAndTrayAreShownAndNothingElseHappens) {
    ASSERT_FALSE(fs::exists(velmora::config::cfg_dir() / "config.json"));
    Scenario s;
    auto ran = s.run([&](Scenario& sc) {
        EXPECT_EQ(sc.menu_bar_labels(), (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
        std::vector<std::tuple<int, std::string, std::string>> layout;
        std::vector<std::string> labels;
        sc.wait_until([&] {
            layout = sc.tray_layout();
            labels.clear();
            for (const auto& [id, label, toggle] : layout) labels.push_back(label);
            return labels == kTrayLabels;
        });
        EXPECT_EQ(labels, kTrayLabels);
        ASSERT_EQ(layout.size(), 8u);
        EXPECT_EQ(std::get<2>(layout[6]), "checkmark");
        EXPECT_TRUE(sc.wait_until([&] { return sc.on_main([] { return shell::tray_available(); }); }));
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(sc.visible());
        EXPECT_EQ(sc.count("autorun"), 0u);
        // The menu's Quit ends the loop in order with exit code 0.
        EXPECT_TRUE(sc.activate_menu("menu_file_quit_app"));
        EXPECT_TRUE(sc.wait_until([&] { return sc.loop_ended.load(); }, 5000)) << "Quit did not end the program";
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(*ran, 0);
}

TEST_F(ShellDesktop, BothStartOptionsHideTheWindowAndSendAutorunOnce) {
    fs::path root = home_.path() / "Velmora";
    fs::create_directories(root);
    write_config([&](auto& c) {
        c.minimize_on_launch = true;
        c.auto_start_sync = true;
        c.root_path = root.string();
        c.root_paths = {root.string()};
        c.auth_token = "must-not-leak";
    });
    Scenario s;
    auto ran = s.run([&](Scenario& sc) {
        auto autorun = sc.wait_event("autorun");
        ASSERT_TRUE(autorun) << "no autorun";
        const json& p = (*autorun)["payload"];
        EXPECT_EQ(p, shell::autorun_payload(velmora::config::read_cfg_without_secrets()));
        EXPECT_EQ(p.size(), 11u);
        EXPECT_EQ(p["root_paths"], json::array({root.string()}));
        EXPECT_EQ(p.dump().find("must-not-leak"), std::string::npos);
        // With the tray host answering, the window hides.
        EXPECT_TRUE(sc.wait_until([&] { return !sc.visible(); })) << "the window was not hidden";
        // The tray brings it back: its item, and a left click on the icon.
        EXPECT_TRUE(sc.tray_click("Show Velmora Desktop"));
        EXPECT_TRUE(sc.wait_until([&] { return sc.visible(); }));
        (void)sc.app->hide(shell::kMainWindow);
        EXPECT_TRUE(sc.wait_until([&] { return !sc.visible(); }));
        EXPECT_TRUE(sc.tray_activate());
        EXPECT_TRUE(sc.wait_until([&] { return sc.visible(); })) << "a left click did not reveal";
        EXPECT_EQ(sc.count("autorun"), 1u);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

TEST_F(ShellDesktop, LeftClickOnTheIconRevealsTheHiddenWindowOtherClicksDoNot) {
    write_config([&](auto& c) { c.close_behavior = "hide_to_tray"; });
    Scenario s;
    auto ran = s.run([&](Scenario& sc) {
        ASSERT_TRUE(sc.wait_until([&] { return sc.on_main([] { return shell::tray_available(); }); }));
        ASSERT_TRUE(sc.tray_registered()) << sc.host.error();
        // Closed to the tray: hidden, and neither a middle click (SecondaryActivate) nor the
        // context menu's click brings it back.
        ASSERT_TRUE(sc.app->close(shell::kMainWindow).ok());
        ASSERT_TRUE(sc.wait_until([&] { return !sc.visible(); })) << "the close did not hide";
        EXPECT_TRUE(sc.tray_secondary_activate());
        sc.sync_main();
        EXPECT_FALSE(sc.visible()) << "a middle click revealed the window";
        EXPECT_EQ(sc.count("open-settings") + sc.count("open-notifications"), 0u);
        // A left click (the host's Activate): mapped, shown and focused.
        const int focus_before = sc.focus_ins();
        ASSERT_TRUE(sc.tray_activate());
        EXPECT_TRUE(sc.wait_until([&] { return sc.visible() && sc.mapped(); })) << "a left click did not reveal";
        EXPECT_TRUE(sc.wait_until([&] { return sc.focus_ins() > focus_before; })) << "the window got no focus";
        // Hidden and minimized: a left click un-minimizes it too.
        ASSERT_TRUE(sc.app->hide(shell::kMainWindow).ok());
        ASSERT_TRUE(sc.wait_until([&] { return !sc.visible(); }));
        ASSERT_TRUE(sc.app->minimize(shell::kMainWindow).ok());
        ASSERT_TRUE(sc.wait_until([&] {
            auto minimized = sc.app->is_minimized(shell::kMainWindow);
            return minimized.ok() && *minimized;
        }));
        ASSERT_TRUE(sc.tray_activate());
        EXPECT_TRUE(sc.wait_until([&] {
            auto minimized = sc.app->is_minimized(shell::kMainWindow);
            return sc.visible() && sc.mapped() && minimized.ok() && !*minimized;
        })) << "the window came back minimized";
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

TEST_F(ShellDesktop, TrayItemsReachThePageAndTheOpener) {
    fs::path root = home_.path() / "Active Root";
    fs::create_directories(root);
    write_config([&](auto& c) {
        c.root_path = root.string();
        c.root_paths = {root.string()};
    });
    Scenario s;
    auto ran = s.run([&](Scenario& sc) {
        struct Case {
            const char* label;
            const char* event;
            json payload;
        } cases[] = {
            {"Start Sync", "tray", "start"},
            {"Stop Sync", "tray", "stop"},
            {"Start at Login", "tray-autostart", "toggle"},
            {"Open Settings", "open-settings", {{"source", "tray"}}},
            {"Review Notifications", "open-notifications", {{"source", "tray"}}},
        };
        for (const auto& c : cases) {
            ASSERT_TRUE(sc.tray_click(c.label)) << c.label;
            auto e = sc.wait_event(c.event, [&](const json& p) { return p == c.payload; });
            EXPECT_TRUE(e) << c.label << " did not send " << c.event << " " << c.payload.dump();
        }
        // "Start at Login" sends "toggle" every time, whatever its mark shows.
        ASSERT_TRUE(sc.tray_click("Start at Login"));
        EXPECT_TRUE(sc.wait_until([&] { return sc.count("tray-autostart") == 2; }));
        // Open Folder hands the active root, as last saved, to the opener.
        ASSERT_TRUE(sc.tray_click("Open Folder"));
        EXPECT_TRUE(sc.wait_until([&] { return !opener_calls().empty(); }));
        auto calls = opener_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], json::array({root.string()}));
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

// Reads of the settings file, while armed, are held until let go; records on which thread
// each one came. A read on the main thread is never held (it would freeze the window the
// test drives): it is only counted.
class HeldSettingsReads {
public:
    explicit HeldSettingsReads(std::thread::id main) : main_(main) {
        velmora::config::detail::set_file_reader_for_tests([this](const fs::path& path) {
            if (path.filename() == "config.json") hold(std::this_thread::get_id());
            return platform::fs::read_regular_file(path);
        });
    }
    ~HeldSettingsReads() {
        release();
        velmora::config::detail::set_file_reader_for_tests(nullptr);
    }
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        armed_ = false;
        changed_.notify_all();
    }
    // Waits until a read is held (or was made on the main thread).
    bool wait_for_read() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 15s, [&] { return held_ > 0 || on_main_ > 0; });
    }
    int held() {
        std::lock_guard lock(mutex_);
        return held_;
    }
    int on_main() {
        std::lock_guard lock(mutex_);
        return on_main_;
    }

private:
    void hold(std::thread::id who) {
        std::unique_lock lock(mutex_);
        if (!armed_) return;
        if (who == main_) {
            ++on_main_;
            changed_.notify_all();
            return;
        }
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !armed_; });
    }

    const std::thread::id main_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    int held_ = 0;
    int on_main_ = 0;
};

// A close request reads the settings afresh, never on the main thread: while the read is
// held, the main loop goes on and the window stays; once it is read, the policy's outcome.
TEST_F(ShellDesktop, CloseRequestsReadTheSettingsOffTheMainThreadThenFollowThePolicy) {
    enum class Outcome { Ends, Hidden, Asked };
    struct Case {
        const char* behavior;
        bool prompted;
        Outcome outcome;
    } cases[] = {
        {"quit", false, Outcome::Ends},
        {" QUIT ", true, Outcome::Ends},
        {"hide_to_tray", false, Outcome::Hidden},
        {"Hide_To_Tray", true, Outcome::Hidden},
        {"ask", false, Outcome::Asked},
        {"ask", true, Outcome::Hidden},
        {"something else", false, Outcome::Asked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("close_behavior \"") + c.behavior + "\", prompted " + (c.prompted ? "true" : "false"));
        write_config([&](auto& cfg) {
            cfg.close_behavior = c.behavior;
            cfg.close_behavior_prompted = c.prompted;
        });
        Scenario s;
        std::optional<HeldSettingsReads> reads;
        bool ended_by_close = false;
        auto ran = s.run([&](Scenario& sc) {
            ASSERT_TRUE(sc.wait_until([&] { return sc.on_main([] { return shell::tray_available(); }); }));
            reads.emplace(sc.on_main([] { return std::this_thread::get_id(); }));
            reads->arm();
            ASSERT_TRUE(sc.app->close(shell::kMainWindow).ok());
            ASSERT_TRUE(reads->wait_for_read()) << "the close request did not read the settings";
            EXPECT_EQ(reads->on_main(), 0) << "the settings were read on the main thread";
            // The read is held: the main loop still runs jobs, the window stays shown.
            sc.sync_main();
            EXPECT_TRUE(sc.visible());
            EXPECT_EQ(sc.count("close-policy-requested"), 0u);
            reads->release();
            switch (c.outcome) {
                case Outcome::Ends:
                    ended_by_close = sc.wait_until([&] { return sc.loop_ended.load(); });
                    EXPECT_TRUE(ended_by_close) << "the program did not end";
                    break;
                case Outcome::Hidden:
                    EXPECT_TRUE(sc.wait_until([&] { return !sc.visible(); })) << "the window was not hidden";
                    EXPECT_TRUE(sc.app->has_window(shell::kMainWindow));
                    EXPECT_EQ(sc.count("close-policy-requested"), 0u);
                    break;
                case Outcome::Asked: {
                    auto asked = sc.wait_event("close-policy-requested");
                    ASSERT_TRUE(asked) << "the page was not asked";
                    EXPECT_EQ((*asked)["payload"], json({{"first_time", true}}));
                    sc.sync_main();
                    EXPECT_TRUE(sc.visible());
                    EXPECT_EQ(sc.count("close-policy-requested"), 1u);
                    break;
                }
            }
        });
        reads.reset();
        ASSERT_TRUE(ran.ok()) << ran.error();
        EXPECT_EQ(*ran, 0);
        EXPECT_EQ(ended_by_close, c.outcome == Outcome::Ends);
        if (HasFatalFailure()) return;
    }
}

TEST_F(ShellDesktop, AppMenuItemsActAsTheirTableSays) {
    write_config([&](auto& c) { c.close_behavior = "hide_to_tray"; });
    Scenario s;
    auto ran = s.run([&](Scenario& sc) {
        ASSERT_TRUE(sc.activate_menu("menu_open_settings"));
        EXPECT_TRUE(sc.wait_event("open-settings", [](const json& p) { return p == json{{"source", "menu"}}; }));
        ASSERT_TRUE(sc.activate_menu("menu_review_notifications"));
        EXPECT_TRUE(sc.wait_event("open-notifications", [](const json& p) { return p == json{{"source", "menu"}}; }));

        for (const char* id : {"menu_help_guide", "menu_help_release_notes", "menu_help_email_support",
                               "menu_help_send_feedback"})
            ASSERT_TRUE(sc.activate_menu(id)) << id;
        EXPECT_TRUE(sc.wait_until([&] { return opener_calls().size() == 4; }));
        // The openers run side by side: compare what they got, not in which order.
        auto calls = opener_calls();
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(calls,
                  (std::vector<json>{json::array({"https://velmora.example"}),
                                     json::array({"https://velmora.example/download#release-notes"}),
                                     json::array({"mailto:support@velmora.example?subject=Velmora%20Desktop%20Feedback"}),
                                     json::array({"mailto:support@velmora.example?subject=Velmora%20Desktop%20Support"})}));

        // Close Window goes through the close policy: hidden under "hide_to_tray".
        ASSERT_TRUE(sc.wait_until([&] { return sc.on_main([] { return shell::tray_available(); }); }));
        ASSERT_TRUE(sc.activate_menu("menu_file_close_window"));
        EXPECT_TRUE(sc.wait_until([&] { return !sc.visible(); })) << "Close Window did not hide";
        EXPECT_TRUE(sc.app->has_window(shell::kMainWindow));
        // Reload while hidden first brings the window back, then reloads the page.
        ASSERT_TRUE(sc.activate_menu("menu_view_reload"));
        EXPECT_TRUE(sc.wait_until([&] { return sc.visible(); }));
        EXPECT_TRUE(sc.wait_until([&] { return sc.count("ready") == 2; })) << "the page did not reload";
        ASSERT_TRUE(sc.activate_menu("menu_file_close_window"));
        EXPECT_TRUE(sc.wait_until([&] { return !sc.visible(); }));
        ASSERT_TRUE(sc.activate_menu("menu_show_main_window_window"));
        EXPECT_TRUE(sc.wait_until([&] { return sc.visible(); }));
        // Tray ids mean nothing to the menu bar, and the menu bar has no such items.
        EXPECT_FALSE(sc.activate_menu("quit"));
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

// The program side of the next test: clicks the tray's Quit, which must end this process
// at once with code 0; anything else exits with another code.
TEST_F(ShellDesktop, DISABLED_TrayQuitChild) {
    Scenario s;
    auto ran = s.run([](Scenario& sc) {
        EXPECT_TRUE(sc.tray_click("Quit"));
        std::this_thread::sleep_for(5s);
    });
    std::_Exit(ran.ok() ? 3 : 4);
}

TEST_F(ShellDesktop, TrayQuitEndsTheProcessAtOnceWithCodeZero) {
    // The program runs as a process of its own: this test program, running the case above.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    gchar* argv[] = {const_cast<gchar*>(self.c_str()), const_cast<gchar*>("--gtest_also_run_disabled_tests"),
                     const_cast<gchar*>("--gtest_filter=ShellDesktop.DISABLED_TrayQuitChild"), nullptr};
    GError* error = nullptr;
    gint status = -1;
    gchar* out = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr, &status,
                             &error))
        << (error ? error->message : "");
    std::string output = out ? out : "";
    g_free(out);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    // Ended by the tray, not by a finished test: gtest never reported the case's end.
    EXPECT_EQ(output.find("[       OK ]"), std::string::npos) << output;
    EXPECT_EQ(output.find("[  FAILED  ]"), std::string::npos) << output;
}

TEST_F(ShellDesktop, DesktopNotificationCarriesTheApplicationNameAndIcon) {
    Scenario s;
    const std::string title = "Summary " + std::to_string(getpid());
    auto ran = s.run([&](Scenario& sc) {
        // A worker thread, as the notification commands run.
        auto sent = std::async(std::launch::async, [&] {
            return shell::send_desktop_notification(title, "2 new <comments> & more");
        }).get();
        ASSERT_TRUE(sent.ok()) << sent.error();
        // On the main thread it refuses rather than block the window.
        auto blocked = sc.on_main([&] { return shell::send_desktop_notification(title, "x"); });
        EXPECT_FALSE(blocked.ok());
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
    std::optional<json> got;
    for (const auto& r : read_log(fs::path(std::getenv("VELMORA_TEST_LOGS")) / "notifications.jsonl"))
        if (r.value("summary", "") == title) got = r;
    ASSERT_TRUE(got) << "the server logged no such notification";
    EXPECT_EQ((*got)["app_name"], "Velmora Desktop");
    EXPECT_EQ((*got)["body"], "2 new &lt;comments&gt; &amp; more");
    EXPECT_EQ((*got)["hints"]["desktop-entry"], "velmora-desktop");
    // The icon is the application icon compiled into the program, as a file.
    std::string icon = (*got)["app_icon"];
    ASSERT_FALSE(icon.empty());
    std::ifstream a(icon, std::ios::binary), b(std::string(VELMORA_SOURCE_DIR) + "/icons/icon.png", std::ios::binary);
    std::string sent_bytes((std::istreambuf_iterator<char>(a)), {}), icon_bytes((std::istreambuf_iterator<char>(b)), {});
    EXPECT_FALSE(sent_bytes.empty());
    EXPECT_EQ(sent_bytes, icon_bytes);
}

// Run on a private bus with no tray host: the program still starts, says once that the
// tray is unavailable, and minimizes instead of hiding.
TEST_F(ShellDesktop, DISABLED_WithoutTrayHostTheProgramRunsAndMinimizesInsteadOfHiding) {
    write_config([&](auto& c) {
        c.minimize_on_launch = true;
        c.close_behavior = "hide_to_tray";
    });
    testing::internal::CaptureStdout();
    Scenario s;
    auto ran = s.run([&](Scenario& sc) {
        std::this_thread::sleep_for(9s);  // past the wait for a tray host (8 s)
        EXPECT_FALSE(sc.on_main([] { return shell::tray_available(); }));
        EXPECT_TRUE(sc.visible()) << "hidden with no way back";
        sc.on_main([&] {
            shell::hide_or_minimize_main_window(*sc.app);
            return true;
        });
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(sc.visible());
        // A tray host that turns up later gets the icon, and from then on the window hides
        // and comes back with a left click.
        testsupport::WatcherProcess watcher;
        ASSERT_TRUE(watcher.start()) << "the fake watcher did not start";
        EXPECT_TRUE(sc.wait_until([&] { return sc.on_main([] { return shell::tray_available(); }); }))
            << "the icon did not reach the later host";
        ASSERT_TRUE(sc.tray_registered()) << sc.host.error();
        std::vector<std::string> labels;
        for (const auto& [id, label, toggle] : sc.tray_layout()) labels.push_back(label);
        EXPECT_EQ(labels, kTrayLabels);
        sc.on_main([&] {
            shell::hide_or_minimize_main_window(*sc.app);
            return true;
        });
        EXPECT_TRUE(sc.wait_until([&] { return !sc.visible(); }));
        ASSERT_TRUE(sc.tray_activate());
        EXPECT_TRUE(sc.wait_until([&] { return sc.visible(); }));
    });
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ran.ok()) << ran.error();
    const std::string line = "[tray] tray icon unavailable: no tray host on the session bus\n";
    auto first = out.find(line);
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(line, first + 1), std::string::npos) << "said more than once: " << out;
}

// Run on a private bus with a watcher of the test's own: when the tray host goes, a hidden
// window comes back (minimized); when it returns, the icon registers again and a left click
// reveals the window once more.
TEST_F(ShellDesktop, DISABLED_TrayHostThatRestartsGetsTheIconBack) {
    write_config([&](auto& c) { c.close_behavior = "hide_to_tray"; });
    testsupport::WatcherProcess watcher;
    ASSERT_TRUE(watcher.start()) << "the fake watcher did not start";
    Scenario s;
    auto ran = s.run([&](Scenario& sc) {
        auto available = [&] { return sc.on_main([] { return shell::tray_available(); }); };
        ASSERT_TRUE(sc.wait_until(available));
        ASSERT_TRUE(sc.app->close(shell::kMainWindow).ok());
        ASSERT_TRUE(sc.wait_until([&] { return !sc.visible(); }));
        // The host goes: the window must not stay out of reach.
        ASSERT_TRUE(watcher.stop());
        EXPECT_TRUE(sc.wait_until([&] { return !available(); }));
        EXPECT_TRUE(sc.wait_until([&] { return sc.visible(); })) << "hidden with no tray host";
        // It comes back: the icon registers again, and the tray works as before.
        ASSERT_TRUE(watcher.start());
        ASSERT_TRUE(sc.wait_until(available)) << "the icon was not registered again";
        ASSERT_TRUE(sc.tray_registered()) << sc.host.error();
        ASSERT_TRUE(sc.app->close(shell::kMainWindow).ok());
        ASSERT_TRUE(sc.wait_until([&] { return !sc.visible(); })) << "the close did not hide";
        ASSERT_TRUE(sc.tray_activate());
        EXPECT_TRUE(sc.wait_until([&] { return sc.visible(); }));
        EXPECT_TRUE(sc.tray_click("Open Settings"));
        EXPECT_TRUE(sc.wait_event("open-settings", [](const json& p) { return p == json{{"source", "tray"}}; }));
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

}  // namespace
