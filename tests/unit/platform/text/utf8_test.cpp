#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

namespace pt = platform::text;

namespace {

// "\xEF\xBF\xBD", U+FFFD, n times.
std::string fffd(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\xEF\xBF\xBD";
    return out;
}

}  // namespace

TEST(Utf8, EachMaximalIllFormedSubpartBecomesOneReplacement) {
    struct Case {
        std::string in, out;
        bool valid;
    } cases[] = {
        {"", "", true},
        {"plain", "plain", true},
        {"é中😀", "é中😀", true},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", true},     // U+10FFFF, the last scalar value
        {"a\x80\x80z", "a" + fffd(2) + "z", false},          // two lone continuation bytes
        {"\xED\xA0\x80", fffd(3), false},                     // a surrogate: \xA0 cannot follow \xED
        {"\xED\x9F\xBF", "\xED\x9F\xBF", true},               // U+D7FF, just below the surrogates
        {"\xC0\xAF", fffd(2), false},                         // an overlong "/": C0 never starts one
        {"\xE0\x80\xAF", fffd(3), false},                     // an overlong three-byte form
        {"\xE2\x82", fffd(1), false},                         // truncated: one subpart
        {"\xE2\x82z", fffd(1) + "z", false},
        {"\xF0\x9F\x98", fffd(1), false},                     // truncated four-byte form
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", fffd(1) + "😀", false},
        {"\xF4\x90\x80\x80", fffd(4), false},                 // above U+10FFFF
        {"\xF5\xBF", fffd(2), false},
        {"\xFF\xFE", fffd(2), false},
        {"a\xC3", "a" + fffd(1), false},
        {"\xC3\xA9\xC3", "é" + fffd(1), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pt::repair_utf8(c.in), c.out) << c.in;
        EXPECT_EQ(pt::is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_TRUE(pt::is_valid_utf8(pt::repair_utf8(c.in))) << c.in;
    }
}
