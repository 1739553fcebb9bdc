// The account rows of the command table, decoded from page-style argument objects and run
// against the local service.
#include <gtest/gtest.h>

#include "app/config/config.hpp"
#include "app/service/account.hpp"
#include "app/service/profile.hpp"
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

TEST_F(AccountRows, TheAccountFormsAndTheDeviceFlowAnswerThroughTheirRows) {
    auto signup = call("signup_user", {{"apiBase", base()}, {"username", "row@example.com"}, {"name", "Row"},
                                       {"password", "pw-row"}});
    ASSERT_TRUE(signup.ok()) << signup.error();
    EXPECT_TRUE((*signup)["user_id"].is_string());
    EXPECT_EQ(call("signup_user", {{"apiBase", base()}, {"username", "x"}, {"password", "p"}}).error(),
              "command signup_user missing required key name");

    auto asked = call("request_password_reset", {{"apiBase", base()}, {"email", " row@example.com "}});
    ASSERT_TRUE(asked.ok()) << asked.error();
    std::string token = svc_.outbox().at(0)["token"];
    EXPECT_EQ(call("reset_password_user", {{"apiBase", base()}, {"token", token}, {"new_password", "x"}}).error(),
              "command reset_password_user missing required key newPassword")
        << "the snake_case twin is not read";
    auto reset = call("reset_password_user", {{"apiBase", base()}, {"token", token}, {"newPassword", "pw-new"}});
    ASSERT_TRUE(reset.ok()) << reset.error();

    auto start = call("start_google_oauth", {{"apiBase", base()}});
    ASSERT_TRUE(start.ok()) << start.error();
    EXPECT_EQ(call("poll_google_oauth", {{"apiBase", base()}, {"poll_token", "x"}}).error(),
              "command poll_google_oauth missing required key pollToken");
    auto poll = call("poll_google_oauth", {{"apiBase", base()}, {"pollToken", (*start)["poll_token"]}});
    ASSERT_TRUE(poll.ok()) << poll.error();
    EXPECT_EQ((*poll)["status"], "pending");
}

TEST_F(AccountRows, ProfileAndFlagsAnswerThroughTheirRows) {
    auto user = svc_.add_user("prow@example.com", "pw-prow", "Pro W");
    ASSERT_TRUE(call("login_user", {{"apiBase", base()}, {"username", "prow@example.com"}, {"password", "pw-prow"}}).ok());

    auto loaded = call("load_account_profile", nlohmann::json::object());
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ((*loaded)["name"], "Pro W");
    EXPECT_EQ((*loaded)["user_id"], user.user_id);
    EXPECT_EQ(call("load_account_profile", {{"apiBase", nullptr}}).value(), *loaded) << "null is absent";
    EXPECT_EQ(call("load_account_profile", {{"apiBase", 5}}).error(),
              "invalid args `apiBase` for command `load_account_profile`: invalid type: integer `5`, expected a string");

    auto updated = call("update_account_profile", {{"name", " New Name "}, {"role", nullptr}});
    ASSERT_TRUE(updated.ok()) << updated.error();
    EXPECT_EQ((*updated)["name"], "New Name");
    EXPECT_EQ(svc_.requests("/api/update_user").back().form(), (devservice::testing::HeaderList{{"name", "New Name"}}));
    EXPECT_EQ(call("update_account_profile", nlohmann::json::object()).error(), "No profile fields to update.");

    auto flags = call("update_user_flags", {{"includeOwnDocumentsInFeedback", false}, {"defaultPublish", true}});
    ASSERT_TRUE(flags.ok()) << flags.error();
    EXPECT_TRUE(flags->is_null());
    EXPECT_EQ(svc_.requests("/api/update_user").back().body,
              "include_own_documents_in_feedback=false&default_publish=true");
    EXPECT_EQ(call("update_user_flags", {{"includeOwnDocumentsInFeedback", false}, {"defaultPublish", "true"}}).error(),
              "invalid args `defaultPublish` for command `update_user_flags`: invalid type: string \"true\", expected "
              "a boolean");
    EXPECT_EQ(call("update_user_flags", {{"defaultPublish", true}}).error(),
              "command update_user_flags missing required key includeOwnDocumentsInFeedback");
    ASSERT_TRUE(call("logout_user", nlohmann::json::object()).ok());
}

TEST_F(AccountRows, ResetOptionsThatCannotBeReadStopTheResetBeforeAnything) {
    auto cfg = config::read_cfg();
    cfg.use_keychain = false;
    cfg.auth_token = "keep-me";
    ASSERT_TRUE(config::write_cfg(cfg).ok());
    struct Row {
        nlohmann::json opts;
        const char* error;
    };
    const Row rows[] = {
        {nlohmann::json::array({true, true, true, true}),
         "invalid args `opts` for command `reset_user_data`: invalid length 4, expected fewer elements in array"},
        {{{"delete_account", nullptr}},
         "invalid args `opts` for command `reset_user_data`: invalid type: null, expected a boolean"},
        {"everything",
         "invalid args `opts` for command `reset_user_data`: invalid type: string \"everything\", expected struct "
         "ResetUserDataOptions"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.opts.dump());
        EXPECT_EQ(call("reset_user_data", {{"opts", row.opts}}).error(), row.error);
        EXPECT_EQ(config::read_cfg().auth_token, "keep-me") << "nothing was reset";
    }
    EXPECT_TRUE(svc_.requests("/api/load_user_files").empty());
}

TEST(DemoAccount, ANewcomerSeesTheDemoProfileName) {
    testsupport::TempHome home;
    devservice::testing::Options options;
    options.seed_demo = true;
    devservice::testing::DevService demo(options);
    ::setenv("SSL_CERT_FILE", demo.ca_file().c_str(), 1);
    ASSERT_TRUE(service::login_user(demo.api_base(), "demo@velmora.local", "velmora-demo").ok());
    auto profile = service::load_account_profile(std::nullopt);
    ASSERT_TRUE(profile.ok()) << profile.error();
    EXPECT_EQ((*profile)["signed_in"], true);
    EXPECT_EQ((*profile)["name"], "Dana Demo");
    EXPECT_EQ((*profile)["username"], "demo@velmora.local");
    EXPECT_EQ((*profile)["role"], "Researcher");
    EXPECT_FALSE((*profile)["profile_image_url"].get<std::string>().empty());
    ASSERT_TRUE(service::logout_user().ok());
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
