/*
 * Decides what a web view may load, open and access, and keeps the window's listener set in step
 * with its page. Signal handlers connected by attach receive the Window as user data and reach the
 * application through it. Clearing `listening` whenever a document goes away makes later events
 * wait in the queue until the new page binds its listeners.
 */
#include "platform/desktop/navigation.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/desktop/app_impl.hpp"

namespace platform::desktop {

namespace {
bool is_external_link(const std::string& uri) {
    for (const char* prefix : {"http://", "https://", "mailto:"})
        if (g_ascii_strncasecmp(uri.c_str(), prefix, std::strlen(prefix)) == 0) return true;
    return false;
}
}  // namespace

void Navigation::attach(Window& w) {
    // The handlers keep the bare pointer `&w`, so the Window must stay at its address for as long
    // as the view can emit these signals.
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(&Navigation::on_decide_policy), &w);
    g_signal_connect(w.view, "permission-request", G_CALLBACK(&Navigation::on_permission_request), &w);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(&Navigation::on_load_changed), &w);
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(&Navigation::on_web_process_terminated), &w);
    g_signal_connect(w.view, "create", G_CALLBACK(&Navigation::on_create), &w);
}

gboolean Navigation::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
    Window* w = static_cast<Window*>(data);
    App::Impl* impl = w->impl;
    // Returning FALSE leaves other decisions, such as those about responses, to WebKit's default
    // handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    // A missing URI becomes "", which is neither about:blank nor an external link.
    std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    bool app_page = impl->is_app_uri(uri.c_str());
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (app_page || uri == "about:blank")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Reached by foreign addresses and by every new-window request, even one for an app page.
    webkit_policy_decision_ignore(decision);
    // A script sending the page to an https address without a user gesture fails this test, so it
    // is logged as refused and not opened outside.
    bool by_user = webkit_navigation_action_is_user_gesture(action) ||
                   webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (by_user && is_external_link(uri) && impl->link_handler) {
        impl->link_handler(impl->self, uri);
    } else if (!app_page) {
        std::fprintf(stderr, "[desktop] refused navigation to %s\n", uri.c_str());
    }
    return TRUE;
}

gboolean Navigation::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    Window* w = static_cast<Window*>(data);
    // The app's own page may read the clipboard (paste of links and tokens); nothing else
    // is granted.
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) && w->impl->is_app_uri(webkit_web_view_get_uri(view)))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    // TRUE tells WebKit that the request has been decided here.
    return TRUE;
}

void Navigation::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Cleared at both stages because the old document keeps running between them and could still
    // bind a listener. Those the new page binds after the commit survive, as finishing does not
    // clear.
    Window* w = static_cast<Window*>(data);
    // A new document has no listeners yet; events wait in the queue for it.
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) w->listening.clear();
    if (event == WEBKIT_LOAD_FINISHED) w->impl->windows.page_loaded(*w);
}

void Navigation::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                           gpointer data) {
    Window* w = static_cast<Window*>(data);
    // Done for every reason, so that events are queued and not sent to a dead page.
    w->listening.clear();
    // The application ended the process itself, so the page is not brought back.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    std::fprintf(stderr, "[desktop] the page's web process ended (%d); reloading\n", static_cast<int>(reason));
    // Loads the window's configured page, which need not be the one it was showing.
    webkit_web_view_load_uri(view, w->impl->self.page_uri(w->options).c_str());
}

// Null tells WebKit that no new view is provided, so a script's attempt to open a window yields
// none.
GtkWidget* Navigation::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace platform::desktop
