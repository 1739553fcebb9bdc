// The metrics rows of the command table, decoded from page-style argument objects and run
// against the local service over TLS: events recorded through the row go up in batches,
// each once, and the service's refusals leave them for the next call.
#include <gtest/gtest.h>

#include <set>

#include "app/config/config.hpp"
#include "app/config/paths.hpp"
#include "app/metrics/metrics.hpp"
#include "tests/integration/service/service_fixture.hpp"
#include "tests/support/command_rows.hpp"

namespace {

using namespace velmora;
using devservice::testing::Answer;
using nlohmann::json;

// One path serves for scripting answers, for counting requests and as the redirect target, so
// every redirect hop shows up as another request under the same key.
constexpr const char* kBatchPath = "/api/desktop-metrics/batch";

// Drives the metrics commands by row name and JSON arguments, then compares three views of the
// same events: the local metrics files, the remembered upload state and what the service received.
class MetricRows : public servicetest::LocalServiceTest {
protected:
    // Hands back the raw result, so a test that expects a refusal can inspect the error text; ok()
    // is the variant for calls that must succeed.
    platform::Result<json> call(const std::string& name, const json& args = json::object()) {
        return testsupport::run_row(name, args);
    }
    // A failed row is reported without stopping the test, and a null value is returned instead of
    // dereferencing an empty result. Indexing that null with a key such as "reason" gives null
    // again, so the caller's comparison fails rather than crashes.
    json ok(const std::string& name, const json& args = json::object()) {
        auto r = call(name, args);
        EXPECT_TRUE(r.ok()) << name << ": " << r.error();
        return r.ok() ? *r : json();
    }
    // Signs in as a fresh account with the opt-ins chosen.
    devservice::testing::SeededUser sign_in(const std::string& username = "metrics@example.com",
                                            bool analytics = true, bool diagnostics = true) {
        auto user = svc_.add_user(username);
        servicetest::write_session(base(), user.auth_token, user.user_id, false);
        set_opt_ins(analytics, diagnostics);
        return user;
    }
    void set_opt_ins(bool analytics, bool diagnostics) {
        // Reading the config first and changing two fields keeps the other settings as they were.
        auto cfg = config::read_cfg();
        cfg.analytics_opt_in = analytics;
        cfg.diagnostics_opt_in = diagnostics;
        EXPECT_TRUE(config::write_cfg(cfg).ok());
    }
    // Records `n` events through the row, every third an issue; answers the ids of every
    // event the metrics files hold.
    std::set<std::string> record(int n) {
        // For n = 12, i = 0, 3, 6 and 9 go in with kind "error", which is uploaded as "issue".
        // Event names repeat after seven, so only the ids tell events apart.
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(ok("record_client_metric", {{"kind", i % 3 == 0 ? "error" : "usage"},
                                                  {"event", "event_" + std::to_string(i % 7)},
                                                  {"payload", {{"i", i}}}}),
                      json(true));
        }
        std::set<std::string> ids;
        // The empty second argument leaves nothing out, so events already uploaded are returned
        // too: after 320 uploads, record(5) answers 325 ids, not 5.
        auto loaded = metrics::load_uploadable_metrics(config::cfg_dir(), {}, true, true);
        for (const auto& e : loaded.events) ids.insert(e.client_event_id);
        return ids;
    }
    // A set hides an id that arrived twice, so tests about single delivery also need the service's
    // repeated_ids list or its event count.
    std::set<std::string> received_ids() {
        std::set<std::string> ids;
        for (const auto& batch : svc_.metrics_batches())
            for (const auto& e : batch["body"]["events"]) ids.insert(e["client_event_id"].get<std::string>());
        return ids;
    }
};

TEST_F(MetricRows, AFewHundredEventsInTwoBatchesEachOnce) {
    auto user = sign_in();
    const auto recorded = record(320);
    ASSERT_EQ(recorded.size(), 320u);

    // The limit caps one call: 320 recorded less 200 sent leaves 120 pending, which the second
    // call sends in full.
    json first = ok("upload_pending_metrics", {{"limit", 200u}});
    EXPECT_EQ(first, json::parse(R"({"pending": 120, "uploaded": 200,
                                     "response": {"accepted": 200, "duplicates": 0, "received": 200}})"));
    json second = ok("upload_pending_metrics", {{"limit", 200u}});
    EXPECT_EQ(second, json::parse(R"({"pending": 0, "uploaded": 120,
                                      "response": {"accepted": 120, "duplicates": 0, "received": 120}})"));
    EXPECT_EQ(ok("upload_pending_metrics", {{"limit", 200u}})["reason"], "empty");

    auto sent = svc_.requests(kBatchPath);
    ASSERT_EQ(sent.size(), 2u) << "the third call sends nothing";
    for (const auto& request : sent) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Auth-Token"), user.auth_token);
        json body = request.json();
        EXPECT_EQ(body["client"], "desktop");
        EXPECT_EQ(body["schema_version"], 1);
        // Restarts at zero for each request, so the order is checked within a batch and not across
        // the two. Equal timestamps pass.
        double last_ts = 0;
        for (const auto& e : body["events"]) {
            EXPECT_EQ(e["source"], "desktop");
            EXPECT_EQ(e["app_version"], "0.2.21");
            EXPECT_TRUE(e["kind"] == "usage" || e["kind"] == "issue");
            EXPECT_GE(e["ts"].get<double>(), last_ts) << "oldest first";
            last_ts = e["ts"].get<double>();
        }
    }
    json control = svc_.control("GET", "/_control/metrics");
    EXPECT_EQ(control["events_received"], 320);
    EXPECT_EQ(control["repeated_ids"], json::array()) << "nothing was sent twice";
    EXPECT_EQ(received_ids(), recorded);
    EXPECT_EQ(metrics::read_metrics_upload_state().uploaded_ids.size(), 320u);

    // Later events go up alone: the uploaded ones are remembered and stay out.
    const auto all = record(5);
    // Runs without a limit argument, which is optional; the five new events bring the service's
    // total from 320 to 325.
    ok("upload_pending_metrics");
    control = svc_.control("GET", "/_control/metrics");
    EXPECT_EQ(control["events_received"], 325);
    EXPECT_EQ(control["repeated_ids"], json::array());
    EXPECT_EQ(received_ids(), all);
    EXPECT_EQ(all.size(), 325u);
}

TEST_F(MetricRows, RefusalsLeaveTheEventsForTheNextCall) {
    sign_in();
    const auto recorded = record(12);
    // These statuses count as an unsupported endpoint: the row still succeeds, with a reason and
    // zero uploaded, and all 12 events stay pending on every pass.
    for (int status : {404, 405, 501}) {
        svc_.script(kBatchPath, Answer::json(status, {{"detail", "not here"}}));
        EXPECT_EQ(ok("upload_pending_metrics"),
                  (json{{"pending", 12}, {"reason", "unsupported"}, {"status", status}, {"uploaded", 0}}));
    }
    // Unlike the three statuses above, a 500 makes the row itself fail, with the status and the
    // service's detail in the error text.
    svc_.script(kBatchPath, Answer::json(500, {{"detail", "boom"}}));
    auto failed = call("upload_pending_metrics");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Metric upload failed: 500 Internal Server Error boom");
    // Four redirects in a row are too many, while the two scripted further down are followed
    // through to the endpoint.
    svc_.script(kBatchPath, Answer::redirect(307, kBatchPath).repeat(4));
    failed = call("upload_pending_metrics");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Too many redirects");
    svc_.script(kBatchPath, Answer::dropped());
    failed = call("upload_pending_metrics");
    ASSERT_FALSE(failed.ok());
    // url() is given the path without the /api prefix that kBatchPath carries.
    EXPECT_EQ(failed.error(), "error sending request for url (" + url("/desktop-metrics/batch") + ")");
    EXPECT_TRUE(svc_.metrics_batches().empty());
    // No id may be marked as uploaded after a refusal, or the later successful call would skip
    // that event.
    EXPECT_TRUE(metrics::read_metrics_upload_state().uploaded_ids.empty());

    // Two redirects and then the endpoint: the same batch, accepted once.
    svc_.clear_requests();
    svc_.script(kBatchPath, Answer::redirect(308, kBatchPath).repeat(2));
    json r = ok("upload_pending_metrics");
    EXPECT_EQ(r["uploaded"], 12);
    // Two redirected posts plus the accepted one make three; the count relies on the earlier
    // requests having been cleared.
    EXPECT_EQ(svc_.requests(kBatchPath).size(), 3u);
    EXPECT_EQ(received_ids(), recorded);
}

TEST_F(MetricRows, ArgumentsAndEarlyAnswers) {
    struct Case {
        const char* name;
        json args;
        // Holds only the start of the expected error; whatever detail follows the final colon is
        // not compared.
        std::string text;
    };
    // A limit must be a whole number of zero or more, so both -1 and 1.5 are turned down.
    const Case cases[] = {
        {"record_client_metric", json::object(), "command record_client_metric missing required key event"},
        {"record_client_metric", {{"event", 3}}, "invalid args `event` for command `record_client_metric`: "},
        {"record_client_metric", {{"event", "x"}, {"kind", 1}}, "invalid args `kind` for command `record_client_metric`: "},
        {"upload_pending_metrics", {{"limit", -1}}, "invalid args `limit` for command `upload_pending_metrics`: "},
        {"upload_pending_metrics", {{"limit", 1.5}}, "invalid args `limit` for command `upload_pending_metrics`: "},
        {"upload_pending_metrics", {{"apiBase", 5}}, "invalid args `apiBase` for command `upload_pending_metrics`: "},
    };
    for (const auto& c : cases) {
        auto r = call(c.name, c.args);
        // Stops the test on an unexpected success, because the next line reads the error.
        ASSERT_FALSE(r.ok()) << c.args.dump();
        EXPECT_EQ(r.error().substr(0, c.text.size()), c.text);
    }
    // Signed out, and then signed in with both opt-ins off: nothing goes out.
    servicetest::write_session(base(), std::nullopt, std::nullopt, false);
    EXPECT_EQ(ok("upload_pending_metrics")["reason"], "not_signed_in");
    auto user = sign_in("off@example.com", false, false);
    // With both opt-ins off, recording answers false and stores nothing, which the later total of
    // 1 confirms.
    EXPECT_EQ(ok("record_client_metric", {{"event", "x"}, {"kind", "issue"}}), json(false));
    EXPECT_EQ(ok("upload_pending_metrics")["reason"], "disabled");
    EXPECT_TRUE(svc_.requests(kBatchPath).empty());

    // The report and clearing through their rows.
    set_opt_ins(false, true);
    // The diagnostics opt-in alone is enough to record an issue, and a null payload is stored as
    // an empty object.
    EXPECT_EQ(ok("record_client_metric", {{"event", "x"}, {"kind", "issue"}, {"payload", nullptr}}), json(true));
    json report = ok("get_diagnostics_report");
    EXPECT_EQ(report["metrics"]["total"], 1);
    EXPECT_EQ(report["metrics"]["recent_issues"][0]["payload"], json::object());
    // Searches the whole serialized report, so the session token must not appear in any field.
    EXPECT_EQ(report.dump().find(user.auth_token), std::string::npos);
    EXPECT_EQ(ok("clear_diagnostics_metrics"), json(nullptr));
    EXPECT_EQ(ok("get_diagnostics_report")["metrics"]["total"], 0);
}

}  // namespace
