// Accounts through a real HTTPS client: sign-up, sign-in, session and capability checks,
// password reset, the device-flow sign-in with its approval page, profile and flags.
#include "tests/integration/devservice/api_fixture.hpp"

namespace {

using namespace devservice_tests;
using devservice_Accounts = ApiTest;

// GoogleTest builds a fresh fixture for each test, so the account made here cannot collide with
// names used in the other tests.
TEST_F(devservice_Accounts, SignUpThenSignInGivesAWorkingToken) {
    auto up = POST("/sign-up", {{"username", "new@example.com"}, {"name", "New Person"}, {"password", "pw-new-1"},
                                {"groups", nullptr}, {"referral_code", nullptr}});
    // ASSERT rather than EXPECT, because the lines below read fields from the reply and would
    // throw on a body without them. The null groups and referral_code in the request must be
    // accepted, not refused as wrong types.
    ASSERT_EQ(up.status, 200) << up.body;
    EXPECT_FALSE(up.json()["message"].get<std::string>().empty());

    auto in = POST("/login", {{"username", "new@example.com"}, {"password", "pw-new-1"}});
    ASSERT_EQ(in.status, 200) << in.body;
    const std::string token = in.json()["auth_token"].get<std::string>();
    const std::string user_id = in.json()["user_id"].get<std::string>();
    // Only a lower bound on the length is checked, so the token's format can change without
    // breaking this test.
    EXPECT_GE(token.size(), 40u);
    EXPECT_EQ(up.json()["user_id"], user_id);

    auto session = GET("/load_session?auth_token=" + enc(token), token);
    EXPECT_EQ(session.status, 200);
    EXPECT_EQ(session.json()["user_id"], user_id);
    // The query parameter alone is enough (the client drops an unusable header).
    EXPECT_EQ(GET("/load_session?auth_token=" + enc(token)).status, 200);

    // Two sign-ins give two different tokens.
    auto again = POST("/login", {{"username", "new@example.com"}, {"password", "pw-new-1"}});
    EXPECT_NE(again.json()["auth_token"], token);
}

// Separates the refusal statuses: 400 for text that is not JSON, 422 for JSON with missing, empty
// or wrongly typed fields, 409 for a name already in use and 401 for credentials that do not
// match.
TEST_F(devservice_Accounts, SignUpAndSignInErrorsCarryDetail) {
    svc.add_user("taken@example.com", "pw-taken");
    struct Case {
        const char* path;
        // Kept as raw text, because a JSON value could not hold the deliberately broken bodies
        // below.
        std::string body;
        int status;
    };
    // The same password "pw-taken" gives 401 with an unknown name and 422 with no name at all, so
    // the shape of the request decides before the credentials do. Likewise {"username": cut off in
    // the middle is 400, while a complete array is 422.
    const Case cases[] = {
        {"/sign-up", R"({"username":"taken@example.com","name":"x","password":"p"})", 409},
        {"/sign-up", R"({"username":"","name":"x","password":"p"})", 422},
        {"/sign-up", R"({"username":"a@b.c","name":"x"})", 422},
        {"/sign-up", R"({"username":7,"password":"p"})", 422},
        {"/sign-up", R"(["not","an","object"])", 422},
        {"/sign-up", R"({"username":)", 400},
        {"/login", R"({"username":"taken@example.com","password":"wrong"})", 401},
        {"/login", R"({"username":"nobody@example.com","password":"pw-taken"})", 401},
        {"/login", R"({"password":"pw-taken"})", 422},
        {"/login", R"({"username":"taken@example.com","password":false})", 422},
        {"/login", "{bad json", 400},
    };
    for (const auto& c : cases) {
        // Names the path and body in a failure message, since the rows share one assertion line.
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        EXPECT_FAILS_WITH(POST_RAW(c.path, c.body, "application/json"), c.status);
    }
    // User names are matched without regard to letter case.
    EXPECT_EQ(POST("/login", {{"username", "TAKEN@example.com"}, {"password", "pw-taken"}}).status, 200);
}

TEST_F(devservice_Accounts, SessionAndCapabilityStatuses) {
    // The user returned here already carries a usable auth_token, so no sign-in is needed first.
    auto user = svc.add_user("s@example.com");
    EXPECT_EQ(GET("/capabilities").status, 200);
    EXPECT_EQ(GET("/capabilities", "not-a-token").status, 200);  // reachability, not a token check
    struct Case {
        std::string query;
        std::string header;
        int status;
    };
    // Query and header agree in each row: both valid, both wrong, or both empty. The last two rows
    // differ only in whether the auth_token parameter is present with no value or absent, and both
    // must give 401.
    const Case cases[] = {{"auth_token=" + enc(user.auth_token), user.auth_token, 200},
                          {"auth_token=wrong", "wrong", 401},
                          {"auth_token=", "", 401},
                          {"", "", 401}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(GET("/load_session?" + c.query, c.header).status, c.status);
    }
}

// The order matters: refused resets come first and must leave the token usable, then the one
// successful reset spends it, and only after that are the old password, old session and old token
// tried.
TEST_F(devservice_Accounts, PasswordResetWithThePrintedToken) {
    auto user = svc.add_user("forgot@example.com", "old-password");
    auto unknown = POST("/forgot-password", {{"email", "ghost@example.com"}});
    // The spaces around the address are deliberate. The outbox entry checked below must hold the
    // trimmed form.
    auto known = POST("/forgot-password", {{"email", " forgot@example.com "}});
    ASSERT_EQ(known.status, 200);
    // The same answer whether or not the account exists.
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.json()["message"], known.json()["message"]);

    auto mail = svc.outbox();
    // Two requests but one mail: the unknown address must queue nothing, even though its reply
    // looks the same. Stopping here also protects the mail[0] reads.
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0]["kind"], "password_reset");
    EXPECT_EQ(mail[0]["to"], "forgot@example.com");
    const std::string token = mail[0]["token"].get<std::string>();
    bool printed = false;
    // The flag is carried through the loop, so a match on any output line counts and later lines
    // cannot clear it.
    for (const auto& line : svc.output()) printed = printed || line.find(token) != std::string::npos;
    EXPECT_TRUE(printed);

    EXPECT_FAILS_WITH(POST("/reset-password", {{"token", "wrong"}, {"new_password", "new-pw"}}), 400);
    // A blank password is a 422 even with a valid token, and must not use the token up, because
    // the next call resets with the same one.
    EXPECT_FAILS_WITH(POST("/reset-password", {{"token", token}, {"new_password", "  "}}), 422);
    auto reset = POST("/reset-password", {{"token", token}, {"new_password", "new-password"}});
    ASSERT_EQ(reset.status, 200) << reset.body;
    EXPECT_FALSE(reset.json()["message"].get<std::string>().empty());

    EXPECT_EQ(POST("/login", {{"username", user.username}, {"password", "old-password"}}).status, 401);
    EXPECT_EQ(POST("/login", {{"username", user.username}, {"password", "new-password"}}).status, 200);
    // Old sessions end and the token works only once.
    EXPECT_EQ(GET("/load_session", user.auth_token).status, 401);
    EXPECT_EQ(POST("/reset-password", {{"token", token}, {"new_password", "third"}}).status, 400);
    EXPECT_FAILS_WITH(POST("/forgot-password", {{"email", ""}}), 422);
}

// Plays both sides of the flow: the device polls with poll_token, while the person approves with
// the code taken from auth_url. The two values are not interchangeable, and the sign-in token
// reaches only the polling side.
TEST_F(devservice_Accounts, DeviceFlowIsApprovedOnTheServedPage) {
    auto user = svc.add_user("device@example.com", "pw-device");
    auto start = POST("/auth/google/device/start", nlohmann::json::object());
    ASSERT_EQ(start.status, 200) << start.body;
    const auto flow = start.json();
    const std::string poll = flow["poll_token"].get<std::string>();
    const std::string auth_url = flow["auth_url"].get<std::string>();
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with this
    // prefix".
    EXPECT_EQ(auth_url.rfind(svc.base_url() + "/api/auth/google/device/approve?code=", 0), 0u) << auth_url;
    EXPECT_TRUE(flow["expires_at"].is_string());

    EXPECT_EQ(GET("/auth/google/device/poll?poll_token=" + enc(poll)).json()["status"], "pending");
    EXPECT_FAILS_WITH(GET("/auth/google/device/poll?poll_token=unknown"), 404);
    EXPECT_FAILS_WITH(GET("/auth/google/device/poll"), 422);

    // auth_url is already absolute, so it goes to get directly; the fixture's GET would put the
    // API base in front of it.
    auto page = get(svc.ca_file(), auth_url);
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.header("Content-Type").find("text/html"), std::string::npos);
    EXPECT_NE(page.body.find("<form"), std::string::npos);
    // The 5 is the length of "code=". Everything after it is taken as the code, which relies on
    // code being the last query parameter.
    const std::string code = auth_url.substr(auth_url.find("code=") + 5);

    // A wrong password leaves the attempt pending.
    auto wrong = FORM("/auth/google/device/approve", {{"code", code}, {"username", user.username}, {"password", "x"}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(GET("/auth/google/device/poll?poll_token=" + enc(poll)).json()["status"], "pending");

    auto ok = FORM("/auth/google/device/approve",
                   {{"code", code}, {"username", user.username}, {"password", user.password}, {"decision", "approve"}});
    EXPECT_EQ(ok.status, 200);
    // Polled once and kept, because this reply is the only one that carries the token. Another
    // poll before reading auth_token would lose it.
    auto done = GET("/auth/google/device/poll?poll_token=" + enc(poll)).json();
    EXPECT_EQ(done["status"], "complete");
    EXPECT_EQ(done["user_id"], user.user_id);
    const std::string token = done["auth_token"].get<std::string>();
    EXPECT_EQ(GET("/load_session", token).status, 200);
    // The token is handed out once.
    auto after = GET("/auth/google/device/poll?poll_token=" + enc(poll)).json();
    // The exact status after the handover is left open; what must hold is that it is not
    // "complete" and brings no token.
    EXPECT_NE(after["status"], "complete");
    EXPECT_FALSE(after.contains("auth_token"));
    // The page of a finished attempt no longer offers the form.
    EXPECT_EQ(get(svc.ca_file(), auth_url).status, 410);
}

TEST_F(devservice_Accounts, DeviceFlowCanBeDeclined) {
    auto start = POST("/auth/google/device/start", nlohmann::json::object()).json();
    const std::string url = start["auth_url"].get<std::string>();
    const std::string code = url.substr(url.find("code=") + 5);
    // Declining needs only the code, with no user name or password, unlike approval.
    EXPECT_EQ(FORM("/auth/google/device/approve", {{"code", code}, {"decision", "deny"}}).status, 200);
    auto poll = GET("/auth/google/device/poll?poll_token=" + enc(start["poll_token"].get<std::string>())).json();
    EXPECT_EQ(poll["status"], "denied");
    EXPECT_FALSE(poll["error"].get<std::string>().empty());
    // A code that was never issued gives 404, whereas the page of a finished attempt gives 410 in
    // the test above.
    EXPECT_EQ(get(svc.ca_file(), svc.api_base() + "/auth/google/device/approve?code=nope").status, 404);
}

// Reading a profile by id works without a token, while the image and the updates need one.
TEST_F(devservice_Accounts, ProfileImageAndUpdates) {
    auto user = svc.add_user("prof@example.com", "pw", "Pat Profile");
    auto profile = GET("/load_user_by_id?user_id=" + user.user_id);
    ASSERT_EQ(profile.status, 200);
    EXPECT_EQ(profile.json()["username"], "prof@example.com");
    EXPECT_EQ(profile.json()["name"], "Pat Profile");
    EXPECT_TRUE(profile.json()["role"].is_string());
    EXPECT_FAILS_WITH(GET("/load_user_by_id?user_id=usr_missing"), 404);
    EXPECT_FAILS_WITH(GET("/load_user_by_id"), 422);

    auto image = GET("/get_profile_image?variant=avatar", user.auth_token);
    ASSERT_EQ(image.status, 200);
    EXPECT_EQ(image.json()["url"].get<std::string>().rfind("data:image/svg+xml;base64,", 0), 0u);
    EXPECT_FAILS_WITH(GET("/get_profile_image?variant=avatar"), 401);

    // Form fields, trimmed; flags as "true"/"false".
    auto update = FORM("/update_user", {{"name", "  Pat Renamed "}, {"role", ""}}, user.auth_token);
    ASSERT_EQ(update.status, 200) << update.body;
    auto flags = FORM("/update_user", {{"include_own_documents_in_feedback", "true"}, {"default_publish", "false"}},
                      user.auth_token);
    ASSERT_EQ(flags.status, 200) << flags.body;
    // Read back after both updates, so this also shows that the flags-only form left the name from
    // the first form alone.
    auto now = GET("/load_user_by_id?user_id=" + user.user_id).json();
    EXPECT_EQ(now["name"], "Pat Renamed");
    // An empty role is stored as an empty string, which differs from leaving the field out.
    EXPECT_EQ(now["role"], "");
    EXPECT_EQ(now["include_own_documents_in_feedback"], true);
    EXPECT_EQ(now["default_publish"], false);

    // Three separate refusals: a valid field without a token is 401, a token without any field is
    // 422, and a flag that is neither "true" nor "false" is 422.
    EXPECT_FAILS_WITH(FORM("/update_user", {{"name", "x"}}), 401);
    EXPECT_FAILS_WITH(FORM("/update_user", {}, user.auth_token), 422);
    EXPECT_FAILS_WITH(FORM("/update_user", {{"default_publish", "maybe"}}, user.auth_token), 422);
}

TEST_F(devservice_Accounts, DeleteUserEndsTheAccount) {
    auto user = svc.add_user("gone@example.com", "pw-gone");
    // The call without a token comes first and must delete nothing, since the next line still
    // needs the account's session.
    EXPECT_FAILS_WITH(GET("/delete_user"), 401);
    EXPECT_EQ(GET("/delete_user", user.auth_token).status, 200);
    EXPECT_EQ(GET("/load_session", user.auth_token).status, 401);
    // The password is the correct one, so the 401 comes from the account being gone.
    EXPECT_EQ(POST("/login", {{"username", user.username}, {"password", user.password}}).status, 401);
}

TEST_F(devservice_Accounts, UnknownPathsAndMethods) {
    EXPECT_FAILS_WITH(GET("/no-such-endpoint"), 404);
    // The path exists but takes POST, hence 405 rather than 404.
    EXPECT_FAILS_WITH(GET("/login"), 405);
    // Built from base_url to reach a path outside the API prefix, which the fixture's GET cannot
    // do.
    EXPECT_FAILS_WITH(get(svc.ca_file(), svc.base_url() + "/elsewhere"), 404);
}

}  // namespace
