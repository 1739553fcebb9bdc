#pragma once
// The event queue: events pushed to the pages. An event goes to every window whose page
// listens for its name; one that no page listens to yet waits, per name the most recent
// 1000 in emit order, and is delivered as soon as a page binds a listener for that name.
// An event a page did not hear after all (it reloaded or dropped its listener on the way)
// goes back into the queue at its place. Main thread.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>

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
    // The page of this window listens for the event from now on: what waited for it is sent.
    void bind_listener(Window& w, const std::string& event);
    void unbind_listener(Window& w, const std::string& event);

private:
    struct Queued {
        std::uint64_t seq;  // emit order, kept when an event comes back undelivered
        std::string payload;
    };
    struct PendingDelivery {
        EventQueue* queue;
        std::string label;
        std::string event;
        std::string payload;
        std::uint64_t seq;
    };

    void send(Window& w, const std::string& event, const std::string& payload_text, std::uint64_t seq);
    static void on_delivered(GObject* source, GAsyncResult* result, gpointer data);
    void requeue(const PendingDelivery& p);

    App::Impl& app_;
    std::map<std::string, std::deque<Queued>> queued_;
    std::uint64_t next_seq_ = 0;
};

}  // namespace platform::desktop
