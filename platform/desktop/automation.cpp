/*
 * Lets a WebDriver session drive the windows the application already has. Attaching permits
 * automation on the web context and listens for a session; when one starts, it receives the
 * application's name and version and a handler that supplies a view. Both callbacks are static and
 * get the object back through the signal's data pointer, so it must outlive those connections.
 */
#include "platform/desktop/automation.hpp"

#include <cstdio>

#include "platform/desktop/app_impl.hpp"

namespace platform::desktop {

void Automation::attach(WebKitWebContext* context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&Automation::on_started), this);
}

std::string Automation::name() const {
    return app_.options.package_name.empty() ? app_.options.name : app_.options.package_name;
}

WebKitWebView* Automation::on_create_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Automation*>(data);
    // Windows without a view are skipped; with none left the session gets null.
    for (auto& [label, w] : self->app_.windows.all())
        if (w->view) return w->view;
    return nullptr;
}

void Automation::on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Automation*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->name().c_str());
    // Parts that sscanf does not reach stay zero: "1.4" gives 1, 4, 0, and "2.1.3-beta" gives 2,
    // 1, 3.
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(self->app_.options.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Automation::on_create_view), self);
}

}  // namespace platform::desktop
