// Recording: the category, the event id and its hash, the line format and the `ts`
// rendering, the opt-ins, rotation at the size limit, the files' modes, torn lines,
// redaction, concurrent recorders, lines appended together and recorders that do not wait.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "platform/json/json.hpp"
#include "tests/unit/app/metrics/metrics_fixture.hpp"

namespace {

namespace vm = velmora::metrics;
using namespace metricstest;
using testsupport::read_text;
using testsupport::write_text;

// Checks the metrics recorder at two levels: the hash, id, text and redaction functions are called
// directly, and whole records go through record_client_metric into real files under a temporary
// home. The file tests set the opt-ins first, record, then read the current and previous files
// back, since a file above the size limit becomes the previous one before the next line is
// written. Tests with several writers put the writer and its index into the id or payload, so a
// lost, doubled, torn or reordered line shows when both generations are parsed. The callback form
// answers later, so its tests wait for the answers before they look at any result.
class Recording : public MetricsTest {};

// Writes whole "fill" lines to `file` until it holds at least `bytes`; answers how many.
int fill_below_limit(const fs::path& file, std::size_t bytes) {
    std::string fill;
    int lines = 0;
    // The size is checked before a line is added, so the file ends at or above `bytes` by less
    // than one line. A fill line here takes a little over 100 bytes, so asking for 1'990'000 still
    // leaves the file below 2'000'000.
    while (fill.size() < bytes) {
        // The running number makes each id unique, which lets a caller find a fill line that was
        // written twice.
        fill += line_text("fill-" + std::to_string(lines), "fill", "usage", 1.0) + "\n";
        ++lines;
    }
    write_text(file, fill);
    return lines;
}

// A line that does not parse is reported and comes back as a null json, so callers that go on to
// index it first assert is_object().
json parse_line(const std::string& text) {
    auto parsed = platform::json::parse(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? *parsed : json();
}

// The kind is trimmed, a no-break space included, and compared without case. Whatever is not
// exactly one of the three issue words then counts as usage: " Error " is an issue, but "err or"
// keeps its inner space and "issues" its extra letter.
TEST(MetricKind, Mapping) {
    const std::pair<std::string, std::string> cases[] = {
        {"issue", "issue"},      {" Error ", "issue"},  {"DIAGNOSTIC", "issue"}, {"\u00a0issue\t", "issue"},
        {"iSsUe", "issue"},      {"usage", "usage"},    {"warning", "usage"},    {"issues", "usage"},
        {"", "usage"},           {"   ", "usage"},      {"err or", "usage"},     {"diagnostics", "usage"},
    };
    for (const auto& [kind, category] : cases) EXPECT_EQ(vm::metric_kind(kind), category) << "'" << kind << "'";
}

TEST(EventId, HashOfTheEventName) {
    // A fixed value pins the hash, so a change of algorithm, key or input bytes fails here even
    // where the relative checks below would still agree.
    EXPECT_EQ(vm::event_name_hash("abc"), 0xef09e0f4895a251dULL);
    // The hash covers the bytes of the name and one 0xFF byte, nothing else.
    EXPECT_EQ(vm::event_name_hash("abc"), vm::siphash13(std::string("abc\xff", 4)));
    // Shows that the closing byte matters: without it the same name gives another hash.
    EXPECT_NE(vm::siphash13("abc"), vm::siphash13(std::string("abc\xff", 4)));
    // Messages that fill whole 8-byte blocks and run past them hash apart.
    std::set<std::uint64_t> seen;
    // Lengths 0 to 24 cover the empty message, whole blocks at 8, 16 and 24, and the partial
    // blocks between them. The insert answers false when two lengths hash alike.
    for (std::size_t n = 0; n <= 24; ++n) EXPECT_TRUE(seen.insert(vm::siphash13(std::string(n, 'x'))).second) << n;
}

TEST(EventId, Template) {
    // Three parts after "d-": the time in decimal, the process id in decimal, and the name's hash
    // in lower-case hex.
    const std::regex form("d-([0-9]+)-([0-9]+)-([0-9a-f]+)");
    std::smatch m;
    const std::string id = vm::make_metric_event_id("abc");
    ASSERT_TRUE(std::regex_match(id, m, form)) << id;
    EXPECT_EQ(m[2].str(), std::to_string(::getpid()));
    // The same digits as the value pinned in HashOfTheEventName, so the id carries the plain name
    // hash.
    EXPECT_EQ(m[3].str(), "ef09e0f4895a251d");
    // The name is trimmed before hashing; the hex has no leading zeros.
    const std::string spaced = vm::make_metric_event_id(" sync_started ");
    ASSERT_TRUE(std::regex_match(spaced, m, form));
    char hex[24];
    // "%llx" pads nothing, so a hash with a high zero digit would be shorter than 16 characters
    // here as in the id.
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(vm::event_name_hash("sync_started")));
    EXPECT_EQ(m[3].str(), hex);
    EXPECT_NE(m[3].str().front(), '0');
}

TEST(EventId, TimePartStrictlyIncreasesWhenTheClockDoesNot) {
    // A clock that stands still, and one that goes back.
    const std::uint64_t first = vm::claim_event_time(5'000'000'000'000'000'000ULL);
    // A reading that is not above the last claimed time is replaced by that time plus one. The
    // expectations are relative to `first`, because an earlier claim in this process may already
    // have pushed the answer above the number passed in.
    EXPECT_EQ(vm::claim_event_time(5'000'000'000'000'000'000ULL), first + 1);
    EXPECT_EQ(vm::claim_event_time(4'000'000'000'000'000'000ULL), first + 2);
    EXPECT_EQ(vm::claim_event_time(first + 10), first + 10) << "a clock ahead of the last time is taken as it reads";

    // Real ids from many threads at once: none repeats, and each thread's ids rise.
    std::vector<std::vector<std::string>> ids(8);
    // `ids` has its full size before any thread starts and each thread fills its own inner list,
    // so the lists need no lock. The shared state under test is the last claimed time.
    std::vector<std::thread> threads;
    for (auto& list : ids)
        threads.emplace_back([&list] {
            for (int i = 0; i < 2000; ++i) list.push_back(vm::make_metric_event_id("same"));
        });
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (const auto& list : ids) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            // One set over the lists of all eight threads, so an id given to two threads fails as
            // well as one repeated within a thread.
            EXPECT_TRUE(all.insert(list[i]).second) << list[i];
            if (i > 0) {
                // Cuts out the digits between "d-" and the next dash: in "d-15-7-ab" the dash is
                // at 4, so two characters from position 2 give "15". They are compared as numbers,
                // since as text "9" would sort after "10".
                auto time_of = [](const std::string& id) { return std::stoull(id.substr(2, id.find('-', 2) - 2)); };
                EXPECT_LT(time_of(list[i - 1]), time_of(list[i]));
            }
        }
    }
}

TEST(LineFormat, TsRendering) {
    // A whole number keeps ".0", so a reader sees a float and not an integer, and 1e21 is written
    // out without an exponent. The long fraction is cut to the digits needed to get the same
    // double back: 1765432109.123456789 becomes 1765432109.1234567.
    const std::pair<double, std::string> cases[] = {
        {12.25, "12.25"},
        {3.0, "3.0"},
        {0.0, "0.0"},
        {1765432109.5, "1765432109.5"},
        {1765432109.123456789, "1765432109.1234567"},
        {0.1, "0.1"},
        {1e21, "1000000000000000000000.0"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(vm::format_ts(value), text);
        EXPECT_EQ(std::stod(text), value) << "reads back as the same double";
    }
    const double now = vm::now_seconds();
    // A bound in the unit itself: a clock answering in milliseconds would pass, but one counting
    // from the program's start would fail.
    EXPECT_GT(now, 1.7e9);
    EXPECT_NE(vm::format_ts(now).find('.'), std::string::npos);
}

TEST(LineFormat, KeysInByteOrderCompactWithUtf8) {
    vm::MetricLine line;
    line.client_event_id = "d-1-2-3";
    line.event = "caf\u00e9 \"q\" \\";
    line.kind = "usage";
    // The keys are given out of order and at two depths. In byte order capitals come before small
    // letters, so "Alpha" goes first, then "mid" and "zeta", and inside it "b" goes before "y".
    line.payload = json::parse(R"({"zeta": 1, "Alpha": {"y": [1, "x\n"], "b": true}, "mid": null})");
    line.ts = 12.0;
    line.app_version = "0.2.21";
    EXPECT_EQ(vm::metric_line_text(line),
              "{\"app_version\":\"0.2.21\",\"client_event_id\":\"d-1-2-3\",\"event\":\"caf\u00e9 \\\"q\\\" \\\\\","
              "\"kind\":\"usage\",\"payload\":{\"Alpha\":{\"b\":true,\"y\":[1,\"x\\n\"]},\"mid\":null,\"zeta\":1},"
              "\"ts\":12.0}");
    // A payload may also be a bare text. The comparison runs from "payload" to the end of the
    // line, so it also shows that `ts` follows directly and closes the object.
    line.payload = "a text";
    line.ts = 0.5;
    EXPECT_EQ(vm::metric_line_text(line).substr(vm::metric_line_text(line).find("\"payload\"")),
              "\"payload\":\"a text\",\"ts\":0.5}");
}

TEST_F(Recording, BlankEventFailsBeforeAnything) {
    // With both opt-ins off a valid event would be answered with false, so getting the error
    // proves that the name is checked before the settings decide.
    write_settings(false, false);
    // The last case mixes a tab, an ideographic space and a newline, so blank means blank by
    // Unicode and not just by ASCII.
    for (const char* blank : {"", "   ", "\t\u3000\n"}) {
        auto r = vm::record_client_metric(std::nullopt, blank, std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Metric event is required");
    }
    EXPECT_FALSE(fs::exists(current()));
}

TEST_F(Recording, OptInsDecideWhatIsKept) {
    struct Case {
        bool analytics, diagnostics;
        std::optional<std::string> kind;
        bool written;
    };
    // A missing kind counts as usage and so follows the analytics switch, as does the unknown
    // "warning". Issues follow the diagnostics switch alone, as {true, false, "issue"} shows by
    // writing nothing.
    const Case cases[] = {
        {false, true, std::nullopt, false}, {false, true, "usage", false}, {false, true, " Error ", true},
        {true, false, "issue", false},      {true, false, std::nullopt, true}, {true, false, "warning", true},
        {false, false, "issue", false},     {true, true, "DIAGNOSTIC", true},
    };
    for (const auto& c : cases) {
        // Without this, a file from the case before would make the existence check pass or fail
        // for the wrong reason.
        fs::remove(current());
        write_settings(c.analytics, c.diagnostics);
        auto r = vm::record_client_metric(c.kind, "evt", std::nullopt);
        // An event that is switched off is still a success. The answer's value, not an error,
        // tells whether it was kept.
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, json(c.written));
        EXPECT_EQ(fs::exists(current()), c.written) << c.kind.value_or("(none)");
    }
}

TEST_F(Recording, LineContent) {
    write_settings(true, true);
    // The two clock readings enclose the four records, so the stamp of the first can be checked
    // without knowing it.
    const double before = vm::now_seconds();
    ASSERT_TRUE(vm::record_client_metric(" Error ", " sync_started ", json::parse(R"({"b": 2, "a": "x"})")).ok());
    ASSERT_TRUE(vm::record_client_metric(std::nullopt, "second", json(nullptr)).ok());
    ASSERT_TRUE(vm::record_client_metric("usage", "third", json("just text")).ok());
    ASSERT_TRUE(vm::record_client_metric("usage", "fourth", std::nullopt).ok());
    const double after = vm::now_seconds();

    const std::string text = read_text(current());
    // Checked on the raw text, because lines_of gives the same list whether or not the last
    // newline is there.
    ASSERT_EQ(text.back(), '\n');
    auto lines = lines_of(current());
    ASSERT_EQ(lines.size(), 4u);
    json first = parse_line(lines[0]);
    EXPECT_EQ(first["event"], "sync_started");
    EXPECT_EQ(first["kind"], "issue");
    EXPECT_EQ(first["app_version"], "0.2.21");
    EXPECT_EQ(first["payload"], json::parse(R"({"a": "x", "b": 2})"));
    EXPECT_TRUE(first["ts"].is_number_float());
    EXPECT_GE(first["ts"].get<double>(), before - 0.001);
    EXPECT_LE(first["ts"].get<double>(), after + 0.001);
    const std::string id = first["client_event_id"];
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(vm::event_name_hash("sync_started")));
    // The last dash starts the hash. It matches the trimmed name, though the event was passed in
    // with spaces around it.
    EXPECT_EQ(id.substr(id.rfind('-') + 1), hex);
    // rfind from position 0 tests for a prefix. Together with the next check it fixes the key
    // order in the stored line, which comparing parsed objects cannot do.
    EXPECT_EQ(lines[0].rfind("{\"app_version\":\"0.2.21\",\"client_event_id\":\"d-", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("\"event\":\"sync_started\",\"kind\":\"issue\",\"payload\":{\"a\":\"x\",\"b\":2},\"ts\":"),
              std::string::npos);
    EXPECT_EQ(parse_line(lines[1])["payload"], json::object());
    EXPECT_EQ(parse_line(lines[1])["kind"], "usage");
    EXPECT_EQ(parse_line(lines[2])["payload"], "just text");
    EXPECT_EQ(parse_line(lines[3])["payload"], json::object());
}

TEST_F(Recording, RotationAtTheSizeLimit) {
    write_settings(true, true);
    struct Case {
        std::uintmax_t size;
        bool rotates;
    };
    // The size is compared before the new line goes in, and only a larger one rotates. A file of
    // exactly 2'000'000 bytes takes the line and grows past the limit, and the rotation is left to
    // the next record.
    for (const Case& c : {Case{2'000'000, false}, Case{2'000'001, true}, Case{10, false}}) {
        fs::remove(current());
        write_text(prev(), "old generation\n");
        // One byte is kept for the newline, so the file is exactly `size` bytes and ends cleanly.
        // A missing newline would bring in the torn-line repair and blur the sizes.
        write_text(current(), std::string(c.size - 1, 'x') + "\n");
        ASSERT_TRUE(vm::record_client_metric("usage", "after", std::nullopt).ok());
        if (c.rotates) {
            EXPECT_EQ(fs::file_size(prev()), c.size) << "the previous generation is replaced by the full file";
            auto lines = lines_of(current());
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(parse_line(lines[0])["event"], "after");
        } else {
            // Without a rotation the previous generation must stay as it was, and the filler and
            // the new event share the current file.
            EXPECT_EQ(read_text(prev()), "old generation\n");
            auto lines = lines_of(current());
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(parse_line(lines[1])["event"], "after");
            EXPECT_GT(fs::file_size(current()), c.size);
        }
    }
}

TEST_F(Recording, FilesAreTheOwnersInAPrivateFolder) {
    // A first start: the settings folder does not exist yet (issues are on by default).
    fs::remove_all(dir());
    // This also creates the folder, so the mode checks below see what the recorder asked for and
    // not what a helper made.
    ASSERT_EQ(vm::record_client_metric("issue", "first", std::nullopt).value(), json(true));
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(current()), 0600u);

    // A folder and a file that an older writer left open to others are restricted.
    ::chmod(dir().c_str(), 0755);
    ::chmod(current().c_str(), 0644);
    // The modes are put right on an existing folder and file too, not just at creation.
    ASSERT_EQ(vm::record_client_metric("issue", "second", std::nullopt).value(), json(true));
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(current()), 0600u);

    // A rotation starts the new current file private as well.
    const ::mode_t old_mask = ::umask(0);
    // While the umask is 0 nothing is masked away, so the 0600 checked below has to come from the
    // recorder's own request. The text is one byte above the limit, which forces the rotation.
    write_text(current(), std::string(2'000'001, 'x'));
    ASSERT_EQ(vm::record_client_metric("issue", "third", std::nullopt).value(), json(true));
    ::umask(old_mask);
    // The full file had no newline at its end, and its size is unchanged: it is moved as it is,
    // without the torn-line repair.
    EXPECT_EQ(fs::file_size(prev()), 2'000'001u);
    EXPECT_EQ(mode_of(current()), 0600u);

    // Deeper: a home without its folder at all.
    auto deep = home_.path() / "elsewhere" / "sub" / "metrics.ndjson";
    // Both missing levels are made on the way. The mode is checked on the folder that holds the
    // file.
    ASSERT_TRUE(vm::append_line(deep, deep.parent_path() / "prev", "{}").ok());
    EXPECT_EQ(mode_of(deep.parent_path()), 0700u);
}

TEST_F(Recording, AppendErrors) {
    // A bare file name has no parent folder to create or restrict, so it is refused before any
    // file is touched.
    EXPECT_EQ(vm::append_line("metrics.ndjson", "metrics.prev.ndjson", "{}").error(), "Invalid metrics path");
    write_settings(true, true);
    // A metrics "file" that is a folder, and a settings folder below a file.
    fs::create_directories(current());
    // The settings themselves are fine here, so the record gets as far as opening the file and
    // passes the system's error on as text.
    auto r = vm::record_client_metric("usage", "x", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
    fs::remove_all(current());
    write_text(home_.path() / "plain", "a file");
    auto below = home_.path() / "plain" / "metrics.ndjson";
    EXPECT_EQ(vm::append_line(below, below.parent_path() / "p", "{}").error(), "Not a directory (os error 20)");
    // A link in the file's place is not followed.
    fs::create_symlink(home_.path() / "target", current());
    r = vm::record_client_metric("usage", "x", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Too many levels of symbolic links (os error 40)");
    // exists() follows the link, so false means that nothing was created at the far end. The link
    // itself is still there.
    EXPECT_FALSE(fs::exists(home_.path() / "target"));
}

TEST_F(Recording, TornLastLineGetsItsNewline) {
    write_settings(true, true);
    const std::string whole = line_text("id-1", "whole", "usage", 1.0);
    // The second line stops in the middle of a key and has no newline, as after a write that was
    // cut short.
    write_text(current(), whole + "\n{\"app_version\":\"0.2.21\",\"client_e");
    ASSERT_TRUE(vm::record_client_metric("usage", "next", std::nullopt).ok());
    auto lines = lines_of(current());
    // The torn piece is kept, not removed. Were the newline not added, the new event would be
    // glued to it and both would be unreadable.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], whole);
    EXPECT_EQ(lines[1], "{\"app_version\":\"0.2.21\",\"client_e");
    EXPECT_EQ(parse_line(lines[2])["event"], "next") << "the new event is a line of its own";
    // An empty file and one that ends with its newline get none.
    write_text(current(), "");
    ASSERT_TRUE(vm::record_client_metric("usage", "only", std::nullopt).ok());
    // A newline put in front of the first event would show here as an extra empty line.
    EXPECT_EQ(lines_of(current()).size(), 1u);
    EXPECT_EQ(read_text(current()).front(), '{');
}

TEST_F(Recording, PayloadTextsAreRedacted) {
    write_settings(true, true);
    // Covers a text at the top, one inside a list inside an object, a number, and a key that looks
    // like a token. Values are redacted at any of these depths, while keys and numbers pass
    // through.
    const json payload = {
        {"error", "error sending request for url (https://api.example/load_session?auth_token=abc.DEF-123&x=1)"},
        {"nested", {{"list", {"GET /accept_group_invitation?token=inv_9f8e7d", 42}}}},
        {"token=keys", "are left alone"},
    };
    ASSERT_TRUE(vm::record_client_metric("issue", "request_failed", payload).ok());
    const std::string text = read_text(current());
    // Searched in the raw file and not in one field, so a secret left anywhere in the stored line
    // is found.
    EXPECT_EQ(text.find("abc.DEF-123"), std::string::npos) << text;
    EXPECT_EQ(text.find("inv_9f8e7d"), std::string::npos) << text;
    json line = parse_line(lines_of(current()).at(0));
    EXPECT_EQ(line["payload"]["error"],
              "error sending request for url (https://api.example/load_session?auth_token=[REDACTED]&x=1)");
    EXPECT_EQ(line["payload"]["nested"]["list"][0], "GET /accept_group_invitation?token=[REDACTED]");
    EXPECT_EQ(line["payload"]["nested"]["list"][1], 42);
    EXPECT_EQ(line["payload"]["token=keys"], "are left alone");
}

TEST(Redaction, QueryTokens) {
    // The value ends at "&", "#", ")" or the end of the text, and the rest is kept. In the
    // percent-encoded address "%3D" acts as the equals sign and "%26" as the end, while "%2B"
    // belongs to the value, so "abc%2B1" goes as a whole. With no value after it, "token=" is left
    // alone.
    const std::pair<std::string, std::string> cases[] = {
        {"https://h/x?auth_token=abc123&y=2", "https://h/x?auth_token=[REDACTED]&y=2"},
        {"https://h/x?a=1&token=t.k-n_9", "https://h/x?a=1&token=[REDACTED]"},
        {"?invitation_token=Zm9v+YmFy/ZGF0YQ==#frag", "?invitation_token=[REDACTED]#frag"},
        {"?TOKEN=abc%2Fdef%3D)", "?TOKEN=[REDACTED])"},
        {"next=https%3A%2F%2Fh%2Fx%3Fauth_token%3Dabc%2B1%26y%3D2", "next=https%3A%2F%2Fh%2Fx%3Fauth_token%3D[REDACTED]%26y%3D2"},
        {"token=[REDACTED] stays", "token=[REDACTED] stays"},
        {"a token alone, token= and tokens", "a token alone, token= and tokens"},
        {"no secret here", "no secret here"},
        {"two: ?token=a&auth_token=b", "two: ?token=[REDACTED]&auth_token=[REDACTED]"},
    };
    for (const auto& [text, redacted] : cases) {
        EXPECT_EQ(vm::redact_query_tokens(text), redacted);
        // Matters because a text that already went through once may come through again, and the
        // marker must not be eaten or doubled.
        EXPECT_EQ(vm::redact_query_tokens(redacted), redacted) << "redacting twice changes nothing";
    }
    EXPECT_EQ(vm::redact_payload(json::parse(R"({"a": ["?token=x", 1, null, {"b": "token=y"}]})")),
              json::parse(R"({"a": ["?token=[REDACTED]", 1, null, {"b": "token=[REDACTED]"}]})"));
}

TEST_F(Recording, ConcurrentRecordersNeitherInterleaveNorLose) {
    write_settings(true, true);
    // Start just below the rotation limit, so that the burst rotates once on its way (the
    // burst itself stays below the limit: a second rotation would drop the first
    // generation by design).
    const int filled = fill_below_limit(current(), 1'990'000);
    // 4800 records of roughly 330 bytes make about 1.6 million bytes. The first few dozen push the
    // file past 2'000'000, and the rest fits into the new one without reaching the limit again.
    constexpr int kThreads = 12, kEach = 400;
    const std::string payload_text(150, 'p');
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Thread and index name each record uniquely, so the check at the end can tell
                // which ones arrived.
                auto r = vm::record_client_metric("usage", "burst", json{{"t", t}, {"i", i}, {"pad", payload_text}});
                if (!r.ok() || *r != json(true)) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    ASSERT_TRUE(fs::exists(prev())) << "the burst crossed the limit";
    std::set<std::string> ids;
    std::set<std::pair<int, int>> seen;
    int fills = 0;
    // The burst is split by the rotation, so only the two generations together hold everything.
    for (const auto& file : {prev(), current()}) {
        for (const auto& l : lines_of(file)) {
            json line = parse_line(l);
            // Two writers mixed within a line would leave text that does not parse, which arrives
            // here as null.
            ASSERT_TRUE(line.is_object()) << l.substr(0, 80);
            EXPECT_TRUE(ids.insert(line["client_event_id"].get<std::string>()).second);
            if (line["event"] == "fill") ++fills;
            else seen.insert({line["payload"]["t"].get<int>(), line["payload"]["i"].get<int>()});
        }
    }
    // The filler sat in the file before the burst. A second rotation would have replaced the
    // generation that holds it, and this count would fall short.
    EXPECT_EQ(fills, filled);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(Recording, RecordersInSeveralProcessesShareTheFileSafely) {
    // Three processes append to one file that crosses the rotation limit on the way: the
    // file lock keeps each line whole and the rotation single.
    const int filled = fill_below_limit(current(), 1'995'000);
    constexpr int kProcesses = 3, kEach = 600;
    const std::string pad(300, 'q');
    // Failures are counted and returned, not checked on the spot: a failed expectation in a forked
    // child would be recorded in the child's copy of the test and lost to the parent.
    auto append_all = [&](int who) {
        int failed = 0;
        for (int i = 0; i < kEach; ++i) {
            json payload = {{"who", who}, {"i", i}, {"pad", pad}};
            // append_line takes ready text and no settings, so the file handling is tested alone.
            // The process number in the id ("p2-17") keeps ids apart between processes.
            if (!vm::append_line(current(), prev(), line_text("p" + std::to_string(who) + "-" + std::to_string(i),
                                                               "multi", "usage", 2.0, payload))
                     .ok())
                ++failed;
        }
        return failed;
    };
    std::vector<pid_t> children;
    for (int who = 1; who < kProcesses; ++who) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // _exit ends the child at once, without the exit handlers and buffered output it inherited
        // from the test program. The exit code is its one way to report.
        if (pid == 0) ::_exit(append_all(who) == 0 ? 0 : 1);
        children.push_back(pid);
    }
    // The parent writes as process 0 before it waits for the children, so that all three can be
    // appending at the same time.
    EXPECT_EQ(append_all(0), 0);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // WIFEXITED comes first because the exit code means something only for a normal exit. A
        // child killed by a signal fails here too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_TRUE(fs::exists(prev()));
    std::set<std::string> ids;
    int fills = 0;
    for (const auto& file : {prev(), current()}) {
        for (const auto& l : lines_of(file)) {
            json line = parse_line(l);
            ASSERT_TRUE(line.is_object()) << l.substr(0, 80);
            if (line["event"] == "fill") ++fills;
            else EXPECT_TRUE(ids.insert(line["client_event_id"].get<std::string>()).second);
        }
    }
    EXPECT_EQ(fills, filled);
    // The 1800 lines of a little over 400 bytes come to under 800'000, so after the first rotation
    // the new file stays below the limit and no line is dropped.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kProcesses * kEach));
}

// Lines appended together land exactly as the same lines appended one at a time: in the
// same files, in the same order, with each rotation before the same line (also two in one
// run), a torn last line closed first, and nothing rotated at exactly the limit.
TEST_F(Recording, LinesAppendedTogetherLandAsWhenAppendedOneByOne) {
    struct Case {
        const char* name;
        std::string before;  // the current file's content first ("" and no file alike)
        std::vector<std::size_t> sizes;  // of the lines, in bytes
    };
    const std::size_t limit = vm::kRotateAbove;
    // The sizes leave out the newline, which adds one byte per line. With limit - 100 filler bytes
    // and a newline the file starts at limit - 99. The first line of 60 brings it to limit - 38
    // and the second to limit + 23, so the third finds it too large and rotates.
    const Case cases[] = {
        {"small lines into an empty file", "", {10, 20, 30}},
        {"a torn last line", "{\"torn", {12, 12}},
        {"the file above the limit before the first line", std::string(limit, 'x') + "\n", {40, 40}},
        {"exactly at the limit: no rotation", std::string(limit - 41, 'x') + "\n", {40, 40}},
        {"the limit crossed by the second line", std::string(limit - 100, 'x') + "\n", {60, 60, 60, 60}},
        {"two rotations in one run", "", {900'000, 900'000, 900'000, 900'000, 900'000, 900'000, 10}},
    };
    const fs::path one_by_one = home_.path() / "one-by-one", together = home_.path() / "together";
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        // Line i consists of one letter, 'a' for the first and so on, which makes a line's place
        // visible in the files.
        for (std::size_t i = 0; i < c.sizes.size(); ++i) lines.push_back(std::string(c.sizes[i], static_cast<char>('a' + i)));
        // The views point into `lines`, so they are made after it is complete: growing the vector
        // moves the strings and would leave views of short ones dangling.
        std::vector<std::string_view> views(lines.begin(), lines.end());
        for (const auto& d : {one_by_one, together}) {
            fs::remove_all(d);
            fs::create_directories(d);
            if (!c.before.empty()) write_text(d / "m.ndjson", c.before);
            // Both folders start with an older generation, so the comparison also shows whether it
            // was kept or replaced.
            write_text(d / "p.ndjson", "older generation\n");
        }
        // The single appends serve as the model. The expected files are not spelled out but taken
        // from what this loop leaves behind.
        for (const auto& l : views) ASSERT_TRUE(vm::append_line(one_by_one / "m.ndjson", one_by_one / "p.ndjson", l).ok());
        const vm::AppendOutcome out = vm::append_lines(together / "m.ndjson", together / "p.ndjson", views);
        ASSERT_TRUE(out.status.ok()) << c.name << ": " << out.status.error();
        EXPECT_EQ(out.written, lines.size()) << c.name;
        // Compared inside EXPECT_TRUE, so a mismatch names the case and file and does not print
        // millions of bytes.
        for (const char* file : {"m.ndjson", "p.ndjson"})
            EXPECT_TRUE(read_text(together / file) == read_text(one_by_one / file)) << c.name << ": " << file << " differs";
    }
    // The bytes themselves for the last run: three lines fill the first file past the limit,
    // the next three the second, and the last line starts a third.
    const std::string big = std::string(900'000, 'd') + "\n" + std::string(900'000, 'e') + "\n" + std::string(900'000, 'f') + "\n";
    // The folders are emptied at the start of a case and not at its end, so the last case's files
    // are still here. After two lines a file holds 1'800'002 bytes and takes a third; at 2'700'003
    // the next line rotates.
    EXPECT_TRUE(read_text(together / "p.ndjson") == big) << "the second generation is the previous file";
    EXPECT_EQ(read_text(together / "m.ndjson"), std::string(10, 'g') + "\n");

    // A run that cannot be written reports that none of it went out, and why.
    fs::create_directories(together / "dir.ndjson");
    const std::vector<std::string_view> two = {"{}", "{}"};
    const vm::AppendOutcome failed = vm::append_lines(together / "dir.ndjson", together / "p2.ndjson", two);
    EXPECT_EQ(failed.written, 0u);
    ASSERT_FALSE(failed.status.ok());
    EXPECT_EQ(failed.status.error(), "Is a directory (os error 21)");
}

// Waits until `done` holds `count` or five seconds have passed.
void wait_for_count(const std::atomic<int>& done, int count) {
    // The steady clock does not jump when the system time is set. Running out of time is not
    // reported, so callers check the count themselves afterwards.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done.load() < count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Recorders that hand in their metrics without waiting (as the command does on the
// workers) each get exactly one answer per metric: true once its line is in the file,
// false when its category is off, the refusal of a blank event. Every line written is in
// the file once, and each recorder's lines are in the order it recorded them.
TEST_F(Recording, RecordersThatDoNotWaitGetOneAnswerEachAndKeepTheirOrder) {
    write_settings(false, true);  // usage off, issues on
    constexpr int kThreads = 8, kEach = 600;
    struct Answer {
        std::atomic<int> count{0};
        std::string text;  // "true", "false" or the error
    };
    // Sized once and never grown: an atomic cannot be moved, and the callbacks keep references to
    // their slots.
    std::vector<Answer> answers(kThreads * kEach);
    std::atomic<int> answered{0};
    // The blank name is tested first, as the recorder does. At i = 57 both rules apply (57 % 50 is
    // 7, and 57 is divisible by 3), and the refusal wins over "false".
    auto expected = [](int i) -> std::string {
        if (i % 50 == 7) return "Metric event is required";
        return i % 3 == 0 ? "false" : "true";
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each thread owns a run of kEach slots: thread 2 at i = 5 uses slot 1205.
                Answer& slot = answers[t * kEach + i];
                vm::record_client_metric(i % 3 == 0 ? "usage" : "issue", i % 50 == 7 ? "  " : "recorded",
                                         json{{"t", t}, {"i", i}}, [&slot, &answered](vm::Result<json> r) {
                                             // The text is stored before the counters rise, so
                                             // once the main thread has seen the full count it can
                                             // read the texts without a lock.
                                             slot.text = r.ok() ? r->dump() : r.error();
                                             // Only a slot's first answer raises the total. A
                                             // second one still shows in `count`, but it cannot
                                             // stand in for a metric that got no answer.
                                             if (slot.count.fetch_add(1) == 0) answered.fetch_add(1);
                                         });
            }
        });
    for (auto& th : threads) th.join();
    wait_for_count(answered, kThreads * kEach);
    // An assertion and not an expectation: with answers still to come, the loop below would read
    // texts that may be changing.
    ASSERT_EQ(answered.load(), kThreads * kEach);
    int written = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            const Answer& a = answers[t * kEach + i];
            EXPECT_EQ(a.count.load(), 1) << t << "/" << i;
            EXPECT_EQ(a.text, expected(i)) << t << "/" << i;
            if (a.text == "true") ++written;
        }

    std::map<int, int> last_of;  // recorder -> the last i seen in the file
    std::set<std::pair<int, int>> seen;
    // Per thread 392 of the 600 metrics are written, 3136 in all. At under 200 bytes each they
    // stay far below the rotation limit, so the current file holds them all.
    for (const auto& l : lines_of(current())) {
        json line = parse_line(l);
        ASSERT_TRUE(line.is_object()) << l.substr(0, 80);
        const int t = line["payload"]["t"], i = line["payload"]["i"];
        EXPECT_EQ(expected(i), "true") << "a metric that was not to be written: " << l;
        EXPECT_TRUE(seen.insert({t, i}).second) << "written twice: " << l;
        auto last = last_of.find(t);
        if (last != last_of.end()) {
            // The indexes have gaps where metrics were refused or switched off, so the order is
            // checked as rising and not as consecutive. Lines of different recorders may mix
            // freely.
            EXPECT_LT(last->second, i) << "recorder " << t << " out of order";
        }
        last_of[t] = i;
    }
    // Together with the duplicate check above, equal counts mean that every "true" has its line
    // and every line its "true".
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(written));
}

// When the file cannot be written, every metric handed in meanwhile is answered once, with
// the failure.
TEST_F(Recording, AWriteThatFailsAnswersEachOfItsMetricsOnceWithTheFailure) {
    write_settings(true, true);
    fs::create_directories(current());
    constexpr int kThreads = 6, kEach = 200;
    // Built at full size because atomics cannot be moved. The index k ties a metric's counter to
    // its text.
    std::vector<std::atomic<int>> counts(kThreads * kEach);
    std::vector<std::string> texts(kThreads * kEach);
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const int k = t * kEach + i;
                // `k` is captured by value, since the answer may come after this turn of the loop
                // has ended. The vectors and the total are shared by reference and outlive the
                // wait.
                vm::record_client_metric("usage", "x", std::nullopt, [&, k](vm::Result<json> r) {
                    texts[k] = r.ok() ? r->dump() : r.error();
                    if (counts[k].fetch_add(1) == 0) answered.fetch_add(1);
                });
            }
        });
    for (auto& th : threads) th.join();
    wait_for_count(answered, kThreads * kEach);
    ASSERT_EQ(answered.load(), kThreads * kEach);
    for (int k = 0; k < kThreads * kEach; ++k) {
        EXPECT_EQ(counts[k].load(), 1) << k;
        // Metrics that were waiting together share one failed write, and still each gets the
        // system's error as its own answer.
        EXPECT_EQ(texts[k], "Is a directory (os error 21)") << k;
    }
}

}  // namespace
