// The account profile, its update and the user flags against the local service over TLS,
// with the settings file and the session's real gnome-keyring.
#include <gtest/gtest.h>

#include "app/config/config.hpp"
#include "app/config/keychain.hpp"
#include "app/config/paths.hpp"
#include "app/service/profile.hpp"
#include "service_fixture.hpp"

namespace {

using devservice::testing::Answer;
using devservice::testing::HeaderList;
using namespace velmora;

// Loads and updates the account profile and posts the user flags, comparing results with the
// six-key object built here and with the requests the service recorded. A test writes a session
// into the settings, may script answers per path, makes the call and then looks at both sides.
// Loading asks for the user record, then for the picture, and tolerates the failure of either;
// updating posts first and then runs that same load. The stored token accompanies a request only
// when the target base is the configured one. Tests that put the token in the keyring delete the
// entry at their end, since it outlives them.
nlohmann::json profile(bool signed_in, std::string user_id, std::string username = "", std::string name = "",
                       std::string role = "", std::string image = "") {
    return {{"name", name}, {"profile_image_url", image}, {"role", role},
            {"signed_in", signed_in}, {"user_id", user_id}, {"username", username}};
}

class Profile : public servicetest::LocalServiceTest {
protected:
    // Signs in as `user` at `base` through the settings writer (the token in the file
    // unless `keychain`).
    static void signed_in_as(const std::string& base, std::optional<std::string> token,
                             std::optional<std::string> user_id, bool keychain = false) {
        servicetest::write_session(base, std::move(token), std::move(user_id), keychain);
    }
    static std::string config_file() { return testsupport::read_text(config::cfg_path()); }
};

TEST_F(Profile, LoadsTheUserRecordAndAvatarWithTheTokenFromTheKeyring) {
    auto user = svc_.add_user("pat@example.com", "pw", "Pat Lee");
    signed_in_as(base(), user.auth_token, user.user_id, /*keychain=*/true);
    // Passing no base selects the one in the settings, which is why the requests arrive at svc_.
    auto result = service::load_account_profile(std::nullopt);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ((*result)["signed_in"], true);
    EXPECT_EQ((*result)["user_id"], user.user_id);
    EXPECT_EQ((*result)["username"], "pat@example.com");
    EXPECT_EQ((*result)["name"], "Pat Lee");
    EXPECT_TRUE((*result)["role"].is_string());
    // The picture is generated by the service, so only the start of the data URI is fixed.
    EXPECT_EQ((*result)["profile_image_url"].get<std::string>().rfind("data:image/svg+xml", 0), 0u);
    // Six is the full set of keys that profile() builds, so an extra field in the answer, such as
    // a token, would fail here.
    EXPECT_EQ(result->size(), 6u);

    auto sent = svc_.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/api/load_user_by_id");
    EXPECT_EQ(sent[0].query_params(), (HeaderList{{"user_id", user.user_id}}));
    // The record is looked up by the user id in the query alone. Only the picture request
    // identifies the user by token, which is why it needs no user id.
    EXPECT_FALSE(sent[0].header("Auth-Token"));
    EXPECT_EQ(sent[1].path, "/api/get_profile_image");
    EXPECT_EQ(sent[1].query_params(), (HeaderList{{"variant", "avatar"}}));
    EXPECT_EQ(sent[1].header("Auth-Token"), user.auth_token);
    // The keyring is not part of the test's own state, so the entry written by signed_in_as has to
    // be removed here.
    config::keychain_delete_token(base());
}

TEST_F(Profile, ASeededPictureReplacesTheGeneratedAvatar) {
    auto ids = svc_.seed({{"users", {{{"username", "pic@example.com"}, {"password", "pw"}, {"name", "Pic"},
                                      {"profile_image_url", "https://img.velmora.example/pic.png"}}}}});
    // The seeding answer is nested by kind and then by username, and it already holds a token, so
    // no login is needed.
    auto& user = ids["users"]["pic@example.com"];
    signed_in_as(base(), user["auth_token"].get<std::string>(), user["user_id"].get<std::string>());
    auto result = service::load_account_profile(std::nullopt);
    ASSERT_TRUE(result.ok()) << result.error();
    // The address is handed on as it stands; the picture itself is not fetched.
    EXPECT_EQ((*result)["profile_image_url"], "https://img.velmora.example/pic.png");
    EXPECT_EQ((*result)["name"], "Pic");
}

TEST_F(Profile, LoadIsLenient) {
    auto user = svc_.add_user("kim@example.com", "pw", "Kim");
    struct Row {
        const char* name;
        std::optional<std::string> token;
        std::optional<std::string> user_id;
        std::vector<std::pair<std::string, Answer>> script;
        nlohmann::json expected;
        size_t requests;
        // Left out, the row uses the configured base. An empty string is a different case: it is
        // taken as given and no request goes out.
        std::optional<std::string> api_base = std::nullopt;
    };
    const std::string avatar = "https://img.example/a.png";
    // signed_in depends on the settings alone: a non-blank token and a non-blank user id, whatever
    // the service answers. The two requests then fail independently. image_404 keeps the name
    // "Kim" with no picture, and user_500_image_html ignores the username "x" because of its
    // status. A newline cannot stand in a header, so "tok\nen" stops the picture request before it
    // is sent, while the record request carries no token and still goes out, which makes 1.
    const Row rows[] = {
        {"no_token", std::nullopt, user.user_id, {}, profile(false, user.user_id), 0},
        {"blank_token", "   ", user.user_id, {}, profile(false, user.user_id), 0},
        {"no_user_id", user.auth_token, std::nullopt, {}, profile(false, ""), 0},
        {"blank_user_id_kept_untrimmed", user.auth_token, " ", {}, profile(false, " "), 0},
        {"record_fields_not_text",
         user.auth_token, user.user_id,
         {{"/api/load_user_by_id", Answer::json(200, {{"username", "k"}, {"name", 5}, {"role", nullptr}})},
          {"/api/get_profile_image", Answer::json(200, {{"url", avatar}})}},
         profile(true, user.user_id, "k", "", "", avatar), 2},
        {"record_is_an_array", user.auth_token, user.user_id,
         {{"/api/load_user_by_id", Answer::json(200, nlohmann::json::array({"kim"}))},
          {"/api/get_profile_image", Answer::json(200, {{"url", 3}})}},
         profile(true, user.user_id), 2},
        {"image_404", user.auth_token, user.user_id,
         {{"/api/get_profile_image", Answer::json(404, {{"detail", "none"}})}},
         profile(true, user.user_id, "kim@example.com", "Kim", "", ""), 2},
        {"user_500_image_html", user.auth_token, user.user_id,
         {{"/api/load_user_by_id", Answer::json(500, {{"username", "x"}})},
          {"/api/get_profile_image", Answer::text(200, "<html>", "text/html")}},
         profile(true, user.user_id), 2},
        {"both_dropped", user.auth_token, user.user_id,
         {{"/api/load_user_by_id", Answer::dropped()}, {"/api/get_profile_image", Answer::dropped()}},
         profile(true, user.user_id), 2},
        {"empty_api_base", user.auth_token, user.user_id, {}, profile(true, user.user_id), 0, std::string("")},
        {"token_not_a_header_value", "tok\nen", user.user_id, {},
         profile(true, user.user_id, "kim@example.com", "Kim", "", ""), 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        svc_.clear_scripts();
        svc_.clear_requests();
        for (const auto& [path, answer] : row.script) svc_.script(path, answer);
        // The session is written again for each row, since the rows differ in token and user id.
        signed_in_as(base(), row.token, row.user_id);
        std::string before = config_file();
        auto result = service::load_account_profile(row.api_base);
        // Lenient means that the call succeeds in each row; what failed shows only as empty
        // fields.
        ASSERT_TRUE(result.ok()) << result.error();
        auto expected = row.expected;
        // Rows whose record came from the service itself, such as image_404, take over the
        // returned role, so their role is not checked. In rows with a scripted or absent record
        // the role must be empty.
        if (std::string(row.name) != "record_fields_not_text" && std::string(row.name) != "record_is_an_array" &&
            expected["username"] == "kim@example.com")
            expected["role"] = (*result)["role"];  // the service's default role
        EXPECT_EQ(*result, expected);
        EXPECT_EQ(svc_.requests().size(), row.requests);
        EXPECT_EQ(config_file(), before) << "loading writes nothing";
    }
    // Stopping the service has to come last, as the rows above need it. Both requests now fail to
    // connect, the same outcome as both_dropped.
    svc_.stop();
    signed_in_as(base(), user.auth_token, user.user_id);
    EXPECT_EQ(service::load_account_profile(std::nullopt).value(), profile(true, user.user_id))
        << "an unreachable service still gives a signed-in profile";
}

TEST_F(Profile, TheTokenGoesOnlyToItsOwnBase) {
    auto user = svc_.add_user("own@example.com", "pw", "Own");
    signed_in_as(base(), user.auth_token, user.user_id);
    // Another spelling of the same base is the same base.
    std::string same = base().substr(std::string("https://").size()) + "///";
    // With the scheme removed and three slashes added, the text differs from the configured base,
    // so a plain string comparison would withhold the token. The bases have to be compared in
    // canonical form.
    auto result = service::load_account_profile(same);
    ASSERT_TRUE(result.ok()) << result.error();
    // at(0) throws when no picture request was recorded, where operator[] would be undefined.
    EXPECT_EQ(svc_.requests("/api/get_profile_image").at(0).header("Auth-Token"), user.auth_token);

    // The same service reached under another base (a page-chosen one): no token.
    devservice::testing::DevService other;
    // Without this trust the requests would fail on the certificate and never show whether they
    // carry a token.
    trust_also(other);
    auto elsewhere = service::load_account_profile(other.api_base());
    ASSERT_TRUE(elsewhere.ok()) << elsewhere.error();
    EXPECT_EQ((*elsewhere)["profile_image_url"], "") << "the other service refused the tokenless request";
    auto image = other.requests("/api/get_profile_image");
    // The request has to have arrived, or the missing header below would mean nothing.
    ASSERT_EQ(image.size(), 1u);
    EXPECT_FALSE(image[0].header("Auth-Token"));

    // The settings do hold a token, so the call does not stop with "Not signed in." It posts
    // without the token, and the refusal comes from the other service.
    auto update = service::update_account_profile(other.api_base(), std::string("Name"), std::nullopt);
    EXPECT_EQ(update.error(), "Failed to update profile (401 Unauthorized): Not authenticated")
        << update.error();
    auto posted = other.requests("/api/update_user");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_FALSE(posted[0].header("Auth-Token"));
    // Looks through each header of each request, so a token sent under another header name would
    // be found too.
    for (const auto& request : other.requests())
        for (const auto& [name, value] : request.headers) EXPECT_NE(value, user.auth_token) << request.path;
}

TEST_F(Profile, UpdateSendsTheGivenFieldsThenReloads) {
    auto user = svc_.add_user("upd@example.com", "pw", "Before");
    signed_in_as(base(), user.auth_token, user.user_id);
    struct Row {
        const char* name;
        std::optional<std::string> new_name;
        std::optional<std::string> role;
        HeaderList form;
    };
    // A missing value leaves the field out of the form, while an empty one is sent and clears the
    // field: in both_empty the role " " trims to "" and still goes out. Values are trimmed at both
    // ends, tabs included, and name comes before role. The rows share one user, so what one row
    // sets is still there for the next.
    const Row rows[] = {
        {"name_trimmed", std::string("  Ada  "), std::nullopt, {{"name", "Ada"}}},
        {"role_only", std::nullopt, std::string("\tEditor "), {{"role", "Editor"}}},
        {"both", std::string("Ada L"), std::string("Owner"), {{"name", "Ada L"}, {"role", "Owner"}}},
        {"both_empty", std::string(""), std::string(" "), {{"name", ""}, {"role", ""}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        svc_.clear_requests();
        auto result = service::update_account_profile(std::nullopt, row.new_name, row.role);
        ASSERT_TRUE(result.ok()) << result.error();
        auto sent = svc_.requests();
        // The order is fixed as well: a reload ahead of the post would return the old values.
        ASSERT_EQ(sent.size(), 3u) << "the update, then the reload's two requests";
        EXPECT_EQ(sent[0].path, "/api/update_user");
        EXPECT_EQ(sent[0].method, "POST");
        EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(sent[0].header("Auth-Token"), user.auth_token);
        EXPECT_EQ(sent[0].form(), row.form);
        EXPECT_EQ(sent[1].path, "/api/load_user_by_id");
        EXPECT_EQ(sent[2].path, "/api/get_profile_image");
        // The value comes back through the reload, so this shows that the service stored it. Only
        // the sent fields are compared, because the others keep what earlier rows left.
        for (const auto& [key, value] : row.form) EXPECT_EQ((*result)[key], value) << key;
        EXPECT_EQ((*result)["signed_in"], true);
    }
}

TEST_F(Profile, UpdateFailures) {
    auto user = svc_.add_user("fail@example.com", "pw");
    struct Row {
        const char* name;
        std::optional<std::string> token;
        std::optional<std::string> new_name;
        std::optional<std::string> role;
        std::vector<Answer> script;
        std::string error;
        size_t requests;
        bool prefix = false;
    };
    // Zero requests marks a failure found before anything is sent: no usable token, no field
    // given, or a token with a control character that a header cannot hold. A JSON error
    // contributes only its detail, any other body its trimmed text. The dropped row counts 1
    // because the service records the request before breaking the connection, and its error is
    // matched by its start since the reason that follows is not fixed.
    const Row rows[] = {
        {"not_signed_in", std::nullopt, std::string("x"), std::nullopt, {}, "Not signed in.", 0},
        {"blank_token", "  ", std::string("x"), std::nullopt, {}, "Not signed in.", 0},
        {"no_fields", user.auth_token, std::nullopt, std::nullopt, {}, "No profile fields to update.", 0},
        {"forbidden", user.auth_token, std::string("x"), std::nullopt,
         {Answer::json(403, {{"detail", "Not yours"}})}, "Failed to update profile (403 Forbidden): Not yours", 1},
        {"html_error", user.auth_token, std::string("x"), std::nullopt,
         {Answer::text(502, " <b>bad gateway</b> ", "text/html")},
         "Failed to update profile (502 Bad Gateway): <b>bad gateway</b>", 1},
        {"dropped", user.auth_token, std::nullopt, std::string("r"), {Answer::dropped()},
         "error sending request for url (" + url("/update_user") + "): ", 1, true},
        {"token_not_a_header_value", "to\x01ken", std::string("x"), std::nullopt, {},
         "builder error: invalid value for header Auth-Token", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        svc_.clear_scripts();
        svc_.clear_requests();
        for (const auto& answer : row.script) svc_.script("/api/update_user", answer);
        signed_in_as(base(), row.token, user.user_id);
        auto result = service::update_account_profile(std::nullopt, row.new_name, row.role);
        ASSERT_FALSE(result.ok());
        servicetest::expect_error_text(result.error(), row.error, row.prefix);
        EXPECT_EQ(svc_.requests().size(), row.requests);
    }
    // Without a user id the update goes out, and the reload answers signed out.
    signed_in_as(base(), user.auth_token, std::nullopt);
    svc_.clear_requests();
    auto no_id = service::update_account_profile(std::nullopt, std::string("Solo"), std::nullopt);
    ASSERT_TRUE(no_id.ok()) << no_id.error();
    EXPECT_EQ(*no_id, profile(false, ""));
    // Only the post is sent. The reload finds no user id and asks for nothing, just as in the
    // no_user_id row of LoadIsLenient.
    EXPECT_EQ(svc_.requests().size(), 1u);
    // An empty base fails in the client.
    signed_in_as(base(), user.auth_token, user.user_id);
    // An empty base is not replaced by the configured one, so "/update_user" is all that is left
    // as the URL. Loading with an empty base succeeds with empty fields, but an update has to
    // report that it was not made.
    EXPECT_EQ(service::update_account_profile(std::string(""), std::string("x"), std::nullopt).error(),
              "builder error: invalid URL (/update_user)");
}

TEST_F(Profile, UserFlagsPostBothValuesToTheConfiguredBase) {
    auto user = svc_.add_user("flags@example.com", "pw");
    // The trailing slash must not matter: the post still has to reach /api/update_user without a
    // doubled slash, and the token still has to be found in the keyring.
    signed_in_as(base() + "/", user.auth_token, user.user_id, /*keychain=*/true);
    std::string before = config_file();
    struct Row {
        bool include_own;
        bool publish;
        const char* body;
    };
    // All four combinations are listed. Both flags are sent each time, false included, and the
    // first two rows would fail if the arguments were swapped. The text comparison also fixes the
    // order of the fields.
    const Row rows[] = {
        {false, true, "include_own_documents_in_feedback=false&default_publish=true"},
        {true, false, "include_own_documents_in_feedback=true&default_publish=false"},
        {true, true, "include_own_documents_in_feedback=true&default_publish=true"},
        {false, false, "include_own_documents_in_feedback=false&default_publish=false"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        svc_.clear_requests();
        auto result = service::update_user_flags(row.include_own, row.publish);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_TRUE(result->is_null());
        auto sent = svc_.requests("/api/update_user");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body, row.body);
        EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(sent[0].header("Auth-Token"), user.auth_token);
    }
    EXPECT_EQ(config_file(), before) << "the flags are not stored by this command";
    // Deletes under the base without the slash, the spelling under which the tests address the
    // entry.
    config::keychain_delete_token(base());
}

// An answer whose body breaks off after half of it.
Answer cut_short(Answer a) {
    // Changes its own copy and returns it, so an answer can be wrapped in place inside a table
    // row.
    a.cut_body = true;
    return a;
}

TEST_F(Profile, UserFlagsFailures) {
    auto user = svc_.add_user("flagfail@example.com", "pw");
    struct Row {
        const char* name;
        std::optional<std::string> token;
        std::vector<Answer> script;
        std::string error;
        bool prefix = false;
    };
    // Unlike the profile update, this command needs no token: it posts without one and reports the
    // service's refusal. The error is the status followed by the trimmed body as it stands, JSON
    // included. In one_word the first "Unauthorized" is the status text and the second is the
    // body. A blank body adds nothing, not even a space, and a body that breaks off is left out
    // entirely rather than quoted in part.
    const Row rows[] = {
        {"no_token_service_refuses", std::nullopt, {},
         "Failed to update settings: 401 Unauthorized {\"detail\":\"Not authenticated\"}"},
        {"one_word", user.auth_token, {Answer::text(401, "Unauthorized\n")},
         "Failed to update settings: 401 Unauthorized Unauthorized"},
        {"empty_body", user.auth_token, {Answer::text(500, "")}, "Failed to update settings: 500 Internal Server Error"},
        {"blank_body", user.auth_token, {Answer::text(400, " \n\t")}, "Failed to update settings: 400 Bad Request"},
        {"json_body_not_parsed", user.auth_token, {Answer::json(422, {{"detail", "No"}})},
         "Failed to update settings: 422 Unprocessable Content {\"detail\":\"No\"}"},
        {"eleven_redirects", user.auth_token, {Answer::redirect(307, "/api/update_user").repeat(11)},
         "error following redirect for url (" + url("/update_user") + "): more than 10 redirects"},
        {"dropped", user.auth_token, {Answer::dropped()},
         "error sending request for url (" + url("/update_user") + "): ", true},
        {"token_not_a_header_value", "a\x7f", {}, "builder error: invalid value for header Auth-Token"},
        {"body_cut_short", user.auth_token, {cut_short(Answer::text(503, "Down for maintenance until noon"))},
         "Failed to update settings: 503 Service Unavailable"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        svc_.clear_scripts();
        svc_.clear_requests();
        // Scripts are set after the clearing above, so an answer left unused by one row cannot
        // reach the next.
        for (const auto& answer : row.script) svc_.script("/api/update_user", answer);
        signed_in_as(base(), row.token, user.user_id);
        auto result = service::update_user_flags(true, false);
        ASSERT_FALSE(result.ok());
        servicetest::expect_error_text(result.error(), row.error, row.prefix);
        // With no token the post must still go out once, without the header. A check made only on
        // the client's side would leave this list empty.
        if (!row.token) {
            ASSERT_EQ(svc_.requests("/api/update_user").size(), 1u);
            EXPECT_FALSE(svc_.requests("/api/update_user")[0].header("Auth-Token"));
        }
    }
    // A success whose body breaks off is a success: its body is not read.
    svc_.clear_scripts();
    signed_in_as(base(), user.auth_token, user.user_id);
    svc_.script("/api/update_user", cut_short(Answer::text(200, "{\"ok\": true, \"more\": \"to come\"}")));
    // Reading the body here would turn an update that the service accepted into an error.
    auto cut_success = service::update_user_flags(true, true);
    EXPECT_TRUE(cut_success.ok()) << cut_success.error();
    // Ten redirects are still followed.
    svc_.clear_requests();
    signed_in_as(base(), user.auth_token, user.user_id);
    svc_.script("/api/update_user", Answer::redirect(308, "/api/update_user").repeat(10));
    auto followed = service::update_user_flags(false, false);
    EXPECT_TRUE(followed.ok()) << followed.error();
    // Ten redirected posts and the one that the service answers itself make 11. The
    // eleven_redirects row is one step further and ends in an error, so the two cases fix the
    // limit from both sides.
    EXPECT_EQ(svc_.requests("/api/update_user").size(), 11u);
}

TEST_F(Profile, UserFlagsWithoutSettingsGoToTheDefaultBase) {
    // The default base lies under .example and cannot be reached: the client's text names it.
    auto result = service::update_user_flags(true, true);
    ASSERT_FALSE(result.ok());
    // No session was written, so the address can only come from the defaults. The comparison stops
    // after the URL because the reason that follows depends on the machine's name lookup.
    EXPECT_EQ(result.error().rfind("error sending request for url (https://api.velmora.example/api/update_user)", 0),
              0u)
        << result.error();
}

}  // namespace
