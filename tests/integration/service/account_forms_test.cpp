// Sign-up, password reset and the device sign-in against the local service over TLS: the
// requests as the service receives them and every error text of the commands.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "app/config/config.hpp"
#include "app/config/keychain.hpp"
#include "app/config/paths.hpp"
#include "app/config/unicode.hpp"
#include "app/service/account.hpp"
#include "platform/http/curl_client.hpp"
#include "service_fixture.hpp"

namespace {

using devservice::testing::Answer;
using namespace velmora;
using Command = std::function<platform::Result<nlohmann::json>(const std::string& base)>;

// Adds a view of the config file to the service fixture, so a test can check what a command sent
// and also whether it left anything on disk.
class AccountForms : public servicetest::LocalServiceTest {
protected:
    // A missing file reads as an empty text, so comparing with "" checks that nothing was written,
    // and comparing with an earlier copy checks that nothing changed.
    static std::string config_file() {
        return std::filesystem::exists(config::cfg_path()) ? testsupport::read_text(config::cfg_path()) : "";
    }
};

TEST_F(AccountForms, SignUpSendsTheFormUnchangedAndHandsBackTheReply) {
    std::string typed = base().substr(std::string("https://").size()) + "/";
    auto result = service::signup_user(typed, "new@example.com", "  New Person ", " pw ");
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(result->is_object());
    EXPECT_TRUE((*result)["message"].is_string());
    EXPECT_TRUE((*result)["user_id"].is_string());

    auto sent = svc_.requests("/api/sign-up");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // The raw text is compared. nlohmann::json keeps object keys sorted, hence the alphabetical
    // order. The two fields the caller cannot give are sent as null, and the blanks around the
    // name and password stay.
    EXPECT_EQ(sent[0].body,
              R"({"groups":null,"name":"  New Person ","password":" pw ","referral_code":null,"username":"new@example.com"})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // Sign-up happens before there is an account, so the request must carry no token.
    EXPECT_FALSE(sent[0].header("Auth-Token"));
    EXPECT_EQ(config_file(), "") << "sign-up stores nothing";

    // The account exists: its password signs in.
    EXPECT_TRUE(service::login_user(base(), "new@example.com", " pw ").ok());

    // Empty texts are sent as they are; the service decides.
    svc_.clear_requests();
    auto empty = service::signup_user(base(), "", "", "");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(svc_.requests("/api/sign-up").at(0).body,
              R"({"groups":null,"name":"","password":"","referral_code":null,"username":""})");
    // Only the start is fixed: the command's label, the full address and the status. The detail
    // that follows is the service's wording.
    EXPECT_EQ(empty.error().rfind("Sign-up failed at " + url("/sign-up") + ": 422 Unprocessable Content ", 0), 0u)
        << empty.error();
}

// The failure texts shared by the four commands that post a form through our loop.
TEST_F(AccountForms, PostedFormsFailWithTheirOwnTexts) {
    // The commands have two names in their texts. The label is used when the redirect loop gives
    // up, the failure when an answer has an error status: the reset request says "Forgot password
    // failed: too many redirects" but "Password reset request failed at ...".
    struct Cmd {
        const char* name;
        const char* path;
        const char* label;    // in the loop's texts
        const char* failure;  // "{failure} failed at ..."
        Command run;
    };
    const Cmd commands[] = {
        {"signup_user", "/sign-up", "Sign-up", "Sign-up",
         [](const std::string& b) { return service::signup_user(b, "x@example.com", "X", "pw"); }},
        {"request_password_reset", "/forgot-password", "Forgot password", "Password reset request",
         [](const std::string& b) { return service::request_password_reset(b, "x@example.com"); }},
        {"reset_password_user", "/reset-password", "Reset password", "Password reset",
         [](const std::string& b) { return service::reset_password_user(b, "tok", "pw"); }},
        {"start_google_oauth", "/auth/google/device/start", "Google OAuth start", "Google OAuth start",
         [](const std::string& b) { return service::start_google_oauth(b); }},
    };
    for (const auto& cmd : commands) {
        SCOPED_TRACE(cmd.name);
        // Scripts and the request log use the path with /api, while url() takes it without, so
        // both forms are kept.
        const std::string path = std::string("/api") + cmd.path;
        const std::string at = url(cmd.path);
        // The count covers the command's own path; a request that follows a redirect elsewhere is
        // not in it. With prefix set, just the start of the error is compared, for texts that end
        // in the JSON parser's or the service's words.
        struct Row {
            const char* name;
            std::vector<Answer> script;
            std::string error;
            bool prefix = false;
            size_t requests = 1;
        };
        // A JSON error body gives its detail, and plain text is trimmed. 600 opening brackets pass
        // the nesting limit of 512. With repeat(0) the redirect answers all four requests: the
        // first and three followed ones. After a redirect to another path, the error names the
        // address finally reached, not the first one.
        const Row rows[] = {
            {"detail", {Answer::json(400, {{"detail", "Bad things"}})},
             std::string(cmd.failure) + " failed at " + at + ": 400 Bad Request Bad things"},
            {"plain_text", {Answer::text(503, "  down for a while \n")},
             std::string(cmd.failure) + " failed at " + at + ": 503 Service Unavailable down for a while"},
            {"empty_2xx", {Answer::text(200, "")}, "Invalid JSON from " + at + ": ", true},
            {"html_2xx", {Answer::text(200, "<html/>", "text/html")}, "Invalid JSON from " + at + ": [json.exception", true},
            {"too_deep", {Answer::text(200, std::string(600, '['))},
             "Invalid JSON from " + at + ": JSON nested deeper than 512 levels"},
            {"redirect_loop", {Answer::redirect(307, path).repeat(0)},
             std::string(cmd.label) + " failed: too many redirects", false, 4},
            {"redirect_without_location", {Answer::text(301, "")},
             std::string(cmd.label) + " redirect (301 Moved Permanently) from " + at + " with no Location header"},
            {"redirect_then_error", {Answer::redirect(308, "/api/elsewhere")},
             std::string(cmd.failure) + " failed at " + url("/elsewhere") + ": 404 Not Found ", true, 1},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            // An answer left from the row before, such as the endless redirect, would otherwise
            // still meet this row's request.
            svc_.clear_scripts();
            svc_.clear_requests();
            for (const auto& answer : row.script) svc_.script(path, answer);
            auto result = cmd.run(base());
            ASSERT_FALSE(result.ok());
            servicetest::expect_error_text(result.error(), row.error, row.prefix);
            EXPECT_EQ(svc_.requests(path).size(), row.requests);
        }
        // A redirect re-sends the same POST and body to the new address.
        svc_.clear_requests();
        svc_.script(path, Answer::redirect(307, "/api/moved"));
        svc_.script("/api/moved", Answer::json(200, {{"ok", true}}));
        auto moved = cmd.run(base());
        ASSERT_TRUE(moved.ok()) << moved.error();
        EXPECT_EQ(*moved, (nlohmann::json{{"ok", true}}));
        auto sent = svc_.requests();
        // The log is read without a path, so it holds both requests in order: the first at the
        // command's path, the second at the new address.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].method, "POST");
        EXPECT_EQ(sent[1].body, sent[0].body);

        // No answer at all: the client's own text.
        auto blank = cmd.run("  ");
        // A blank base trims to nothing, so the URL is the bare path, as in "builder error:
        // invalid URL (/sign-up)". It fails while being built, before any request.
        EXPECT_EQ(blank.error(), std::string("builder error: invalid URL (") + cmd.path + ")");
    }
    // Holds after the successful calls too: none of the four commands writes to the config.
    EXPECT_EQ(config_file(), "");
}

TEST_F(AccountForms, PasswordResetValidatesThenPostsTrimmedValues) {
    struct Row {
        const char* name;
        Command run;
        std::string error;  // empty: sent
    };
    // Tabs and line breaks count as blank. When both values are missing, the token is reported,
    // because it is checked before the password.
    const Row refused[] = {
        {"blank_email", [](const std::string& b) { return service::request_password_reset(b, " \t\n"); },
         "Email is required"},
        {"empty_email", [](const std::string& b) { return service::request_password_reset(b, ""); },
         "Email is required"},
        {"token_first", [](const std::string& b) { return service::reset_password_user(b, "", ""); },
         "Reset token is required"},
        {"blank_token", [](const std::string& b) { return service::reset_password_user(b, "  ", "pw"); },
         "Reset token is required"},
        {"blank_password", [](const std::string& b) { return service::reset_password_user(b, "tok", "   "); },
         "New password is required"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.run(base()).error(), row.error);
    }
    EXPECT_TRUE(svc_.requests().empty()) << "a failed validation sends nothing";

    // The whole flow against the service: the e-mail's token sets the password.
    svc_.add_user("forgot@example.com", "old-pw");
    // The address is trimmed before it is sent; the body checked below has no blanks around it.
    auto asked = service::request_password_reset(base(), "  forgot@example.com ");
    ASSERT_TRUE(asked.ok()) << asked.error();
    EXPECT_TRUE((*asked)["message"].is_string());
    EXPECT_EQ(svc_.requests("/api/forgot-password").at(0).body, R"({"email":"forgot@example.com"})");
    auto outbox = svc_.outbox();
    ASSERT_EQ(outbox.size(), 1u);
    // The token is taken from the service's outbox, where the user would have read it in the
    // e-mail. The command's reply is checked for its message alone.
    std::string token = outbox[0]["token"];

    // The two values are treated differently: the token loses the blank and the line break around
    // it, while the password goes out as typed, though one made of blanks alone is refused. The
    // sign-in below works with the same blanks.
    auto reset = service::reset_password_user(base(), " " + token + "\n", " new pw ");
    ASSERT_TRUE(reset.ok()) << reset.error();
    EXPECT_TRUE((*reset)["message"].is_string());
    EXPECT_EQ(svc_.requests("/api/reset-password").at(0).body,
              R"({"new_password":" new pw ","token":")" + token + R"("})");
    EXPECT_TRUE(service::login_user(base(), "forgot@example.com", " new pw ").ok());

    // The token was used up by the reset above, so a second use is refused with 400.
    auto reused = service::reset_password_user(base(), token, "again");
    EXPECT_EQ(reused.error().rfind("Password reset failed at " + url("/reset-password") + ": 400 Bad Request ", 0), 0u)
        << reused.error();
}

// Plays the two other sides of the device sign-in: the user who decides on the approval page, and
// an earlier session that a poll may or may not replace. The commands themselves do the starting
// and polling.
class DeviceFlow : public AccountForms {
protected:
    // Answers the service's approval page as the user's browser would (the HTML form).
    int decide(const std::string& auth_url, const std::string& username, const std::string& password,
               const std::string& decision = "approve") {
        // The attempt's code is cut from the address given to the user, so the decision belongs to
        // that same attempt. The match points into auth_url, which has to stay alive while code is
        // used.
        std::smatch code;
        EXPECT_TRUE(std::regex_search(auth_url, code, std::regex("code=([A-Za-z0-9_-]+)"))) << auth_url;
        auto client = platform::http::CurlClient::create();
        EXPECT_TRUE(client.ok());
        platform::http::Request request;
        request.method = "POST";
        request.url = url("/auth/google/device/approve");
        request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        request.body = platform::http::form_encode(
            {{"code", code[1].str()}, {"username", username}, {"password", password}, {"decision", decision}});
        auto answer = (*client)->send(request);
        EXPECT_TRUE(answer.ok());
        // 0 stands for no answer at all. It is no HTTP status, so the callers' comparison with 200
        // fails.
        return answer.ok() ? answer.response().status : 0;
    }

    // A previous sign-in of another user, with the token in the file.
    static void sign_in_previously(const std::string& base) {
        // Base, token and user id all differ from those of the tests, so a partly replaced session
        // shows up.
        servicetest::write_session(base, "previous-token", "previous-user", /*keychain=*/false);
    }
};

TEST_F(DeviceFlow, StartPollApproveAndPollAgainSignsIn) {
    auto user = svc_.add_user("google@example.com", "pw-google");
    auto start = service::start_google_oauth(base() + "//");
    ASSERT_TRUE(start.ok()) << start.error();
    for (const char* key : {"auth_url", "poll_token", "expires_at"}) EXPECT_TRUE((*start)[key].is_string()) << key;
    auto started = svc_.requests("/api/auth/google/device/start");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].method, "POST");
    // There is nothing to send yet, but the body is an empty JSON object, which fits the JSON
    // content type checked below.
    EXPECT_EQ(started[0].body, "{}");
    EXPECT_EQ(started[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(started[0].header("Auth-Token"));

    const std::string poll_token = (*start)["poll_token"];
    // The blanks around the token are removed before it goes into the query, as the exact pair
    // checked below shows.
    auto pending = service::poll_google_oauth(base(), "  " + poll_token + " ");
    ASSERT_TRUE(pending.ok()) << pending.error();
    EXPECT_EQ(*pending, (nlohmann::json{{"status", "pending"}}));
    auto polled = svc_.requests("/api/auth/google/device/poll");
    ASSERT_EQ(polled.size(), 1u);
    EXPECT_EQ(polled[0].method, "GET");
    EXPECT_EQ(polled[0].query_params(), (devservice::testing::HeaderList{{"poll_token", poll_token}}));
    EXPECT_FALSE(polled[0].header("Auth-Token"));
    EXPECT_EQ(config_file(), "") << "a pending poll writes nothing";

    // The decision has to come between the two polls: before it the answer is pending, after it
    // the poll completes and stores the session.
    ASSERT_EQ(decide((*start)["auth_url"], "google@example.com", "pw-google"), 200);
    auto done = service::poll_google_oauth(base(), poll_token);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ((*done)["status"], "complete");
    auto cfg = config::read_cfg();
    EXPECT_EQ(cfg.base_url, base());
    EXPECT_EQ(cfg.auth_token, (*done)["auth_token"].get<std::string>());
    EXPECT_EQ(cfg.user_id, user.user_id);
    // The cache is emptied so that the lookup below has to read the secret store; otherwise it
    // could return the value remembered in this process.
    config::KEYCHAIN_CACHE().clear();
    EXPECT_EQ(config::keychain_get_token(base()), cfg.auth_token) << "the token went to the secret store";
    // Asks the service itself, which shows that the stored token is accepted and not merely well
    // formed.
    EXPECT_EQ(service::check_auth_status(base(), cfg.auth_token).value(), 200);

    // The service hands the token out once; the next poll says so and changes nothing.
    std::string before = config_file();
    auto again = service::poll_google_oauth(base(), poll_token);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ((*again)["status"], "consumed");
    // A consumed answer must not disturb the session: the file is the same as after the completed
    // poll.
    EXPECT_EQ(config_file(), before);

    // A declined attempt is answered as such.
    auto second = service::start_google_oauth(base());
    // Declining works without a username or password, so both are empty.
    ASSERT_EQ(decide((*second)["auth_url"], "", "", "deny"), 200);
    auto denied = service::poll_google_oauth(base(), (*second)["poll_token"].get<std::string>());
    ASSERT_TRUE(denied.ok()) << denied.error();
    EXPECT_EQ((*denied)["status"], "denied");
    // The completed poll put a token into the secret store; removing it keeps it from outlasting
    // this test.
    config::keychain_delete_token(base());
}

TEST_F(DeviceFlow, PollRepliesDecideCompletion) {
    // The stored user id has a meaning only where stores is true. A row with an error expects the
    // command to fail although the service answered 200.
    struct Row {
        const char* name;
        nlohmann::json reply;
        bool stores;                          // the token and base are written
        std::optional<std::string> user_id;   // stored user id when stores
        std::string error = {};               // the command's error instead
    };
    // A usable token is what gets stored, whatever the status: pending with "t4" is saved. Without
    // one, "complete" in any case is an error, but the status is not trimmed, so " complete" is
    // passed on as an ordinary reply. Blank or numeric tokens count as none, and a blank or
    // numeric user id is stored as no id.
    const Row rows[] = {
        {"complete", {{"status", "complete"}, {"auth_token", "t1"}, {"user_id", "u1"}}, true, "u1"},
        {"capitals", {{"status", "COMPLETE"}, {"auth_token", " t2 \n"}, {"user_id", " u2 "}}, true, "u2"},
        {"mixed_case", {{"status", "CoMpLeTe"}, {"auth_token", "t3"}, {"user_id", "u3"}}, true, "u3"},
        {"pending_with_token", {{"status", "pending"}, {"auth_token", "t4"}, {"user_id", "u4"}}, true, "u4"},
        {"no_status_with_token", {{"auth_token", "t5"}}, true, std::nullopt},
        {"numeric_user_id", {{"status", "complete"}, {"auth_token", "t6"}, {"user_id", 7}}, true, std::nullopt},
        {"blank_user_id", {{"status", "complete"}, {"auth_token", "t7"}, {"user_id", "  "}}, true, std::nullopt},
        {"padded_status_no_token", {{"status", " complete"}}, false, std::nullopt},
        {"pending", {{"status", "pending"}}, false, std::nullopt},
        {"blank_token_pending", {{"status", "pending"}, {"auth_token", "   "}}, false, std::nullopt},
        {"status_not_text", {{"status", 1}}, false, std::nullopt},
        {"array", nlohmann::json::array({"complete", "t"}), false, std::nullopt},
        {"plain_text", "complete", false, std::nullopt},
        {"complete_without_token", {{"status", "complete"}}, false, std::nullopt,
         "Google OAuth completed without auth token"},
        {"complete_blank_token", {{"status", "complete"}, {"auth_token", " "}}, false, std::nullopt,
         "Google OAuth completed without auth token"},
        {"complete_numeric_token", {{"status", "complete"}, {"auth_token", 5}}, false, std::nullopt,
         "Google OAuth completed without auth token"},
    };
    const std::string poll = "/api/auth/google/device/poll";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Puts the same earlier session back for each row, so that a session stored by one row
        // cannot make the next one pass.
        sign_in_previously("https://previous.velmora.example/api");
        std::string before = config_file();
        svc_.script(poll, Answer::json(200, row.reply));
        auto result = service::poll_google_oauth(base(), "pt");
        if (!row.error.empty()) {
            EXPECT_EQ(result.error(), row.error);
            // The failure must leave the earlier sign-in as it was, not half replaced.
            EXPECT_EQ(config_file(), before);
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(*result, row.reply) << "the reply is handed back unchanged";
        if (!row.stores) {
            EXPECT_EQ(config_file(), before);
            continue;
        }
        auto cfg = config::read_cfg();
        EXPECT_EQ(cfg.base_url, base());
        // The reply is returned untouched but the stored token is trimmed: " t2 \n" in the reply
        // is saved as "t2".
        std::string expected_token(config::trim_unicode(row.reply["auth_token"].get<std::string>()));
        EXPECT_EQ(cfg.auth_token, expected_token);
        EXPECT_EQ(cfg.user_id, row.user_id) << "no user id in the reply: the previous user's id does not stay";
    }
}

TEST_F(DeviceFlow, PollFailures) {
    const std::string poll = "/api/auth/google/device/poll";
    const std::string at = url("/auth/google/device/poll");
    struct Row {
        const char* name;
        std::vector<Answer> script;
        std::string token;
        std::string error;
        bool prefix = false;
        size_t requests = 1;
    };
    // An empty script leaves the answer to the service, which gives its own 404 for "nope"; the
    // blank token never gets that far and sends 0 requests. The redirect error names the address
    // without its query, while the dropped connection's text includes ?poll_token=pt.
    const Row rows[] = {
        {"blank_token", {}, " \t ", "poll_token is required", false, 0},
        {"unknown_attempt", {}, "nope", "Google OAuth poll failed (404 Not Found): Unknown sign-in attempt"},
        {"server_error", {Answer::text(500, " boom ")}, "pt", "Google OAuth poll failed (500 Internal Server Error): boom"},
        {"empty_2xx", {Answer::text(200, "")}, "pt", "Invalid JSON from " + at + ": ", true},
        {"html_2xx", {Answer::text(200, "<p>", "text/html")}, "pt", "Invalid JSON from " + at + ": [json", true},
        {"four_redirects", {Answer::redirect(302, poll).repeat(4)}, "pt",
         "error following redirect for url (" + at + "): more than 3 redirects", false, 4},
        {"dropped", {Answer::dropped()}, "pt", "error sending request for url (" + at + "?poll_token=pt): ", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        svc_.clear_scripts();
        svc_.clear_requests();
        for (const auto& answer : row.script) svc_.script(poll, answer);
        auto result = service::poll_google_oauth(base(), row.token);
        ASSERT_FALSE(result.ok());
        servicetest::expect_error_text(result.error(), row.error, row.prefix);
        EXPECT_EQ(svc_.requests(poll).size(), row.requests);
    }
    // Three redirects are followed by the client itself, with the query of each Location.
    svc_.clear_requests();
    // Each Location carries the poll token itself. The last status, 307, is followed like the 301
    // and 302 before it.
    svc_.script(poll, Answer::redirect(301, "/api/p1?poll_token=pt"));
    svc_.script("/api/p1", Answer::redirect(302, "/api/p2?poll_token=pt"));
    svc_.script("/api/p2", Answer::redirect(307, "/api/p3?poll_token=pt"));
    svc_.script("/api/p3", Answer::json(200, {{"status", "pending"}}));
    auto followed = service::poll_google_oauth(base(), "pt");
    ASSERT_TRUE(followed.ok()) << followed.error();
    // The first request and three followed redirects make four, the most that gets through; the
    // four_redirects row above shows one more failing.
    EXPECT_EQ(svc_.requests().size(), 4u);
    // Covers the failures above as well as the pending answer: none of them created a config file.
    EXPECT_EQ(config_file(), "");
}

}  // namespace
