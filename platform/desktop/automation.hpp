#pragma once
// Automation: when the App is driven by WebKitWebDriver, the web context accepts the
// driver's session, names itself to it (browserName is the package name, the version is
// the product's) and hands it the first window's view instead of making a new one.
// Main thread.
#include <webkit2/webkit2.h>

#include <string>

#include "platform/desktop/app.hpp"

namespace platform::desktop {

class Automation {
public:
    explicit Automation(App::Impl& app) : app_(app) {}
    Automation(const Automation&) = delete;
    Automation& operator=(const Automation&) = delete;

    // Allows automation on the context and answers its sessions.
    void attach(WebKitWebContext* context);
    // The name sessions see: the package name, else the product name.
    std::string name() const;

private:
    static void on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
    static WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer data);

    App::Impl& app_;
};

}  // namespace platform::desktop
