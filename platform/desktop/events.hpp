#pragma once
// The event queue: events pushed to the pages. An event goes to every window whose page
// listens for its name; one that no page listens to yet waits, per name the most recent
// 1000 in emit order, and is delivered as soon as a page binds a listener for that name.
// An event a page did not hear after all (it reloaded or dropped its listener on the way)
// goes back into the queue at its place. Events of one name sent together reach a page in
// one script evaluation that hands them to the listeners one by one. Main thread.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/app.hpp"

namespace platform::desktop {

struct Window;

class EventQueue {
public:
    static constexpr std::size_t kQueuedPerEvent = 1000;

    explicit EventQueue(App::Impl& app) : app_(app) {}
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Sends the event (payload as JSON text) to every listening page, or queues it.
    void deliver_or_queue(const std::string& event, const std::string& payload_text);
    // The same for several events of one name, in order, in one evaluation per page.
    // `done` (may be empty) runs once every page has taken them, or at once when they
    // were queued.
    void deliver_or_queue_each(const std::string& event, const std::vector<std::string>& payload_texts,
                               std::function<void()> done);
    // The page of this window listens for the event from now on: what waited for it is sent.
    void bind_listener(Window& w, const std::string& event);
    void unbind_listener(Window& w, const std::string& event);

private:
    struct Queued {
        std::uint64_t seq;  // emit order, kept when an event comes back undelivered
        std::string payload;
    };
    // Runs the batch's `done` when the last page's delivery of it has finished.
    struct Finished {
        std::function<void()> done;
        ~Finished() {
            if (done) done();
        }
    };
    struct PendingDelivery {
        EventQueue* queue;
        std::string label;
        std::string event;
        std::vector<Queued> events;
        std::shared_ptr<Finished> finished;
    };

    void send(Window& w, const std::string& event, std::vector<Queued> events, std::shared_ptr<Finished> finished);
    static void on_delivered(GObject* source, GAsyncResult* result, gpointer data);
    void requeue(const PendingDelivery& p, std::size_t heard);

    App::Impl& app_;
    std::map<std::string, std::deque<Queued>> queued_;
    std::uint64_t next_seq_ = 0;
};

}  // namespace platform::desktop
