// The account rows of the command table, decoded from page-style argument objects and run
// against the local service.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <thread>
#include <mutex>

#include "app/config/config.hpp"
#include "app/service/account.hpp"
#include "app/service/profile.hpp"
#include "app/shell/commands.hpp"
#include "platform/desktop/app.hpp"
#include "platform/tasks/runtime.hpp"
#include "service_fixture.hpp"
#include "tests/support/command_rows.hpp"

namespace {

using namespace velmora;

// Runs rows by name with the page's camelCase keys. A bad argument and a failure at the service
// both come back as the result's error text, so tests read either through error().
class AccountRows : public servicetest::LocalServiceTest {
protected:
    platform::Result<nlohmann::json> call(const std::string& name, const nlohmann::json& args) {
        return testsupport::run_row(name, args);
    }
};

TEST_F(AccountRows, PageCallsReachTheService) {
    auto user = svc_.add_user("hana@example.com", "pw-hana");

    // A null authToken decodes as no token, so the request goes out without the header instead of
    // failing on the type.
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
    // The sign-in returns null to the page; the session it opened is found in the saved settings,
    // which is why the next check reads user_id from there.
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
    // repeat(0) keeps the script in force for all the sign-ins; a single-use answer would hang
    // just the first one.
    hung->script("/api/login", Answer::hanging(60000).repeat(0));
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, int> answered;
    std::vector<std::string> order;
    auto dispatch = [&](const std::string& name, nlohmann::json args) {
        // Replies arrive on worker threads, so the mutex guards both the counts and the order. The
        // name is copied because the callback outlives this call, while the rest is captured by
        // reference and must live until the last reply. The success flag is ignored: a failed
        // sign-in counts as answered too.
        auto reply = platform::desktop::Reply::to_function([&, name](bool, nlohmann::json) {
            std::lock_guard l(m);
            ++answered[name];
            order.push_back(name);
            cv.notify_all();
        });
        shell::dispatch_row(*shell::find_command(name), nullptr, shell::SyncProc{},
                            platform::desktop::CommandCall{name, std::move(args), "main", std::move(reply)});
    };
    // The wait is bounded, so a reply that never comes fails the test instead of blocking it. The
    // predicate covers replies that arrived before the wait began.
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
    // Polls for up to 30 seconds (3000 times 10 ms) until the load has settled: of 70 sign-ins, 64
    // are running and 6 are queued. Local commands sent earlier could find a free worker and prove
    // nothing.
    for (int i = 0; i < 3000 && !(busy() == 64 && queued() == kSignIns - 64u); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop also ends when its time is up, so the counts are checked again here.
    ASSERT_EQ(busy(), 64u);
    ASSERT_EQ(queued(), kSignIns - 64u);

    for (int i = 0; i < 3; ++i) {
        dispatch("get_state", nlohmann::json::object());
        dispatch("load_settings", nlohmann::json::object());
    }
    // The outcome is stored, not asserted at once, so that the hung service is stopped first even
    // when the local commands did not answer.
    const bool local_answered = wait_for("get_state", 3) && wait_for("load_settings", 3);
    {
        // The lock lives in its own block because the released sign-ins need the same mutex to
        // report, and wait_for below takes it again on this thread.
        std::lock_guard l(m);
        EXPECT_EQ(answered["login_user"], 0) << "a hung sign-in answered before the service let it go";
    }
    hung.reset();  // stopping the service lets the held requests go
    EXPECT_TRUE(local_answered) << "get_state or load_settings waited behind the hung sign-ins";
    // Waiting for every sign-in also ensures that no callback is left to touch the locals after
    // the test returns.
    ASSERT_TRUE(wait_for("login_user", kSignIns));
    std::lock_guard l(m);
    // 70 sign-ins plus three of each local command make 76 replies, and the first six must all be
    // local ones.
    ASSERT_EQ(order.size(), std::size_t(kSignIns + 6));
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NE(order[i], "login_user") << i;
}

TEST_F(AccountRows, TheAccountFormsAndTheDeviceFlowAnswerThroughTheirRows) {
    auto signup = call("signup_user", {{"apiBase", base()}, {"username", "row@example.com"}, {"name", "Row"},
                                       {"password", "pw-row"}});
    ASSERT_TRUE(signup.ok()) << signup.error();
    EXPECT_TRUE((*signup)["user_id"].is_string());
    // Decoding stops at the missing key, so no sign-up is attempted.
    EXPECT_EQ(call("signup_user", {{"apiBase", base()}, {"username", "x"}, {"password", "p"}}).error(),
              "command signup_user missing required key name");

    // The spaces around the address must not stop the mail: the token read next comes from the
    // service's outbox.
    auto asked = call("request_password_reset", {{"apiBase", base()}, {"email", " row@example.com "}});
    ASSERT_TRUE(asked.ok()) << asked.error();
    std::string token = svc_.outbox().at(0)["token"];
    // This call fails while its arguments are decoded, so the token is not spent and the next call
    // can use it.
    EXPECT_EQ(call("reset_password_user", {{"apiBase", base()}, {"token", token}, {"new_password", "x"}}).error(),
              "command reset_password_user missing required key newPassword")
        << "the snake_case twin is not read";
    auto reset = call("reset_password_user", {{"apiBase", base()}, {"token", token}, {"newPassword", "pw-new"}});
    ASSERT_TRUE(reset.ok()) << reset.error();

    auto start = call("start_google_oauth", {{"apiBase", base()}});
    ASSERT_TRUE(start.ok()) << start.error();
    EXPECT_EQ(call("poll_google_oauth", {{"apiBase", base()}, {"poll_token", "x"}}).error(),
              "command poll_google_oauth missing required key pollToken");
    // The poll token comes from the start call. Nobody has approved the sign-in, so the state is
    // still pending.
    auto poll = call("poll_google_oauth", {{"apiBase", base()}, {"pollToken", (*start)["poll_token"]}});
    ASSERT_TRUE(poll.ok()) << poll.error();
    EXPECT_EQ((*poll)["status"], "pending");
}

TEST_F(AccountRows, ProfileAndFlagsAnswerThroughTheirRows) {
    auto user = svc_.add_user("prow@example.com", "pw-prow", "Pro W");
    // The profile rows below are called without an apiBase, so they depend on the session and
    // address that this sign-in saved.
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
    // The form holds the trimmed name and nothing else: a null role is left out, not sent as an
    // empty value that could overwrite the stored one.
    EXPECT_EQ(svc_.requests("/api/update_user").back().form(), (devservice::testing::HeaderList{{"name", "New Name"}}));
    // With no field given there is nothing to send, and the row says so instead of posting an
    // empty form.
    EXPECT_EQ(call("update_account_profile", nlohmann::json::object()).error(), "No profile fields to update.");

    auto flags = call("update_user_flags", {{"includeOwnDocumentsInFeedback", false}, {"defaultPublish", true}});
    ASSERT_TRUE(flags.ok()) << flags.error();
    EXPECT_TRUE(flags->is_null());
    // The whole body is compared, so a false flag must be written out as "false", not omitted.
    EXPECT_EQ(svc_.requests("/api/update_user").back().body,
              "include_own_documents_in_feedback=false&default_publish=true");
    // The text "true" is not converted to a boolean.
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
    // This token is a marker: a reset signs the program out, so finding it unchanged after each
    // call shows that the reset never began.
    cfg.auth_token = "keep-me";
    ASSERT_TRUE(config::write_cfg(cfg).ok());
    struct Row {
        nlohmann::json opts;
        const char* error;
    };
    // The rows cover a list with more elements than the options have fields, a null inside the
    // options, and text in place of the structure. A null field is an error here, although a null
    // top-level argument counts as absent.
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
    // The reset lists the user's files at this path, so no request here means that its clean-up at
    // the service did not start either.
    EXPECT_TRUE(svc_.requests("/api/load_user_files").empty());
}

TEST(DemoAccount, ANewcomerSeesTheDemoProfileName) {
    // This test stands outside the fixture, so it makes its own home, before anything writes
    // settings, and its own service.
    testsupport::TempHome home;
    devservice::testing::Options options;
    // The option must be set before the service is built, since it is handed to the constructor.
    options.seed_demo = true;
    devservice::testing::DevService demo(options);
    ::setenv("SSL_CERT_FILE", demo.ca_file().c_str(), 1);
    ASSERT_TRUE(service::login_user(demo.api_base(), "demo@velmora.local", "velmora-demo").ok());
    // No address is passed: the profile is loaded from the service that the sign-in just saved.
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
