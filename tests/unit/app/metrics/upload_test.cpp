// The upload state file, the loading rules of the upload, the batch body, and the
// upload's answers through a scripted transport.
#include <sys/stat.h>

#include "platform/json/json.hpp"
#include "tests/unit/app/metrics/metrics_fixture.hpp"
#include "tests/unit/app/service/fake_transport.hpp"

namespace {

namespace vm = velmora::metrics;
using namespace metricstest;
using servicetest::FakeTransport;
using testsupport::read_text;
using testsupport::write_text;

// The base the upload tests expect to be in force, and the address made from it by appending the
// fixed path /desktop-metrics/batch. ApiBaseAndToken writes kBase into the settings itself, so its
// cases start from a known value.
constexpr const char* kBase = "https://api.velmora.example/api";
constexpr const char* kUrl = "https://api.velmora.example/api/desktop-metrics/batch";

class UploadState : public MetricsTest {};
class Loading : public MetricsTest {};
// Runs the whole upload against a fake transport. A test writes settings and metrics files,
// prepares answers in transport.script (used in order) or transport.otherwise (for repeated
// calls), calls upload(), then checks the result, the recorded requests in transport.sent and the
// state file. State on disk carries over between calls within a test, and several tests rely on
// that.
class Upload : public MetricsTest {
protected:
    FakeTransport transport;
    // The arguments are in the opposite order to the function called, because most tests vary only
    // the limit. With no api_base the address comes from the settings, and with no limit the batch
    // size is 200.
    platform::Result<json> upload(std::optional<std::uint64_t> limit = std::nullopt,
                                  std::optional<std::string> api_base = std::nullopt) {
        return vm::upload_pending_metrics_with(transport, api_base, limit);
    }
    // `n` usage events "e0".."e{n-1}" at times 1000 + i.
    void record_events(int n, const fs::path& file) {
        std::vector<std::string> lines;
        // Times rise with the number, so the order by time equals the order by id and a test can
        // name the expected batch as a plain range.
        for (int i = 0; i < n; ++i) lines.push_back(line_text("e" + std::to_string(i), "evt", "usage", 1000 + i));
        write_lines(file, lines);
    }
    std::vector<std::string> sent_ids(std::size_t request = 0) {
        // Reads the ids back from the serialized body, in the order sent. A request that was not
        // made, or one without a body, throws here and fails the test.
        json body = json::parse(transport.sent.at(request).body.value());
        std::vector<std::string> ids;
        for (const auto& e : body["events"]) ids.push_back(e["client_event_id"]);
        return ids;
    }
};

// The range is half open: numbered("e", 1, 5) gives e1 to e4, and equal bounds give an empty list.
std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// --- The state file ------------------------------------------------------------------------

TEST_F(UploadState, Reading) {
    EXPECT_TRUE(vm::read_metrics_upload_state().uploaded_ids.empty()) << "no file";
    // Reading does not fail; whatever does not fit gives an empty list. One element that is not a
    // string discards the whole list, not just that element. A repeated uploaded_ids key at the
    // top level is rejected, while repeats inside an unrelated nested object are ignored.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {R"({"uploaded_ids": ["a", "b"]})", {"a", "b"}},
        {R"({"uploaded_ids": ["a"], "other": 1})", {"a"}},
        {"{}", {}},
        {R"({"uploaded_ids": ["a", 1]})", {}},
        {R"({"uploaded_ids": "a"})", {}},
        {R"({"uploaded_ids": ["a"], "uploaded_ids": ["b"]})", {}},
        {R"({"nested": {"uploaded_ids": 1, "uploaded_ids": 2}, "uploaded_ids": ["a"]})", {"a"}},
        {R"(["a"])", {}},
        {"not json", {}},
        {"{\"uploaded_ids\": [\"\xff\"]}", {}},
        {"", {}},
    };
    for (const auto& [text, ids] : cases) {
        EXPECT_EQ(vm::parse_metrics_upload_state(text).uploaded_ids, ids) << text;
        // The same text goes through the file as well, so the parser and the file reader are held
        // to the same answers, invalid bytes and the empty file included.
        write_text(vm::upload_state_path(), text);
        EXPECT_EQ(vm::read_metrics_upload_state().uploaded_ids, ids) << text;
    }
}

TEST_F(UploadState, WritingIsPrettyPrivateAndDropsOtherKeys) {
    write_text(vm::upload_state_path(), R"({"uploaded_ids": ["a"], "other": 1})");
    ::chmod(dir().c_str(), 0755);
    // Reading keeps only uploaded_ids, so the "other" key is already lost in memory and the write
    // replaces the file without it.
    auto state = vm::read_metrics_upload_state();
    state.uploaded_ids.push_back("b");
    ASSERT_TRUE(vm::write_metrics_upload_state(state).ok());
    // The exact text is fixed: an indent of two spaces and no newline at the end.
    EXPECT_EQ(read_text(vm::upload_state_path()), "{\n  \"uploaded_ids\": [\n    \"a\",\n    \"b\"\n  ]\n}");
    EXPECT_EQ(mode_of(vm::upload_state_path()), 0600u);
    // The folder was opened to 0755 just before, so 0700 shows that writing tightens an existing
    // folder and does not only set the mode when creating one.
    EXPECT_EQ(mode_of(dir()), 0700u);
    ASSERT_TRUE(vm::write_metrics_upload_state({}).ok());
    EXPECT_EQ(read_text(vm::upload_state_path()), "{\n  \"uploaded_ids\": []\n}");

    fs::remove_all(dir());
    write_text(home_.path() / "home-file", "x");
    ASSERT_TRUE(vm::write_metrics_upload_state({{"x"}}).ok()) << "the folder is created";
    EXPECT_EQ(mode_of(dir()), 0700u);
}

TEST(UploadedIds, TrimmedToTheNewestTenThousand) {
    std::vector<std::string> ids = numbered("old", 0, 9950);
    const auto batch = numbered("new", 0, 200);
    // 9,950 + 200 = 10,150 ids, 150 over the cap. With an empty set of ids in the files nothing is
    // protected, so old0 to old149 go from the front. New ids are appended at the end, which makes
    // the position in the list their age.
    vm::add_uploaded_ids(ids, batch, {});
    ASSERT_EQ(ids.size(), 10000u);
    EXPECT_EQ(ids.front(), "old150") << "the 150 oldest are gone";
    EXPECT_EQ(ids.back(), "new199");
}

TEST(UploadedIds, IdsStillInTheFilesAreNeverDropped) {
    // The oldest 100 are still in the metrics files, the next ones are not.
    std::vector<std::string> ids = numbered("old", 0, 9950);
    // Protects old0 to old99 and the whole new batch. The trim then has to step over the first
    // hundred entries to find the 150 it may drop.
    std::unordered_set<std::string> in_files;
    for (int i = 0; i < 100; ++i) in_files.insert("old" + std::to_string(i));
    for (int i = 0; i < 200; ++i) in_files.insert("new" + std::to_string(i));
    vm::add_uploaded_ids(ids, numbered("new", 0, 200), in_files);
    ASSERT_EQ(ids.size(), 10000u);
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 100), numbered("old", 0, 100));
    // The dropped ones are old100 to old249, so old250 follows directly after old99. The survivors
    // keep their relative order.
    EXPECT_EQ(ids[100], "old250") << "the 150 oldest of those gone from the files went first";

    // When more ids than the cap are still in the files, none of them goes.
    std::vector<std::string> all_in = numbered("f", 0, 10000);
    std::unordered_set<std::string> everything(all_in.begin(), all_in.end());
    for (int i = 0; i < 50; ++i) everything.insert("g" + std::to_string(i));
    vm::add_uploaded_ids(all_in, numbered("g", 0, 50), everything);
    // The cap gives way to the protected ids: all 10,000 + 50 stay. Dropping one would let an
    // event that is still in a file be sent a second time.
    EXPECT_EQ(all_in.size(), 10050u);
    // Under the cap nothing is dropped at all.
    std::vector<std::string> few = {"a"};
    vm::add_uploaded_ids(few, std::vector<std::string>{"b"}, {});
    EXPECT_EQ(few, (std::vector<std::string>{"a", "b"}));
}

// --- Loading -------------------------------------------------------------------------------

TEST_F(Loading, PrevThenCurrentFirstIdWinsSortedByTs) {
    // "dup" and "c1" each occur twice, once across the two files and once within the current one.
    // In both pairs the later line has the smaller time, so a rule of "earliest time wins" would
    // give a different result.
    write_lines(prev(), {line_text("dup", "from_prev", "usage", 50), line_text("p1", "p", "usage", 30)});
    write_lines(current(), {line_text("c1", "c", "usage", 10), line_text("dup", "from_current", "usage", 5),
                            line_text("c2", "c", "usage", 30), line_text("c1", "again", "usage", 1)});
    auto loaded = vm::load_uploadable_metrics(dir(), {}, true, true);
    std::vector<std::string> order;
    for (const auto& e : loaded.events) order.push_back(e.client_event_id + ":" + e.event);
    // Reading gives dup at 50, p1 at 30, c1 at 10 and c2 at 30. Sorting by time gives 10, 30, 30,
    // 50, and p1 stays before c2 only because the sort is stable.
    EXPECT_EQ(order, (std::vector<std::string>{"c1:c", "p1:p", "c2:c", "dup:from_prev"}))
        << "equal times keep their reading order (prev first)";
    EXPECT_EQ(loaded.ids_in_files, (std::unordered_set<std::string>{"dup", "p1", "c1", "c2"}));
}

TEST_F(Loading, OptInFilterAndKinds) {
    // Issue, error and diagnostic are matched without regard to case and fall under the
    // diagnostics opt-in. Everything else falls under analytics: a missing or numeric kind, an
    // unfamiliar word, and " issue", since the kind is not trimmed before the comparison.
    write_lines(current(), {
                               line_text("u", "e", "usage", 1),
                               json{{"client_event_id", "none"}, {"event", "e"}, {"ts", 2}}.dump(),
                               line_text("w", "e", "warning", 3),
                               line_text("i1", "e", "ISSUE", 4),
                               line_text("i2", "e", "Error", 5),
                               line_text("i3", "e", "dIaGnOsTiC", 6),
                               line_text("sp", "e", " issue", 7),
                               json{{"client_event_id", "num"}, {"event", "e"}, {"kind", 3}, {"ts", 8}}.dump(),
                           });
    struct Case {
        bool analytics, diagnostics;
        std::vector<std::string> ids;
    };
    // The two flags select independent groups, so the third row is the union of the first two, in
    // order of time.
    const Case cases[] = {
        {false, true, {"i1", "i2", "i3"}},
        {true, false, {"u", "none", "w", "sp", "num"}},
        {true, true, {"u", "none", "w", "i1", "i2", "i3", "sp", "num"}},
        {false, false, {}},
    };
    for (const auto& c : cases) {
        auto loaded = vm::load_uploadable_metrics(dir(), {}, c.analytics, c.diagnostics);
        std::vector<std::string> ids;
        for (const auto& e : loaded.events) {
            ids.push_back(e.client_event_id);
            // The loaded kind is normalized to one of two words, whatever the line said: "Error"
            // becomes "issue" and "warning" becomes "usage".
            EXPECT_TRUE(e.kind == "issue" || e.kind == "usage");
            if (e.client_event_id[0] == 'i') { EXPECT_EQ(e.kind, "issue"); }
        }
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(Loading, WhatALineNeeds) {
    // Taken before loading, so it is a lower bound for the times given to lines that have none.
    const double before = vm::now_seconds();
    // A line needs a string id and an event that is not blank after trimming, and must be one JSON
    // value with nothing after it. That leaves a, d, e and f. The time is optional: d has none and
    // e has a string, which counts as none.
    write_lines(current(), {
                               json{{"client_event_id", " a "}, {"event", " x "}, {"kind", "usage"}, {"ts", 5}}.dump(),
                               json{{"client_event_id", "b"}, {"event", "   "}, {"ts", 1}}.dump(),
                               json{{"event", "no id"}, {"ts", 1}}.dump(),
                               json{{"client_event_id", 7}, {"event", "numeric id"}, {"ts", 1}}.dump(),
                               "not json",
                               line_text("c", "x", "usage", 2) + " tail",
                               json{{"client_event_id", "d"}, {"event", "x"}}.dump(),
                               json{{"client_event_id", "e"}, {"event", "x"}, {"ts", "3"}, {"payload", nullptr},
                                    {"app_version", ""}}
                                   .dump(),
                               "",
                               "  " + line_text("f", "x", "usage", 4) + "\t",
                           });
    auto loaded = vm::load_uploadable_metrics(dir(), {}, true, true);
    ASSERT_EQ(loaded.events.size(), 4u);
    // f at time 4 comes before a at time 5, although it is the last line of the file.
    const auto& f = loaded.events[0];
    EXPECT_EQ(f.client_event_id, "f");
    EXPECT_EQ(f.app_version, "0.2.21");
    EXPECT_EQ(loaded.events[1].client_event_id, "a");
    EXPECT_EQ(loaded.events[1].event, "x") << "trimmed";
    EXPECT_EQ(loaded.events[1].payload, json::object()) << "a missing payload is an empty object";
    // A missing version stays absent, while the empty string of e further down is kept as a value.
    // The two are not merged.
    EXPECT_FALSE(loaded.events[1].app_version.has_value());
    // Lines without a time take the time of the call: after the others.
    for (std::size_t i : {2u, 3u}) {
        EXPECT_GE(loaded.events[i].ts, before);
        EXPECT_TRUE(loaded.events[i].client_event_id == "d" || loaded.events[i].client_event_id == "e");
    }
    // d precedes e in the file, and e stays behind it once both have been given the current time.
    EXPECT_EQ(loaded.events[3].client_event_id, "e");
    EXPECT_EQ(loaded.events[3].payload, json(nullptr)) << "a null payload stays null";
    EXPECT_EQ(loaded.events[3].app_version, "");
}

TEST_F(Loading, AlreadyUploadedAndInvalidUtf8Lines) {
    write_text(prev(), line_text("p1", "x", "usage", 1) + "\n\xff\xfe broken\n" + line_text("p2", "x", "usage", 2) + "\n");
    write_text(current(), line_text("c1", "x", "usage", 3) + "\n" + line_text("c2", "x", "usage", 4) + "\n\xe2\x82\n");
    // The second argument holds the ids already sent. They are left out of the events, here one
    // from each file.
    auto loaded = vm::load_uploadable_metrics(dir(), {"p1", "c2"}, true, true);
    std::vector<std::string> ids;
    for (const auto& e : loaded.events) ids.push_back(e.client_event_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"p2", "c1"})) << "a bad line hides nothing after it";
    // The count is the sum over both files: stray bytes in the previous one and a three-byte
    // sequence cut short in the current one.
    EXPECT_EQ(loaded.invalid_utf8_lines, 2u);
    // Ids that were skipped as already sent are still in this set. It is what protects them when
    // the stored list is trimmed, so leaving them out would allow them to be dropped and sent
    // again.
    EXPECT_EQ(loaded.ids_in_files.size(), 4u);
}

// --- The request body ----------------------------------------------------------------------

TEST(BatchBody, Format) {
    std::vector<vm::UploadableMetricEvent> batch(2);
    // The fields are set by position: id, kind, event, payload, version, time. Kind and event are
    // both strings, so swapping them would compile.
    batch[0] = {"id-1", "usage", "open", json::parse(R"({"z": 1, "a": "?token=abc"})"), "0.2.21", 12.0};
    batch[1] = {"id-2", "issue", "fail", json(nullptr), std::nullopt, 12.25};
    // The body is compared byte for byte. Keys come out sorted, also inside the payload, where z
    // was given before a. A whole time keeps its decimal point, an absent version is written as
    // null, and payload strings are redacted on the way out.
    EXPECT_EQ(vm::batch_request_body(batch),
              "{\"client\":\"desktop\",\"events\":["
              "{\"app_version\":\"0.2.21\",\"client_event_id\":\"id-1\",\"event\":\"open\",\"kind\":\"usage\","
              "\"payload\":{\"a\":\"?token=[REDACTED]\",\"z\":1},\"source\":\"desktop\",\"ts\":12.0},"
              "{\"app_version\":null,\"client_event_id\":\"id-2\",\"event\":\"fail\",\"kind\":\"issue\","
              "\"payload\":null,\"source\":\"desktop\",\"ts\":12.25}],\"schema_version\":1}");
    EXPECT_EQ(vm::batch_request_body({}), "{\"client\":\"desktop\",\"events\":[],\"schema_version\":1}");
}

TEST(BatchBody, Size) {
    // The limit is clamped to 1 to 500, with 200 when none is given. Zero therefore still sends
    // one event, and the largest 64-bit value shows that the clamp happens without wrapping.
    const std::pair<std::optional<std::uint64_t>, std::size_t> cases[] = {
        {std::nullopt, 200}, {0, 1}, {1, 1}, {200, 200}, {500, 500}, {501, 500}, {1000, 500}, {UINT64_MAX, 500}};
    for (const auto& [limit, size] : cases) EXPECT_EQ(vm::batch_size(limit), size);
}

// --- The upload ----------------------------------------------------------------------------

TEST_F(Upload, EarlyAnswersSendNothing) {
    record_events(3, current());
    struct Case {
        bool analytics, diagnostics;
        std::optional<std::string> token;
        const char* reason;
    };
    // Each of these answers is a success with a reason, not an error. A token of only spaces
    // counts as no token. In the last case the opt-ins allow issues alone, and the file holds
    // three usage events, so nothing is left to send.
    const Case cases[] = {
        {true, true, std::nullopt, "not_signed_in"},
        {true, true, "   ", "not_signed_in"},
        {false, false, "tok", "disabled"},
        {false, true, "tok", "empty"},  // only usage events recorded
    };
    for (const auto& c : cases) {
        write_settings(c.analytics, c.diagnostics, c.token);
        auto r = upload();
        ASSERT_TRUE(r.ok()) << r.error();
        // Pending is 0 even where three recorded events were held back, so an early answer says
        // nothing about how much is in the files.
        EXPECT_EQ(*r, (json{{"pending", 0}, {"reason", c.reason}, {"uploaded", 0}}));
    }
    EXPECT_TRUE(transport.sent.empty());
    // An early answer also writes no state file.
    EXPECT_FALSE(fs::exists(vm::upload_state_path()));

    // Files missing, empty, or holding only what was uploaded.
    write_settings(true, true, "tok");
    fs::remove(current());
    EXPECT_EQ(upload().value()["reason"], "empty");
    write_text(current(), "");
    EXPECT_EQ(upload().value()["reason"], "empty");
    record_events(2, current());
    write_text(vm::upload_state_path(), R"({"uploaded_ids": ["e0", "e1"]})");
    EXPECT_EQ(upload().value()["reason"], "empty");
    EXPECT_TRUE(transport.sent.empty());
}

TEST_F(Upload, AcceptedBatchesAreRemembered) {
    write_settings(true, true, " tok-1 ");
    // The events are split over both generations, 150 and 100, with times that continue from one
    // file to the other. The first batch of 200 has to cross that border.
    record_events(150, prev());
    std::vector<std::string> current_lines;
    for (int i = 150; i < 250; ++i) current_lines.push_back(line_text("e" + std::to_string(i), "evt", "usage", 1000 + i));
    write_lines(current(), current_lines);

    transport.otherwise = servicetest::answer(200, R"({"accepted": 200})");
    auto r = upload();
    ASSERT_TRUE(r.ok()) << r.error();
    // 250 loaded minus 200 sent leaves 50 pending. The server's JSON is passed through under
    // response; the uploaded count is the size of the batch.
    EXPECT_EQ(*r, json::parse(R"({"pending": 50, "response": {"accepted": 200}, "uploaded": 200})"));
    ASSERT_EQ(transport.sent.size(), 1u);
    const auto& sent = transport.sent[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, kUrl);
    // The stored token has spaces around it, and the header carries it trimmed.
    EXPECT_EQ(platform::http::find_header(sent.headers, "Auth-Token"), std::optional<std::string_view>("tok-1"));
    EXPECT_EQ(platform::http::find_header(sent.headers, "Content-Type"),
              std::optional<std::string_view>("application/json"));
    EXPECT_EQ(sent_ids(0), numbered("e", 0, 200)) << "the oldest first";
    // The sent ids are on disk when the call returns. The next call loads the same files again and
    // relies on this list alone to leave them out.
    EXPECT_EQ(vm::read_metrics_upload_state().uploaded_ids, numbered("e", 0, 200));

    // The next call sends the other 50; an empty 2xx body is an empty response.
    transport.otherwise = servicetest::answer(201, "");
    r = upload();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, json::parse(R"({"pending": 0, "response": {}, "uploaded": 50})"));
    EXPECT_EQ(sent_ids(1), numbered("e", 200, 250));
    EXPECT_EQ(vm::read_metrics_upload_state().uploaded_ids, numbered("e", 0, 250));
    EXPECT_EQ(upload().value()["reason"], "empty");
    // The third call finds nothing new and answers before making a request.
    EXPECT_EQ(transport.sent.size(), 2u);
}

TEST_F(Upload, Limits) {
    write_settings(true, true, "tok");
    record_events(600, current());
    // The body is not JSON but the status is 200, so the events count as accepted and the response
    // becomes an empty object.
    transport.otherwise = servicetest::answer(200, "not json");
    // The files do not change, so each case works on what the earlier ones left: 600 - 1 = 599,
    // then 599 - 500 = 99, then 99 - 3 = 96.
    const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 1}, {1000, 500}, {3, 3}};
    std::size_t pending = 600;
    for (const auto& [limit, size] : cases) {
        auto r = upload(limit);
        ASSERT_TRUE(r.ok()) << r.error();
        pending -= size;
        EXPECT_EQ(*r, (json{{"pending", pending}, {"response", json::object()}, {"uploaded", size}}));
        EXPECT_EQ(sent_ids(transport.sent.size() - 1).size(), size);
    }
}

TEST_F(Upload, UnsupportedAndFailedAnswersRecordNothing) {
    write_settings(true, true, "tok");
    record_events(5, current());
    // One id is already stored, which leaves four of the five events pending and gives the file
    // known content to compare at the end.
    write_text(vm::upload_state_path(), R"({"uploaded_ids": ["e0"]})");
    const std::string before = read_text(vm::upload_state_path());
    // These three statuses mean that the server does not offer the endpoint. The call succeeds
    // with a reason and the status, and the events stay pending for another attempt.
    for (int status : {404, 405, 501}) {
        transport.script.push_back(servicetest::answer(status, R"({"detail": "no"})"));
        auto r = upload();
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, (json{{"pending", 4}, {"reason", "unsupported"}, {"status", status}, {"uploaded", 0}}));
    }
    struct Case {
        servicetest::Scripted answer;
        std::string text;
    };
    // The text is the status, its standard phrase and a detail. The detail comes from "detail" or
    // "message" in a JSON body, with an object written out compactly, or else from the trimmed
    // body. An empty body leaves the trailing space in place.
    const Case cases[] = {
        {servicetest::answer(500, R"({"detail": "boom"})"), "Metric upload failed: 500 Internal Server Error boom"},
        {servicetest::answer(401, R"({"detail": {"why": 1}})"), "Metric upload failed: 401 Unauthorized {\"why\":1}"},
        {servicetest::answer(409, "  plain words \n"), "Metric upload failed: 409 Conflict plain words"},
        {servicetest::answer(302, ""), "Metric upload failed: 302 Found "},
        {servicetest::answer(599, R"({"message": "odd"})"), "Metric upload failed: 599 <unknown status code> odd"},
    };
    for (const auto& c : cases) {
        transport.script.push_back(c.answer);
        auto r = upload();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
    }
    // Four redirects in a row.
    for (int i = 0; i < 4; ++i) transport.script.push_back(servicetest::redirect(307, "/api/desktop-metrics/batch"));
    const std::size_t sent_before = transport.sent.size();
    auto r = upload();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Too many redirects");
    // The first three redirects are followed and the fourth is refused, which makes four requests
    // in total. The count is taken as a difference because earlier cases have already filled
    // transport.sent.
    EXPECT_EQ(transport.sent.size() - sent_before, 4u);
    // A transport failure.
    transport.script.push_back({0, {}, "", platform::http::Failure{platform::http::FailureKind::Send, "", "refused"}});
    r = upload();
    ASSERT_FALSE(r.ok());
    // The message names the address but not the cause "refused" that the transport reported.
    EXPECT_EQ(r.error(), std::string("error sending request for url (") + kUrl + ")");

    EXPECT_EQ(read_text(vm::upload_state_path()), before) << "nothing was recorded";
    // Every request carried the same four events, e0 left out.
    for (std::size_t i = 0; i < transport.sent.size(); ++i) EXPECT_EQ(sent_ids(i), numbered("e", 1, 5));
}

TEST_F(Upload, RedirectsRepeatThePost) {
    write_settings(true, true, "tok");
    record_events(2, current());
    transport.script.push_back(servicetest::redirect(307, "/api/v2/batch"));
    transport.script.push_back(servicetest::answer(200, "{}"));
    ASSERT_TRUE(upload().ok());
    ASSERT_EQ(transport.sent.size(), 2u);
    // The target is a path without a host, so it is resolved against the address of the first
    // request and replaces its whole path.
    EXPECT_EQ(transport.sent[1].url, "https://api.velmora.example/api/v2/batch");
    EXPECT_EQ(transport.sent[1].method, "POST");
    // A 307 keeps the method and the body, so the batch arrives complete at the new address. The
    // token goes along as well; the host is the same here.
    EXPECT_EQ(transport.sent[1].body, transport.sent[0].body);
    EXPECT_EQ(platform::http::find_header(transport.sent[1].headers, "Auth-Token"),
              std::optional<std::string_view>("tok"));
}

TEST_F(Upload, ApiBaseAndToken) {
    record_events(1, current());
    // A 500 records nothing, so the single event is offered again in every case and each one makes
    // a request to look at.
    transport.otherwise = servicetest::answer(500, "{}");
    struct Case {
        std::optional<std::string> api_base;
        std::string token;
        std::string url;
        bool header;
    };
    // A base passed by the caller overrides the settings. It is brought to https, without trailing
    // slashes, whether it came with http or with no scheme. The token goes only to the host from
    // the settings, so the other host gets the request without it. A control character also drops
    // the header, while a tab is allowed in a header value.
    const Case cases[] = {
        {std::nullopt, "tok", kUrl, true},
        {"api.velmora.example/api///", "tok", kUrl, true},
        {"http://api.velmora.example/api/", "tok", kUrl, true},
        {"https://other.example/api", "tok", "https://other.example/api/desktop-metrics/batch", false},
        {std::nullopt, "to\x01k", kUrl, false},
        {std::nullopt, "to\tk", kUrl, true},
    };
    for (const auto& c : cases) {
        write_settings(true, true, c.token, kBase);
        // The checks below look at index 0, so requests of the earlier cases have to be cleared
        // first.
        transport.sent.clear();
        (void)upload(std::nullopt, c.api_base);
        ASSERT_EQ(transport.sent.size(), 1u) << c.api_base.value_or("(none)");
        EXPECT_EQ(transport.sent[0].url, c.url);
        auto header = platform::http::find_header(transport.sent[0].headers, "Auth-Token");
        EXPECT_EQ(header.has_value(), c.header) << c.api_base.value_or("(none)");
        if (c.header) { EXPECT_EQ(*header, c.token); }
    }
}

TEST_F(Upload, TrimmedStateKeepsIdsStillInTheFiles) {
    write_settings(true, true, "tok");
    // 9,950 ids from long ago (gone from the files) after 20 that the files still hold.
    vm::MetricsUploadState state;
    state.uploaded_ids = numbered("e", 0, 20);
    for (const auto& id : numbered("gone", 0, 9950)) state.uploaded_ids.push_back(id);
    ASSERT_TRUE(vm::write_metrics_upload_state(state).ok());
    // Of these 220 events the first 20 are already in the state, so exactly one default batch is
    // left: e20 to e219.
    record_events(220, current());
    transport.otherwise = servicetest::answer(200, "{}");
    auto r = upload();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["uploaded"], 200);
    auto ids = vm::read_metrics_upload_state().uploaded_ids;
    // 20 + 9,950 + 200 = 10,170 ids, so 170 must go. The oldest are e0 to e19, but the files still
    // hold them, and gone0 to gone169 are dropped in their place.
    ASSERT_EQ(ids.size(), 10000u);
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 20), numbered("e", 0, 20));
    EXPECT_EQ(ids[20], "gone170");
    EXPECT_EQ(ids.back(), "e219");
    // Nothing of the files is offered again.
    EXPECT_EQ(upload().value()["reason"], "empty");
}

}  // namespace
