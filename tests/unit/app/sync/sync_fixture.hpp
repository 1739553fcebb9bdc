#pragma once
// A private home with settings (one root, a token, no secret store), a collecting
// sync-log sink and helpers for scripted fake agents.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config/config.hpp"
#include "app/config/state.hpp"
#include "app/sync/sync.hpp"
#include "tests/support/temp_home.hpp"

namespace synctest {

namespace fs = std::filesystem;

inline constexpr const char* kToken = "tok-Secret-4711";
// The base the settings are signed in at, where the runs' agents are sent (the token is
// the agent's only for the base it belongs to).
inline constexpr const char* kBase = "https://127.0.0.1:9/api";

// Lines sent to the page, in order. The sink shares the list, so agent threads that
// outlive a test still write somewhere valid.
class Lines {
public:
    velmora::sync::LogSink sink() {
        auto state = state_;
        return [state](const std::string& line) {
            std::lock_guard lock(state->mutex);
            state->lines.push_back(line);
            state->cv.notify_all();
        };
    }
    // Waits until a line containing `part` arrived.
    bool wait_for(const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_for(lock, timeout, [&] {
            for (const auto& l : state_->lines)
                if (l.find(part) != std::string::npos) return true;
            return false;
        });
    }
    std::vector<std::string> all() {
        std::lock_guard lock(state_->mutex);
        return state_->lines;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class SyncTest : public ::testing::Test {
protected:
    SyncTest() {
        root_ = (home_.home() / "Velmora").string();
        fs::create_directories(root_);
        auto cfg = velmora::config::DesktopConfig::defaults();
        cfg.use_keychain = false;
        cfg.base_url = kBase;
        cfg.auth_token = kToken;
        cfg.root_path = root_;
        cfg.root_paths = {root_};
        EXPECT_TRUE(velmora::config::write_cfg(cfg).ok());
        ::unsetenv("VELMORA_SIDECAR");
        ::unsetenv("VELMORA_SYNC_ONCE_POLL_SEC");
    }
    ~SyncTest() override { ::unsetenv("VELMORA_SIDECAR"); }

    // An executable shell script as the agent.
    fs::path agent_script(const std::string& body, const std::string& name = "fake-agent") {
        fs::path path = home_.path() / name;
        testsupport::write_text(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        ::setenv("VELMORA_SIDECAR", path.c_str(), 1);
        return path;
    }

    nlohmann::json agent_status() { return velmora::config::read_state().value("agent", nlohmann::json()); }

    testsupport::TempHome home_;
    std::string root_;
    Lines lines_;
};

// True while a process with this pid exists (a zombie counts as gone).
inline bool process_alive(pid_t pid) {
    std::error_code ec;
    std::string stat;
    {
        FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (!f) return false;
        char buffer[512] = {};
        std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
        std::fclose(f);
        stat.assign(buffer, n);
    }
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

inline bool wait_gone(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Reads an integer the agent script wrote into a file, waiting for it to appear.
inline pid_t read_pid_file(const fs::path& path, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path)) {
            std::string text = testsupport::read_text(path);
            if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

}  // namespace synctest
