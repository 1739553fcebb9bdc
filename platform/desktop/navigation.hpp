#pragma once
// Navigation of the web views: a view stays on the app's own pages (anything else is
// refused; an http(s)/mailto link the user followed goes to the external-link handler,
// which opens it outside), pages get no new windows, only the app's own page may read the
// clipboard and nothing else is granted, and a page whose web process died is loaded anew.
// Main thread.
#include <webkit2/webkit2.h>

#include "platform/desktop/app.hpp"

namespace platform::desktop {

struct Window;

class Navigation {
public:
    explicit Navigation(App::Impl& app) : app_(app) {}
    Navigation(const Navigation&) = delete;
    Navigation& operator=(const Navigation&) = delete;

    // Connects the view's navigation, permission, load and crash handlers.
    void attach(Window& w);

private:
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);

    App::Impl& app_;
};

}  // namespace platform::desktop
