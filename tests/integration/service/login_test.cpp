// Sign-in and sign-out against the local service over TLS, with the real settings file
// and the session's real gnome-keyring.
#include <gtest/gtest.h>

#include "app/config/config.hpp"
#include "app/config/keychain.hpp"
#include "app/config/paths.hpp"
#include "app/service/account.hpp"
#include "service_fixture.hpp"

namespace {

using devservice::testing::Answer;
using namespace velmora;

// Signs in and out through login_user and logout_user, then checks both ends: the requests that
// the local service recorded, and what is left in the settings file and the secret store. Where a
// failure must change nothing, the test writes a session first, keeps the file's text and compares
// it after the call. Answers scripted for a path are served ahead of the service's own handler, so
// the failure table clears scripts and recorded requests before each row. The keyring belongs to
// the desktop session and outlives a test, so an entry that logout does not remove has to be
// deleted by hand.
class Login : public servicetest::LocalServiceTest {
protected:
    // What the secret store itself holds for `base` (the process cache is bypassed).
    static std::optional<std::string> stored_secret(const std::string& base) {
        config::keychain_cache().clear();
        return config::keychain_get_token(base);
    }

    static std::string config_file() { return testsupport::read_text(config::cfg_path()); }

    // A previous session: another user's token and id, stored in the file.
    static void sign_in_previously(const std::string& base) {
        // Keeping the token in the file lets one comparison of the file's text cover the token and
        // the user id together.
        servicetest::write_session(base, "previous-token", "previous-user", /*keychain=*/false);
    }
};

TEST_F(Login, StoresTokenUserIdAndBaseWithTheTokenInTheKeyring) {
    auto alice = svc_.add_user("alice@example.com", "pw-alice");
    // Typed without scheme and with trailing slashes: the canonical base is what is used.
    std::string typed = base().substr(std::string("https://").size()) + "//";
    auto result = service::login_user(typed, "alice@example.com", "pw-alice");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(result->is_null());

    auto sent = svc_.requests("/api/login");
    // Exactly one request also shows that the typed base was corrected before sending and not
    // through a redirect.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // The body is compared as raw text. The json library sorts object keys, so password comes
    // before username.
    EXPECT_EQ(sent[0].body, R"({"password":"pw-alice","username":"alice@example.com"})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(sent[0].header("Auth-Token"));
    EXPECT_FALSE(sent[0].header("User-Agent"));

    auto cfg = config::read_cfg();
    EXPECT_EQ(cfg.base_url, base());
    ASSERT_TRUE(cfg.auth_token);
    EXPECT_FALSE(cfg.auth_token->empty());
    EXPECT_EQ(cfg.user_id, alice.user_id);

    // read_cfg returns the token although the file holds none, so it must have fetched it from the
    // store. This compares that value with a fresh read of the store.
    EXPECT_EQ(stored_secret(base()), cfg.auth_token) << "the token lives in the secret store";
    std::string file = config_file();
    // Searching the raw text finds the token under whatever key it might have been written.
    EXPECT_EQ(file.find(*cfg.auth_token), std::string::npos) << "and not in config.json";
    auto on_disk = nlohmann::json::parse(file);
    // on_disk is not const, so operator[] adds a null for an absent key. The check therefore
    // accepts both a null and a missing auth_token.
    EXPECT_TRUE(on_disk["auth_token"].is_null());
    EXPECT_EQ(on_disk["user_id"], alice.user_id);
    EXPECT_EQ(on_disk["base_url"], base());

    // The stored token is a live session on the service.
    auto check = service::check_auth_status(base(), cfg.auth_token);
    ASSERT_TRUE(check.ok()) << check.error();
    EXPECT_EQ(*check, 200);
}

TEST_F(Login, FailuresLeaveThePreviousSessionInPlace) {
    svc_.add_user("bob@example.com", "pw-bob");
    devservice::testing::DevService elsewhere;
    // The second service has to be trusted, or the other-origin row could fail on its certificate
    // and the empty request list at the end would say nothing about the origin check.
    trust_also(elsewhere);
    struct Row {
        const char* name;
        std::vector<Answer> script;  // for /api/login
        std::string password;
        std::string error;           // exact, or the start when `prefix`
        bool prefix = false;
        // Most rows end with the first answer. redirect_forever needs 4: the first post and three
        // followed redirects, after which the next redirect gives the error.
        size_t requests = 1;
    };
    const std::string login = url("/login");
    // An empty script leaves the answer to the service itself, as in wrong_password. Where an
    // error answer has a text message or detail, that text is quoted; a detail of another type is
    // quoted as compact JSON. A 200 answer is still a failure unless it is a JSON object with a
    // non-empty text auth_token.
    const Row rows[] = {
        {"wrong_password", {}, "nope", "Login failed at " + login + ": 401 Unauthorized Invalid username or password"},
        {"server_error_message", {Answer::json(500, {{"message", "Database on fire"}})}, "pw-bob",
         "Login failed at " + login + ": 500 Internal Server Error Database on fire"},
        {"detail_not_a_string", {Answer::json(422, {{"detail", {{{"msg", "bad"}}}}})}, "pw-bob",
         "Login failed at " + login + R"(: 422 Unprocessable Content [{"msg":"bad"}])"},
        {"html_with_200", {Answer::text(200, "<html>hi</html>", "text/html")}, "pw-bob",
         "Invalid JSON from " + login + ": [json.exception.parse_error.101]", true},
        {"numeric_token", {Answer::json(200, {{"auth_token", 5}, {"user_id", "u"}})}, "pw-bob", "No auth_token"},
        {"empty_token", {Answer::json(200, {{"auth_token", ""}, {"user_id", "u"}})}, "pw-bob", "No auth_token"},
        {"not_an_object", {Answer::json(200, nlohmann::json::array({"auth_token"}))}, "pw-bob", "No auth_token"},
        {"redirect_forever", {Answer::redirect(307, "/api/login").repeat(0)}, "pw-bob",
         "Login failed: too many redirects", false, 4},
        {"redirect_without_location", {Answer::text(302, "")}, "pw-bob",
         "Login redirect (302 Found) from " + login + " with no Location header"},
        {"location_with_byte_above_126", {Answer::redirect(301, "/api/caf\xc3\xa9")}, "pw-bob",
         "Login redirect (301 Moved Permanently) from " + login + " with no Location header"},
        {"redirect_to_plain_http", {Answer::redirect(308, svc_.http_api_base() + "/login")}, "pw-bob",
         "Login redirect (308 Permanent Redirect) from " + login + " refused: the target " +
             svc_.http_api_base() + "/login is not https"},
        // A target that is no URL reaches nobody: the client refuses it as it refuses any.
        {"location_not_a_url", {Answer::redirect(307, "https://exa mple.test/login")}, "pw-bob",
         "builder error: invalid URL (https://exa mple.test/login)"},
        {"location_with_an_unclosed_ipv6_host", {Answer::redirect(308, "https://[::1/login")}, "pw-bob",
         "builder error: invalid URL (https://[::1/login)"},
        {"password_to_another_origin", {Answer::redirect(307, elsewhere.api_base() + "/login")}, "pw-bob",
         "Login redirect (307 Temporary Redirect) from " + login +
             " refused: the request carries credentials and the target " + elsewhere.api_base() +
             "/login is another origin"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        svc_.clear_scripts();
        svc_.clear_requests();
        for (const auto& answer : row.script) svc_.script("/api/login", answer);
        sign_in_previously(base());
        // Taken after the previous session is written, so that the comparison below sees only what
        // login_user changes.
        std::string before = config_file();

        auto result = service::login_user(base(), "bob@example.com", row.password);
        // A failed ASSERT leaves the whole test, so the rows after it are not run; the trace names
        // the row that stopped it.
        ASSERT_FALSE(result.ok());
        servicetest::expect_error_text(result.error(), row.error, row.prefix);
        EXPECT_EQ(svc_.requests("/api/login").size(), row.requests);
        EXPECT_EQ(config_file(), before) << "nothing is written";
        EXPECT_EQ(result.error().find("pw-bob"), std::string::npos);
    }
    // The requests of this service are not cleared between rows, so one check covers the whole
    // table.
    EXPECT_TRUE(elsewhere.requests().empty()) << "the password never reached the other origin";
}

TEST_F(Login, TransportFailuresUseTheClientsText) {
    sign_in_previously(base());
    std::string before = config_file();

    auto blank = service::login_user("   ", "u", "p");
    // The three spaces trim to an empty base, which leaves just "/login" as the URL. The
    // configured base is not used in its place.
    EXPECT_EQ(blank.error(), "builder error: invalid URL (/login)");

    ::unsetenv("SSL_CERT_FILE");  // the system's roots do not know the service's test CA
    // This has to run before the service is stopped, since without a listener the connection would
    // fail before any certificate is looked at.
    auto untrusted = service::login_user(base(), "u", "p");
    ASSERT_FALSE(untrusted.ok());
    // rfind with position 0 and result 0 is a starts-with test. The rest of the message comes from
    // the TLS library and is not fixed here.
    EXPECT_EQ(untrusted.error().rfind("error sending request for url (" + url("/login") + "): SSL certificate", 0), 0u)
        << untrusted.error();

    svc_.stop();
    auto down = service::login_user(base(), "u", "p");
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().rfind("error sending request for url (" + url("/login") + "): ", 0), 0u) << down.error();
    EXPECT_EQ(config_file(), before);
}

TEST_F(Login, RedirectsKeepMethodAndBodyAndQuoteTheFinalUrl) {
    svc_.add_user("carol@example.com", "pw-carol");
    // HTTP clients commonly turn a POST into a GET on 303, while 307 keeps the method. Login has
    // to repeat the POST with its body for both.
    for (int status : {303, 307}) {
        SCOPED_TRACE(status);
        svc_.clear_requests();
        svc_.script("/api/login", Answer::redirect(status, "/api/v2/login"));
        svc_.script("/api/v2/login", Answer::json(401, {{"detail", "  Try again  "}}));
        auto result = service::login_user(base(), "carol@example.com", "pw-carol");
        // The detail is quoted untrimmed: one separating space and the two leading ones give three
        // before "Try", and the two trailing ones stay.
        EXPECT_EQ(result.error(), "Login failed at " + url("/v2/login") + ": 401 Unauthorized   Try again  ");
        auto sent = svc_.requests();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].method, "POST");
        EXPECT_EQ(sent[1].body, sent[0].body);
    }
    // Followed once, then the real endpoint answers.
    svc_.script("/api/login", Answer::redirect(302, "login"));
    // Both answers queue for one path. The relative "login" resolves against /api/login to the
    // same address, the absolute target names it too, and the third post reaches the service's own
    // handler.
    svc_.script("/api/login", Answer::redirect(307, base() + "/login"));
    auto result = service::login_user(base(), "carol@example.com", "pw-carol");
    EXPECT_TRUE(result.ok()) << result.error();
}

TEST_F(Login, AnAnswerWithoutUserIdClearsTheStoredOne) {
    struct Row {
        const char* name;
        nlohmann::json reply;
    };
    const Row rows[] = {
        {"missing", {{"auth_token", "tok-1"}}},
        {"numeric", {{"auth_token", "tok-2"}, {"user_id", 42}}},
        {"empty", {{"auth_token", "tok-3"}, {"user_id", ""}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs an old user id in the settings, or its absence afterwards would prove
        // nothing.
        sign_in_previously(base());
        svc_.script("/api/login", Answer::json(200, row.reply));
        auto result = service::login_user(base(), "dave@example.com", "pw");
        ASSERT_TRUE(result.ok()) << result.error();
        auto cfg = config::read_cfg();
        // row.reply is const, and the const operator[] requires the key to exist, so a new row
        // must also carry auth_token.
        EXPECT_EQ(cfg.auth_token, row.reply["auth_token"].get<std::string>());
        EXPECT_FALSE(cfg.user_id) << "the previous user's id must not pair with this token";
    }
}

TEST_F(Login, LogoutForgetsTheTokenOfTheConfiguredBaseOnly) {
    auto erin = svc_.add_user("erin@example.com", "pw-erin");
    // The port in the host name keeps this entry apart from that of another test run using the
    // same keyring at the same time.
    const std::string other_base = "https://other-" + std::to_string(svc_.https_port()) + ".velmora.example/api";
    ASSERT_TRUE(config::keychain_store_token(other_base, "other-token"));
    ASSERT_TRUE(service::login_user(base(), "erin@example.com", "pw-erin").ok());
    // Shows that the token really was in the store; otherwise its absence after logout would pass
    // without any deletion.
    ASSERT_TRUE(stored_secret(base()));

    auto result = service::logout_user();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(result->is_null());
    auto cfg = config::read_cfg();
    EXPECT_FALSE(cfg.auth_token);
    EXPECT_FALSE(cfg.user_id);
    EXPECT_EQ(cfg.base_url, base());
    EXPECT_FALSE(stored_secret(base()));
    EXPECT_EQ(stored_secret(other_base), "other-token");
    // Logout works on the local settings and store and sends nothing to the service.
    EXPECT_TRUE(svc_.requests("/api/logout").empty());

    // Signing out again is a quiet no-op that still answers null.
    auto again = service::logout_user();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again->is_null());
    config::keychain_delete_token(other_base);
}

TEST_F(Login, LogoutWithTheTokenInTheFile) {
    sign_in_previously(base());
    // One base now has two different tokens, one in the file and one in the store. A logout that
    // cleared just the place it reads the token from would leave the other behind.
    ASSERT_TRUE(config::keychain_store_token(base(), "stale-store-token"));
    ASSERT_TRUE(service::logout_user().ok());
    auto on_disk = nlohmann::json::parse(config_file());
    EXPECT_TRUE(on_disk["auth_token"].is_null());
    EXPECT_TRUE(on_disk["user_id"].is_null());
    EXPECT_FALSE(stored_secret(base())) << "the store's entry of the base goes too";
}

TEST_F(Login, LogoutWithoutASettingsFileWritesTheDefaults) {
    // The test depends on starting without a settings file; an existing one would hide whether
    // logout creates it.
    ASSERT_FALSE(std::filesystem::exists(config::cfg_path()));
    auto result = service::logout_user();
    ASSERT_TRUE(result.ok()) << result.error();
    auto on_disk = nlohmann::json::parse(config_file());
    EXPECT_TRUE(on_disk["auth_token"].is_null());
    EXPECT_TRUE(on_disk["user_id"].is_null());
    // Unlike the null checks above, this needs the key to be in the file, because get<bool>()
    // throws on a null.
    EXPECT_TRUE(on_disk["use_keychain"].get<bool>());
}

TEST_F(Login, LogoutReportsAWriteFailure) {
    // A settings directory that is a file cannot hold config.json.
    testsupport::write_text(config::cfg_dir(), "not a directory");
    auto result = service::logout_user();
    ASSERT_FALSE(result.ok());
    // The reason comes from the file system, so only its presence is checked.
    EXPECT_FALSE(result.error().empty());
}

}  // namespace
