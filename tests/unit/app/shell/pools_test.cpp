// The dispatcher's two pools: commands that wait on the network run apart from the ones
// that read local files, so any number of hung service calls cannot keep get_state or
// load_settings waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/commands.hpp"
#include "platform/desktop/app.hpp"
#include "tests/support/temp_home.hpp"

using nlohmann::json;
using namespace std::chrono_literals;
using namespace velmora::shell;
namespace desktop = platform::desktop;

namespace {

// Every answer the calls of one test gave, in the order they came.
struct Answers {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, bool>> order;  // command name, ok

    desktop::Reply reply_for(std::string name) {
        return desktop::Reply::to_function([this, name](bool ok, json) {
            std::lock_guard l(m);
            order.emplace_back(name, ok);
            cv.notify_all();
        });
    }
    std::size_t count(const std::string& name) {
        std::lock_guard l(m);
        std::size_t n = 0;
        for (const auto& a : order) n += a.first == name;
        return n;
    }
    // Waits until `n` answers of `name` came; the limit only keeps a broken build from hanging.
    bool wait_for(const std::string& name, std::size_t n, std::chrono::seconds limit = 60s) {
        std::unique_lock l(m);
        return cv.wait_for(l, limit, [&] {
            std::size_t c = 0;
            for (const auto& a : order) c += a.first == name;
            return c >= n;
        });
    }
};

// Holds the fake service calls until released; released at the latest when the test ends.
struct Gate {
    std::promise<void> opener;
    std::shared_future<void> opened = opener.get_future().share();
    std::atomic<int> waiting{0};
    std::once_flag once;
    void wait() {
        ++waiting;
        opened.wait();
    }
    void release() {
        std::call_once(once, [this] { opener.set_value(); });
    }
};

void call(const CommandRow& row, json args, Answers& answers) {
    dispatch_row(row, nullptr, SyncProc{},
                 desktop::CommandCall{std::string(row.name), std::move(args), "main", answers.reply_for(std::string(row.name))});
}

class CommandPools : public testsupport::TempHomeTest {};

}  // namespace

TEST_F(CommandPools, LocalCommandsAnswerWhileTwoHundredServiceCallsHang) {
    Gate gate;
    Answers answers;
    const CommandRow hung = command(
        "hung_service_call",
        [&gate] {
            gate.wait();
            return platform::Result<json>(json(nullptr));
        },
        kNetwork);
    constexpr std::size_t kHung = 200;
    // However the test ends, the hung calls are let go and answer before the gate and the
    // answers go out of scope.
    struct Release {
        Gate& gate;
        Answers& answers;
        ~Release() {
            gate.release();
            answers.wait_for("hung_service_call", kHung);
        }
    } release{gate, answers};

    for (std::size_t i = 0; i < kHung; ++i) call(hung, json::object(), answers);
    // The network pool takes as many as its cap allows; the rest queue there.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (gate.waiting.load() < 64 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(gate.waiting.load(), 64);

    const CommandRow& get_state = *find_command("get_state");
    const CommandRow& load_settings = *find_command("load_settings");
    for (int i = 0; i < 3; ++i) {
        call(get_state, json::object(), answers);
        call(load_settings, json::object(), answers);
    }
    ASSERT_TRUE(answers.wait_for("get_state", 3)) << "get_state waited behind the hung service calls";
    ASSERT_TRUE(answers.wait_for("load_settings", 3)) << "load_settings waited behind the hung service calls";
    {
        std::lock_guard l(answers.m);
        for (const auto& [name, ok] : answers.order) {
            EXPECT_NE(name, "hung_service_call") << "a hung call answered before it was let go";
            EXPECT_TRUE(ok) << name;
        }
    }
    EXPECT_EQ(gate.waiting.load(), 64) << "the hung calls spread beyond the network pool's cap";

    // Let go, every hung call answers, the queued ones too.
    gate.release();
    ASSERT_TRUE(answers.wait_for("hung_service_call", kHung));
    EXPECT_EQ(answers.count("hung_service_call"), kHung);
    EXPECT_EQ(gate.waiting.load(), int(kHung));
}
