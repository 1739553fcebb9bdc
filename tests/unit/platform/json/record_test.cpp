/*
 * Turns JSON into a row of values, one per schema field and in schema order, and compares the
 * whole row or the exact error text. One shared six-field schema serves both entry points:
 * read_record_text, which also parses, and read_record_value, which starts from a parsed json.
 * Successful rows are compared by position, so reordering the schema breaks the expected lists and
 * the numeric indexes. Failures run through a parameterized table that pairs an input text with
 * its message.
 */
#include "platform/json/record.hpp"

#include <gtest/gtest.h>

namespace pj = platform::json;
using nlohmann::json;
using K = pj::FieldKind;

namespace {

// Built once, on first use, and shared by reference. Each entry gives the key, the kind and the
// value used when the field is absent. The order matters twice: it is the element order for array
// input and the index into the result, so "signed" is 4 and "window" is 5.
const pj::RecordSchema& schema() {
    static const pj::RecordSchema s{"struct Sample",
                                    {{"name", K::text, "n"},
                                     {"token", K::optional_text, nullptr},
                                     {"on", K::boolean, true},
                                     {"list", K::text_list, json::array({"d"})},
                                     {"signed", K::int32, 5},
                                     {"window", K::uint32, 120}}};
    return s;
}

}  // namespace

TEST(RecordReader, EmptyObjectAndEmptyArrayGiveAbsentValues) {
    // An empty array is treated as six missing positions, just as an empty object is six missing
    // keys. The third text shows that whitespace around the value is accepted, unlike the "{} x"
    // case in the error table.
    for (const char* text : {"{}", "[]", " {} \n"}) {
        auto r = pj::read_record_text(schema(), text);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error();
        EXPECT_EQ(*r, (pj::RecordValues{"n", nullptr, true, json::array({"d"}), 5, 120})) << text;
    }
}

TEST(RecordReader, ObjectMembersByExactKeyUnknownKeysSkipped) {
    // "Name" differs from "name" only in case and counts as unknown. Were keys matched loosely,
    // this input would fail as a duplicate field instead of giving "a".
    auto r = pj::read_record_text(schema(), R"({"Name":"X","name":"a","other":{"deep":[1,{"name":3}]},"on":false,
        "token":"t","list":["x","y"],"signed":-7,"window":0})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (pj::RecordValues{"a", "t", false, json::array({"x", "y"}), -7, 0}));
}

TEST(RecordReader, ArrayByPosition) {
    // The null at position 1 is an accepted value for the optional text. The array stops after
    // three elements, so positions 3 to 5 fall back to ["d"], 5 and 120.
    auto r = pj::read_record_text(schema(), R"(["first", null, false])");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (pj::RecordValues{"first", nullptr, false, json::array({"d"}), 5, 120}));
}

struct ErrorCase {
    std::string text;
    std::string error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ErrorCase. It makes a failing parameter print as its JSON text.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.text; }

class RecordErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RecordErrors, FromText) {
    auto r = pj::read_record_text(schema(), GetParam().text);
    ASSERT_FALSE(r.ok()) << GetParam().text;
    EXPECT_EQ(r.error(), GetParam().error) << GetParam().text;
}

// Several rows are boundaries or pairs. 4294967296 is one past the largest u32, and 2147483648 and
// -2147483649 are one outside i32 on either side. 2.0 is refused as a type although its value is
// whole. The repeated unknown key "x" passes, so the error names `on`. A seventh array element is
// reported as trailing characters, as is text after the value.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordErrors,
    ::testing::Values(
        ErrorCase{R"({"name":"a","name":"b"})", "duplicate field `name`"},
        ErrorCase{R"({"on":true,"x":1,"x":2,"on":false})", "duplicate field `on`"},
        ErrorCase{R"({"name":null})", "invalid type: null, expected a string"},
        ErrorCase{R"({"name":5})", "invalid type: integer `5`, expected a string"},
        ErrorCase{R"({"token":true})", "invalid type: boolean `true`, expected a string"},
        ErrorCase{R"({"on":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        ErrorCase{R"({"list":"a"})", "invalid type: string \"a\", expected a sequence"},
        ErrorCase{R"({"list":["a",1]})", "invalid type: integer `1`, expected a string"},
        ErrorCase{R"({"window":-1})", "invalid value: integer `-1`, expected u32"},
        ErrorCase{R"({"window":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{R"({"window":1.5})", "invalid type: floating point `1.5`, expected u32"},
        ErrorCase{R"({"window":2.0})", "invalid type: floating point `2.0`, expected u32"},
        ErrorCase{R"({"signed":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        ErrorCase{R"({"signed":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
        ErrorCase{R"({"name":{}})", "invalid type: map, expected a string"},
        ErrorCase{R"("text")", "invalid type: string \"text\", expected struct Sample"},
        ErrorCase{"12", "invalid type: integer `12`, expected struct Sample"},
        ErrorCase{"null", "invalid type: null, expected struct Sample"},
        ErrorCase{"{} x", "trailing characters"}, ErrorCase{"{}{}", "trailing characters"},
        ErrorCase{R"(["a",null,true,[],1,2,"extra"])", "trailing characters"},
        ErrorCase{R"([1])", "invalid type: integer `1`, expected a string"}));

TEST(RecordReader, UnparsableTextFails) {
    for (const char* text : {"", "{", "{\"name\":", "nul"}) EXPECT_FALSE(pj::read_record_text(schema(), text).ok()) << text;
}

TEST(RecordReader, EdgeValuesOfTheIntegerRangesAreAccepted) {
    auto r = pj::read_record_text(schema(), R"({"signed":-2147483648,"window":4294967295})");
    ASSERT_TRUE(r.ok()) << r.error();
    // The LL suffix keeps the expected numbers 64 bits wide. The second one would not fit a signed
    // 32-bit integer.
    EXPECT_EQ((*r)[4], -2147483648LL);
    EXPECT_EQ((*r)[5], 4294967295LL);
}

TEST(RecordReader, ParsedValueObjectArrayAndOtherKinds) {
    // A braced list whose elements are all pairs starting with a string becomes an object in
    // nlohmann::json, so this is {"on": false}. The array cases call json::array to state their
    // kind outright.
    auto obj = pj::read_record_value(schema(), json{{"on", false}});
    ASSERT_TRUE(obj.ok());
    EXPECT_EQ((*obj)[2], false);

    auto arr = pj::read_record_value(schema(), json::array({"a", "t"}));
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ((*arr)[1], "t");

    // Seven elements meet six fields. Here the length is known, so the message carries it, whereas
    // the text reader reports the same excess as trailing characters.
    auto too_long = pj::read_record_value(schema(), json::array({"a", nullptr, true, json::array(), 1, 2, 3}));
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(), "invalid length 7, expected fewer elements in array");

    auto scalar = pj::read_record_value(schema(), json(true));
    ASSERT_FALSE(scalar.ok());
    EXPECT_EQ(scalar.error(), "invalid type: boolean `true`, expected struct Sample");

    auto bad = pj::read_record_value(schema(), json{{"window", -1}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "invalid value: integer `-1`, expected u32");
}
