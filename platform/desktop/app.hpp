#pragma once
// The desktop application: one GTK 3 main loop, windows holding WebKitGTK web views that
// show pages served from the program's own URI scheme, the script interface injected into
// those pages, events pushed to them and window operations by label.
//
// Threads: run() owns the GTK main thread. Window operations, emit() and exit() are safe
// from any thread: off the main thread each operation goes to the main thread as one job
// and waits for its answer there ("The application is not running" once the loop has
// ended). gtk_window()/web_view() and the hooks run on the main thread only: a call from
// another thread stops the program.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"
#include "platform/desktop/assets.hpp"
#include "platform/desktop/facility.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace platform::desktop {

struct WindowOptions {
    std::string label = "main";
    std::string title;
    int width = 800;
    int height = 600;
    std::string path = "index.html";  // page path under the app's scheme and host
    bool visible = true;
    // The colour the page opens on while the desktop plays animations (its intro splash, say):
    // the view shows it from the window's first frame until its page has loaded, in place of
    // the window's own background and WebKit's white empty view. Empty: neither is changed.
    std::string start_background;
};

struct AppOptions {
    std::string name;                 // product name
    std::string version;
    std::string identifier;           // application id (reverse domain)
    std::string package_name;         // short name; WebDriver sessions see it as browserName
    std::string scheme = "app";       // custom URI scheme serving `assets`
    std::string host = "localhost";   // the only host served under that scheme
    std::string content_security_policy;  // sent with every asset
    std::string bridge_global;        // name of the injected global object, e.g. "__APP__"
    std::string data_dir_name;        // website data under $XDG_DATA_HOME/<name>/webdata
    AssetTable assets;
    // Files served beside the page's assets under their exact keys only (a font stylesheet
    // and its faces): a request names one of them or goes on to `assets` as any other.
    AssetTable resources;
    std::vector<std::uint8_t> icon_png;  // default window icon (may be empty)
    std::vector<WindowOptions> windows;
    bool automation = false;          // driven by WebKitWebDriver
    // WebKit feature identifiers (as webkit_settings_get_all_features names them) switched
    // on in every web view; an identifier this WebKit does not know is skipped.
    std::vector<std::string> web_features;
    // When set, every web view draws without compositing its layers until this long after
    // its page's first load has finished, and composites from then on (WebKit's default).
    std::optional<std::chrono::milliseconds> composite_after_load;
};

// The page's command call as the bridge delivers it (on the main thread).
struct CommandCall {
    std::string name;
    nlohmann::json args;              // always an object
    std::string window_label;         // the calling window
    Reply reply;
};

// Answers true when the command exists and was started (it then answers `reply` itself);
// false makes the bridge reject the call with "Command {name} not found".
using CommandHandler = std::function<bool(CommandCall call)>;

class App;
struct TrayState;
struct TrayIconEvent;

// Called on a close request of a window (its close button, or close()). Return true to
// stop the close.
using CloseRequestHandler = std::function<bool(App& app, const std::string& label)>;

// Runs once on the main thread after the windows exist and before the loop serves events.
using SetupHook = std::function<Status(App& app)>;

// Called for an http(s)/mailto link the user followed inside a page: such links never
// load in the window. (Other navigations away from the app's scheme are simply refused.)
using ExternalLinkHandler = std::function<void(App& app, const std::string& uri)>;

// The application-wide listener of pointer events on the tray icon (tray.hpp); called on
// the main thread.
using TrayIconHandler = std::function<void(App& app, const TrayIconEvent& event)>;

class App {
public:
    explicit App(AppOptions options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The single App of the process (set by the constructor), or nullptr.
    static App* current();

    // Installing, before run().
    void set_command_handler(CommandHandler handler);
    void set_close_request_handler(CloseRequestHandler handler);
    void set_setup_hook(SetupHook hook);
    void set_external_link_handler(ExternalLinkHandler handler);
    void set_tray_icon_handler(TrayIconHandler handler);

    // Builds the windows, runs the setup hook and the main loop. Answers the exit code once
    // the loop ends (exit() was called, or the last window closed: 0), or an error when the
    // windows or the setup hook failed.
    Result<int> run();

    // Ends the loop in order with this exit code: windows are destroyed, run() returns.
    void exit(int code);
    bool is_running() const;

    // Window operations by label. "No window {label}" when there is none (callers that
    // need another text check has_window first).
    bool has_window(const std::string& label);
    Status show(const std::string& label);
    Status hide(const std::string& label);
    Status focus(const std::string& label);
    Status minimize(const std::string& label);
    Status unminimize(const std::string& label);
    Result<bool> is_visible(const std::string& label);
    Result<bool> is_minimized(const std::string& label);
    Result<bool> is_maximized(const std::string& label);
    Status set_maximized(const std::string& label, bool maximized);
    // Un-minimizes, shows and focuses the window, in one job.
    Status reveal(const std::string& label);
    // Maximizes / fullscreens the window unless it is, else restores it, in one job.
    Status toggle_maximized(const std::string& label);
    Status toggle_fullscreen(const std::string& label);
    Result<bool> is_fullscreen(const std::string& label);
    Status set_fullscreen(const std::string& label, bool fullscreen);
    // Asks the window to close as its close button does (the close-request handler decides).
    Status close(const std::string& label);
    // Closes the window past the close-request handler, as a close the handler let through
    // does: a handler that decides later carries out its "close" with this. The last window
    // going ends the loop with status 0.
    Status destroy(const std::string& label);
    Status reload(const std::string& label);

    // Sends an event to every listener of that name in every window's page. Safe from any
    // thread. An event no page listens to yet is kept (per name, the most recent 1000) and
    // delivered, in order, as soon as a page binds a listener for that name.
    void emit(const std::string& event, const nlohmann::json& payload);
    // Sends each payload as one event of that name, in order, as emit() does; a page gets
    // them all in one script evaluation. `done` (may be empty) runs on the main thread once
    // every page has taken them (or they were kept for a later listener); it does not run
    // when the application has ended first.
    void emit_each(const std::string& event, const std::vector<nlohmann::json>& payloads,
                   std::function<void()> done = {});

    // Runs a function on the main thread (at once when called there) without waiting.
    static void post_to_main(std::function<void()> fn);
    // Runs a function on the main thread once `delay_ms` milliseconds have passed.
    static void post_to_main_after(unsigned delay_ms, std::function<void()> fn);
    // Runs a function on the main thread, never on the posting thread, once `delay_ms`
    // milliseconds have passed and nothing more urgent waits there: command answers, the
    // pages' messages, input and drawing go first. For bulk work that can wait a turn.
    static void post_to_main_low(unsigned delay_ms, std::function<void()> fn);

    // Main thread only: the GTK window and web view of a label, or nullptr.
    GtkWindow* gtk_window(const std::string& label);
    WebKitWebView* web_view(const std::string& label);

    const AppOptions& options() const;
    // The facilities this App's pages can call (register_facility adds to it while this
    // App is the current one).
    FacilityRegistry& facilities();
    // This App's tray and what is known of it (tray.hpp): made by the start-up hook,
    // destroyed with the App. The flags are safe from any thread, the tray is main-thread only.
    TrayState& tray_state();
    // Hands a tray icon event to the tray icon handler, when one is installed. Main thread.
    void dispatch_tray_icon_event(const TrayIconEvent& event);
    // The URI a window's page is loaded from, e.g. "velmora://app/index.html".
    std::string page_uri(const WindowOptions& window) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The script that defines the page's global interface (exposed for tests).
std::string bridge_script(const std::string& global_name, const std::string& token);

}  // namespace platform::desktop
