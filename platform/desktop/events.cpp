/*
 * Numbers each event on arrival and passes it to the windows listening for its name, or keeps it
 * in a per-name queue when there are none. Sending is asynchronous: the batch travels with the
 * script evaluation as a PendingDelivery, and on_delivered reads back how many events were heard.
 * The unheard tail returns through requeue, which uses the sequence numbers to restore emit order.
 * Binding a listener empties that name's queue into the window.
 */
#include "platform/desktop/events.hpp"

#include <cstdio>
#include <memory>

#include "platform/desktop/app_impl.hpp"

namespace platform::desktop {

namespace glib = platform::glib;

void EventQueue::deliver_or_queue(const std::string& event, const std::string& payload_text) {
    deliver_or_queue_each(event, {payload_text}, {});
}

void EventQueue::deliver_or_queue_each(const std::string& event, const std::vector<std::string>& payload_texts,
                                       std::function<void()> done) {
    auto finished = std::make_shared<Finished>();
    finished->done = std::move(done);
    // With no payloads, `finished` dies here, so `done` still runs, before the call returns.
    if (payload_texts.empty()) return;
    std::vector<Queued> events;
    events.reserve(payload_texts.size());
    for (const auto& text : payload_texts) events.push_back({next_seq_++, text});
    // Each send gets its own copy of the batch and a share of `finished`. If nothing was sent, the
    // local share is the last one and `done` runs on return.
    bool sent = false;
    for (auto& [label, w] : app_.windows.all()) {
        if (!w->listening.count(event)) continue;
        send(*w, event, events, finished);
        sent = true;
    }
    if (!sent) {
        auto& queue = queued_[event];
        for (auto& e : events) queue.push_back(std::move(e));
        while (queue.size() > kQueuedPerEvent) queue.pop_front();
    }
}

void EventQueue::send(Window& w, const std::string& event, std::vector<Queued> events,
                      std::shared_ptr<Finished> finished) {
    // One evaluation hands the events to the page's listeners one by one, in order, and
    // answers how many of them were heard: the first one nobody heard ends the run.
    std::string script = "(function(d,n,p){var i=0;for(;i<p.length;i++)if(!d(n,p[i]))break;return i;})(window[" +
                         dump_json(app_.options.bridge_global) + "].__deliver," + dump_json(event) + ",[";
    std::size_t size = script.size() + 3;
    for (const auto& e : events) size += e.payload.size() + 1;
    script.reserve(size);
    // Payloads are spliced in unquoted as script expressions, so each must be valid JSON text.
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i) script += ',';
        script += events[i].payload;
    }
    script += "])";
    // The script must be complete by now, because this moves the events out.
    gpointer pending =
        glib::OneShot<PendingDelivery>::release({this, w.options.label, event, std::move(events), std::move(finished)});
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &EventQueue::on_delivered, pending);
}

void EventQueue::on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
    auto pending = glib::OneShot<PendingDelivery>::take(data);
    glib::ErrorSlot error;
    glib::Owned<JSCValue> value{webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out())};
    std::size_t heard = 0;
    if (value && jsc_value_is_number(value.get())) {
        const double n = jsc_value_to_double(value.get());
        // Clamped before the cast, so an odd number cannot exceed the batch. With 3 events and an
        // answer of 2, only the third is requeued; a missing answer counts as 0 and requeues all
        // three.
        if (n > 0) heard = n >= static_cast<double>(pending->events.size()) ? pending->events.size() : static_cast<std::size_t>(n);
    }
    if (error) std::fprintf(stderr, "[desktop] delivering %s failed: %s\n", pending->event.c_str(), error.message().c_str());
    // Nobody heard the rest (the page dropped its last listener or reloaded on the way):
    // that page no longer listens, and those events wait for the next listener instead of
    // being lost.
    if (heard < pending->events.size() && app_exists()) pending->queue->requeue(*pending, heard);
}

void EventQueue::requeue(const PendingDelivery& p, std::size_t heard) {
    auto& windows = app_.windows.all();
    if (auto it = windows.find(p.label); it != windows.end()) it->second->listening.erase(p.event);
    auto& queue = queued_[p.event];
    // Both sequences ascend, so one forward pass merges them. With 7 and 9 queued and 6 and 8
    // unheard, 6 goes before 7 and 8 before 9.
    auto at = queue.begin();
    for (std::size_t i = heard; i < p.events.size(); ++i) {
        while (at != queue.end() && at->seq < p.events[i].seq) ++at;
        at = std::next(queue.insert(at, p.events[i]));
    }
    while (queue.size() > kQueuedPerEvent) queue.pop_front();
}

void EventQueue::bind_listener(Window& w, const std::string& event) {
    w.listening.insert(event);
    auto it = queued_.find(event);
    if (it == queued_.end()) return;
    // The queue entry is emptied and erased before sending; unheard events come back through
    // requeue. No `done` is attached, hence the null.
    std::vector<Queued> events(std::make_move_iterator(it->second.begin()), std::make_move_iterator(it->second.end()));
    queued_.erase(it);
    if (!events.empty()) send(w, event, std::move(events), nullptr);
}

void EventQueue::unbind_listener(Window& w, const std::string& event) { w.listening.erase(event); }

}  // namespace platform::desktop
