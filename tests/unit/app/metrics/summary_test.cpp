// The summary's counts and orders, lines it skips, the diagnostics report and clearing.
#include "app/config/state.hpp"
#include "tests/unit/app/metrics/metrics_fixture.hpp"

namespace {

namespace vm = velmora::metrics;
using namespace metricstest;
using testsupport::write_text;

// Each test puts raw lines or directories at the paths given by current() and prev(), calls the
// summary, report or clearing function, and compares the JSON or what is left on disk. The
// functions take no path argument, so they find these files through the environment the fixture
// sets up.
class Summary : public MetricsTest {};

// Builds the smallest line the summary can count under both an event and a kind. The kind defaults
// to "usage", so a test has to ask for "issue" before a line can show up in recent_issues.
std::string event_line(const std::string& event, const std::string& kind = "usage") {
    return json{{"event", event}, {"kind", kind}}.dump();
}

TEST_F(Summary, NoFileIsAnEmptySummary) {
    const json empty = {{"event_counts", json::array()}, {"invalid_utf8_lines", 0}, {"kind_counts", json::array()},
                        {"recent_issues", json::array()}, {"total", 0}};
    // A missing file still gives every key, with zeros and empty arrays, so callers can index the
    // result without checking for its presence first.
    EXPECT_EQ(vm::summarize_metrics(), empty);
    fs::create_directories(current());  // not a file
    // A directory at the metrics path is handled like a missing file: the summary stays empty and
    // no error comes out.
    EXPECT_EQ(vm::summarize_metrics(), empty);
}

TEST_F(Summary, WhatCounts) {
    // The first four lines are blank or not one whole JSON value and are skipped. The bare 42 is
    // valid JSON, so it counts although it has no fields. The last line shows that outer spaces
    // and a carriage return do not spoil a line.
    write_lines(current(), {
                               "",
                               "    ",
                               "not json",
                               "{\"event\": \"a\"} trailing",
                               "42",
                               R"({"kind": "", "event": ""})",
                               R"({"kind": "Issue", "event": "caps"})",
                               R"({"kind": 7, "event": ["x"]})",
                               "  " + event_line("spaced") + "  \r",
                           });
    json s = vm::summarize_metrics();
    EXPECT_EQ(s["total"], 5);
    // "unknown" stands for a kind that is absent or not a string, here from 42 and from kind 7. An
    // empty string is a real value and keeps its own entry. Equal counts are ordered by name: "",
    // then "Issue", then "usage".
    EXPECT_EQ(s["kind_counts"], json::parse(R"([{"count": 2, "kind": "unknown"}, {"count": 1, "kind": ""},
                                                {"count": 1, "kind": "Issue"}, {"count": 1, "kind": "usage"}])"));
    EXPECT_EQ(s["event_counts"], json::parse(R"([{"count": 2, "event": "unknown"}, {"count": 1, "event": ""},
                                                 {"count": 1, "event": "caps"}, {"count": 1, "event": "spaced"}])"));
    EXPECT_EQ(s["recent_issues"], json::array()) << "only the kind \"issue\" exactly";
    // The previous generation is never summarised.
    write_lines(prev(), {event_line("old", "issue"), event_line("old", "issue")});
    EXPECT_EQ(vm::summarize_metrics(), s);
}

TEST_F(Summary, CountsLargestFirstAndCapped) {
    std::vector<std::string> lines;
    for (int i = 0; i < 1; ++i) lines.push_back(event_line("one"));
    for (int i = 0; i < 3; ++i) lines.push_back(event_line("three"));
    for (int i = 0; i < 5; ++i) lines.push_back(event_line("five"));
    // Thirty events with a kind of their own bring the totals to 1 + 3 + 5 + 30 = 39 lines, 33
    // distinct events and 31 distinct kinds, enough to go past the cap on events.
    for (int e = 0; e < 30; ++e) lines.push_back(event_line("e" + std::to_string(e), "k" + std::to_string(e)));
    write_lines(current(), lines);
    json s = vm::summarize_metrics();
    EXPECT_EQ(s["total"], 39);
    // Only the event list is cut, from 33 entries to 25. Its size is asserted before the indexing
    // below, and total still covers the lines whose events were cut off.
    ASSERT_EQ(s["event_counts"].size(), 25u);
    EXPECT_EQ(s["event_counts"][0], json::parse(R"({"count": 5, "event": "five"})"));
    EXPECT_EQ(s["event_counts"][1], json::parse(R"({"count": 3, "event": "three"})"));
    EXPECT_EQ(s["event_counts"][2]["count"], 1);
    EXPECT_EQ(s["kind_counts"].size(), 31u) << "every kind";
    // The nine are the 1 + 3 + 5 lines that took the default kind.
    EXPECT_EQ(s["kind_counts"][0], json::parse(R"({"count": 9, "kind": "usage"})"));
    for (std::size_t i = 1; i < s["kind_counts"].size(); ++i) EXPECT_EQ(s["kind_counts"][i]["count"], 1);
}

TEST_F(Summary, RecentIssuesAreTheLastTwentyInFileOrder) {
    std::vector<std::string> lines;
    for (int i = 0; i < 25; ++i) {
        lines.push_back(json{{"event", "issue" + std::to_string(i)}, {"kind", "issue"}, {"ts", i + 0.5},
                             {"payload", {{"n", i}}}}
                            .dump());
        // The usage lines in between show that the limit applies to issues and not to lines: the
        // last twenty lines of this file hold only about half as many issues.
        lines.push_back(event_line("between"));
    }
    lines.push_back(R"({"event": "bare", "kind": "issue"})");
    write_lines(current(), lines);
    json recent = vm::summarize_metrics()["recent_issues"];
    ASSERT_EQ(recent.size(), 20u);
    // There are 26 issues with the bare one, so the first six, issue0 to issue5, fall out and
    // issue6 leads. An entry carries event, payload and ts but not the kind.
    EXPECT_EQ(recent[0], json::parse(R"({"event": "issue6", "payload": {"n": 6}, "ts": 6.5})"));
    EXPECT_EQ(recent[18]["event"], "issue24");
    // Fields the line lacks appear as null, so the three keys are present even for a bare issue.
    EXPECT_EQ(recent[19], json::parse(R"({"event": "bare", "payload": null, "ts": null})"));
}

TEST_F(Summary, InvalidUtf8LineIsSkippedAndCounted) {
    // One bad line has invalid bytes inside otherwise well-formed JSON, the other is an overlong
    // two-byte sequence. The final line has no newline and must still be read.
    write_text(current(), event_line("before") + "\n{\"event\": \"bad \xff\xfe\"}\n" + event_line("after") + "\n" +
                              "\xc0\xaf\n" + event_line("last"));
    json s = vm::summarize_metrics();
    EXPECT_EQ(s["total"], 3) << "the lines after a bad one still count";
    // Lines with invalid bytes go into this separate count and not into total: five lines give 3
    // and 2.
    EXPECT_EQ(s["invalid_utf8_lines"], 2);
    EXPECT_EQ(s["event_counts"].size(), 3u);
}

TEST_F(Summary, IssuePayloadsAreRedacted) {
    write_lines(current(), {json{{"event", "failed"}, {"kind", "issue"},
                                 {"payload", {{"error", "GET https://h/x?auth_token=sekrit1 failed"}}}}
                                .dump()});
    json recent = vm::summarize_metrics()["recent_issues"];
    // Only the value of the query parameter is replaced. The rest of the address and the words
    // after it stay, so the error remains readable.
    EXPECT_EQ(recent[0]["payload"]["error"], "GET https://h/x?auth_token=[REDACTED] failed");
}

TEST_F(Summary, Report) {
    // Diagnostics are switched off here and the report still comes back complete, so building it
    // does not depend on that opt-in.
    write_settings(true, false, "tok-123");
    write_lines(current(), {event_line("a"), event_line("b", "issue")});
    json report = vm::get_diagnostics_report().value();
    EXPECT_EQ(report["app_version"], "0.2.21");
    EXPECT_TRUE(report["generated_at"].is_number_float());
    // The clock moves between the two calls, so the time is compared with a tolerance of five
    // seconds.
    EXPECT_NEAR(report["generated_at"].get<double>(), vm::now_seconds(), 5.0);
    EXPECT_EQ(report["settings"], json::parse(R"({"analytics_opt_in": true, "auto_start_sync": false,
        "close_behavior": "ask", "diagnostics_opt_in": false, "minimize_on_launch": false,
        "notif_aggregate_enabled": true, "notif_os_summary_enabled": true, "notify": true, "use_sidecar": true})"));
    EXPECT_EQ(report["metrics"], vm::summarize_metrics());
    EXPECT_EQ(report["metrics"]["total"], 2);
    // Searching the whole serialized report catches the token under any key, not just under
    // settings.
    EXPECT_EQ(report.dump().find("tok-123"), std::string::npos) << "no token in the report";
    EXPECT_EQ(report["state"], json::parse(R"({"agent": {}, "files": 0, "groups": 0, "pending_group_deletes": 0,
                                               "pending_remote_deletes": 0, "tasks": 0})"));

    struct Case {
        std::string state;
        std::string expected;
    };
    // The state section reduces collections to their sizes. Files, groups and tasks count only as
    // objects, the two pending lists only as arrays; another type gives 0, as does a root that is
    // not an object. The agent value is passed on with its strings redacted: null stays null, and
    // a missing one becomes {}.
    const Case cases[] = {
        {R"({"agent": null, "files": {"a": {}, "b": {}}, "groups": {"g": "/x"}, "tasks": {"t": 1},
             "pending_remote_deletes": [1, 2, 3], "pending_group_deletes": [{}]})",
         R"({"agent": null, "files": 2, "groups": 1, "pending_group_deletes": 1, "pending_remote_deletes": 3, "tasks": 1})"},
        {R"({"files": [1, 2], "groups": [], "tasks": "x", "pending_remote_deletes": {"a": 1}})",
         R"({"agent": {}, "files": 0, "groups": 0, "pending_group_deletes": 0, "pending_remote_deletes": 0, "tasks": 0})"},
        {R"({"agent": {"state": "error", "error": "GET https://h/load?auth_token=abc failed", "code": 1}})",
         R"({"agent": {"state": "error", "error": "GET https://h/load?auth_token=[REDACTED] failed", "code": 1},
             "files": 0, "groups": 0, "pending_group_deletes": 0, "pending_remote_deletes": 0, "tasks": 0})"},
        {R"([1, 2])",
         R"({"agent": {}, "files": 0, "groups": 0, "pending_group_deletes": 0, "pending_remote_deletes": 0, "tasks": 0})"},
    };
    for (const auto& c : cases) {
        // The state file is rewritten for each case and the report built anew, so this also shows
        // that the state is read at the time of the call.
        write_text(velmora::config::state_path(), c.state);
        EXPECT_EQ(vm::get_diagnostics_report().value()["state"], json::parse(c.expected)) << c.state;
    }
}

TEST_F(Summary, Clearing) {
    EXPECT_EQ(vm::clear_diagnostics_metrics().value(), json(nullptr)) << "nothing to clear is no error";
    write_lines(current(), {event_line("a")});
    write_lines(prev(), {event_line("b")});
    write_text(vm::upload_state_path(), R"({"uploaded_ids": ["x"]})");
    EXPECT_EQ(vm::clear_diagnostics_metrics().value(), json(nullptr));
    EXPECT_FALSE(fs::exists(current()));
    EXPECT_FALSE(fs::exists(prev()));
    EXPECT_TRUE(fs::exists(vm::upload_state_path())) << "the upload state stays";

    // A current file that cannot be deleted fails and leaves the previous one alone.
    fs::create_directories(current() / "inside");
    write_lines(prev(), {event_line("b")});
    auto r = vm::clear_diagnostics_metrics();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
    // The current file is deleted first and an error there ends the call, so the previous
    // generation has not been touched yet.
    EXPECT_TRUE(fs::exists(prev()));
    // Only the previous one: gone, and a failure there is silent.
    fs::remove_all(current());
    // The regular file has to go first, because a directory cannot be created underneath it.
    fs::remove(prev());
    fs::create_directories(prev() / "inside");
    // Unlike the current file, a previous one that cannot be deleted does not turn the result into
    // an error.
    EXPECT_EQ(vm::clear_diagnostics_metrics().value(), json(nullptr));
}

}  // namespace
