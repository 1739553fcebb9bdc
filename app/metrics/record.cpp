// Recording one metric: the category, the event id, the line and its append.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <vector>

#include "app/config/config.hpp"
#include "app/config/unicode.hpp"
#include "app/metrics/metrics.hpp"
#include "app/metrics/metrics_impl.hpp"
#include "platform/json/json.hpp"

namespace velmora::metrics {

using nlohmann::json;

std::string detail::kind_category(std::string_view kind) {
    std::string lower = config::to_lower_unicode(kind);
    if (lower == "issue" || lower == "error" || lower == "diagnostic") return "issue";
    return "usage";
}

std::string metric_kind(std::string_view kind) { return detail::kind_category(config::trim_unicode(kind)); }

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void block(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return m;
}

std::uint64_t clock_nanos() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// The least time part the next id may carry: one above the last handed out.
std::atomic<std::uint64_t> g_next_event_time{0};

std::string json_text(std::string_view text) { return platform::json::dump_compact(json(std::string(text))); }

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
    SipState s;  // both keys zero: the initial words are the constants themselves
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t len = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) s.block(load_le(p + i, 8));
    s.block(load_le(p + i, len - i) | (static_cast<std::uint64_t>(len & 0xff) << 56));
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t event_name_hash(std::string_view event) {
    std::string bytes(event);
    bytes.push_back(static_cast<char>(0xff));
    return siphash13(bytes);
}

std::uint64_t claim_event_time(std::uint64_t clock) {
    std::uint64_t floor = g_next_event_time.load();
    for (;;) {
        const std::uint64_t at = clock >= floor ? clock : floor;
        if (g_next_event_time.compare_exchange_weak(floor, at + 1)) return at;
    }
}

std::string make_metric_event_id(std::string_view event) {
    const std::uint64_t at = claim_event_time(clock_nanos());
    char hash[24];
    std::snprintf(hash, sizeof hash, "%llx", static_cast<unsigned long long>(event_name_hash(config::trim_unicode(event))));
    return "d-" + std::to_string(at) + "-" + std::to_string(::getpid()) + "-" + hash;
}

std::string format_ts(double seconds) {
    std::string text = platform::json::double_to_plain_string(seconds);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

double now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    if (ns <= 0) return 0.0;
    return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

std::string metric_line_text(const MetricLine& line) {
    std::string out;
    out.reserve(160);
    out += "{\"app_version\":";
    out += json_text(line.app_version);
    out += ",\"client_event_id\":";
    out += json_text(line.client_event_id);
    out += ",\"event\":";
    out += json_text(line.event);
    out += ",\"kind\":";
    out += json_text(line.kind);
    out += ",\"payload\":";
    out += platform::json::dump_compact(line.payload);
    out += ",\"ts\":";
    out += format_ts(line.ts);
    out += "}";
    return out;
}

namespace {

// The metrics lines of recorders on several threads, written together. The recorder whose
// line finds nobody writing becomes the writer: it writes every line handed in by then,
// in the order they came, with one append_lines (one open, lock and write for them all),
// answers each line's `done` with that line's own outcome, and goes on with the lines that
// came meanwhile until none waits. A recorder whose line comes while another writes hands
// it over and returns at once, so no recorder's thread waits for another's write: a burst
// of recordings costs a few appends instead of one per line, and a lone recording is
// written as soon as before, on its own thread.
class LineWriter {
public:
    static LineWriter& instance() {
        static LineWriter* writer = new LineWriter();  // never destroyed: workers may outlive exit
        return *writer;
    }

    void append(std::filesystem::path path, std::filesystem::path prev, std::string text,
                std::function<void(Status)> done) {
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back({std::move(path), std::move(prev), std::move(text), std::move(done)});
            if (writing_) return;
            writing_ = true;
        }
        for (;;) {
            std::vector<Line> batch;
            {
                std::lock_guard lock(mutex_);
                if (waiting_.empty()) {
                    writing_ = false;
                    return;
                }
                batch.swap(waiting_);
            }
            std::vector<Status> outcomes = write(batch);
            for (std::size_t i = 0; i < batch.size(); ++i) answer(batch[i].done, std::move(outcomes[i]));
        }
    }

private:
    struct Line {
        std::filesystem::path path, prev;
        std::string text;
        std::function<void(Status)> done;
    };

    // Each run of lines for the same file goes in one append_lines; the outcome of each line.
    static std::vector<Status> write(const std::vector<Line>& batch) {
        std::vector<Status> outcomes(batch.size());
        try {
            for (std::size_t from = 0; from < batch.size();) {
                std::size_t to = from + 1;
                while (to < batch.size() && batch[to].path == batch[from].path && batch[to].prev == batch[from].prev) ++to;
                std::vector<std::string_view> texts;
                texts.reserve(to - from);
                for (std::size_t i = from; i < to; ++i) texts.push_back(batch[i].text);
                AppendOutcome appended = append_lines(batch[from].path, batch[from].prev, texts);
                for (std::size_t i = from + appended.written; i < to; ++i) outcomes[i] = appended.status;
                from = to;
            }
        } catch (const std::exception& e) {
            // Out of memory: no line of this batch counts as written.
            outcomes.assign(batch.size(), platform::fail(std::string("The metric could not be written: ") + e.what()));
        }
        return outcomes;
    }

    // A recorder's own failure must not leave the lines after it unanswered.
    static void answer(const std::function<void(Status)>& done, Status outcome) {
        try {
            if (done) done(std::move(outcome));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[metrics] answering a recorded line failed: %s\n", e.what());
        }
    }

    std::mutex mutex_;
    std::vector<Line> waiting_;
    bool writing_ = false;
};

template <class T>
T wait_for(const std::function<void(std::function<void(T)>)>& start) {
    std::promise<T> promise;
    auto future = promise.get_future();
    start([&promise](T outcome) { promise.set_value(std::move(outcome)); });
    return future.get();
}

}  // namespace

void append_metric_line(const MetricLine& line, std::function<void(Status)> done) {
    LineWriter::instance().append(metrics_path(), prev_metrics_path(), metric_line_text(line), std::move(done));
}

Status append_metric_line(const MetricLine& line) {
    return wait_for<Status>([&](std::function<void(Status)> done) { append_metric_line(line, std::move(done)); });
}

void record_client_metric(const std::optional<std::string>& kind, const std::string& event,
                          const std::optional<json>& payload, std::function<void(Result<json>)> done) {
    const std::string name(config::trim_unicode(event));
    if (name.empty()) return done(platform::fail("Metric event is required"));
    const std::string category = metric_kind(kind.value_or("usage"));
    // Only the opt-ins are needed: the secret store is not asked for the token.
    const auto cfg = config::read_cfg_without_secrets();
    if (!(category == "issue" ? cfg.diagnostics_opt_in : cfg.analytics_opt_in)) return done(json(false));

    MetricLine line;
    line.client_event_id = make_metric_event_id(name);
    line.ts = now_seconds();
    line.kind = category;
    // The name is the caller's text like the payload, and may quote a token as well.
    line.event = redact_text(name);
    if (payload && !payload->is_null()) line.payload = redact_payload(*payload);
    line.app_version = std::string(app_version());
    append_metric_line(line, [done = std::move(done)](Status appended) {
        if (!appended) return done(std::move(appended).take_error());
        done(json(true));
    });
}

Result<json> record_client_metric(const std::optional<std::string>& kind, const std::string& event,
                                  const std::optional<json>& payload) {
    return wait_for<Result<json>>(
        [&](std::function<void(Result<json>)> done) { record_client_metric(kind, event, payload, std::move(done)); });
}

}  // namespace velmora::metrics
