// Metrics: the client's batch upload, stored as received.
#include <set>

#include "devservice/src/records.hpp"

namespace devservice {

// Adds the endpoint that stores a user's event batch and reports how many of its events are new.
// Ids from the user's earlier batches are gathered first, the new events are checked and counted
// against them, and only then is the raw body saved.
void register_metrics(Service& s) {
    s.api.add("POST", "/desktop-metrics/batch", [](Call& c) {
        Row u = c.user();
        const json& body = c.body();
        if (!body.is_object()) throw ApiError(422, "The batch must be a JSON object");
        if (!body.contains("events") || !body["events"].is_array()) throw ApiError(422, "Missing required field 'events'");
        std::set<std::string> seen;
        for (auto& b : c.service.db.query("SELECT body FROM metrics_batches WHERE user_id = ?", {u["id"].get<std::string>()})) {
            // With exceptions switched off, unreadable text becomes a discarded value, which is
            // not an object and is skipped on the next line.
            json old = json::parse(b["body"].get<std::string>(), nullptr, false);
            if (!old.is_object() || !old["events"].is_array()) continue;
            for (auto& e : old["events"]) {
                if (e.is_object() && e.contains("client_event_id") && e["client_event_id"].is_string()) {
                    seen.insert(e["client_event_id"].get<std::string>());
                }
            }
        }
        int accepted = 0, duplicates = 0;
        for (const auto& e : body["events"]) {
            if (!e.is_object() || !e.contains("client_event_id") || !e["client_event_id"].is_string() ||
                !e.contains("event") || !e["event"].is_string()) {
                throw ApiError(422, "Every event needs the texts 'client_event_id' and 'event'");
            }
            // Ids also count within the batch: with "a" stored, the events a, b, b give accepted 1
            // and duplicates 2.
            if (seen.insert(e["client_event_id"].get<std::string>()).second) ++accepted;
            else ++duplicates;
        }
        // Reached only if every event passed, so one bad event rejects the whole batch.
        c.service.db.exec("INSERT INTO metrics_batches (user_id, received_at, body) VALUES (?, ?, ?)",
                          {u["id"].get<std::string>(), now_iso(), c.req.body});
        c.reply({{"accepted", accepted}, {"duplicates", duplicates}, {"received", body["events"].size()}});
    });
}

}  // namespace devservice
