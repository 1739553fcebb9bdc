#include "platform/desktop/events.hpp"

#include <cstdio>
#include <memory>

#include "platform/desktop/app_impl.hpp"

namespace platform::desktop {

namespace glib = platform::glib;

void EventQueue::deliver_or_queue(const std::string& event, const std::string& payload_text) {
    const std::uint64_t seq = next_seq_++;
    bool sent = false;
    for (auto& [label, w] : app_.windows.all()) {
        if (!w->listening.count(event)) continue;
        send(*w, event, payload_text, seq);
        sent = true;
    }
    if (!sent) {
        auto& queue = queued_[event];
        queue.push_back({seq, payload_text});
        while (queue.size() > kQueuedPerEvent) queue.pop_front();
    }
}

void EventQueue::send(Window& w, const std::string& event, const std::string& payload_text, std::uint64_t seq) {
    std::string script = "window[" + dump_json(app_.options.bridge_global) + "].__deliver(" + dump_json(event) + "," +
                         payload_text + ")";
    gpointer pending = glib::OneShot<PendingDelivery>::release({this, w.options.label, event, payload_text, seq});
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        &EventQueue::on_delivered, pending);
}

void EventQueue::on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
    auto pending = glib::OneShot<PendingDelivery>::take(data);
    glib::ErrorSlot error;
    glib::Owned<JSCValue> value{webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out())};
    bool heard = value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
    if (error) std::fprintf(stderr, "[desktop] delivering %s failed: %s\n", pending->event.c_str(), error.message().c_str());
    // Nobody heard it (the page dropped its last listener or reloaded on the way): that
    // page no longer listens, and the event waits for the next listener instead of being lost.
    if (!heard && app_exists()) pending->queue->requeue(*pending);
}

void EventQueue::requeue(const PendingDelivery& p) {
    auto& windows = app_.windows.all();
    if (auto it = windows.find(p.label); it != windows.end()) it->second->listening.erase(p.event);
    auto& queue = queued_[p.event];
    auto at = queue.begin();
    while (at != queue.end() && at->seq < p.seq) ++at;
    queue.insert(at, {p.seq, p.payload});
    while (queue.size() > kQueuedPerEvent) queue.pop_front();
}

void EventQueue::bind_listener(Window& w, const std::string& event) {
    w.listening.insert(event);
    auto it = queued_.find(event);
    if (it == queued_.end()) return;
    auto queue = std::move(it->second);
    queued_.erase(it);
    for (const auto& q : queue) send(w, event, q.payload, q.seq);
}

void EventQueue::unbind_listener(Window& w, const std::string& event) { w.listening.erase(event); }

}  // namespace platform::desktop
