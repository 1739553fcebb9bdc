/*
 * Lets tests steer the service and look at what it received, through in-memory state and the
 * /_control endpoints that work on it. Tests queue scripted answers by path, and take_script hands
 * them out while using up their counts; requests and mailed messages pile up in lists the
 * endpoints return as JSON. Every method of Control takes the same non-recursive mutex_, so none
 * may call another while holding it. Waiting requests sleep on wake_, which reset() and stop()
 * signal. The endpoint handlers check their input, then pass the work to Control, the database or
 * the seeding functions.
 */
#include "devservice/src/control.hpp"

#include <chrono>
#include <map>

#include "devservice/src/records.hpp"
#include "devservice/src/service.hpp"

namespace devservice {

// ---------------------------------------------------------------------------------------
// Control state

namespace {
constexpr size_t kMaxRecorded = 20000;  // oldest requests are forgotten past this
}

// Scripts for one path queue up in the order added, and that order decides which one answers first
// when several fit a request.
void Control::add_script(const std::string& path, ScriptedAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[path].push_back(std::move(answer));
}

void Control::clear_scripts() {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.clear();
}

// Matches the path exactly, then takes the first queued script whose method is empty or equal.
// Scripts for other methods are stepped over and keep their place. A script with times 0 is never
// used up, so it hides later ones in the same queue that fit the same requests.
std::optional<ScriptedAnswer> Control::take_script(const std::string& method, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = scripts_.find(path);
    if (it == scripts_.end()) return std::nullopt;
    auto& queue = it->second;
    for (auto q = queue.begin(); q != queue.end(); ++q) {
        if (!q->method.empty() && q->method != method) continue;
        // Copied before the count drops and the entry may be erased, so the answer survives. With
        // times 2, the first call returns the copy and leaves 1; the second brings it to 0 and
        // erases the entry. The times > 0 test comes first so that 0, meaning no limit, is not
        // decremented.
        ScriptedAnswer answer = *q;
        if (q->times > 0 && --q->times == 0) queue.erase(q);
        // An emptied queue is removed with its path. This ends the life of `queue`, so nothing may
        // touch it or `q` afterwards.
        if (queue.empty()) scripts_.erase(it);
        return answer;
    }
    return std::nullopt;
}

void Control::record(nlohmann::json request) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbers keep rising when old requests are dropped or the log is cleared, so seq stays unique
    // and a gap at the front shows that entries have gone.
    request["seq"] = next_seq_++;
    if (requests_.size() >= kMaxRecorded) requests_.erase(requests_.begin());
    requests_.push_back(std::move(request));
}

// Returns copies in order of arrival, so the caller can use them after the lock is released. An
// empty filter selects everything. The lookup on a const object needs the key to exist, so
// whatever is passed to record() must carry "path".
nlohmann::json Control::requests(const std::string& path_filter) const {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : requests_) {
        if (path_filter.empty() || r["path"] == path_filter) out.push_back(r);
    }
    return out;
}

void Control::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

void Control::mail(nlohmann::json message) {
    std::lock_guard<std::mutex> lock(mutex_);
    outbox_.push_back(std::move(message));
}

void Control::set_last_token(std::string token) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_token_ = std::move(token);
}

std::string Control::last_token() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_token_;
}

// Builds all the encoded forms of the token first, then copies the text from left to right,
// swapping in placeholders. Inserted values are not scanned again, so a token that itself contains
// "{{token}}" cannot cause further replacement.
std::string echo_token_text(const std::string& text, const std::string& token) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr char kLowerHex[] = "0123456789abcdef";
    auto each_byte = [&](auto&& form) {
        std::string out;
        for (unsigned char c : token) out += form(c);
        return out;
    };
    // The high four bits pick the first digit and the low four the second: 'A' is 0x41, giving
    // "41". The loop passes unsigned char, as a negative char would index outside the digits.
    auto hex2 = [](const char* digits, unsigned char c) { return std::string{digits[c >> 4], digits[c & 15]}; };
    // Bytes outside ASCII stay as they are in the escaped forms: they are not characters.
    auto json_escape = [&](unsigned char c, const char* slashes) {
        // Two hex digits after "u00" are enough because only values below 0x80 get here. The
        // caller gives the backslashes: one for a plain JSON string, two for the nested form,
        // where the outer parse turns them back into one.
        return c < 0x80 ? std::string(slashes) + "u00" + hex2(kLowerHex, c) : std::string(1, static_cast<char>(c));
    };
    // The closing braces are part of each name, so no name is a prefix of another and the order of
    // the entries does not affect the result.
    const std::pair<std::string, std::string> forms[] = {
        {"{{token_pct_lower}}", each_byte([&](unsigned char c) { return "%25" + hex2(kLowerHex, c); })},
        {"{{token_pct}}", each_byte([&](unsigned char c) { return "%" + hex2(kHex, c); })},
        {"{{token_json_nested}}", each_byte([&](unsigned char c) { return json_escape(c, "\\\\"); })},
        {"{{token_json}}", each_byte([&](unsigned char c) { return json_escape(c, "\\"); })},
        {"{{token_html}}", each_byte([&](unsigned char c) {
             return c < 0x80 ? "&#x" + hex2(kHex, c) + ";" : std::string(1, static_cast<char>(c));
         })},
        {"{{token}}", token},
    };
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        if (text.compare(i, 2, "{{") == 0) {
            for (const auto& [name, value] : forms) {
                if (text.compare(i, name.size(), name) == 0) {
                    out += value;
                    i += name.size();
                    replaced = true;
                    break;
                }
            }
        }
        // Also copies unknown placeholders unchanged, one character at a time, and moves the scan
        // on when nothing matched.
        if (!replaced) out += text[i++];
    }
    return out;
}

nlohmann::json Control::outbox() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nlohmann::json(outbox_);
}

void Control::set_action_reply(std::string form) {
    std::lock_guard<std::mutex> lock(mutex_);
    action_reply_ = std::move(form);
}

std::string Control::action_reply() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return action_reply_;
}

// The predicate is tested before sleeping and after each wake-up, so a reset() or a spurious
// wake-up does not end the wait, and a stop that came earlier returns true at once.
bool Control::wait_for_stop(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

void Control::pause(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Remembered on entry, so only a reset during this wait ends it early. Comparing a counter
    // instead of a flag means nobody has to clear anything, and several sleepers can all notice
    // the same reset.
    const auto generation = generation_;
    wake_.wait_for(lock, std::chrono::milliseconds(ms),
                   [&] { return stopping_ || generation_ != generation; });
}

std::uint64_t Control::generation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

bool Control::stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

// Changes the state under the lock, so a waiter cannot miss it between testing its predicate and
// falling asleep, and notifies after unlocking, so woken threads need not wait for this one. The
// last token and the request numbering carry on across a reset.
void Control::reset() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        scripts_.clear();
        requests_.clear();
        outbox_.clear();
        action_reply_ = "json";
        ++generation_;
    }
    wake_.notify_all();
}

void Control::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nothing in the class sets this back, so from here on pause() and wait_for_stop() return
        // without waiting.
        stopping_ = true;
    }
    wake_.notify_all();
}

// ---------------------------------------------------------------------------------------
// Control endpoints

namespace {

// Keys that are absent leave the defaults of ScriptedAnswer; a value of the wrong type makes get()
// throw. The range checks run at the end, on the finished answer.
ScriptedAnswer parse_script(const json& spec) {
    ScriptedAnswer a;
    if (spec.contains("method")) a.method = spec.at("method").get<std::string>();
    if (spec.contains("status")) a.status = spec.at("status").get<int>();
    if (spec.contains("headers")) {
        // The object form allows each name once; the list form can repeat a header name and keeps
        // the given order.
        const json& h = spec.at("headers");
        if (h.is_object()) {
            for (const auto& [k, v] : h.items()) a.headers.emplace_back(k, v.get<std::string>());
        } else {
            // [name, value] or [name, value, value in base64 (wins: any bytes)]
            for (const auto& pair : h) {
                a.headers.emplace_back(pair.at(0).get<std::string>(),
                                       pair.size() > 2 ? base64_decode(pair.at(2).get<std::string>())
                                                       : pair.at(1).get<std::string>());
            }
        }
    }
    // The later key wins when several are given: "json" over "body_base64" over "body".
    if (spec.contains("body")) a.body = spec.at("body").get<std::string>();
    if (spec.contains("body_base64")) a.body = base64_decode(spec.at("body_base64").get<std::string>());
    if (spec.contains("json")) a.body = spec.at("json").dump();
    if (spec.contains("content_type")) a.content_type = spec.at("content_type").get<std::string>();
    if (spec.contains("delay_ms")) a.delay_ms = spec.at("delay_ms").get<int>();
    if (spec.contains("hang")) a.hang = spec.at("hang").get<bool>();
    if (spec.contains("hang_ms")) a.hang_ms = spec.at("hang_ms").get<int>();
    if (spec.contains("drop")) a.drop = spec.at("drop").get<bool>();
    if (spec.contains("cut_body")) a.cut_body = spec.at("cut_body").get<bool>();
    if (spec.contains("times")) a.times = spec.at("times").get<int>();
    if (spec.contains("echo_token")) a.echo_token = spec.at("echo_token").get<bool>();
    if (spec.contains("stream_bytes")) a.stream_bytes = spec.at("stream_bytes").get<long long>();
    if (spec.contains("chunk_bytes")) a.chunk_bytes = spec.at("chunk_bytes").get<long long>();
    if (spec.contains("chunk_delay_ms")) a.chunk_delay_ms = spec.at("chunk_delay_ms").get<int>();
    if (spec.contains("stream_length")) a.stream_length = spec.at("stream_length").get<bool>();
    if (a.stream_bytes < 0 || a.chunk_delay_ms < 0) throw ApiError(422, "stream_bytes and chunk_delay_ms must not be negative");
    // 16 << 20 is 16777216. The lower bound of 1 makes each chunk of a streamed body carry
    // something.
    if (a.chunk_bytes < 1 || a.chunk_bytes > (16 << 20)) throw ApiError(422, "chunk_bytes must be between 1 and 16777216");
    if (a.status < 100 || a.status > 999) throw ApiError(422, "status must be between 100 and 999");
    if (a.times < 0 || a.delay_ms < 0 || a.hang_ms < 0) throw ApiError(422, "times, delay_ms and hang_ms must not be negative");
    return a;
}

}  // namespace

void register_control(Service& s) {
    // The data is wiped before control.reset() wakes the paused requests, and the demo data is
    // seeded last so that neither step removes it.
    s.controls.add("POST", "/_control/reset", [](Call& c) {
        c.service.db.wipe();
        c.service.control.reset();
        json result = {{"ok", true}};
        const json& b = c.body();
        if (b.is_object() && b.value("seed_demo", false)) result["demo"] = seed_demo(c.service);
        c.reply(result);
    });
    s.controls.add("POST", "/_control/seed", [](Call& c) {
        const json& spec = c.body();
        if (!spec.is_object()) throw ApiError(422, "The seed must be a JSON object");
        c.reply(c.service.db.transaction([&] { return seed_data(c.service, spec); }));
    });
    s.controls.add("POST", "/_control/script", [](Call& c) {
        const json& spec = c.body();
        if (!spec.is_object() || !spec.contains("path") || !spec["path"].is_string()) {
            throw ApiError(422, "A script needs a text 'path'");
        }
        // parse_script runs before add_script is entered, so a spec it rejects queues nothing.
        c.service.control.add_script(spec["path"].get<std::string>(), parse_script(spec));
        c.reply({{"ok", true}});
    });
    s.controls.add("DELETE", "/_control/script", [](Call& c) {
        c.service.control.clear_scripts();
        c.reply({{"ok", true}});
    });
    s.controls.add("GET", "/_control/requests", [](Call& c) {
        c.reply({{"requests", c.service.control.requests(c.query("path").value_or(""))}});
    });
    s.controls.add("DELETE", "/_control/requests", [](Call& c) {
        c.service.control.clear_requests();
        c.reply({{"ok", true}});
    });
    s.controls.add("GET", "/_control/outbox", [](Call& c) {
        c.reply({{"messages", c.service.control.outbox()}});
    });
    // One notification event on demand (the keys of a seed's events entry); answers it as
    // the event list shows it.
    s.controls.add("POST", "/_control/notification_events", [](Call& c) {
        const json& spec = c.body();
        if (!spec.is_object() || !spec.contains("user")) throw ApiError(422, "An event needs a 'user'");
        // Wraps the single spec as a seed with one entry in "events", so it takes the same path as
        // a full seed; the new id is then the first in the returned list.
        json made = c.service.db.transaction([&] { return seed_data(c.service, {{"events", json::array({spec})}}); });
        const std::string id = made["events"].at(0).get<std::string>();
        c.reply({{"event", event_json(c.service, *c.service.db.query_one("SELECT * FROM events WHERE id = ?", {id}))}});
    });
    // The demo account's next live event at once, without waiting for its period.
    s.controls.add("POST", "/_control/demo_event", [](Call& c) {
        auto id = add_next_demo_event(c.service);
        if (!id) throw ApiError(409, "No live demo event can be added (no demo account, or too many unhandled events)");
        c.reply({{"event", event_json(c.service, *c.service.db.query_one("SELECT * FROM events WHERE id = ?", {*id}))}});
    });
    s.controls.add("POST", "/_control/notification_replies", [](Call& c) {
        const json& b = c.body();
        // A missing or non-text "actions" becomes an empty string, which the check below turns
        // into a 422.
        const std::string form = b.is_object() && b.contains("actions") && b["actions"].is_string()
                                     ? b["actions"].get<std::string>() : "";
        if (form != "json" && form != "empty" && form != "no_content" && form != "text")
            throw ApiError(422, "'actions' must be json, empty, no_content or text");
        c.service.control.set_action_reply(form);
        c.reply({{"ok", true}, {"actions", form}});
    });
    s.controls.add("GET", "/_control/metrics", [](Call& c) {
        json batches = json::array();
        // Every event id received, per user, to tell a test whether anything came twice.
        std::map<std::string, std::map<std::string, int>> seen;
        std::size_t events = 0;
        for (auto& row : c.service.db.query("SELECT * FROM metrics_batches ORDER BY seq")) {
            // With exceptions turned off, text that is not JSON gives a discarded value instead of
            // throwing. Such a batch adds no events and is listed with its raw text.
            json body = json::parse(row["body"].get<std::string>(), nullptr, false);
            if (body.is_object() && body.contains("events") && body["events"].is_array()) {
                for (const auto& e : body["events"]) {
                    // Counts every array entry, even one without a text client_event_id, so the
                    // total can exceed the number of ids tracked.
                    ++events;
                    if (e.is_object() && e.contains("client_event_id") && e["client_event_id"].is_string())
                        ++seen[row["user_id"].get<std::string>()][e["client_event_id"].get<std::string>()];
                }
            }
            batches.push_back({{"user_id", row["user_id"]},
                               {"received_at", row["received_at"]},
                               {"body", body.is_discarded() ? row["body"] : body}});
        }
        json repeated = json::array();
        // Ids are counted per user, so the same id from two users is no repeat. One user sending
        // an id three times, in one batch or several, yields a single entry with count 3.
        for (const auto& [user, ids] : seen)
            for (const auto& [id, count] : ids)
                if (count > 1) repeated.push_back({{"user_id", user}, {"client_event_id", id}, {"count", count}});
        c.reply({{"batches", batches}, {"events_received", events}, {"repeated_ids", repeated}});
    });
}

}  // namespace devservice
