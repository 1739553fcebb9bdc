#include "app/sync/sync.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/config/api_base.hpp"
#include "app/config/config.hpp"
#include "app/config/roots.hpp"
#include "app/config/state.hpp"
#include "app/files/candidates.hpp"
#include "app/service/agents.hpp"
#include "app/sync/agents.hpp"
#include "app/sync/launch.hpp"
#include "app/sync/lines.hpp"
#include "platform/desktop/app.hpp"
#include "platform/http/client.hpp"
#include "platform/text/utf8.hpp"

namespace velmora::sync {

using nlohmann::json;
namespace process = platform::process;

namespace {

// One line on standard output, written in one call so that threads do not interleave
// within a line.
void print_line(const std::string& line) {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// The update rule of the agent status record: a short read-change-write of state.json
// under the state locks, on the file as it is now. A state or agent entry that is not an
// object is left alone; a failed write is ignored.
void update_agent(const std::function<void(json& agent)>& change) {
    (void)config::update_state([&](json& state) -> platform::Result<bool> {
        json* agent = config::state_object_member(state, "agent");
        if (!agent) return false;
        change(*agent);
        return true;
    });
}

// Counts a run's output readers down, so that its exit line follows every output line.
// A reader that a surviving grandchild keeps open is waited for within a bound only.
class ReadersDone {
public:
    explicit ReadersDone(int readers) : left_(readers) {}
    void one_done() {
        {
            std::lock_guard lock(mutex_);
            --left_;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(2), [this] { return left_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int left_;
};

// Starts a detached thread; false when the system refuses one.
bool start_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// The settings of a sync start: the base and roots given, saved under the settings lock.
// The answer is the record as saved: on a new base it holds that base's token, if any,
// never the old one (update_cfg's base-change rule).
platform::Result<config::DesktopConfig> save_sync_settings(const std::string& base,
                                                           const std::optional<std::string>& root_path,
                                                           const std::optional<std::vector<std::string>>& root_paths,
                                                           const std::optional<bool>& notify) {
    config::DesktopConfig saved;
    auto st = config::update_cfg(
        [&](config::DesktopConfig& cfg) -> platform::Status {
            cfg.base_url = base;
            if (root_path) cfg.root_path = *root_path;
            if (root_paths) cfg.root_paths = *root_paths;
            auto roots = config::normalize_root_paths(cfg.root_path, cfg.root_paths);
            cfg.root_path = roots.root_path;
            cfg.root_paths = roots.root_paths;
            if (notify) cfg.notify = *notify;
            return {};
        },
        config::TokenSource::read, &saved);
    if (!st) return std::move(st).take_error();
    return saved;
}

std::string token_of(const config::DesktopConfig& cfg) { return cfg.auth_token.value_or(""); }

// A continuous run's output reader: each line goes to the page as it is (standard
// output) or behind "[stderr] " (standard error). Its diagnostic lines are each written
// whole in one call and flushed once per read rather than once per line: an agent that
// prints as fast as it can would otherwise cost a system call per line.
void forward_agent_output(int fd, bool is_stderr, LogSink sink, std::string token, std::shared_ptr<ReadersDone> done) {
    print_line(is_stderr ? "Sync process stderr thread started" : "Sync process stdout thread started");
    std::string out;
    read_lines(
        fd,
        [&](std::string_view raw) {
            std::string line = redact(raw, token);
            out.assign(is_stderr ? "Sync stderr: Ok(" : "Sync stdout: Ok(");
            out += quoted_form(line);
            out += ")\n";
            std::fwrite(out.data(), 1, out.size(), stdout);
            if (sink) sink(is_stderr ? "[stderr] " + line : line);
        },
        [] { std::fflush(stdout); },
        // A line that cannot be read as text (or a failed read) is shown here only.
        [&](std::string_view error) {
            out.assign(is_stderr ? "Sync stderr: Err(" : "Sync stdout: Err(");
            out += error;
            out += ")\n";
            std::fwrite(out.data(), 1, out.size(), stdout);
        });
    done->one_done();
}

struct ExitOutcome {
    std::string message;
    std::optional<int> code;
};

ExitOutcome outcome_of(const platform::Result<std::optional<process::ExitStatus>>& reaped) {
    if (!reaped) return {"sync wait failed: " + reaped.error(), std::nullopt};
    if (!*reaped) return {"sync wait failed: the agent did not end", std::nullopt};
    const auto& status = **reaped;
    if (!status.code) return {"sync exited", std::nullopt};
    if (*status.code == 0) return {"sync stopped", 0};
    return {"sync exited with code " + std::to_string(*status.code), status.code};
}

// The continuous agent's own waiter: blocks until the child with `pid` ends (without
// reaping it), then takes it out of the slot when it is still there, reaps it, sends the
// exit line and records the end. A child that stop_sync or a reset took out of the slot
// is theirs: the monitor ends without a line.
void monitor_agent_exit(pid_t pid, std::uint64_t run, std::shared_ptr<shell::SyncProc::Slot> slot, LogSink sink,
                        std::shared_ptr<ReadersDone> readers) {
    wait_ended(pid);
    std::optional<process::Child> child;
    {
        std::lock_guard lock(slot->mutex);
        if (slot->child && slot->child->pid() == pid) child.swap(slot->child);
    }
    if (!child) return;
    const ExitOutcome outcome = outcome_of(finish_agent(*child, kReapBound));
    readers->wait();
    emit_sync(sink, "[sync-exit] code=" + (outcome.code ? std::to_string(*outcome.code) : std::string("None")));
    const double now = config::unix_time_seconds();
    // The slot was freed before the wait for the readers: a run started since then owns
    // the status, and this run's end is not written over it.
    std::lock_guard lock(slot->mutex);
    if (slot->runs != run) return;
    update_agent([&](json& agent) {
        std::string status;
        if (auto it = agent.find("status"); it != agent.end() && it->is_string()) status = it->get<std::string>();
        for (auto& c : status) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (status.find("paused") == std::string::npos) {
            agent["status"] = outcome.code == 0 ? "stopped" : "crashed";
            agent["mode"] = "stopped";
            agent["last_error"] = outcome.message;
        }
        agent["exit_ts"] = now;
        if (outcome.code) agent["exit_code"] = *outcome.code;
    });
}

// Kills and reaps a child whose threads could not all be started.
platform::Result<json> abandon(process::Child& child, const std::string& what) {
    (void)child.kill_group();
    auto reaped = finish_agent(child, kReapBound);
    if (reaped && !*reaped) child.detach();
    return platform::fail("failed to start the agent's " + what + " thread");
}

// Starts an agent where every stop reaches it. No agent starts while all user data is
// being reset: the reset's permission is held until the child is registered. A spawn
// failure's text goes through `spawn_failed` (a refusal does not).
platform::Result<process::Child> spawn_agent(
    const process::SpawnOptions& options,
    const std::function<std::string(const std::string&)>& spawn_failed = [](const std::string& e) { return e; }) {
    auto start_permission = service::agent_start();
    if (!start_permission) return platform::fail(start_permission.error());
    auto child = process::spawn(options);
    if (!child) return platform::fail(spawn_failed(child.error()));
    register_agent(child->pid());
    return child;
}

// Starts one thread per output stream of the child, each running reader(fd, is_stderr).
// When a thread cannot start, the child is abandoned and the answer is that error.
platform::Status start_output_readers(process::Child& child, const std::function<void(int, bool)>& reader) {
    const int out_fd = child.take_stdout_fd();
    const int err_fd = child.take_stderr_fd();
    if (!start_thread([=] { reader(out_fd, false); })) {
        ::close(out_fd);
        ::close(err_fd);
        return abandon(child, "output reader").take_error();
    }
    if (!start_thread([=] { reader(err_fd, true); })) {
        ::close(err_fd);
        return abandon(child, "error reader").take_error();
    }
    return {};
}

}  // namespace

namespace {

// The page's pause after each batch of sync-log lines: about one frame, in which the page
// draws and answers its commands before the next batch takes its script thread.
constexpr std::chrono::milliseconds kPageBatchRest{16};
// About how long one batch may hold the page's script thread: a page that took longer with
// the last batch gets fewer lines in the next, so that a command answer never waits long
// behind one.
constexpr std::chrono::milliseconds kPageBatchTime{10};

// The batcher that carries an application's sync-log lines to its pages: one per
// application, shared by every run, so that lines of different threads keep the order in
// which they were sent.
std::shared_ptr<LineBatcher> page_batcher(platform::desktop::App* app) {
    static std::mutex mutex;
    static platform::desktop::App* owner = nullptr;
    static std::shared_ptr<LineBatcher> batcher;
    std::lock_guard lock(mutex);
    if (batcher && owner == app) return batcher;
    owner = app;
    LineBatcher::Pacing pacing;
    pacing.rest = kPageBatchRest;
    pacing.batch_time = kPageBatchTime;
    // A batch waits for whatever else the main loop has to do (command answers first), so
    // that an answer that is ready never queues behind a batch for the page.
    pacing.post_after = [](LineBatcher::Clock::duration delay, std::function<void()> job) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
        platform::desktop::App::post_to_main_low(static_cast<unsigned>(std::max<long long>(ms, 1)), std::move(job));
    };
    batcher = LineBatcher::create(
        [](std::function<void()> job) { platform::desktop::App::post_to_main_low(0, std::move(job)); },
        [app](std::vector<std::string> lines, std::function<void()> done) {
            if (platform::desktop::App::current() != app) return done();
            std::vector<json> payloads;
            payloads.reserve(lines.size());
            for (auto& line : lines) payloads.emplace_back(std::move(line));
            app->emit_each("sync-log", payloads, std::move(done));
        },
        LineQueue::kDefaultLimits, std::move(pacing));
    return batcher;
}

}  // namespace

LogSink app_log_sink(platform::desktop::App* app) {
    if (!app) return [](const std::string&) {};
    return [batcher = page_batcher(app)](const std::string& line) { batcher->push(line); };
}

void emit_sync(const LogSink& sink, const std::string& line) {
    print_line("[sync-log] " + line);
    if (sink) sink(line);
}

void set_agent_error(const std::string& message) {
    const double now = config::unix_time_seconds();
    update_agent([&](json& agent) {
        agent["status"] = "error";
        agent["mode"] = "stopped";
        agent["last_error"] = message;
        agent["exit_ts"] = now;
    });
}

platform::Result<json> start_sync(const StartSyncRequest& request, const LogSink& sink, const shell::SyncProc& sync) {
    const std::string base = config::normalize_base(request.api_base);
    print_line("[start_sync] api_base=" + base + " root=" + optional_text(request.root_path) +
               " generate_feedback=" + optional_flag(request.generate_feedback));
    auto saved = save_sync_settings(base, request.root_path, request.root_paths, request.notify);
    if (!saved) return std::move(saved).take_error();
    const config::DesktopConfig& cfg = *saved;
    if (!sync.slot) return platform::fail("sync agent slot unavailable");

    std::lock_guard hold(sync.slot->mutex);
    print_line(std::string("start_sync: guard is_some=") + flag(sync.slot->child.has_value()));
    if (sync.slot->child) return json(nullptr);
    remember_sync_proc(sync);

    auto args = continuous_args(base, request.generate_feedback, cfg.root_paths);
    const double now = config::unix_time_seconds();
    update_agent([&](json& agent) {
        agent["status"] = "starting";
        agent["mode"] = "watch";
        agent["started_ts"] = now;
        agent.erase("stop_requested_ts");
    });
    auto agent_path = find_sidecar();
    if (!agent_path) {
        emit_sync(sink, "[spawn] " + std::string(kAgentMissing));
        set_agent_error(std::string(kAgentMissing));
        return platform::fail(std::string(kAgentMissing));
    }
    const std::string path = agent_path->string();
    print_line("start_sync: prefer_sidecar=true sidecar=" + optional_text(path) + " root=" + cfg.root_path +
               " notify=" + flag(cfg.notify) + " generate_feedback=" + optional_flag(request.generate_feedback) +
               " python_path=" + optional_text(request.python_path));
    emit_sync(sink, "[spawn] prefer_sidecar=true root=" + cfg.root_path + " notify=" + flag(cfg.notify) +
                        " generate_feedback=" + optional_flag(request.generate_feedback));
    emit_sync(sink, "[spawn] using sidecar at " + path);
    print_line("Spawning sidecar: " + quoted_form(path) + " " + list_form(args));

    auto child = spawn_agent(agent_spawn_options(*agent_path, args, cfg), [&](const std::string& error) {
        const std::string message = "failed to spawn sidecar: " + error;
        print_line(message);
        emit_sync(sink, "[spawn] " + message);
        set_agent_error(message);
        return message;
    });
    if (!child) return std::move(child).take_error();
    const std::string token = token_of(cfg);
    auto readers = std::make_shared<ReadersDone>(2);
    if (auto started = start_output_readers(*child, [=](int fd, bool is_stderr) {
            forward_agent_output(fd, is_stderr, sink, token, readers);
        });
        !started)
        return std::move(started).take_error();
    const pid_t pid = child->pid();
    sync.slot->child = std::move(child.value());
    const std::uint64_t run = ++sync.slot->runs;
    auto slot = sync.slot;
    if (!start_thread([=] { monitor_agent_exit(pid, run, slot, sink, readers); })) {
        std::optional<process::Child> held;
        held.swap(sync.slot->child);
        return abandon(*held, "exit monitor");
    }
    return json(nullptr);
}

platform::Result<json> stop_sync(const shell::SyncProc& sync) {
    // The agent is gone before the pause is recorded, so that no last write of its own
    // can replace the pause.
    std::uint64_t runs = 0;
    take_and_stop(sync, &runs);
    const double paused = config::unix_time_seconds();
    const double requested = config::unix_time_seconds();
    // A start that came while the agent was being stopped is newer than this stop: its
    // status stays.
    std::unique_lock<std::mutex> lock;
    if (sync.slot) {
        lock = std::unique_lock(sync.slot->mutex);
        if (sync.slot->runs != runs) return json(nullptr);
    }
    update_agent([&](json& agent) {
        agent["status"] = "paused";
        agent["mode"] = "paused";
        agent["paused_ts"] = paused;
        agent["stop_requested_ts"] = requested;
    });
    return json(nullptr);
}

platform::Result<json> sync_once(const SyncOnceRequest& request, const LogSink& sink) {
    const std::string base = config::normalize_base(request.api_base);
    print_line("[sync_once] api_base=" + base + " root=" + optional_text(request.root_path) +
               " generate_feedback=" + optional_flag(request.generate_feedback));
    auto saved = save_sync_settings(base, request.root_path, request.root_paths, std::nullopt);
    if (!saved) return std::move(saved).take_error();
    const config::DesktopConfig& cfg = *saved;
    auto args = once_args(base, request.generate_feedback, cfg.root_paths);
    auto agent_path = find_sidecar();
    if (!agent_path) {
        emit_sync(sink, "[spawn-once] " + std::string(kAgentMissing));
        return platform::fail(std::string(kAgentMissing));
    }
    const std::string path = agent_path->string();
    emit_sync(sink, "[spawn-once] base=" + base + " root=" + cfg.root_path + " sidecar=" + optional_text(path));
    auto options = agent_spawn_options(*agent_path, args, cfg);
    const char* poll = std::getenv("VELMORA_SYNC_ONCE_POLL_SEC");
    options.env_set["VELMORA_SYNC_ONCE_POLL_SEC"] =
        poll && platform::text::is_valid_utf8(poll) ? std::string(poll) : std::string("30");
    emit_sync(sink, "[spawn-once] using sidecar " + quoted_form(path) + " args=" + list_form(args));
    auto child = spawn_agent(options);
    if (!child) return platform::fail(child.error());
    emit_sync(sink, "[spawn-once] pid=" + std::to_string(child->pid()));

    const std::string token = token_of(cfg);
    auto readers = std::make_shared<ReadersDone>(2);
    auto reader = [sink, token, readers](int fd, bool is_stderr) {
        emit_sync(sink, is_stderr ? "[spawn-once] stderr reader started" : "[spawn-once] stdout reader started");
        read_lines(fd, [&](std::string_view raw) {
            std::string line = redact(raw, token);
            emit_sync(sink, is_stderr ? "[stderr] " + line : line);
        });
        readers->one_done();
    };
    if (auto started = start_output_readers(*child, reader); !started) return std::move(started).take_error();
    auto owned = std::make_shared<process::Child>(std::move(child.value()));
    if (!start_thread([owned, sink, readers] {
            auto reaped = finish_agent(*owned, std::nullopt);
            if (!reaped || !*reaped) return;  // a failed wait sends no exit line
            readers->wait();
            const auto& status = **reaped;
            emit_sync(sink, "[sync-exit] status " + optional_number(status.code));
        }))
        return abandon(*owned, "exit waiter");
    return json(nullptr);
}

platform::Result<json> repair_state_cmd(const RepairRequest& request, const LogSink& sink) {
    config::DesktopConfig cfg = config::read_cfg();
    const std::string base = config::normalize_base(request.api_base.value_or(cfg.base_url));
    // The agent talks to `base`: it gets that base's token, never another's.
    cfg.auth_token = config::token_of_base(cfg, base);
    auto args = repair_args(base, request.process_missing, cfg.root_paths);
    auto agent_path = find_sidecar();
    if (!agent_path) {
        emit_sync(sink, "[repair] " + std::string(kAgentMissing));
        return platform::fail(std::string(kAgentMissing));
    }
    emit_sync(sink, "[repair] base=" + base + " prefer_sidecar=true sidecar=" + optional_text(agent_path->string()) +
                        " args=" + list_form(args));
    auto child = spawn_agent(agent_spawn_options(*agent_path, args, cfg));
    if (!child) return platform::fail(child.error());
    const std::string token = token_of(cfg);
    auto reader = [token](int fd, bool is_stderr) {
        read_lines(fd, [&](std::string_view raw) {
            print_line((is_stderr ? "[repair][stderr] " : "[repair] ") + redact(raw, token));
        });
    };
    if (auto started = start_output_readers(*child, reader); !started) return std::move(started).take_error();
    // Nothing reports a repair run's end, but it is reaped by a waiter of its own.
    auto owned = std::make_shared<process::Child>(std::move(child.value()));
    if (!start_thread([owned] { (void)finish_agent(*owned, std::nullopt); })) return abandon(*owned, "exit waiter");
    return json(nullptr);
}

platform::Result<json> get_status() {
    const auto polled = config::read_state_polled_members();
    const json& state = *polled;
    if (state.is_object())
        if (auto it = state.find("agent"); it != state.end()) return *it;
    return json{{"status", "unknown"}};
}

platform::Result<json> list_pending_remote_deletes() {
    const auto polled = config::read_state_polled_members();
    const json& state = *polled;
    json pending = json::array();
    if (state.is_object())
        if (auto it = state.find("pending_remote_deletes"); it != state.end()) pending = *it;
    const std::uint64_t count = pending.is_array() ? pending.size() : 0;
    return json{{"count", count}, {"pending", pending}};
}

platform::Result<json> estimate_sync() {
    const config::DesktopConfig cfg = config::read_cfg();
    std::vector<std::string> roots = cfg.root_paths;
    if (roots.empty()) roots.push_back(cfg.root_path);
    const auto counts = files::estimate_state_counts(roots);
    return json{{"candidate_count", counts.candidate_count},
                {"new_count", counts.new_count},
                {"changed_count", counts.changed_count},
                {"unchanged_count", counts.unchanged_count},
                {"feedback_count", counts.new_count + counts.changed_count},
                {"roots", roots}};
}

platform::Result<json> test_environment(const std::optional<std::string>& python_path, std::chrono::milliseconds limit) {
    process::SpawnOptions options;
    options.program = python_path.value_or("python");
    options.args = {"-c", "import httpx,watchdog,plyer,velmora_desktop; print('ok')"};
    options.stdin_mode = process::Stream::Null;
    options.stdout_mode = process::Stream::Pipe;
    options.stderr_mode = process::Stream::Pipe;
    options.new_process_group = true;
    auto child = process::spawn(options);
    if (!child) return std::move(child).take_error();

    // Both streams are drained together until they end or the limit passes.
    std::string err_text;
    pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    char buffer[8192];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                if (i == 1) err_text.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;  // closed with the child
            }
        }
    }
    if (!timed_out) {
        auto status = child->wait_for(std::chrono::milliseconds(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count())));
        if (status && *status) {
            if ((*status)->code == 0) return json("ok");
            return platform::fail(platform::text::repair_utf8(err_text));
        }
        if (!status) return std::move(status).take_error();
        timed_out = true;
    }
    (void)child->kill_group();
    (void)child->wait_for(kReapBound);
    return platform::fail("The environment test did not finish within " + platform::http::describe_duration(limit) +
                          "; the interpreter was stopped.");
}

}  // namespace velmora::sync
