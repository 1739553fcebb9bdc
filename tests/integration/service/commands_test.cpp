// The account rows of the command table, decoded from page-style argument objects and run
// against the local service.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <thread>
#include <mutex>

#include "app/config/config.hpp"
#include "app/shell/commands.hpp"
#include "platform/desktop/app.hpp"
#include "platform/tasks/runtime.hpp"
#include "service_fixture.hpp"

namespace {

using namespace velmora;

class AccountRows : public servicetest::LocalServiceTest {
protected:
    platform::Result<nlohmann::json> call(const std::string& name, const nlohmann::json& args) {
        const shell::CommandRow* row = shell::find_command(name);
        if (!row) return platform::fail("no row " + name);
        auto decoded = shell::decode_args(*row, args);
        if (!decoded.ok()) return decoded;
        return shell::run_command(*row, shell::Invocation(name, *decoded, nullptr, shell::SyncProc{}));
    }
};

TEST_F(AccountRows, PageCallsReachTheService) {
    auto user = svc_.add_user("hana@example.com", "pw-hana");

    auto caps = call("check_capabilities", {{"apiBase", base()}, {"authToken", nullptr}});
    ASSERT_TRUE(caps.ok()) << caps.error();
    EXPECT_EQ(*caps, 200);
    EXPECT_FALSE(svc_.requests("/api/capabilities").at(0).header("Auth-Token"));

    EXPECT_EQ(call("check_auth_status", {{"apiBase", base()}}).error(), "missing auth_token");
    EXPECT_EQ(call("check_auth_status", {{"apiBase", base()}, {"auth_token", user.auth_token}}).error(),
              "missing auth_token")
        << "the snake_case twin is not read";
    auto status = call("check_auth_status", {{"apiBase", base()}, {"authToken", user.auth_token}});
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status, 200);

    auto login = call("login_user", {{"apiBase", base()}, {"username", "hana@example.com"}, {"password", "pw-hana"}});
    ASSERT_TRUE(login.ok()) << login.error();
    EXPECT_TRUE(login->is_null());
    EXPECT_EQ(config::read_cfg().user_id, user.user_id);

    auto logout = call("logout_user", nlohmann::json::object());
    ASSERT_TRUE(logout.ok()) << logout.error();
    EXPECT_TRUE(logout->is_null());
    EXPECT_FALSE(config::read_cfg().auth_token);
}

// Sign-ins that hang at the service fill only the network pool: local commands still
// answer, through the dispatcher as the page's calls go, before any hung call returns.
TEST_F(AccountRows, LocalCommandsAnswerWhileSignInsHang) {
    using devservice::testing::Answer;
    // The sign-ins hang at a second service, whose workers they take up all of: its control
    // interface cannot answer meanwhile, so it is stopped to let them go.
    auto hung = std::make_unique<devservice::testing::DevService>();
    trust_also(*hung);
    hung->script("/api/login", Answer::hanging(60000).repeat(0));
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, int> answered;
    std::vector<std::string> order;
    auto dispatch = [&](const std::string& name, nlohmann::json args) {
        auto reply = platform::desktop::Reply::to_function([&, name](bool, nlohmann::json) {
            std::lock_guard l(m);
            ++answered[name];
            order.push_back(name);
            cv.notify_all();
        });
        shell::dispatch_row(*shell::find_command(name), nullptr, shell::SyncProc{},
                            platform::desktop::CommandCall{name, std::move(args), "main", std::move(reply)});
    };
    auto wait_for = [&](const std::string& name, int n) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(90), [&] { return answered[name] >= n; });
    };
    constexpr int kSignIns = 70;
    const std::string hung_base = hung->api_base();
    for (int i = 0; i < kSignIns; ++i)
        dispatch("login_user", {{"apiBase", hung_base}, {"username", "u" + std::to_string(i)}, {"password", "p"}});
    // The sign-ins take up as many workers as a pool may have (64, whichever pool they run
    // in) and the rest queue behind them.
    auto& local = platform::tasks::shared(platform::tasks::Pool::Local);
    auto& network = platform::tasks::shared(platform::tasks::Pool::Network);
    auto busy = [&] { return local.busy_count() + network.busy_count(); };
    auto queued = [&] { return local.queued_count() + network.queued_count(); };
    for (int i = 0; i < 3000 && !(busy() == 64 && queued() == kSignIns - 64u); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(busy(), 64u);
    ASSERT_EQ(queued(), kSignIns - 64u);

    for (int i = 0; i < 3; ++i) {
        dispatch("get_state", nlohmann::json::object());
        dispatch("load_settings", nlohmann::json::object());
    }
    const bool local_answered = wait_for("get_state", 3) && wait_for("load_settings", 3);
    {
        std::lock_guard l(m);
        EXPECT_EQ(answered["login_user"], 0) << "a hung sign-in answered before the service let it go";
    }
    hung.reset();  // stopping the service lets the held requests go
    EXPECT_TRUE(local_answered) << "get_state or load_settings waited behind the hung sign-ins";
    ASSERT_TRUE(wait_for("login_user", kSignIns));
    std::lock_guard l(m);
    ASSERT_EQ(order.size(), std::size_t(kSignIns + 6));
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NE(order[i], "login_user") << i;
}

}  // namespace
