#pragma once
// The bridge: the page's messages to the native side and their answers. A message is one
// JSON text from the injected script, carrying the App's token; only the app's own page in
// the top frame of a window may use it, so a message from any other page, or without the
// token, reaches nothing. It routes commands to the command handler, facility calls to the
// facility registry and listen/unlisten to the event queue. Every answer goes back as one
// JSON text; one larger than kLargeAnswer waits at a one-time address of the app's scheme
// instead, which the page fetches. Messages arrive on the main thread; answers may come
// from any thread.
#include <webkit2/webkit2.h>

#include <string>

#include <nlohmann/json.hpp>

#include "platform/desktop/app.hpp"

namespace platform::desktop {

struct Window;

class Bridge {
public:
    static constexpr const char* kHandlerName = "desktopBridge";
    static constexpr std::size_t kLargeAnswer = 256 * 1024;
    // Messages up to this size are parsed on the main thread, larger ones on a worker.
    static constexpr std::size_t kParseOnMainLimit = 64 * 1024;

    explicit Bridge(App::Impl& app) : app_(app) {}
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Registers the message handler on the window's content manager.
    void attach(Window& w);

private:
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw,
                                      gpointer data);
    Reply make_reply(WebKitScriptMessageReply* reply);
    void route(const std::string& label, Result<nlohmann::json> parsed, const Reply& reply);

    App::Impl& app_;
};

}  // namespace platform::desktop
