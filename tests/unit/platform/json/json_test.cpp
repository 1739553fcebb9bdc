#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include "platform/text/utf8.hpp"

namespace pj = platform::json;
using nlohmann::json;

TEST(JsonDump, PrettyUsesTwoSpacesSortedKeysAndNoFinalNewline) {
    json j = {{"b", 1}, {"a", json::array({"x", "ü"})}, {"c", json::object()}, {"d", json::array()}};
    EXPECT_EQ(pj::dump_pretty(j),
              "{\n  \"a\": [\n    \"x\",\n    \"ü\"\n  ],\n  \"b\": 1,\n  \"c\": {},\n  \"d\": []\n}");
}

TEST(JsonDump, OrderedRecordKeepsInsertionOrder) {
    nlohmann::ordered_json j;
    j["z"] = 1;
    j["a"] = nullptr;
    EXPECT_EQ(pj::dump_pretty(j), "{\n  \"z\": 1,\n  \"a\": null\n}");
    EXPECT_EQ(pj::dump_compact(j), "{\"z\":1,\"a\":null}");
}

TEST(JsonDump, InvalidUtf8IsReplacedInsteadOfThrowing) {
    json j = std::string("a\xff" "b");
    EXPECT_EQ(pj::dump_compact(j), "\"a\xEF\xBF\xBD" "b\"");
    EXPECT_EQ(pj::dump_pretty(json{{"k", std::string("\xc3")}}), "{\n  \"k\": \"\xEF\xBF\xBD\"\n}");
}

TEST(JsonDump, ReplacementAgreesWithTheSharedUtf8Repair) {
    // The writer's own replacement must give what platform::text::repair_utf8 gives, so
    // that a text reads the same in a file, a reply and a URL.
    for (const std::string bad : {"a\x80\x80z", "\xED\xA0\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xE2\x82",
                                  "\xE2\x82z", "\xF0\x9F\x98\xF0\x9F\x98\x80", "\xF4\x90\x80\x80", "\xFF\xFE",
                                  "\xC3\xA9\xC3"})
        EXPECT_EQ(pj::dump_compact(json(bad)), "\"" + platform::text::repair_utf8(bad) + "\"") << bad;
}

TEST(JsonDump, EscapesOnlyQuoteBackslashAndControls) {
    EXPECT_EQ(pj::dump_compact(json("q\"b\\n\n/é\x01")), "\"q\\\"b\\\\n\\n/é\\u0001\"");
}

TEST(JsonParse, WholeTextWithTrailingWhiteSpaceOnly) {
    EXPECT_TRUE(pj::parse(" [1, 2] \n\t").ok());
    EXPECT_FALSE(pj::parse("[1] x").ok());
    EXPECT_FALSE(pj::parse("{").ok());
    EXPECT_FALSE(pj::parse("").ok());
    EXPECT_EQ(pj::parse("null").value(), json(nullptr));
}

std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonParse, NestingBeyondTheLimitIsRefusedBeforeAnythingIsBuilt) {
    EXPECT_TRUE(pj::parse(nested(pj::kMaxDepth)).ok());
    auto deep = pj::parse(nested(pj::kMaxDepth + 1));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), "JSON nested deeper than 512 levels");
    // A million levels (the size that used to crash a start) answers the same error.
    EXPECT_FALSE(pj::parse(nested(1'000'000)).ok());
    // Objects count like arrays, and mixed nesting adds up.
    std::string objects;
    for (int i = 0; i < 600; ++i) objects += "{\"a\":";
    objects += "1" + std::string(600, '}');
    EXPECT_FALSE(pj::parse(objects).ok());
}

TEST(JsonParse, BracketsInsideStringsDoNotCountAsNesting) {
    const std::string text = "[\"" + std::string(2000, '[') + "\\\"{\"]";
    auto parsed = pj::parse(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed.value()[0].get<std::string>().size(), 2002u);
    EXPECT_TRUE(pj::check_depth("\"[[[\"", 1).ok());
    EXPECT_FALSE(pj::check_depth("[[\"x\"]]", 1).ok());
}

struct ValueCase {
    json value;
    std::optional<std::string> text;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.value.dump(); }

class ValueToString : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueToString, Case) {
    EXPECT_EQ(pj::value_to_string(GetParam().value), GetParam().text) << GetParam().value.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValueToString,
    ::testing::Values(ValueCase{true, "true"}, ValueCase{false, "false"}, ValueCase{json(1.0), "1"},
                      ValueCase{json(2.0), "2"}, ValueCase{json(1.5), "1.5"}, ValueCase{json(-3), "-3"},
                      ValueCase{json(0), "0"}, ValueCase{json(9223372036854775807LL), "9223372036854775807"},
                      ValueCase{json(-9223372036854775807LL - 1), "-9223372036854775808"},
                      ValueCase{json(9223372036854775808ULL), "9223372036854776000"},
                      ValueCase{json(18446744073709551615ULL), "18446744073709552000"},
                      ValueCase{json(1.8446744073709552e19), "18446744073709552000"},
                      ValueCase{json(1e21), "1000000000000000000000"}, ValueCase{json(0.1), "0.1"},
                      ValueCase{json(1e-7), "0.0000001"}, ValueCase{json(-2.5e-3), "-0.0025"},
                      ValueCase{json(1718000000.123456), "1718000000.123456"}, ValueCase{json("text"), "text"},
                      ValueCase{json(""), ""}, ValueCase{json(nullptr), std::nullopt},
                      ValueCase{json::array({1}), std::nullopt}, ValueCase{json::object(), std::nullopt}));

TEST(JsonDump, GenericObjectKeysAreInAscendingByteOrder) {
    json j = {{"é", 1}, {"z", 2}, {"Z", 3}, {"a", 4}, {"_", 5}};
    EXPECT_EQ(pj::dump_compact(j), "{\"Z\":3,\"_\":5,\"a\":4,\"z\":2,\"é\":1}");
}

// The compact form of a text is made without building its value: it must read back as the
// value the parser gives, and what the parser refuses is refused (and left alone).
TEST(JsonCompact, ValidTextsReadBackAsTheParsedValueAndOthersAreRefused) {
    struct Case {
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"{\n  \"files\": {\n    \"/a b/c\\\\\\\"d\": { \"size\": 1, \"mtime\": 1.25e3 }\n  },\n  \"t\": [ 1 , 2 ,\t3 ]\n}", true},
        {"  [ \"  spaced  text \", \"\\u00e9\\n\", \"\xc3\xa9\", -0, 18446744073709551616, true, null ]  ", true},
        {"{\"k\": 1, \"k\": 2}", true},
        {"\"text\"", true},
        {"{\"a\": 1} x", false},
        {"{\"a\": ", false},
        {"[\"\\ud800\"]", false},
        {"[1e400]", false},
        {"", false},
        {std::string(600, '[') + std::string(600, ']'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        std::string text = c.text;
        ASSERT_EQ(platform::json::compact_in_place(text), c.valid);
        if (!c.valid) {
            EXPECT_EQ(text, c.text);
            continue;
        }
        EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::parse(c.text));
        // Only the white space between tokens went.
        EXPECT_EQ(text.find_first_of("\n\t"), std::string::npos);
    }
    std::string spaced = R"({ "a" : [ 1, "x y" ] })";
    ASSERT_TRUE(platform::json::compact_in_place(spaced));
    EXPECT_EQ(spaced, R"({"a":[1,"x y"]})");
}

TEST(JsonCompact, StringsAreWrittenAsTheCompactDumpWritesThem) {
    const std::vector<std::string> cases = {"",         "plain",      "quote \" and \\ backslash", "\b\f\n\r\t",
                                            "\x01\x1f\x7f", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "bad \xff\xfe byte",
                                            "cut \xe2\x82"};
    for (const auto& s : cases) {
        std::string out = "x";
        platform::json::append_string(out, s);
        EXPECT_EQ(out, "x" + platform::json::dump_compact(nlohmann::json(s))) << s;
    }
}

namespace {

// The kind of every value, all the way down: an unsigned 1 and a signed 1 compare equal,
// but they are not the same value to a reader of the parse.
std::string kinds(const json& v) {
    std::string out = std::to_string(static_cast<int>(v.type()));
    if (v.is_structured()) {
        out += '(';
        for (const auto& item : v.items()) out += item.key() + ':' + kinds(item.value()) + ',';
        out += ')';
    }
    return out;
}

// A value read with the cursor: objects member by member (the last of a key wins, as in a
// parse), anything else whole; only checked when `out` is null.
bool read_with_cursor(pj::Cursor& c, json* out) {
    if (c.peek() != pj::Cursor::Kind::object) return out ? c.read_value(*out) : c.skip_value();
    if (!c.enter_object()) return false;
    if (out) *out = json::object();
    std::string key;
    while (c.next_member(key)) {
        json member;
        if (!read_with_cursor(c, out ? &member : nullptr)) return false;
        if (out) (*out)[key] = std::move(member);
    }
    return !c.failed();
}

// parse() must take and refuse what the library does, with the same value or the same text.
void expect_as_the_library(const std::string& text) {
    SCOPED_TRACE(text.substr(0, 80));
    auto got = pj::parse(text);
    // A walk with the cursor to the end takes what parse() takes, less a byte-order mark
    // and a NUL byte after the value, with the same value.
    for (const bool build : {true, false}) {
        pj::Cursor cursor(text);
        json walked;
        const bool took = read_with_cursor(cursor, build ? &walked : nullptr) && cursor.finish();
        EXPECT_EQ(took, got.ok() && !text.starts_with("\xef\xbb\xbf") && text.find('\0') == std::string::npos)
            << (build ? "built" : "checked");
        EXPECT_EQ(cursor.failed(), !took);
        if (took && build) {
            EXPECT_EQ(walked, got.value());
            EXPECT_EQ(kinds(walked), kinds(got.value()));
        }
    }
    json want;
    std::string error;
    try {
        want = json::parse(text);
    } catch (const json::exception& e) {
        error = e.what();
    }
    // The check alone takes what parse() takes.
    EXPECT_EQ(pj::accepts(text), error.empty() && pj::check_depth(text).ok());
    // Picking top-level members gives the library's value less the other members, or the
    // library's refusal.
    const auto picked = pj::parse_picked(text, [](std::string_view key) { return key.empty() || key[0] == 'k'; });
    if (!error.empty() && pj::check_depth(text).ok()) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), error);
        ASSERT_FALSE(picked.ok());
        EXPECT_EQ(picked.error(), error);
        return;
    }
    if (!error.empty()) return;  // the nesting tests have the depth's text
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), want);
    EXPECT_EQ(kinds(got.value()), kinds(want));
    EXPECT_EQ(got.value().dump(), want.dump());
    ASSERT_TRUE(picked.ok()) << picked.error();
    json want_picked = want;
    if (want_picked.is_object())
        for (auto it = want_picked.begin(); it != want_picked.end();)
            it = it.key().empty() || it.key()[0] == 'k' ? std::next(it) : want_picked.erase(it);
    EXPECT_EQ(picked.value(), want_picked);
    EXPECT_EQ(kinds(picked.value()), kinds(want_picked));
}

}  // namespace

TEST(JsonParse, TakesAndRefusesWhatTheLibraryDoes) {
    const std::vector<std::string> texts = {
        "0", "-0", "1", "-1", "123456789012345678", "-123456789012345678", "1234567890123456789",
        "9223372036854775807", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
        "18446744073709551616", "1.5", "-0.0", "1e3", "1E+3", "1e-3", "2.5e-300", "1e400", "-1e400", "01", "1.",
        ".5", "-", "+1", "1e", "1e+", "0x10", "[1,2,3]", "[1 , 2 ,\t3 ]", "[]", "[ ]", "{}", "{ }", "[1,]", "[,1]",
        "{\"a\":1,}", "{\"a\" : 1 , \"b\":[true,false,null]}", "{\"k\":1,\"k\":2}", "{\"k\":{\"x\":1},\"k\":[2]}",
        "{1:2}", "{\"a\"1}", "{\"a\":}", "true", "false", "null", "tru", "nul", "truex", "True", "\"\"", "\"plain\"",
        "\"a\\\"b\\\\c\\/d\\be\\ff\\ng\\rh\\ti\"", "\"\\u00e9\\u20AC\\ud83d\\ude00\"", "\"\\u0000x\"", "\"\\ud800\"",
        "\"\\ud800x\"", "\"\\ud800\\u0041\"", "\"\\udc00\"", "\"\\u12\"", "\"\\u12g4\"", "\"\\x\"", "\"\\\"",
        "\"unterminated", "\"tab\there\"", "\"nl\nhere\"", "\"\x7f\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
        "\"\xc3\"", "\"\xc0\xaf\"", "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xff\"",
        "\"\xe2\x82\"", "\xef\xbb\xbf[1]", " \n\r\t[1] \n\r\t", "[1] x", "[1][2]", "", " ", "{", "[", "]", "\"a\"b",
        std::string("[\"a\0b\"]", 7), std::string("[1]\0", 4), "{\"\xc3\xa9\":\"\\u00e9\",\"\":0}",
        "[\"" + std::string(3000, 'x') + "\\n" + std::string(3000, 'y') + "\"]",
        // Numbers with a fraction or an exponent, at the edges of the range of a double.
        "0.1", "-0.1", "1765000000.25", "123456.789e-2", "5e-324", "4.9e-324", "2.2250738585072014e-308",
        "1e-400", "-1e-400", "1.7976931348623157e308", "1.7976931348623159e308", "1.8e308", "0.30000000000000004",
        "9007199254740993.0", "1e22", "1e23", "[1.5, -2e-5, 3E+2]",
        // Top-level members picked and left: kept ones ("k...", ""), others checked but not built.
        "{\"k\":1,\"x\":[1,{\"k\":2}],\"kk\":{\"x\":3},\"\":null}", "{\"x\":1,\"x\":{\"y\":2}}",
        "{\"k\":1,\"x\":2,\"k\":[3]}", "{\"x\":\"\\ud800\"}", "{\"x\":[1,}", "{\"x\":1e400,\"k\":1}",
        "{\"x\":\"\xff\",\"k\":1}", "{\"k\":\"a\",\"x\":\"" + std::string(5000, 'z') + "\"}", "[{\"x\":1}]",
    };
    for (const auto& t : texts) expect_as_the_library(t);
}

// The cursor refuses what does not follow the grammar however it is asked, and nests no
// deeper than parse() does.
TEST(JsonCursor, RefusesMisuseAndDeepNesting) {
    {
        pj::Cursor c("1 2");
        json v;
        EXPECT_TRUE(c.read_value(v));
        EXPECT_FALSE(c.read_value(v)) << "a second value at the top";
        EXPECT_TRUE(c.failed());
        EXPECT_FALSE(c.finish());
    }
    {
        pj::Cursor c("{\"a\":1,\"b\":2}");
        std::string key;
        ASSERT_TRUE(c.enter_object());
        ASSERT_TRUE(c.next_member(key));
        EXPECT_EQ(key, "a");
        EXPECT_FALSE(c.next_member(key)) << "the value of a was neither read nor skipped";
        EXPECT_TRUE(c.failed());
    }
    {
        pj::Cursor c("[1]");
        std::string key;
        EXPECT_EQ(c.peek(), pj::Cursor::Kind::array);
        EXPECT_FALSE(c.enter_object());
        EXPECT_EQ(c.peek(), pj::Cursor::Kind::none) << "spent";
    }
    {
        pj::Cursor c("{}");
        EXPECT_FALSE(c.finish()) << "nothing read yet";
    }
    {
        pj::Cursor c("{\"a\":{}");
        std::string key;
        ASSERT_TRUE(c.enter_object());
        ASSERT_TRUE(c.next_member(key));
        EXPECT_TRUE(c.skip_value());
        EXPECT_FALSE(c.next_member(key)) << "the object is not closed";
        EXPECT_TRUE(c.failed());
    }
    // Objects entered one by one and the value below them share one limit.
    for (const std::size_t entered : {std::size_t(1), std::size_t(3), pj::kMaxDepth}) {
        for (const std::size_t below : {std::size_t(0), std::size_t(1)}) {
            const std::size_t inner = pj::kMaxDepth - entered + below;
            std::string text;
            for (std::size_t i = 0; i < entered; ++i) text += "{\"k\":";
            text += nested(inner) + (inner ? "" : "0") + std::string(entered, '}');
            SCOPED_TRACE(std::to_string(entered) + " entered, " + std::to_string(inner) + " below");
            pj::Cursor c(text);
            std::string key;
            bool ok = true;
            for (std::size_t i = 0; i < entered && ok; ++i) ok = c.enter_object() && c.next_member(key);
            ok = ok && c.skip_value();
            for (std::size_t i = 0; i < entered && ok; ++i) ok = !c.next_member(key) && !c.failed();
            ok = ok && c.finish();
            EXPECT_EQ(ok, below == 0);
            EXPECT_EQ(ok, pj::parse(text).ok());
        }
    }
    std::string deeper;
    for (std::size_t i = 0; i <= pj::kMaxDepth; ++i) deeper += "{\"k\":";
    pj::Cursor c(deeper);
    std::string key;
    for (std::size_t i = 0; i < pj::kMaxDepth; ++i) ASSERT_TRUE(c.enter_object() && c.next_member(key)) << i;
    EXPECT_FALSE(c.enter_object()) << "one object more than parse() takes";
}

// A bridge call carries one large string argument: it arrives whole, with its escapes,
// its non-ASCII letters and the text around it, however long its plain runs are.
TEST(JsonParse, ALargeStringArgumentArrivesWhole) {
    std::string big;
    for (int i = 0; big.size() < 10 * 1024 * 1024; ++i)
        big += std::string(100000, 'a' + i % 26) + "\xc3\xa9\"\\\n\t\x01/\xf0\x9f\x98\x80";
    const std::string text = json{{"token", "t"}, {"kind", "invoke"}, {"name", "open_url"},
                                  {"args", {{"url", big}, {"n", 3}}}, {"id", 7}}.dump();
    auto parsed = pj::parse(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed.value()["args"]["url"].get_ref<const std::string&>(), big);
    EXPECT_EQ(parsed.value(), json::parse(text));
    EXPECT_EQ(kinds(parsed.value()), kinds(json::parse(text)));
    // A bad byte or a lone surrogate deep inside it is refused with the library's text.
    const std::size_t inside = text.find(std::string(6, 'm'));
    ASSERT_NE(inside, std::string::npos);
    std::string bad = text;
    bad[inside] = '\xff';
    expect_as_the_library(bad);
    std::string lone = text;
    lone.replace(inside, 6, "\\ud801");
    expect_as_the_library(lone);
    auto refused = pj::parse(lone);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("surrogate"), std::string::npos);
}
