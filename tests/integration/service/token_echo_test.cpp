// A service that echoes the sign-in token in its failure bodies, in every encoding a body
// can carry it in: the token reaches no failing command's text, no metrics line, no
// diagnostics report and no metrics upload. The rows run as the dispatcher runs them,
// against the local service over TLS, signed in for real (the token in the secret store).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/config/config.hpp"
#include "app/config/paths.hpp"
#include "service_fixture.hpp"
#include "tests/support/command_rows.hpp"

namespace {

using namespace velmora;
using devservice::testing::Answer;
using nlohmann::json;

// The forms of `token` that a text must not hold: the token itself and each encoding
// the service echoes it in, the JSON escapes also as they read once or twice more
// JSON-escaped (a metrics line or an upload body is the JSON text of the payload).
std::vector<std::pair<std::string, std::string>> token_forms(const std::string& token) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr char kLower[] = "0123456789abcdef";
    auto each = [&](auto&& form) {
        std::string out;
        for (unsigned char c : token) out += form(c);
        return out;
    };
    auto hex2 = [](const char* d, unsigned char c) { return std::string{d[c >> 4], d[c & 15]}; };
    auto json_escapes = [&](std::size_t backslashes) {
        return each([&](unsigned char c) { return std::string(backslashes, '\\') + "u00" + hex2(kLower, c); });
    };
    return {
        {"raw", token},
        {"percent", each([&](unsigned char c) { return "%" + hex2(kHex, c); })},
        {"percent twice", each([&](unsigned char c) { return "%25" + hex2(kLower, c); })},
        {"json escapes", json_escapes(1)},
        {"json escapes, nested", json_escapes(2)},
        {"json escapes, nested twice", json_escapes(4)},
        {"html references", each([&](unsigned char c) { return "&#x" + hex2(kHex, c) + ";"; })},
    };
}

// The names of the forms of `token` that `text` holds (empty: none).
std::string leaks(const std::string& text, const std::string& token) {
    std::string found;
    for (const auto& [name, form] : token_forms(token))
        if (text.find(form) != std::string::npos) found += (found.empty() ? "" : ", ") + name;
    return found;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class TokenEcho : public servicetest::LocalServiceTest {
protected:
    platform::Result<json> call(const std::string& name, const json& args = json::object()) {
        return testsupport::run_row(name, args);
    }

    // Signs in through the sign-in row, as the page does; answers the token the service
    // issued (which the program now keeps in the secret store).
    std::string sign_in(const std::string& username = "echo@example.com", bool opt_ins = true) {
        if (!signed_up_) {
            svc_.add_user(username, "pw-echo");
            signed_up_ = true;
        }
        auto login = call("login_user", {{"apiBase", base()}, {"username", username}, {"password", "pw-echo"}});
        EXPECT_TRUE(login.ok()) << login.error();
        auto cfg = config::read_cfg();
        cfg.analytics_opt_in = opt_ins;
        cfg.diagnostics_opt_in = opt_ins;
        EXPECT_TRUE(config::write_cfg(cfg).ok());
        EXPECT_TRUE(config::read_cfg().auth_token.has_value());
        return config::read_cfg().auth_token.value_or("");
    }

    bool signed_up_ = false;
};

// A command whose failure carries the service's text, and the answer that makes it fail
// with the token echoed in one encoding.
struct TextRow {
    const char* command;
    json args;
    std::vector<std::pair<std::string, Answer>> answers;  // path, scripted answer
    const char* text_start;                               // how the command's text begins
    bool result_text = false;                             // the text is in the result, not an error
};

std::vector<TextRow> text_rows(const std::string& base) {
    const json login = {{"apiBase", base}, {"username", "echo@example.com"}, {"password", "wrong"}};
    auto echo = [](Answer a) { return a.echoing_token(); };
    return {
        {"login_user", login,
         {{"/api/login", echo(Answer::json(401, {{"detail", "Session {{token}} is already open"}}))}},
         "Login failed at "},
        {"signup_user", {{"apiBase", base}, {"username", "new@example.com"}, {"name", "N"}, {"password", "pw"}},
         {{"/api/sign-up", echo(Answer::json(409, {{"message", "Taken by session {{token_pct}}"}}))}},
         "Sign-up failed at "},
        {"request_password_reset", {{"apiBase", base}, {"email", "echo@example.com"}},
         {{"/api/forgot-password", echo(Answer::text(422, R"({"error":"Mail held for {{token_json}}"})",
                                                     "application/json"))}},
         ""},
        {"reset_password_user", {{"apiBase", base}, {"token", "reset-1"}, {"newPassword", "pw-new"}},
         {{"/api/reset-password", echo(Answer::text(400, "<p>Refused for &quot;{{token_html}}&quot;</p>", "text/html"))}},
         ""},
        {"start_google_oauth", {{"apiBase", base}},
         {{"/api/auth/google/device/start", echo(Answer::json(400, {{"detail", {{"session", "{{token}}"}}}}))}},
         ""},
        {"poll_google_oauth", {{"apiBase", base}, {"pollToken", "poll-1"}},
         {{"/api/auth/google/device/poll",
           echo(Answer::text(410, R"({"upstream":"{\"session\":\"{{token_json_nested}}\"}"})", "application/json"))}},
         "Google OAuth poll failed ("},
        {"update_account_profile", {{"apiBase", base}, {"name", "Echo"}},
         {{"/api/update_user", echo(Answer::json(422, {{"detail", "Session {{token_pct_lower}} is stale"}}))}},
         "Failed to update profile ("},
        {"update_user_flags", {{"includeOwnDocumentsInFeedback", true}, {"defaultPublish", false}},
         {{"/api/update_user", echo(Answer::text(500, "upstream refused session {{token}}"))}},
         ""},
        {"reset_user_data", {{"opts", {{"delete_account", true}}}},
         {{"/api/delete_user", echo(Answer::json(500, {{"detail", "Session {{token}} cannot delete"}}))}},
         "", true},
        {"create_group_for_setup", {{"name", "Echoed"}},
         {{"/api/create_group", echo(Answer::json(500, {{"message", "Owner {{token_html}} unknown"}}))}},
         "create_group_for_setup failed ("},
        {"upload_pending_metrics", {{"limit", 10u}},
         {{"/api/desktop-metrics/batch", echo(Answer::json(400, {{"detail", "Batch of {{token_pct}} refused"}}))}},
         "Metric upload failed: "},
        // Texts that quote a URL the service chose: a redirect target that is refused, and
        // the URL of a reply that is not JSON.
        {"login_user", login,
         {{"/api/login", echo(Answer::redirect(307, "http://127.0.0.1:9/api/login?session={{token}}"))}},
         "Login redirect ("},
        {"start_google_oauth", {{"apiBase", base}},
         {{"/api/auth/google/device/start",
           echo(Answer::redirect(302, "/api/auth/google/device/start?session={{token_pct}}"))},
          {"/api/auth/google/device/start", Answer::text(200, "<html>not json</html>", "text/html")}},
         "Invalid JSON from "},
    };
}

TEST_F(TokenEcho, NoFailingCommandTextHoldsTheToken) {
    std::vector<std::string> leaked;
    for (const auto& row : text_rows(base())) {
        const std::string token = sign_in();
        ASSERT_GE(token.size(), 20u);
        if (std::string(row.command) == "upload_pending_metrics") {
            ASSERT_TRUE(call("record_client_metric", {{"kind", "issue"}, {"event", "pending"}}).ok());
        }
        for (const auto& [path, answer] : row.answers) svc_.script(path, answer);

        auto result = call(row.command, row.args);
        svc_.clear_scripts();
        std::string text;
        if (row.result_text) {
            ASSERT_TRUE(result.ok()) << row.command << ": " << result.error();
            text = result->dump();
        } else {
            ASSERT_FALSE(result.ok()) << row.command << " succeeded: " << result->dump();
            text = result.error();
        }
        SCOPED_TRACE(std::string(row.command) + ": " + text);
        EXPECT_EQ(text.rfind(row.text_start, 0), 0u) << "the command's own wording stays";
        EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << "the echoed token is marked where it stood";
        if (auto forms = leaks(text, token); !forms.empty()) leaked.push_back(std::string(row.command) + " (" + forms + ")");
    }
    EXPECT_TRUE(leaked.empty()) << leaked.size() << " of " << text_rows(base()).size()
                                << " texts hold the token: " << testing::PrintToString(leaked);
}

// The payload members of the page's issue metrics that carry texts, each with the token in
// one of the forms a service text (or a script error) can carry it, and the other shapes
// the metric row accepts.
struct PayloadRow {
    const char* event;
    std::string payload;  // JSON with {{form}} placeholders
};

std::vector<PayloadRow> payload_rows() {
    return {
        {"auth_signup_failed", R"({"error":"Sign-up failed: session {{token}}"})"},
        {"auth_reset_email_failed", R"({"error":"held for {{token_pct}}"})"},
        {"auth_password_reset_failed", R"({"error":"refused {{token_pct_lower}}"})"},
        {"auth_google_login_start_failed", R"({"error":"{\"session\":\"{{token_json}}\"}"})"},
        {"auth_google_login_failed", R"({"error":"{\"upstream\":\"{\\\"s\\\":\\\"{{token_json_nested}}\\\"}\"}"})"},
        {"account_profile_save_failed", R"({"error":"<p>{{token_html}}</p>"})"},
        {"metrics_upload_failed", R"({"reason":"manual","error":"Metric upload failed: https://x/y?s={{token}}"})"},
        {"reset_user_data_failed", R"({"error":"Account deletion failed: {{token}}"})"},
        {"sync_start_failed", R"({"error":"agent: Auth-Token {{token}} rejected"})"},
        {"sync_exit_nonzero", R"({"code":1,"reason":"session {{token}} expired"})"},
        {"notif_share_failed", R"({"error":"Share failed: {{token}}","event_id":"evt_1"})"},
        {"ui_error", R"({"message":"fetch {{token_pct}}","file":"app://x/main.js?t={{token}}","line":1,"col":2})"},
        {"ui_unhandled_rejection", R"({"message":["first","{{token}}"],"{{token}}":true})"},
        {"auth_login_failed", R"("{{token}}")"},
    };
}

// Fills the placeholders the way the local service's echo does, so the payloads hold the
// same forms as the answers above. The payloads are JSON texts: a backslash of a form is
// written escaped.
std::string fill(const std::string& text, const std::string& token) {
    std::map<std::string, std::string> forms;
    for (auto& [name, form] : token_forms(token)) forms[name] = form;
    auto in_json = [](std::string form) {
        std::string out;
        for (char c : form) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
        return out;
    };
    const std::pair<std::string, std::string> names[] = {
        {"{{token_pct_lower}}", forms["percent twice"]},
        {"{{token_pct}}", forms["percent"]},
        {"{{token_json_nested}}", in_json(forms["json escapes, nested"])},
        {"{{token_json}}", in_json(forms["json escapes"])},
        {"{{token_html}}", forms["html references"]},
        {"{{token}}", token},
    };
    std::string out = text;
    for (const auto& [name, value] : names)
        for (std::size_t at; (at = out.find(name)) != std::string::npos;) out.replace(at, name.size(), value);
    return out;
}

TEST_F(TokenEcho, NoMetricLineReportOrUploadHoldsTheToken) {
    const std::string token = sign_in();
    ASSERT_GE(token.size(), 20u);
    const auto rows = payload_rows();

    // The page's own sign-in failure metric, fed with the text the sign-in row failed with.
    svc_.script("/api/login", Answer::json(401, {{"detail", "Session {{token}} is already open"}}).echoing_token());
    auto failed = call("login_user", {{"apiBase", base()}, {"username", "echo@example.com"}, {"password", "no"}});
    ASSERT_FALSE(failed.ok());
    ASSERT_TRUE(call("record_client_metric",
                     {{"kind", "issue"}, {"event", "auth_login_failed"}, {"payload", {{"error", failed.error()}}}})
                    .ok());

    for (const auto& row : rows) {
        json payload = json::parse(fill(row.payload, token));
        auto recorded = call("record_client_metric", {{"kind", "issue"}, {"event", row.event}, {"payload", payload}});
        ASSERT_TRUE(recorded.ok()) << recorded.error();
        ASSERT_EQ(*recorded, json(true));
    }

    // The metrics file, line by line: the page's metric first, then one line per row.
    std::vector<std::string> lines;
    {
        std::istringstream in(read_file(config::cfg_dir() / "metrics.ndjson"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), rows.size() + 1);
    std::vector<std::string> leaked;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const char* event = i == 0 ? "auth_login_failed (from the sign-in text)" : rows[i - 1].event;
        EXPECT_NE(lines[i].find("[REDACTED]"), std::string::npos) << event << ": " << lines[i];
        if (auto forms = leaks(lines[i], token); !forms.empty()) leaked.push_back(std::string(event) + " (" + forms + ")");
    }
    EXPECT_TRUE(leaked.empty()) << leaked.size() << " of " << lines.size()
                                << " metric lines hold the token: " << testing::PrintToString(leaked);
    // What the rest of each line says is kept.
    EXPECT_NE(lines[1].find(R"("error":"Sign-up failed: session [REDACTED]")"), std::string::npos) << lines[1];

    auto report = call("get_diagnostics_report");
    ASSERT_TRUE(report.ok()) << report.error();
    ASSERT_EQ((*report)["metrics"]["recent_issues"].size(), rows.size() + 1);
    EXPECT_EQ(leaks(report->dump(), token), "") << report->dump(2);

    auto upload = call("upload_pending_metrics", {{"limit", 200u}});
    ASSERT_TRUE(upload.ok()) << upload.error();
    EXPECT_EQ((*upload)["uploaded"], rows.size() + 1);
    const json batches = svc_.metrics_batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(leaks(batches[0]["body"].dump(), token), "") << batches[0]["body"].dump(2);
}

// A token the page gives as the metric's name itself (a name built from a text that held
// it) is redacted as the payload is, in the file and in what reads it.
TEST_F(TokenEcho, NoMetricNameHoldsTheToken) {
    const std::string token = sign_in();
    ASSERT_GE(token.size(), 20u);
    const std::string names[] = {"{{token}}", "  {{token}} ", "login_failed_{{token}}", "{{token_pct}}",
                                 "{{token_html}}", "fetch?token={{token}}"};
    for (const auto& name : names) {
        auto recorded = call("record_client_metric", {{"kind", "issue"}, {"event", fill(name, token)}});
        ASSERT_TRUE(recorded.ok()) << recorded.error();
        ASSERT_EQ(*recorded, json(true));
    }
    std::vector<std::string> lines;
    {
        std::istringstream in(read_file(config::cfg_dir() / "metrics.ndjson"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), std::size(names));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const json line = json::parse(lines[i]);
        EXPECT_EQ(leaks(lines[i], token), "") << lines[i];
        EXPECT_NE(line["event"].get<std::string>().find("[REDACTED]"), std::string::npos) << lines[i];
    }
    EXPECT_EQ(json::parse(lines[2])["event"], "login_failed_[REDACTED]") << "the rest of the name is kept";

    auto report = call("get_diagnostics_report");
    ASSERT_TRUE(report.ok()) << report.error();
    EXPECT_EQ(leaks(report->dump(), token), "") << report->dump(2);
    EXPECT_EQ((*report)["metrics"]["recent_issues"].size(), std::size(names)) << "the summary lists each";

    auto upload = call("upload_pending_metrics", {{"limit", 200u}});
    ASSERT_TRUE(upload.ok()) << upload.error();
    EXPECT_EQ((*upload)["uploaded"], std::size(names));
    const json batches = svc_.metrics_batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(leaks(batches[0]["body"].dump(), token), "") << batches[0]["body"].dump(2);
}

// A token that was signed out, or replaced by a new sign-in, is still known: a late answer
// or a metric of its failure does not carry it either.
TEST_F(TokenEcho, SignedOutAndReplacedTokensStayRedacted) {
    const std::string first = sign_in();
    ASSERT_TRUE(call("logout_user").ok());
    ASSERT_FALSE(config::read_cfg().auth_token);
    const std::string second = sign_in();
    ASSERT_NE(first, second);

    for (const std::string& token : {first, second}) {
        auto recorded = call("record_client_metric", {{"kind", "issue"},
                                                      {"event", "auth_login_failed"},
                                                      {"payload", {{"error", "late answer for " + token}}}});
        ASSERT_TRUE(recorded.ok()) << recorded.error();
        svc_.script("/api/create_group", Answer::json(500, {{"detail", "Owner " + token + " unknown"}}));
        auto failed = call("create_group_for_setup", {{"name", "Late"}});
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), "create_group_for_setup failed (500 Internal Server Error): Owner [REDACTED] unknown");
    }
    const std::string file = read_file(config::cfg_dir() / "metrics.ndjson");
    EXPECT_EQ(leaks(file, first), "") << file;
    EXPECT_EQ(leaks(file, second), "") << file;
}

}  // namespace
