// The summary of the current metrics file, the diagnostics report and clearing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "app/config/config.hpp"
#include "app/config/paths.hpp"
#include "app/config/state.hpp"
#include "app/config/unicode.hpp"
#include "app/metrics/metrics.hpp"
#include "app/metrics/metrics_impl.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"

namespace velmora::metrics {

using nlohmann::json;

namespace {

// Caps only the event list. The kind counts are requested with SIZE_MAX and are not cut.
constexpr std::size_t kEventEntries = 25;
constexpr std::size_t kRecentIssues = 20;

// Counts by exact text; equal counts keep the order in which the texts first appeared.
class Counter {
public:
    // index_ maps a text to its position in entries_. The size passed to try_emplace is taken
    // before the append, so a new text gets the slot that emplace_back is about to fill. Adding
    // "a", "b", "a" leaves entries_ as (a, 2), (b, 1).
    void add(const std::string& key) {
        auto [it, fresh] = index_.try_emplace(key, entries_.size());
        if (fresh) entries_.emplace_back(key, 0);
        ++entries_[it->second].second;
    }
    json entries(const char* key_name, std::size_t cap) const {
        // Sorts a copy, because index_ holds positions into entries_ and reordering the member
        // itself would make them point at the wrong texts.
        auto sorted = entries_;
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        // The cut comes after the sort, so the lowest counts go. Among equal counts, the texts
        // seen last go first.
        if (sorted.size() > cap) sorted.resize(cap);
        json out = json::array();
        for (const auto& [text, count] : sorted) out.push_back({{"count", count}, {key_name, text}});
        return out;
    }

private:
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::pair<std::string, std::uint64_t>> entries_;
};

// A line that is valid JSON but not an object, such as 42, is also "unknown". It therefore still
// counts towards both counters and the total.
std::string text_or_unknown(const json& line, const char* key) {
    if (line.is_object()) {
        auto it = line.find(key);
        if (it != line.end() && it->is_string()) return it->get<std::string>();
    }
    return "unknown";
}

json member_or_null(const json& line, const char* key) {
    if (!line.is_object()) return nullptr;
    auto it = line.find(key);
    return it == line.end() ? json(nullptr) : *it;
}

// `array` names the container the key must hold. A value of the other type counts as 0 and is not
// measured, so a number or string under "files" cannot distort the report.
std::uint64_t entries_of(const json& state, const char* key, bool array) {
    if (!state.is_object()) return 0;
    auto it = state.find(key);
    if (it == state.end()) return 0;
    if (array ? it->is_array() : it->is_object()) return it->size();
    return 0;
}

}  // namespace

json summarize_metrics_file(const std::filesystem::path& path) {
    Counter kinds, events;
    std::deque<json> recent;
    std::uint64_t total = 0, invalid = 0;
    read_lines(path, [&](std::string_view raw, bool valid) {
        // Lines with invalid UTF-8 are counted on their own and are not part of total.
        if (!valid) {
            ++invalid;
            return;
        }
        std::string_view text = config::trim_unicode(raw);
        if (text.empty()) return;
        auto parsed = platform::json::parse(text);
        // A line that does not parse is left out of every figure, including invalid_utf8_lines, as
        // blank lines are.
        if (!parsed.ok()) return;
        const json& line = *parsed;
        const std::string kind = text_or_unknown(line, "kind");
        const std::string event = text_or_unknown(line, "event");
        kinds.add(kind);
        events.add(event);
        if (kind == "issue") {
            // The payload is redacted before it enters the queue, so callers that use the summary
            // directly also get it redacted. A missing payload or ts becomes null.
            recent.push_back({{"event", event},
                              {"payload", redact_payload(member_or_null(line, "payload"))},
                              {"ts", member_or_null(line, "ts")}});
            // Keeps the last 20 issues in file order, oldest first. Pushing the 21st drops the
            // 1st, so memory stays bounded however long the file is.
            if (recent.size() > kRecentIssues) recent.pop_front();
        }
        ++total;
    });
    return {{"event_counts", events.entries("event", kEventEntries)},
            {"invalid_utf8_lines", invalid},
            {"kind_counts", kinds.entries("kind", SIZE_MAX)},
            {"recent_issues", json(std::vector<json>(recent.begin(), recent.end()))},
            {"total", total}};
}

json summarize_metrics() { return summarize_metrics_file(metrics_path()); }

Result<json> get_diagnostics_report() {
    const auto cfg = config::read_cfg_without_secrets();
    const auto shared_state = config::read_state_shared();
    // A reference into what shared_state holds, so shared_state has to stay in scope until the
    // report is built.
    const json& state = *shared_state;
    json agent = json::object();
    if (state.is_object())
        if (auto it = state.find("agent"); it != state.end()) agent = redact_payload(*it);
    json report = {
        {"app_version", std::string(app_version())},
        {"metrics", summarize_metrics()},
        {"settings",
         {{"analytics_opt_in", cfg.analytics_opt_in},
          {"auto_start_sync", cfg.auto_start_sync},
          {"close_behavior", cfg.close_behavior},
          {"diagnostics_opt_in", cfg.diagnostics_opt_in},
          {"minimize_on_launch", cfg.minimize_on_launch},
          {"notif_aggregate_enabled", cfg.notif_aggregate_enabled},
          {"notif_os_summary_enabled", cfg.notif_os_summary_enabled},
          {"notify", cfg.notify},
          {"use_sidecar", cfg.use_sidecar}}},
        {"state",
         {{"agent", agent},
          {"files", entries_of(state, "files", false)},
          {"groups", entries_of(state, "groups", false)},
          {"pending_group_deletes", entries_of(state, "pending_group_deletes", true)},
          {"pending_remote_deletes", entries_of(state, "pending_remote_deletes", true)},
          {"tasks", entries_of(state, "tasks", false)}}},
    };
    report["generated_at"] = now_seconds();
    // Lines written before a token was known (or by an older version) may still hold it.
    return redact_payload(report);
}

Result<json> clear_diagnostics_metrics() {
    // Held across both removals, so that code taking the same lock cannot write between them.
    std::lock_guard no_append(detail::append_lock());
    struct stat st {};
    const auto current = metrics_path();
    // lstat looks at the entry itself, so a dangling link is also found, and unlink removes the
    // link and not its target. An absent file is no error. When the removal fails, the function
    // returns before touching the previous file.
    if (::lstat(current.c_str(), &st) == 0 && ::unlink(current.c_str()) != 0)
        return platform::fail(platform::fs::os_error_text(errno));
    const auto prev = prev_metrics_path();
    if (::lstat(prev.c_str(), &st) == 0) ::unlink(prev.c_str());
    return json(nullptr);
}

}  // namespace velmora::metrics
