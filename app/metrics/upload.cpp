// The batch upload and the upload state that remembers what the service accepted.
#include <algorithm>
#include <mutex>

#include "app/config/api_base.hpp"
#include "app/config/config.hpp"
#include "app/config/paths.hpp"
#include "app/config/unicode.hpp"
#include "app/metrics/metrics.hpp"
#include "app/metrics/metrics_impl.hpp"
#include "app/service/requests.hpp"
#include "platform/fs/fs.hpp"
#include "platform/http/status.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace velmora::metrics {

using nlohmann::json;
namespace http = platform::http;

// --- Upload state ----------------------------------------------------------------------------

MetricsUploadState parse_metrics_upload_state(std::string_view text) {
    // The result is all or nothing: any defect in the text gives an empty state, not a partial
    // list. Encoding and nesting depth are checked on the raw text before a document is built from
    // it.
    if (!platform::text::is_valid_utf8(text) || !platform::json::check_depth(text).ok()) return {};
    int ids_keys = 0;
    // A parsed object keeps one value per key, so a repeated key can only be noticed while
    // parsing. Depth 1 means a key of the outermost object, and nested keys of the same name are
    // not counted. {"uploaded_ids":["a"],"uploaded_ids":[]} gives 2 and is refused below.
    // Returning true keeps every element.
    json::parser_callback_t count_keys = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 && parsed == "uploaded_ids") ++ids_keys;
        return true;
    };
    // The last argument turns exceptions off, so a syntax error comes back as a discarded value.
    json doc = json::parse(text.begin(), text.end(), count_keys, false);
    if (doc.is_discarded() || !doc.is_object() || ids_keys > 1) return {};
    MetricsUploadState state;
    auto it = doc.find("uploaded_ids");
    if (it == doc.end()) return state;
    if (!it->is_array()) return {};
    for (const auto& id : *it) {
        // One wrong element drops the identifiers already collected too: ["a", 5] gives an empty
        // state.
        if (!id.is_string()) return {};
        state.uploaded_ids.push_back(id.get<std::string>());
    }
    return state;
}

// An absent or unreadable file reads as an empty state, with which no event counts as uploaded
// yet.
MetricsUploadState read_metrics_upload_state() {
    auto read = platform::fs::read_regular_file(upload_state_path());
    if (!read.ok() || !read->has_value()) return {};
    return parse_metrics_upload_state(**read);
}

std::string metrics_upload_state_text(const MetricsUploadState& state) {
    return platform::json::dump_pretty(json{{"uploaded_ids", state.uploaded_ids}});
}

Status write_metrics_upload_state(const MetricsUploadState& state) {
    const auto path = upload_state_path();
    // The directory has to exist before the atomic write. Its failure is returned and nothing is
    // written.
    if (auto dir = ensure_private_dir(path.parent_path()); !dir) return dir;
    return platform::fs::write_file_atomic(path, metrics_upload_state_text(state));
}

// Appends the accepted identifiers, then drops the oldest ones beyond `keep`, but only those no
// longer in the metrics files. Forgetting one that is still in a file would send its event again,
// so the list may stay longer than `keep`. With keep 3, ids [a, b, c], accepted [d, e] and a still
// in a file, the surplus is 2: b and c go, and [a, d, e] remains.
void add_uploaded_ids(std::vector<std::string>& ids, std::span<const std::string> accepted,
                      const std::unordered_set<std::string>& in_files, std::size_t keep) {
    ids.insert(ids.end(), accepted.begin(), accepted.end());
    if (ids.size() <= keep) return;
    std::size_t surplus = ids.size() - keep;
    std::vector<std::string> kept;
    kept.reserve(ids.size());
    for (auto& id : ids) {
        if (surplus > 0 && !in_files.count(id)) {
            --surplus;
            continue;
        }
        kept.push_back(std::move(id));
    }
    ids = std::move(kept);
}

// --- Loading ---------------------------------------------------------------------------------

namespace {

// A missing key, a value that is not a string and a blank string all give an empty text, which the
// callers treat as absent. Identifiers are compared in this trimmed form everywhere, so the sets
// match.
std::string trimmed_text(const json& line, const char* key) {
    auto it = line.find(key);
    if (it == line.end() || !it->is_string()) return {};
    return std::string(config::trim_unicode(it->get_ref<const std::string&>()));
}

// One parsed line as an event, or nothing when it has no identifier or name.
std::optional<UploadableMetricEvent> event_of(const json& line, double now) {
    if (!line.is_object()) return std::nullopt;
    UploadableMetricEvent e;
    e.client_event_id = trimmed_text(line, "client_event_id");
    if (e.client_event_id.empty()) return std::nullopt;
    e.event = trimmed_text(line, "event");
    if (e.event.empty()) return std::nullopt;
    auto kind = line.find("kind");
    e.kind = detail::kind_category(kind != line.end() && kind->is_string() ? kind->get<std::string>() : "usage");
    auto ts = line.find("ts");
    // Events without a numeric ts share the one `now` of the load, so the stable sort leaves them
    // in file order among themselves.
    e.ts = ts != line.end() && ts->is_number() ? ts->get<double>() : now;
    auto payload = line.find("payload");
    e.payload = payload == line.end() ? json::object() : *payload;
    auto version = line.find("app_version");
    if (version != line.end() && version->is_string()) e.app_version = version->get<std::string>();
    return e;
}

}  // namespace

LoadedMetrics load_uploadable_metrics(const std::filesystem::path& dir, const std::unordered_set<std::string>& uploaded,
                                      bool analytics_opt_in, bool diagnostics_opt_in) {
    LoadedMetrics out;
    std::unordered_set<std::string> taken;
    const double now = now_seconds();
    // The previous file is read first, so its copy wins when both hold the same identifier, and
    // its events come first when timestamps are equal.
    for (const char* name : {"metrics.prev.ndjson", "metrics.ndjson"}) {
        read_lines(dir / name, [&](std::string_view raw, bool valid) {
            if (!valid) {
                ++out.invalid_utf8_lines;
                return;
            }
            std::string_view text = config::trim_unicode(raw);
            if (text.empty()) return;
            auto parsed = platform::json::parse(text);
            if (!parsed.ok()) return;
            // Collected before the filters below, so the set also holds identifiers of events that
            // are already uploaded, opted out or nameless. add_uploaded_ids relies on this to know
            // which identifiers it must keep.
            if (parsed->is_object()) {
                std::string id = trimmed_text(*parsed, "client_event_id");
                if (!id.empty()) out.ids_in_files.insert(std::move(id));
            }
            auto event = event_of(*parsed, now);
            if (!event) return;
            // Issues need the diagnostics consent, and every other kind needs the analytics one.
            if (!(event->kind == "issue" ? diagnostics_opt_in : analytics_opt_in)) return;
            if (uploaded.count(event->client_event_id)) return;
            // Identifiers are claimed only after the other filters, so a line refused by consent
            // does not block a later line with the same identifier.
            if (!taken.insert(event->client_event_id).second) return;
            out.events.push_back(std::move(*event));
        });
    }
    // Oldest first, because the upload takes its batch from the front.
    std::stable_sort(out.events.begin(), out.events.end(),
                     [](const UploadableMetricEvent& a, const UploadableMetricEvent& b) { return a.ts < b.ts; });
    return out;
}

// --- The request -----------------------------------------------------------------------------

std::string batch_request_body(std::span<const UploadableMetricEvent> batch) {
    // The body is joined by hand, so each string must pass through this helper to be quoted and
    // escaped. The text from format_ts goes in unquoted and has to be a valid JSON number.
    auto text = [](std::string_view s) { return platform::json::dump_compact(json(std::string(s))); };
    std::string out = "{\"client\":\"desktop\",\"events\":[";
    bool first = true;
    for (const auto& e : batch) {
        if (!first) out += ',';
        first = false;
        out += "{\"app_version\":";
        out += e.app_version ? text(*e.app_version) : "null";
        out += ",\"client_event_id\":" + text(e.client_event_id);
        // The name and payload are redacted here, at the time of sending. The identifier, kind and
        // version go out as loaded.
        out += ",\"event\":" + text(redact_text(e.event));
        out += ",\"kind\":" + text(e.kind);
        out += ",\"payload\":" + platform::json::dump_compact(redact_payload(e.payload));
        out += ",\"source\":\"desktop\",\"ts\":" + format_ts(e.ts) + "}";
    }
    out += "],\"schema_version\":1}";
    return out;
}

// No limit gives 200, 0 gives 1 and 1000 gives 500. The range is applied before the cast, so a
// huge value cannot be truncated into a small one.
std::size_t batch_size(std::optional<std::uint64_t> limit) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(limit.value_or(200), 1, 500));
}

namespace {

json outcome(std::size_t uploaded, std::size_t pending) { return {{"pending", pending}, {"uploaded", uploaded}}; }

// A successful answer for calls that end before any request is made. Both counts are 0 and the
// reason tells them apart.
json early(const char* reason) {
    json r = outcome(0, 0);
    r["reason"] = reason;
    return r;
}

// Serialises the read-change-write of the upload state, so that two uploads that overlap
// do not lose each other's identifiers.
std::mutex& state_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

Result<json> upload_pending_metrics_with(http::Transport& transport, const std::optional<std::string>& api_base,
                                         std::optional<std::uint64_t> limit) {
    const auto cfg = config::read_cfg();
    const std::string token(config::trim_unicode(cfg.auth_token.value_or("")));
    if (token.empty()) return early("not_signed_in");
    if (!cfg.analytics_opt_in && !cfg.diagnostics_opt_in) return early("disabled");

    // Read without the lock and used only to choose events. It must not be written back, since it
    // may be out of date once the request ends.
    const auto state = read_metrics_upload_state();
    const std::unordered_set<std::string> uploaded(state.uploaded_ids.begin(), state.uploaded_ids.end());
    auto loaded = load_uploadable_metrics(config::cfg_dir(), uploaded, cfg.analytics_opt_in, cfg.diagnostics_opt_in);
    const std::size_t found = loaded.events.size();
    if (found == 0) return early("empty");
    const std::size_t size = std::min(batch_size(limit), found);
    // A view into loaded.events, which must not be changed or moved while the batch is in use. The
    // identifiers are read from it again after the request.
    std::span<const UploadableMetricEvent> batch(loaded.events.data(), size);

    std::string base = config::normalize_base(api_base ? *api_base : cfg.base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    service::Call call;
    call.method = "POST";
    call.url = service::endpoint(base, "/desktop-metrics/batch");
    call.label = "upload_pending_metrics";
    call.body = batch_request_body(batch);
    call.headers.push_back(service::json_content_type());
    // The token goes only to the base it belongs to (trimmed, and only as a usable value).
    if (service::token_for_base(cfg, base)) service::add_token_if_usable(call.headers, token);

    auto answer = service::run_request(transport, call, service::Redirects::Manual, service::Wording::Inline);
    if (!answer.ok()) return std::move(answer).take_error();
    const int status = answer->status;
    if (service::is_success(status)) {
        auto parsed = platform::json::parse(answer->body);
        // The status alone decides that the batch was accepted. A success whose body is not JSON
        // still marks the events as uploaded and reports {} as the response.
        json reply = parsed.ok() ? std::move(parsed).value() : json::object();
        std::vector<std::string> sent;
        sent.reserve(size);
        for (const auto& e : batch) sent.push_back(e.client_event_id);
        {
            std::lock_guard one_writer(state_lock());
            // Reads the file again under the lock, so identifiers stored by another upload during
            // the request are kept.
            auto fresh = read_metrics_upload_state();
            add_uploaded_ids(fresh.uploaded_ids, sent, loaded.ids_in_files);
            (void)write_metrics_upload_state(fresh);  // a failure leaves the batch to be sent again
        }
        // With 450 events found and no limit, this reports 200 uploaded and 250 pending. The rest
        // waits for another call.
        json r = outcome(size, found - size);
        r["response"] = std::move(reply);
        return r;
    }
    // These statuses give an ordinary result, not an error. No identifier is stored, so the same
    // events are found again next time.
    if (status == 404 || status == 405 || status == 501) {
        json r = outcome(0, found);
        r["reason"] = "unsupported";
        r["status"] = status;
        return r;
    }
    return platform::fail("Metric upload failed: " + http::status_text(status) + " " +
                          service::parse_api_error(answer->body));
}

Result<json> upload_pending_metrics(const std::optional<std::string>& api_base, std::optional<std::uint64_t> limit) {
    return service::with_fresh_client(
        [&](http::Transport& transport) { return upload_pending_metrics_with(transport, api_base, limit); });
}

}  // namespace velmora::metrics
