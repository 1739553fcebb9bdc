// The account rows of the command table, decoded from page-style argument objects and run
// against the local service.
#include <gtest/gtest.h>

#include "app/config/config.hpp"
#include "app/shell/commands.hpp"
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

}  // namespace
