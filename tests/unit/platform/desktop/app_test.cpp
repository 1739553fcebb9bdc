// The desktop layer with a real window and web view: the page's script interface, command
// answers, facilities, events queued until a listener binds, the scheme, window operations,
// the close-request handler and the orderly exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/app.hpp"
#include "platform/desktop/facility.hpp"
#include "real_app.hpp"
#include "tests/support/temp_home.hpp"

using nlohmann::json;
using platform::desktop::App;
using namespace testdesktop;
using namespace std::chrono_literals;

namespace {

// Gives each test a temporary home, set up by the base class, and a small set of assets. The tests
// pass the assets to test_options, and some change the options before they build their App.
class RealAppTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        // The base set-up goes first, so that whatever the test does next already happens in the
        // temporary home.
        testsupport::TempHomeTest::SetUp();
        assets.add("/index.html", kTestPage);
        assets.add("/main.js", "window.pageReady = true;");
        assets.add("/data.json", "{\"a\": 1}");
    }
    TestAssets assets;
};

// Answers an invoke from the page as {"ok":..., "value"/"error"}.
const char* kInvoke =
    "try { return { ok: true, value: await window.__TEST_DESKTOP__.core.invoke(NAME, ARGS) }; }"
    " catch (e) { return { ok: false, error: e, type: typeof e }; }";

// Fills the two placeholders of kInvoke. The name goes in as a quoted JSON string, while the
// arguments are pasted as JavaScript source, which is why callers can pass undefined or unquoted
// keys: ("echo", "undefined") gives invoke("echo", undefined). NAME is replaced first and ARGS is
// then searched from the start, so a command name must not contain ARGS itself.
std::string invoke_js(const std::string& name, const std::string& args) {
    std::string body = kInvoke;
    body.replace(body.find("NAME"), 4, json(name).dump());
    body.replace(body.find("ARGS"), 4, args);
    return body;
}

}  // namespace

// The handler's return value says whether it took the call, and the answer itself travels through
// call.reply, at once or later. Both outcomes come back through invoke_js as one JSON object, so a
// rejection can be compared as easily as a value.
TEST_F(RealAppTest, CommandCallsAnswerValuesErrorsAndUnknownNames) {
    App app(test_options(assets));
    std::atomic<int> calls{0};
    app.set_command_handler([&](platform::desktop::CommandCall call) {
        // Counted before the name is looked at, so a call that ends as unknown counts as well.
        ++calls;
        if (call.name == "echo") {
            // Answered from another thread, as the task runtime does.
            std::thread([call] { call.reply.resolve(json{{"args", call.args}, {"window", call.window_label}}); }).detach();
            return true;
        }
        if (call.name == "fail") {
            // The quotes and the two-byte UTF-8 character check that an error text reaches the
            // page unchanged through the script layer.
            call.reply.reject("Login failed at https://x.example/login: 401 Unauthorized \"bad\" \xC3\xA9");
            return true;
        }
        if (call.name == "twice") {
            call.reply.resolve(1);
            call.reply.resolve(2);  // ignored: a call is answered once
            return true;
        }
        // False means that no command has this name. The page then gets a rejection saying
        // "Command missing_one not found".
        return false;
    });
    auto ran = run_with(app, [](App& a) {
        EXPECT_EQ(call_js(invoke_js("echo", "{ apiBase: 'b', n: [1, 2] }")),
                  json::parse(R"({"ok":true,"value":{"args":{"apiBase":"b","n":[1,2]},"window":"main"}})"));
        // Arguments left undefined reach the handler as an empty object, not as null.
        EXPECT_EQ(call_js(invoke_js("echo", "undefined")),
                  json::parse(R"({"ok":true,"value":{"args":{},"window":"main"}})"));
        EXPECT_EQ(call_js(invoke_js("fail", "{}")),
                  json({{"ok", false},
                        {"error", "Login failed at https://x.example/login: 401 Unauthorized \"bad\" \xC3\xA9"},
                        {"type", "string"}}));
        EXPECT_EQ(call_js(invoke_js("twice", "{}")), json::parse(R"({"ok":true,"value":1})"));
        EXPECT_EQ(call_js(invoke_js("missing_one", "{}")),
                  json::parse(R"({"ok":false,"error":"Command missing_one not found","type":"string"})"));
        // The loop runs until it is told to stop, and the number given here is the status that
        // run_with returns.
        a.exit(0);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(*ran, 0);
    // Two calls of echo and one each of fail, twice and missing_one.
    EXPECT_EQ(calls.load(), 5);
}

// Follows facilities registered before and after the App is built, then calls them through the
// page's own wrappers, which turn a reply into a settled promise.
TEST_F(RealAppTest, FacilitiesAnswerByNameAndUnknownOnesAreRefused) {
    // Registered before the App exists: the App takes it over.
    platform::desktop::register_facility("dialog.message", [](const json& args, platform::desktop::Reply reply) {
        reply.resolve(args["text"]);
    });
    App app(test_options(assets));
    EXPECT_TRUE(app.facilities().has("dialog.message"));
    // The early registration was moved into the App, not copied: the standalone set no longer has
    // it.
    EXPECT_FALSE(platform::desktop::standalone_facilities().has("dialog.message"));
    platform::desktop::register_facility("autostart.isEnabled", [](const json&, platform::desktop::Reply reply) {
        std::thread([reply] {
            // The handler has returned long before this reply, so the page's promise has to stay
            // pending until the answer arrives from the other thread.
            std::this_thread::sleep_for(20ms);
            reply.resolve(true);
        }).detach();
    });
    platform::desktop::register_facility("dialog.open", [](const json& args, platform::desktop::Reply reply) {
        reply.resolve(args);
    });
    auto ran = run_with(app, [](App& a) {
        EXPECT_EQ(call_js("return await window.__TEST_DESKTOP__.autostart.isEnabled();"), json(true));
        // The facility echoes its arguments, which shows that the page's wrapper puts the caller's
        // object under "options".
        EXPECT_EQ(call_js("return await window.__TEST_DESKTOP__.dialog.open({ directory: true });"),
                  json::parse(R"({"options":{"directory":true}})"));
        // The reply's value is dropped by then(), so this only shows that the promise resolves.
        EXPECT_EQ(call_js("return await window.__TEST_DESKTOP__.dialog.message('hi').then(() => 'shown');"), json("shown"));
        // Nothing is registered under updater.check. The call must reject with a text naming it,
        // where a promise left pending would hang the page.
        EXPECT_EQ(call_js("try { await window.__TEST_DESKTOP__.updater.check(); return 'resolved'; }"
                          " catch (e) { return e; }"),
                  json("updater.check is not available: the updater facility is not registered"));
        a.exit(0);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

TEST_F(RealAppTest, EventsWaitForTheirListenerAndArriveOnceInOrder) {
    App app(test_options(assets));
    auto ran = run_with(app, [](App& a) {
        // Sent from a worker thread before anybody listens.
        a.emit("autorun", json{{"n", 1}});
        a.emit("autorun", json{{"n", 2}});
        // An event of another name, sent between the ones that count. The exact comparison of
        // window.got below would show it if it reached the wrong listener.
        a.emit("other", "not for this listener");
        // Leaves time for the events to be handed to the page, where they would be lost if they
        // were not kept for a listener.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(call_js("window.got = []; await window.__TEST_DESKTOP__.event.listen('autorun',"
                          " (e) => window.got.push([e.event, e.payload.n])); return true;"),
                  json(true));
        // Polls up to 100 times with 20 ms between, about two seconds, because delivery to the
        // page is asynchronous. Running out of tries is not a failure here; the comparison below
        // decides.
        for (int i = 0; i < 100 && call_js("return window.got.length;") != json(2); ++i) std::this_thread::sleep_for(20ms);
        a.emit("autorun", json{{"n", 3}});
        for (int i = 0; i < 100 && call_js("return window.got.length;") != json(3); ++i) std::this_thread::sleep_for(20ms);
        // A second delivery of the same event would arrive in this pause and make the list longer
        // than three.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(call_js("return window.got;"), json::parse(R"([["autorun",1],["autorun",2],["autorun",3]])"));
        // After the listener is dropped, events wait again for the next one.
        EXPECT_EQ(call_js("const un = await window.__TEST_DESKTOP__.event.listen('late', () => {}); un();"
                          " window.late = []; return true;"),
                  json(true));
        // Gives the removal of the listener time to take effect before the next event is sent.
        // Otherwise the empty listener could still swallow it.
        std::this_thread::sleep_for(100ms);
        a.emit("late", "kept");
        std::this_thread::sleep_for(200ms);
        // The page itself waits 300 ms before it answers, so the kept event has arrived by the
        // time the list is returned.
        EXPECT_EQ(call_js("await window.__TEST_DESKTOP__.event.listen('late', (e) => window.late.push(e.payload));"
                          " await new Promise((r) => setTimeout(r, 300)); return window.late;"),
                  json::parse(R"(["kept"])"));
        // Text that is not valid UTF-8 arrives repaired instead of breaking the delivery.
        a.emit("late", std::string("bad \xFF byte"));
        // The list already holds "kept", so a length of two means that the repaired text has
        // arrived.
        for (int i = 0; i < 100 && call_js("return window.late.length;") != json(2); ++i) std::this_thread::sleep_for(20ms);
        // The single byte FF is replaced by U+FFFD, which is EF BF BD in UTF-8; the text around it
        // stays.
        EXPECT_EQ(call_js("return window.late[1];"), json("bad \xEF\xBF\xBD byte"));
        a.exit(0);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

TEST_F(RealAppTest, TheSchemeServesAssetsWithFallbacksAndThePolicy) {
    // Files served beside the assets answer their exact keys only; any other path under
    // their folder takes the assets' fallbacks.
    TestAssets resources;
    resources.add("/fonts/fonts.css", "@font-face { font-family: 'T'; src: url(t.woff2); }");
    resources.add("/fonts/t.woff2", "wOF2 font bytes");
    auto options = test_options(assets);
    // The second table goes in beside the assets, not into them, so the two can follow different
    // rules for a path that is not found.
    options.resources = resources.table();
    App app(options);
    auto ran = run_with(app, [](App& a) {
        // The paths are relative and resolve against the page's address, so the empty one asks for
        // the page itself. Only the first 15 characters of each body are kept, enough to tell the
        // page from the other files: main.js gives "window.pageRead".
        auto served = call_js(
            "const out = [];"
            "for (const p of ['data.json', 'main.js', '', 'nothing/here', 'fonts/fonts.css', 'fonts/t.woff2',"
            "                 'fonts/other.woff2', 'fonts/t']) {"
            "  const r = await fetch(p); out.push([p, r.status, r.headers.get('content-type'),"
            "  r.headers.get('content-security-policy'), (await r.text()).slice(0, 15)]); }"
            "return out;");
        const json csp = "default-src 'none'; script-src 'self'; connect-src 'self'";
        // Unknown paths answer 200 with the page instead of 404. That includes fonts/other.woff2
        // and fonts/t, which only resemble a key of the resources. The policy header is expected
        // on every answer, whatever its type.
        EXPECT_EQ(served, json::array({json::array({"data.json", 200, "application/json", csp, "{\"a\": 1}"}),
                                       json::array({"main.js", 200, "text/javascript", csp, "window.pageRead"}),
                                       json::array({"", 200, "text/html", csp, "<!doctype html>"}),
                                       json::array({"nothing/here", 200, "text/html", csp, "<!doctype html>"}),
                                       json::array({"fonts/fonts.css", 200, "text/css", csp, "@font-face { fo"}),
                                       json::array({"fonts/t.woff2", 200, "font/woff2", csp, "wOF2 font bytes"}),
                                       json::array({"fonts/other.woff2", 200, "text/html", csp, "<!doctype html>"}),
                                       json::array({"fonts/t", 200, "text/html", csp, "<!doctype html>"})}));
        // The page cannot navigate the window elsewhere.
        call_js("location.href = 'https://example.org/'; return 1;");
        // A navigation would need a moment to take effect, so reading the address at once would
        // prove nothing.
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(call_js("return location.href;"), json("desktoptest://app/index.html"));
        a.exit(0);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

// The callback runs on a thread other than the main one, so these calls also show that window
// operations can be made from there and give their result back to the caller.
TEST_F(RealAppTest, WindowOperationsByLabelFromAnyThread) {
    App app(test_options(assets));
    auto ran = run_with(app, [](App& a) {
        EXPECT_TRUE(a.has_window("main"));
        EXPECT_FALSE(a.has_window("other"));
        // An unknown label is reported as an error value that names it.
        EXPECT_EQ(a.show("other").error(), "No window other");
        // Hiding comes first so that the show after it has something to change.
        ASSERT_TRUE(a.hide("main").ok());
        EXPECT_EQ(*a.is_visible("main"), false);
        ASSERT_TRUE(a.show("main").ok());
        EXPECT_EQ(*a.is_visible("main"), true);
        EXPECT_TRUE(a.focus("main").ok());
        // Combined operations run as one job each.
        ASSERT_TRUE(a.hide("main").ok());
        ASSERT_TRUE(a.reveal("main").ok());
        EXPECT_EQ(*a.is_visible("main"), true);
        EXPECT_EQ(a.reveal("other").error(), "No window other");
        EXPECT_EQ(a.toggle_maximized("other").error(), "No window other");
        EXPECT_EQ(a.toggle_fullscreen("other").error(), "No window other");
        // A status other than 0 shows that the number really travels from exit to the result of
        // the run.
        a.exit(7);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(*ran, 7);
    // Once the loop has ended, an operation from another thread answers at once instead
    // of waiting for a main thread that no longer runs jobs.
    auto after = std::async(std::launch::async, [&app] { return app.show("main"); });
    ASSERT_EQ(after.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(after.get().error(), "The application is not running");
}

TEST_F(RealAppTest, WebFeaturesNamedInTheOptionsAreOnInTheView) {
    // One feature WebKit keeps off by default, one name no WebKit has (skipped).
    const char* kFeature = "UseDamagingInformationForCompositing";
    // Runs a whole App for one list of names and reports whether kFeature is on in its view. The
    // result is empty when the main thread gave no answer, which equals neither expectation below.
    auto feature_states = [&](const std::vector<std::string>& names) {
        auto options = test_options(assets);
        options.web_features = names;
        App app(options);
        std::optional<bool> enabled;
        auto ran = run_with(app, [&](App& a) {
            // The view belongs to the main thread, so its settings are read in a job there while
            // this thread waits.
            enabled = on_main([&] {
                WebKitSettings* settings = webkit_web_view_get_settings(a.web_view("main"));
                WebKitFeatureList* all = webkit_settings_get_all_features();
                // Stays false when this WebKit does not list the feature at all, so a missing
                // feature reads as one that is off.
                bool on = false;
                for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
                    WebKitFeature* f = webkit_feature_list_get(all, i);
                    if (std::string(webkit_feature_get_identifier(f)) == kFeature)
                        on = webkit_settings_get_feature_enabled(settings, f);
                }
                // The list is the caller's to release. The features taken from it are borrowed, so
                // this has to come after the last use of one.
                webkit_feature_list_unref(all);
                return on;
            });
            a.exit(0);
        });
        EXPECT_TRUE(ran.ok()) << ran.error();
        return enabled;
    };
    EXPECT_EQ(feature_states({}), std::optional<bool>(false)) << "WebKit's default";
    // The unknown name stands first, which shows that skipping it does not stop the names after it
    // from being applied.
    EXPECT_EQ(feature_states({"NoSuchWebKitFeature", kFeature}), std::optional<bool>(true));
}

// Each of the three parts builds its own App in its own scope, so that one is gone before the next
// starts. They cover no option, the option with its delay, and a window that goes away during the
// delay.
TEST_F(RealAppTest, AViewSetToCompositeAfterItsLoadDrawsWithoutUntilThen) {
    // The view's policy; nothing when the window has no view or the main thread did not answer.
    auto policy_of = [](const std::string& label) -> std::optional<WebKitHardwareAccelerationPolicy> {
        // The job answers with an optional and on_main wraps that in another. value_or below folds
        // the two, so both kinds of missing answer look the same to the callers.
        return on_main([label]() -> std::optional<WebKitHardwareAccelerationPolicy> {
                   WebKitWebView* view = App::current()->web_view(label);
                   if (!view) return std::nullopt;
                   return webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view));
               })
            .value_or(std::nullopt);
    };
    auto wait_for_policy = [&](const std::string& label, WebKitHardwareAccelerationPolicy wanted) {
        // An empty optional never equals a policy, so a view that cannot be read just counts as
        // not there yet.
        return eventually([&] { return policy_of(label) == wanted; });
    };

    {
        SCOPED_TRACE("without the option: WebKit's default, never changed");
        App app(test_options(assets));
        auto ran = run_with(app, [&](App& a) {
            // Read from a fresh settings object instead of being written down as a constant, so
            // the test follows the default of whichever WebKit is installed.
            const auto webkit_default = on_main([] {
                WebKitSettings* fresh = webkit_settings_new();
                auto policy = webkit_settings_get_hardware_acceleration_policy(fresh);
                g_object_unref(fresh);
                return policy;
            });
            // Needed before the comparisons: two empty optionals are equal, so they would pass
            // even if neither policy could be read.
            EXPECT_TRUE(webkit_default.has_value());
            EXPECT_EQ(policy_of("main"), webkit_default);
            // Long enough for a change made shortly after the load to show up.
            std::this_thread::sleep_for(1s);
            EXPECT_EQ(policy_of("main"), webkit_default);
            a.exit(0);
        });
        EXPECT_TRUE(ran.ok()) << ran.error();
    }
    {
        SCOPED_TRACE("with it: no compositing until the delay after the load, compositing from then on");
        auto options = test_options(assets);
        // Two seconds leave room for the check made 500 ms into the run, which still has to find
        // compositing off.
        options.composite_after_load = 2s;
        App app(options);
        auto ran = run_with(app, [&](App& a) {
            // The page's script has run; its load finishes at the earliest now.
            EXPECT_EQ(policy_of("main"), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(policy_of("main"), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
            EXPECT_TRUE(wait_for_policy("main", WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS));
            // The page goes on working in the composited view, and a reload keeps it composited.
            EXPECT_EQ(call_js("return document.getElementById('p').textContent;"), json("test"));
            // The script answers while the old page is still there, so only the kind of the answer
            // is checked.
            EXPECT_TRUE(call_js("location.reload(); return true;").is_boolean());
            // Lets the reload get under way, so that the wait below does not take the old page for
            // the new one.
            std::this_thread::sleep_for(200ms);
            EXPECT_TRUE(wait_for_page());
            EXPECT_EQ(policy_of("main"), WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
            a.exit(0);
        });
        EXPECT_TRUE(ran.ok()) << ran.error();
    }
    {
        SCOPED_TRACE("a window destroyed while its delay runs is left alone");
        auto options = test_options(assets);
        options.composite_after_load = 1500ms;
        // A copy of the first window's options, so the two windows differ only in their label.
        auto second = options.windows.front();
        second.label = "second";
        options.windows.push_back(second);
        App app(options);
        auto ran = run_with(app, [&](App& a) {
            // The delay counts from the load, so the second page has to be up before its window is
            // destroyed. Otherwise no delay might be running yet.
            EXPECT_TRUE(wait_for_page("second"));
            ASSERT_TRUE(a.destroy("second").ok());
            // Both views have the same delay, so the main one reaching its new policy marks
            // roughly the time when the destroyed one's would have run out. The extra 500 ms
            // covers a later load of the second page.
            EXPECT_TRUE(wait_for_policy("main", WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS));
            std::this_thread::sleep_for(500ms);
            EXPECT_FALSE(a.has_window("second"));
            // An answer from the page shows that the application survived the end of that delay.
            EXPECT_EQ(call_js("return document.title;"), json("Test page"));
            a.exit(0);
        });
        EXPECT_TRUE(ran.ok()) << ran.error();
    }
}

// Looks at the view at two moments: before the loop runs, through the at_start callback, and after
// the page has loaded. At both it checks the background colour and whether a draw handler is
// connected to the view, the sign of the fill. The first frame is also drawn into a small image to
// see the colour itself.
TEST_F(RealAppTest, AStartBackgroundShowsUntilTheFirstLoadWhileTheDesktopPlaysAnimations) {
    // GTK has to be initialised here, since its settings and a web view are used before any App
    // exists.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkSettings* gtk = gtk_settings_get_default();
    // The setting is shared by the whole process, so its value is kept and put back after the
    // cases.
    gboolean animations_before = TRUE;
    g_object_get(gtk, "gtk-enable-animations", &animations_before, nullptr);
    // The signal's id lets the test ask whether a view has a draw handler without knowing the
    // handler.
    const guint draw_signal = g_signal_lookup("draw", GTK_TYPE_WIDGET);
    GdkRGBA webkit_default;
    {
        GtkWidget* fresh = webkit_web_view_new();
        // A new widget has only a floating reference. Taking it over makes the unref below the one
        // that frees the view.
        g_object_ref_sink(fresh);
        webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(fresh), &webkit_default);
        g_object_unref(fresh);
    }
    const GdkRGBA dark_green{0x0b / 255.0, 0x3c / 255.0, 0x29 / 255.0, 1.0};
    // WebKit keeps a colour in 8 bits a channel.
    auto same_colour = [](const GdkRGBA& a, const GdkRGBA& b) {
        return std::abs(a.red - b.red) < 0.5 / 255 && std::abs(a.green - b.green) < 0.5 / 255 &&
               std::abs(a.blue - b.blue) < 0.5 / 255 && std::abs(a.alpha - b.alpha) < 0.5 / 255;
    };
    struct Case {
        const char* name;
        std::string start_background;
        gboolean animations;
        // Whether the start colour is expected to show. It decides the expected background,
        // handler and first pixel below.
        bool filled;
    } cases[] = {
        {"a colour while animations play: shown from the first frame", "#0b3c29", TRUE, true},
        {"a colour with animations off: the page opens on its shell, WebKit's default stays", "#0b3c29", FALSE, false},
        {"no colour", "", TRUE, false},
        {"a colour that does not parse: left alone", "splash green", TRUE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the App is built, so that its windows are created under this case's setting.
        g_object_set(gtk, "gtk-enable-animations", c.animations, nullptr);
        auto options = test_options(assets);
        options.windows.front().start_background = c.start_background;
        App app(options);
        // The first frame, drawn on the main thread before the loop runs: the web process has
        // given the view nothing to draw yet.
        std::optional<std::array<double, 4>> first_pixel;
        bool fill_at_start = false;
        GdkRGBA background_at_start{};
        // Starts as true, the failing value, so the check at the end cannot pass if the callback
        // never got as far as setting it.
        bool fill_after_load = true;
        std::optional<GdkRGBA> background_after_load;
        // Runs on the main thread, so it may call GTK directly, unlike the callback of run_with
        // further down.
        auto at_start = [&](App& a) {
            WebKitWebView* view = a.web_view("main");
            EXPECT_NE(view, nullptr);
            if (!view) return;
            // The last argument leaves blocked handlers out, so only one that would really draw
            // counts.
            fill_at_start = g_signal_has_handler_pending(view, draw_signal, 0, FALSE);
            webkit_web_view_get_background_color(view, &background_at_start);
            // Lay the window out now, as its first frame will.
            GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
            GtkRequisition size;
            // GTK expects a widget to be asked for its size before it is given one. The result
            // also sets the lower bound of the area below.
            gtk_widget_get_preferred_size(top, nullptr, &size);
            GtkAllocation area{0, 0, std::max(size.width, 400), std::max(size.height, 300)};
            gtk_widget_size_allocate(top, &area);
            // Four by four pixels are enough, as only the top left one is read. A new image is
            // fully transparent, so a view that draws nothing does not pass for the colour.
            cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 4);
            cairo_t* cr = cairo_create(surface);
            gtk_widget_draw(GTK_WIDGET(view), cr);
            cairo_destroy(cr);
            // Cairo requires a flush before the pixels of a surface are read directly.
            cairo_surface_flush(surface);
            const auto pixel = *reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface));
            // A pixel of this format is one 32-bit number with alpha in the top byte, then red,
            // green and blue. The opaque start colour is 0xff0b3c29, which gives 0x0b, 0x3c, 0x29
            // and 0xff here. Colours are stored multiplied by alpha, which changes nothing when
            // alpha is full.
            first_pixel = std::array<double, 4>{((pixel >> 16) & 0xff) / 255.0, ((pixel >> 8) & 0xff) / 255.0,
                                                (pixel & 0xff) / 255.0, (pixel >> 24) / 255.0};
            cairo_surface_destroy(surface);
        };
        auto ran = run_with(app, [&](App& a) {
            // The load ends soon after the page's script has run.
            fill_after_load = !eventually([&] {
                return !on_main([&] {
                            WebKitWebView* v = App::current()->web_view("main");
                            return v && g_signal_has_handler_pending(v, draw_signal, 0, FALSE);
                        }).value_or(true);
            });
            // Read only after the wait, so it shows what is left once the fill has gone.
            background_after_load = on_main([] {
                GdkRGBA colour{};
                webkit_web_view_get_background_color(App::current()->web_view("main"), &colour);
                return colour;
            });
            a.exit(0);
        }, at_start);
        EXPECT_TRUE(ran.ok()) << ran.error();
        // The pixel is dereferenced below, and it stays empty if at_start found no view.
        ASSERT_TRUE(first_pixel.has_value());
        const GdkRGBA& expected = c.filled ? dark_green : webkit_default;
        EXPECT_TRUE(same_colour(background_at_start, expected));
        EXPECT_EQ(fill_at_start, c.filled);
        const auto& p = *first_pixel;
        // Without a fill the pixel only has to differ from the start colour, because what an empty
        // view draws is not fixed here.
        EXPECT_EQ(same_colour(GdkRGBA{p[0], p[1], p[2], p[3]}, dark_green), c.filled);
        // After the load the view paints its own background; the colour stays for a reload.
        EXPECT_FALSE(fill_after_load);
        ASSERT_TRUE(background_after_load.has_value());
        EXPECT_TRUE(same_colour(*background_after_load, expected));
    }
    // Puts the desktop's setting back for the tests that follow in the same process.
    g_object_set(gtk, "gtk-enable-animations", animations_before, nullptr);
}

// A handler that returns true keeps the window, and one that returns false lets it close. Both
// variables are atomic because the handler uses them while this thread reads or changes them.
TEST_F(RealAppTest, CloseRequestsGoThroughTheHandler) {
    App app(test_options(assets));
    std::atomic<int> asked{0};
    std::atomic<bool> stop_close{true};
    app.set_close_request_handler([&](App&, const std::string& label) {
        EXPECT_EQ(label, "main");
        ++asked;
        return stop_close.load();
    });
    auto ran = run_with(app, [&](App& a) {
        // Success only means that the request was made. It is returned even though the handler
        // then keeps the window.
        ASSERT_TRUE(a.close("main").ok());
        // The handler's verdict is carried out on the main thread, so the window gets a moment to
        // close if it was going to.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(asked.load(), 1);
        EXPECT_TRUE(a.has_window("main"));  // the handler stopped it
        // Has to change before the second request, which would otherwise be stopped like the
        // first.
        stop_close = false;
        ASSERT_TRUE(a.close("main").ok());
        // The last window closing ends the loop with status 0.
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(*ran, 0);
    // One request stopped and one let through: the handler is asked each time.
    EXPECT_EQ(asked.load(), 2);
}

TEST_F(RealAppTest, DestroyClosesPastTheHandlerAndTheLastWindowEndsTheLoop) {
    App app(test_options(assets));
    std::atomic<int> asked{0};
    app.set_close_request_handler([&](App&, const std::string&) {
        ++asked;
        return true;  // would keep the window
    });
    auto ran = run_with(app, [&](App& a) {
        EXPECT_EQ(a.destroy("elsewhere").error(), "No window elsewhere");
        // There is no exit call in this test: destroying the only window has to end the loop by
        // itself, with status 0.
        ASSERT_TRUE(a.destroy("main").ok());
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(*ran, 0);
    // The handler would have kept the window, so a count of zero shows that it was not asked at
    // all.
    EXPECT_EQ(asked.load(), 0);
    EXPECT_FALSE(app.has_window("main"));
}

// The hook's error ends run() with a text that puts the failed step in front of the hook's own
// message.
TEST_F(RealAppTest, AFailingSetupHookEndsStartUp) {
    App app(test_options(assets));
    app.set_setup_hook([](App&) -> platform::Status { return platform::fail("tray could not be built"); });
    // Called directly, without run_with, since no page is ever driven here.
    auto ran = app.run();
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error(), "The start-up hook failed: tray could not be built");
}

namespace {

// Posts a job with a delay of 40 ms and records in it the thread, the time passed and the number
// of runs.
TEST_F(RealAppTest, ADelayedJobRunsOnTheMainThreadOnceItsDelayHasPassed) {
    App app(test_options(assets));
    struct Seen {
        bool on_main = false;
        std::chrono::steady_clock::duration after{};
        int runs = 0;
    };
    auto ran = run_with(app, [&](App& a) {
        std::promise<Seen> done;
        std::promise<std::thread::id> main_thread;
        // The main thread's id is learnt by asking from a job, because this callback runs on
        // another thread.
        App::post_to_main([&] { main_thread.set_value(std::this_thread::get_id()); });
        const std::thread::id main_id = main_thread.get_future().get();
        EXPECT_NE(main_id, std::this_thread::get_id());
        // Taken before the job is posted, so the measured time cannot come out shorter than the
        // delay itself.
        const auto posted = std::chrono::steady_clock::now();
        auto seen = std::make_shared<Seen>();
        App::post_to_main_after(40, [&done, main_id, seen, posted] {
            seen->on_main = std::this_thread::get_id() == main_id;
            seen->after = std::chrono::steady_clock::now() - posted;
            // Only the first run fulfils the promise, since setting it twice would throw. A
            // repeated run still raises the count, which is checked at the end.
            if (++seen->runs == 1) done.set_value(*seen);
        });
        auto got = done.get_future().get();
        // A second job on the loop after it: the first did not run again meanwhile.
        std::promise<void> later;
        App::post_to_main_after(1, [&] { later.set_value(); });
        later.get_future().wait();
        a.exit(0);
        EXPECT_TRUE(got.on_main);
        EXPECT_GE(got.after, 40ms);
        EXPECT_EQ(seen->runs, 1);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

// Queues two low priority jobs first and two normal ones after them, all while the main thread is
// busy, then compares the order in which they ran.
TEST_F(RealAppTest, ALowPriorityJobWaitsForTheJobsPostedAfterItAndForItsDelay) {
    App app(test_options(assets));
    auto ran = run_with(app, [&](App& a) {
        std::mutex mutex;
        std::vector<std::string> order;
        std::promise<void> all;
        // Each job adds its name here, and the fourth one wakes the waiting thread. The lock also
        // covers the read of the list at the end.
        auto note = [&](const std::string& what) {
            std::lock_guard lock(mutex);
            order.push_back(what);
            if (order.size() == 4) all.set_value();
        };
        // From the main thread, while it is busy: the jobs are only queued until it is free.
        // The delayed job is ordered after the undelayed one only when the busy job ended
        // within the delay: on a loaded machine both may be due by then, and due jobs of one
        // priority run in the order they were posted.
        std::promise<std::chrono::steady_clock::duration> queued;
        App::post_to_main([&] {
            const auto posted = std::chrono::steady_clock::now();
            App::post_to_main_low(100, [&, posted] {
                // The text itself records whether the delay was kept: "low too early" would not
                // match the expected set below.
                note(std::chrono::steady_clock::now() - posted >= 100ms ? "low after its delay" : "low too early");
            });
            App::post_to_main_low(0, [&] { note("low"); });
            // Posts from another thread while the main one waits in join(). Both normal jobs are
            // therefore queued, after the low ones, before any of the four can run.
            std::thread([&] {
                App::post_to_main([&] { note("normal"); });
                App::post_to_main_after(0, [&] { note("normal timer"); });
            }).join();
            // How long the main thread was kept busy, counted from before the first low job was
            // posted.
            queued.set_value(std::chrono::steady_clock::now() - posted);
        });
        const auto busy = queued.get_future().get();
        ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
        a.exit(0);
        std::lock_guard lock(mutex);
        ASSERT_EQ(order.size(), 4u);
        // Compared as a set because the order of the two normal jobs is not promised, only that
        // both come before the low ones.
        EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 2), (std::set<std::string>{"normal", "normal timer"}));
        EXPECT_EQ(std::set<std::string>(order.begin() + 2, order.end()), (std::set<std::string>{"low", "low after its delay"}));
        // Stays 10 ms below the delay of 100 ms. A busy job of, say, 95 ms is too close to tell
        // which low job was due first, so the order is then left unchecked.
        if (busy < 90ms) {
            EXPECT_EQ(order[2], "low");
            EXPECT_EQ(order[3], "low after its delay");
        }
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

}  // namespace
