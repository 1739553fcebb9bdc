#pragma once
// The sync commands of the page: continuous sync, one pass, state repair, the agent's
// status, the pending remote deletions, the estimate and the environment test, and the
// sync-log lines they send.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/sync_proc.hpp"
#include "platform/core/result.hpp"

namespace platform::desktop {
class App;
}

namespace velmora::sync {

// Where sync-log lines go: the page's windows (through the application) or a test's list.
// The application's sink never waits for the page: it queues the line for the next batch
// to the main loop (LineBatcher), bounded as LineQueue says.
using LogSink = std::function<void(const std::string& line)>;
LogSink app_log_sink(platform::desktop::App* app);

// Prints "[sync-log] {line}" and sends the line.
void emit_sync(const LogSink& sink, const std::string& line);

// Records a failure to start the agent: status "error", mode "stopped", last_error, exit_ts.
void set_agent_error(const std::string& message);

struct StartSyncRequest {
    std::string api_base;
    std::optional<std::string> root_path;
    std::optional<std::vector<std::string>> root_paths;
    std::optional<bool> notify;
    std::optional<bool> generate_feedback;
    std::optional<std::string> python_path;
};

struct SyncOnceRequest {
    std::string api_base;
    std::optional<std::string> root_path;
    std::optional<std::vector<std::string>> root_paths;
    std::optional<bool> generate_feedback;
};

struct RepairRequest {
    std::optional<std::string> api_base;
    std::optional<bool> process_missing;
};

platform::Result<nlohmann::json> start_sync(const StartSyncRequest& request, const LogSink& sink,
                                            const shell::SyncProc& sync);
// Kills the continuous agent's process group, reaps it within a bound and then records
// the pause.
platform::Result<nlohmann::json> stop_sync(const shell::SyncProc& sync);
platform::Result<nlohmann::json> sync_once(const SyncOnceRequest& request, const LogSink& sink);
platform::Result<nlohmann::json> repair_state_cmd(const RepairRequest& request, const LogSink& sink);

platform::Result<nlohmann::json> get_status();
platform::Result<nlohmann::json> list_pending_remote_deletes();
// Works the queue off; each file that could not be removed is logged to `sink` with its
// path and the reason, and only removed files are counted.
platform::Result<nlohmann::json> apply_pending_remote_deletes(const LogSink& sink = {});
platform::Result<nlohmann::json> estimate_sync();

// Runs the interpreter's import check; kills it and fails after `limit`.
inline constexpr std::chrono::seconds kEnvironmentTestLimit{30};
platform::Result<nlohmann::json> test_environment(const std::optional<std::string>& python_path,
                                                  std::chrono::milliseconds limit = kEnvironmentTestLimit);

}  // namespace velmora::sync
