#pragma once
// Usage metrics: opt-in usage and issue events recorded one JSON object a line in
// metrics.ndjson (rotated to metrics.prev.ndjson past 2,000,000 bytes), the summary and
// diagnostics report, clearing, and the batch upload with the upload-state file that
// remembers which events the service accepted.
//
// Files (all in the settings directory, which the writers here create with mode 0700 and
// restrict to 0700 when it is looser): metrics.ndjson and metrics.prev.ndjson (0600,
// appended to), metrics-upload-state.json (0600, atomic replacement).
//
// Appends: every line goes out whole in one write to the file opened with O_APPEND, under
// this process's append lock and an flock(2) on the file itself, so that neither the lines
// of concurrent recorders nor a rotation can interleave or lose lines. A file whose last
// byte is not a newline (a torn line) gets one before the next line. The lines that
// recorders on several threads hand in while another line is being written go out
// together, in the order they came, with one open, lock and write.
//
// Readers skip a line that is not valid UTF-8 (and count it) instead of stopping there.
// The sign-in tokens the program knows, in any encoding, and tokens quoted in URL queries
// ("...token=VALUE", "...token%3DVALUE") are replaced by [REDACTED] in every text of a
// payload before it is written, in the whole report and in the whole upload.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"

namespace platform::http {
class Transport;
}

namespace velmora::metrics {

using platform::Result;
using platform::Status;

// The program's version text, written into every line and report.
std::string_view app_version();

// --- Files ---------------------------------------------------------------------------------

inline constexpr std::uintmax_t kRotateAbove = 2'000'000;  // bytes; exactly this many does not rotate

std::filesystem::path metrics_path();       // <settings>/metrics.ndjson
std::filesystem::path prev_metrics_path();  // <settings>/metrics.prev.ndjson
std::filesystem::path upload_state_path();  // <settings>/metrics-upload-state.json

// Creates `dir` (and missing ancestors) with mode 0700, or restricts an existing directory
// of this user to 0700. The error is the os error text.
Status ensure_private_dir(const std::filesystem::path& dir);

// Appends `text` and one "\n" to the metrics file at `path` in one write, rotating the
// file to `prev` first when it holds more than kRotateAbove bytes; a file whose last byte
// is not "\n" gets one first. The file is created with mode 0600.
Status append_line(const std::filesystem::path& path, const std::filesystem::path& prev, std::string_view text);

// Appends the lines in order, exactly as append_line would one after the other (each line
// rotates the file first when it finds it above kRotateAbove bytes), with one open, lock
// and write for each run of lines between rotations. `written` counts the lines that went
// out (the first ones); `status` is the failure that stopped the others.
struct AppendOutcome {
    std::size_t written = 0;
    Status status;
};
AppendOutcome append_lines(const std::filesystem::path& path, const std::filesystem::path& prev,
                           std::span<const std::string_view> lines);

// Calls `line` for each line of the file (without its "\n" and one "\r" before it; the last
// line needs no "\n"), `valid` telling whether its bytes are UTF-8. Reading stops at a read
// error. Answers false when the file cannot be opened as a regular file.
using LineVisitor = std::function<void(std::string_view line, bool valid)>;
bool read_lines(const std::filesystem::path& path, const LineVisitor& line);

// --- Recording -----------------------------------------------------------------------------

// "issue" for issue, error and diagnostic (trimmed, any letter case), else "usage".
std::string metric_kind(std::string_view kind);

// SipHash-1-3 with both keys zero over `bytes`.
std::uint64_t siphash13(std::string_view bytes);
// The hash of an event name: siphash13 of its bytes and one 0xFF byte.
std::uint64_t event_name_hash(std::string_view event);

// "d-{nanoseconds}-{pid}-{hash in hex}" for the trimmed event name. The time part strictly
// increases within the process, even when the clock stands still or goes back.
std::string make_metric_event_id(std::string_view event);
// The time part for a clock reading: the reading, or one more than the last time part
// handed out when the reading is not above it.
std::uint64_t claim_event_time(std::uint64_t clock_nanos);

// A time in seconds as a metrics line writes it: the shortest decimal text that reads
// back as the same double, always with a fraction ("12.25", "3.0").
std::string format_ts(double seconds);
// Seconds since the Unix epoch with the fraction from the nanoseconds (0 before it).
double now_seconds();

// One line of a metrics file.
struct MetricLine {
    std::string client_event_id;
    std::string event;
    std::string kind;
    nlohmann::json payload = nlohmann::json::object();
    double ts = 0;
    std::string app_version;
};
// The compact JSON text of a line (keys in byte order, no newline).
std::string metric_line_text(const MetricLine& line);

// Appends a line to metrics.ndjson in the settings directory.
Status append_metric_line(const MetricLine& line);
// The same, answering through `done` with the line's outcome, exactly once: on this thread
// when no other line is being written, else on the thread that writes it together with
// its own (this thread does not wait for it). A `done` must not call the waiting forms:
// on the writing thread they would wait for that thread's own write.
void append_metric_line(const MetricLine& line, std::function<void(Status)> done);

// The command: true when written, false when the category's opt-in is off.
Result<nlohmann::json> record_client_metric(const std::optional<std::string>& kind, const std::string& event,
                                            const std::optional<nlohmann::json>& payload);
// The same, answering through `done` as append_metric_line does (a refusal, and false,
// come at once on this thread).
void record_client_metric(const std::optional<std::string>& kind, const std::string& event,
                          const std::optional<nlohmann::json>& payload,
                          std::function<void(Result<nlohmann::json>)> done);

// --- Redaction -----------------------------------------------------------------------------

// The text with the value after every "token=" and "token%3D" (any letter case, so also
// auth_token=, invite_token=, invitation_token=) replaced by [REDACTED].
std::string redact_query_tokens(std::string text);
// The text with every sign-in token the program knows replaced (config::redact_known_tokens)
// and then redact_query_tokens applied.
std::string redact_text(std::string text);
// A copy of `value` with redact_text applied to every text in it; object keys lose the
// known tokens too.
nlohmann::json redact_payload(const nlohmann::json& value);

// --- Summary, report, clearing -------------------------------------------------------------

// The summary of metrics.ndjson: {event_counts, invalid_utf8_lines, kind_counts,
// recent_issues, total}. Never fails.
nlohmann::json summarize_metrics();
nlohmann::json summarize_metrics_file(const std::filesystem::path& path);

// {app_version, generated_at, metrics, settings, state}. Never fails.
Result<nlohmann::json> get_diagnostics_report();

// Deletes metrics.ndjson (a failure is the answer) and then metrics.prev.ndjson (a failure
// is ignored); answers null.
Result<nlohmann::json> clear_diagnostics_metrics();

// --- Upload state --------------------------------------------------------------------------

inline constexpr std::size_t kUploadStateIds = 10'000;

struct MetricsUploadState {
    std::vector<std::string> uploaded_ids;
};

// The empty record for a missing or unusable file.
MetricsUploadState read_metrics_upload_state();
MetricsUploadState parse_metrics_upload_state(std::string_view text);
std::string metrics_upload_state_text(const MetricsUploadState& state);
Status write_metrics_upload_state(const MetricsUploadState& state);

// Appends `accepted` to `ids` and brings the list back to `keep` identifiers: first the
// oldest of those that no metrics file holds any longer (`in_files`) go, and identifiers
// still in the files are never dropped (they would be sent again), so the list can stay
// above `keep` by identifiers the files still hold.
void add_uploaded_ids(std::vector<std::string>& ids, std::span<const std::string> accepted,
                      const std::unordered_set<std::string>& in_files, std::size_t keep = kUploadStateIds);

// --- Batch upload --------------------------------------------------------------------------

struct UploadableMetricEvent {
    std::string client_event_id;
    std::string kind;
    std::string event;
    nlohmann::json payload;
    std::optional<std::string> app_version;
    double ts = 0;
};

struct LoadedMetrics {
    std::vector<UploadableMetricEvent> events;  // sorted by ts, stable
    std::unordered_set<std::string> ids_in_files;  // every identifier either file holds
    std::size_t invalid_utf8_lines = 0;
};

// metrics.prev.ndjson, then metrics.ndjson (in `dir`): the opted-in events not in
// `uploaded`, the first of each identifier, sorted by ts.
LoadedMetrics load_uploadable_metrics(const std::filesystem::path& dir, const std::unordered_set<std::string>& uploaded,
                                      bool analytics_opt_in, bool diagnostics_opt_in);

// {"client":"desktop","events":[...],"schema_version":1}, compact, keys sorted.
std::string batch_request_body(std::span<const UploadableMetricEvent> batch);

// The batch size for a `limit` argument: 200 when absent, then within 1..500.
std::size_t batch_size(std::optional<std::uint64_t> limit);

// The command.
Result<nlohmann::json> upload_pending_metrics(const std::optional<std::string>& api_base,
                                              std::optional<std::uint64_t> limit);
// The same through a given transport (tests).
Result<nlohmann::json> upload_pending_metrics_with(platform::http::Transport& transport,
                                                   const std::optional<std::string>& api_base,
                                                   std::optional<std::uint64_t> limit);

}  // namespace velmora::metrics
