#pragma once
// The App's windows: each a GTK window holding one web view, kept by label; building them,
// their close and destroy handling, and the window operations workers ask for, each run on
// the main thread as one job whose answer the worker waits for.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/desktop/app.hpp"
#include "platform/glib/owned.hpp"


namespace platform::desktop {

bool on_main_thread();

struct Window {
    WindowOptions options;
    GtkWindow* window = nullptr;   // owned by GTK; nullptr once destroyed
    WebKitWebView* view = nullptr;  // inside `window`
    platform::glib::Owned<WebKitUserContentManager> content;
    std::set<std::string> listening;  // events the current page has listeners for
    // The source of the delay after the first load until the view composites, while it runs.
    guint composite_timer = 0;
    // The view's draw handler that paints the start background until the first load ends.
    gulong start_fill = 0;
    App::Impl* impl = nullptr;
};

class Windows {
public:
    explicit Windows(App::Impl& app) : app_(app) {}
    Windows(const Windows&) = delete;
    Windows& operator=(const Windows&) = delete;

    // The live window of a label, or nullptr. Main thread.
    Window* find(const std::string& label);
    // Every window, by label, including those being destroyed. Main thread.
    std::map<std::string, std::unique_ptr<Window>>& all() { return windows_; }
    bool empty() const { return windows_.empty(); }

    // The application icon from the options' PNG data, or empty.
    platform::glib::Owned<GdkPixbuf> icon_pixbuf() const;
    Status build(const WindowOptions& options, GdkPixbuf* icon);
    // Destroys every window, past the close-request handler.
    void destroy_all();

    // Runs fn on the main thread as one job and waits for its answer (directly when
    // already there). "The application is not running" once the loop has ended.
    template <class T>
    Result<T> on_main(std::function<Result<T>()> fn);
    Status window_op(const std::string& label, std::function<void(Window&)> op);
    template <class T>
    Result<T> window_query(const std::string& label, std::function<T(Window&)> query);

    // Answers every job still waiting and refuses new ones: the loop has ended for good.
    void close_pending_jobs();

    // The window's page has finished a load: a view still drawing without compositing
    // starts compositing after the options' delay. Main thread.
    void page_loaded(Window& w);

private:
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
    static void on_view_close(WebKitWebView*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);

    // Jobs that workers wait for on the main thread. When the loop has ended for good,
    // every job still waiting is answered "The application is not running" (its source
    // may never be dispatched), so no worker waits for ever and none polls.
    struct PendingJobs {
        std::mutex mutex;
        bool closed = false;
        std::uint64_t next_id = 0;
        std::map<std::uint64_t, std::function<void()>> abandon;
    };

    App::Impl& app_;
    std::map<std::string, std::unique_ptr<Window>> windows_;
    std::shared_ptr<PendingJobs> pending_ = std::make_shared<PendingJobs>();
    bool force_close_ = false;  // set while destroy_all() destroys the windows
    bool accepting() const;
};

template <class T>
Result<T> Windows::on_main(std::function<Result<T>()> fn) {
    if (on_main_thread()) return fn();
    struct Job {
        std::atomic<bool> settled{false};
        std::promise<Result<T>> promise;
    };
    auto job = std::make_shared<Job>();
    auto future = job->promise.get_future();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(pending_->mutex);
        if (pending_->closed || !accepting()) return fail("The application is not running");
        id = pending_->next_id++;
        pending_->abandon[id] = [job] {
            if (!job->settled.exchange(true)) job->promise.set_value(fail("The application is not running"));
        };
    }
    App::post_to_main([jobs = pending_, job, id, fn = std::move(fn)] {
        {
            std::lock_guard lock(jobs->mutex);
            jobs->abandon.erase(id);
        }
        if (!job->settled.exchange(true)) job->promise.set_value(fn());
    });
    return future.get();
}

template <class T>
Result<T> Windows::window_query(const std::string& label, std::function<T(Window&)> query) {
    return on_main<T>([this, label, query]() -> Result<T> {
        Window* w = find(label);
        if (!w) return fail("No window " + label);
        return query(*w);
    });
}

}  // namespace platform::desktop
