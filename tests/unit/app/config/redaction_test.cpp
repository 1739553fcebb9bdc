// The redactor of the sign-in tokens the program knows: every form a service answer or a
// log line can carry a token in is replaced, and nothing else is touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/redaction.hpp"

namespace {

using velmora::config::forget_remembered_tokens;
using velmora::config::holds_known_token;
using velmora::config::redact_known_tokens;
using velmora::config::redact_token;
using velmora::config::remember_token;

// A token with the characters that change under the encodings: "+", "/", "=", "~", ".".
constexpr const char* kToken = "vT8+q/Lm=Zr3~xW9.pK-2_dQ";

// Remembered tokens outlive a test, so they are dropped on both sides of each one: a token left
// from elsewhere could redact text that should stay, or use up one of the limited places.
class Redaction : public ::testing::Test {
protected:
    void SetUp() override { forget_remembered_tokens(); }
    void TearDown() override { forget_remembered_tokens(); }
};

struct Form {
    const char* name;
    std::string text;
    std::string expected;
};

TEST_F(Redaction, EveryEncodingOfTheTokenIsReplaced) {
    remember_token(kToken);
    // Encodings can be nested, so undoing one layer is not enough: "+" is %2B, and encoding that
    // again turns its "%" into %25, giving %252B. The text around the token must come through
    // unchanged, including the escapes of an enclosing JSON string.
    const std::vector<Form> forms = {
        {"as it is", "bad session vT8+q/Lm=Zr3~xW9.pK-2_dQ, sign in again", "bad session [REDACTED], sign in again"},
        {"percent-encoded, upper case", "GET /x?s=vT8%2Bq%2FLm%3DZr3~xW9.pK-2_dQ&a=1", "GET /x?s=[REDACTED]&a=1"},
        {"percent-encoded, lower case", "s=vT8%2bq%2fLm%3dZr3%7exW9.pK-2_dQ", "s=[REDACTED]"},
        {"every byte percent-encoded",
         "%76%54%38%2B%71%2F%4C%6D%3D%5A%72%33%7E%78%57%39%2E%70%4B%2D%32%5F%64%51!", "[REDACTED]!"},
        {"percent-encoded twice", "next=vT8%252Bq%252FLm%253DZr3~xW9.pK-2_dQ", "next=[REDACTED]"},
        {"JSON slash escapes", R"({"t":"vT8+q\/Lm=Zr3~xW9.pK-2_dQ"})", R"({"t":"[REDACTED]"})"},
        {"JSON unicode escapes", R"("vT8\u002bq\u002FLm\u003dZr3\u007exW9.pK-2_dQ")", R"("[REDACTED]")"},
        {"every character a JSON escape",
         R"(\u0076\u0054\u0038\u002b\u0071\u002f\u004c\u006d\u003d\u005a\u0072\u0033\u007e\u0078\u0057\u0039)"
         R"(\u002e\u0070\u004b\u002d\u0032\u005f\u0064\u0051)",
         "[REDACTED]"},
        {"JSON text inside a JSON string", R"({"e":"{\"t\":\"vT8+q\\\/Lm=Zr3~xW9.pK-2_dQ\"}"})",
         R"({"e":"{\"t\":\"[REDACTED]\"}"})"},
        {"nested unicode escapes", R"(vT8\\u002Bq\\u002FLm=Zr3~xW9.pK-2_dQ)", "[REDACTED]"},
        {"HTML references", "<p>vT8&#43;q&#x2F;Lm&#61;Zr3~xW9.pK-2_dQ</p>", "<p>[REDACTED]</p>"},
        {"twice in one text", "vT8+q/Lm=Zr3~xW9.pK-2_dQ and vT8%2Bq%2FLm%3DZr3~xW9.pK-2_dQ",
         "[REDACTED] and [REDACTED]"},
    };
    for (const auto& f : forms) {
        // The yes-or-no check and the replacement must agree on each form, or a caller that asks
        // first would let through a text the other would have changed.
        EXPECT_TRUE(holds_known_token(f.text)) << f.name;
        EXPECT_EQ(redact_known_tokens(f.text), f.expected) << f.name;
    }
}

TEST_F(Redaction, OrdinaryTextAndNearMissesStayAsTheyAre) {
    remember_token(kToken);
    const std::vector<std::string> texts = {
        "",
        "Login failed at https://127.0.0.1:8443/api/login: 401 Unauthorized Invalid credentials",
        "vT8+q/Lm=Zr3~xW9.pK-2_d",          // the token without its last character
        "VT8+q/Lm=Zr3~xW9.pK-2_dQ",         // letter case differs
        "vT8%2Cq/Lm=Zr3~xW9.pK-2_dQ",       // an escape of another character
        "vT8+q/Lm=Zr3~xW9 .pK-2_dQ",        // a blank inside
        "100% sure \\ not & the token",
    };
    for (const auto& t : texts) {
        EXPECT_FALSE(holds_known_token(t)) << t;
        EXPECT_EQ(redact_known_tokens(t), t);
    }
}

TEST_F(Redaction, ShortTokensAreNeverRedacted) {
    // The limit lies between seven and eight characters, and blanks at the ends do not count: "
    // abcd  " is eight long but has only four that matter, and eight tabs have none. Redacting
    // such short tokens would blank out ordinary words.
    for (const char* token : {"", "a", "abc", "1234567", "  abcd  ", "\t\t\t\t\t\t\t\t"}) {
        remember_token(token);
        // redact_token gets its token from the caller, so the length rule has to hold there as
        // well as for remembered tokens.
        EXPECT_EQ(redact_token("abc 1234567 abcd", token), "abc 1234567 abcd") << '"' << token << '"';
    }
    EXPECT_EQ(redact_known_tokens("a abc 1234567 abcd \t\t\t\t\t\t\t\t"), "a abc 1234567 abcd \t\t\t\t\t\t\t\t");
    remember_token("12345678");
    EXPECT_EQ(redact_known_tokens("id 12345678 and 1234567"), "id [REDACTED] and 1234567");
}

TEST_F(Redaction, ReplacedAndSignedOutTokensAreStillKnown) {
    remember_token("first-token-AAAA");
    remember_token("second-token-BBBB");
    // Remembering a token a second time must do no harm; a repeated read of the same settings
    // could do it.
    remember_token("second-token-BBBB");
    EXPECT_EQ(redact_known_tokens("first-token-AAAA second-token-BBBB"), "[REDACTED] [REDACTED]");

    // Only the most recent ones are kept: the oldest goes once enough others were seen.
    for (std::size_t i = 0; i < velmora::config::kRememberedTokens - 1; ++i)
        remember_token("later-token-" + std::to_string(i));
    // The loop added kRememberedTokens - 1 newer tokens. Together with the second one they fill
    // all places, so the second is the oldest still known and the first has just dropped out.
    EXPECT_EQ(redact_known_tokens("second-token-BBBB"), "[REDACTED]");
    EXPECT_EQ(redact_known_tokens("first-token-AAAA"), "first-token-AAAA");
}

// The shorter token is the start of the longer and is remembered first. Replacing it first would
// leave "[REDACTED]-and-more", giving away the rest, so the longest match has to win.
TEST_F(Redaction, ATokenThatHoldsAnotherIsReplacedWhole) {
    remember_token("abcdefgh");
    remember_token("abcdefgh-and-more");
    EXPECT_EQ(redact_known_tokens("x abcdefgh-and-more y abcdefgh"), "x [REDACTED] y [REDACTED]");
}

TEST_F(Redaction, TokensBeyondAsciiAndWithQuotes) {
    remember_token("jeton-é😀-\"q\"-\\b");
    EXPECT_EQ(redact_known_tokens("jeton-é😀-\"q\"-\\b"), "[REDACTED]");
    // In JSON the emoji U+1F600 takes two escapes, the surrogate pair d83d and de00, which have to
    // be joined before comparing. The percent form below spells its four UTF-8 bytes instead, F0
    // 9F 98 80, and the HTML form its code point.
    EXPECT_EQ(redact_known_tokens(R"({"t":"jeton-\u00e9\ud83d\ude00-\"q\"-\\b"})"), R"({"t":"[REDACTED]"})");
    EXPECT_EQ(redact_known_tokens("jeton-%C3%A9%F0%9F%98%80-%22q%22-%5Cb"), "[REDACTED]");
    EXPECT_EQ(redact_known_tokens("jeton-&#233;&#x1F600;-&quot;q&quot;-\\b"), "[REDACTED]");
}

}  // namespace
