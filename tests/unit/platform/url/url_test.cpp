// The parser's interface as the HTTP layer and the API base use it: redirect targets,
// origins, the setters' answers, and inputs that must not break it.
#include <gtest/gtest.h>

#include <random>

#include "platform/url/host.hpp"
#include "platform/url/url.hpp"

namespace {

using platform::url::parse;

// Gives failure a printable form, so tables can list it beside real results; no href can equal
// "<failure>", as an href starts with a scheme. A base that does not parse is treated like no
// base. The optional b must outlive the parse call, which receives a pointer into it.
std::string href_of(std::string_view input, const char* base = nullptr) {
    std::optional<platform::url::Url> b;
    if (base) b = parse(base);
    auto url = parse(input, b ? &*b : nullptr);
    return url ? url->href() : "<failure>";
}

TEST(Url, ResolvesRedirectTargetsAgainstTheRequestUrl) {
    struct Case {
        const char* location;
        const char* expected;
    };
    // Has a port, a directory, a query and a fragment, so each row shows which of them a relative
    // target inherits.
    const char* request = "https://api.example.org:8443/api/v1/login?next=1#top";
    // "login2" replaces only the last path segment and drops the query; "?next=2" keeps the path;
    // "" keeps path and query but loses the fragment. "https:v3" has the base's scheme and no
    // slashes, so it is relative, while in "http:v3" the scheme differs and v3 becomes the host.
    // For "/a/./b/../../c" the dot segments remove b, then a, leaving "/c".
    const Case cases[] = {
        {"https://other.example/x", "https://other.example/x"},
        {"/api/v2/login", "https://api.example.org:8443/api/v2/login"},
        {"login2", "https://api.example.org:8443/api/v1/login2"},
        {"../v2/", "https://api.example.org:8443/api/v2/"},
        {"?next=2", "https://api.example.org:8443/api/v1/login?next=2"},
        {"#frag", "https://api.example.org:8443/api/v1/login?next=1#frag"},
        {"", "https://api.example.org:8443/api/v1/login?next=1"},
        {"//cdn.example/a", "https://cdn.example/a"},
        {"\\\\cdn.example\\a", "https://cdn.example/a"},
        {"https:v3", "https://api.example.org:8443/api/v1/v3"},
        {"http:v3", "http://v3/"},
        {"  /trimmed \t", "https://api.example.org:8443/trimmed"},
        {"/a/./b/../../c", "https://api.example.org:8443/c"},
        {"/%2e%2E/x", "https://api.example.org:8443/x"},
        {"file:///etc/passwd", "<failure>"},
        {"javascript:alert(1)", "<failure>"},
        {"https://", "<failure>"},
        {"https://user@/", "<failure>"},
    };
    for (const auto& c : cases) EXPECT_EQ(href_of(c.location, request), c.expected) << c.location;

    const auto base = parse(request);
    ASSERT_TRUE(base);
    // resolve takes the base by reference and is checked separately, since the table above goes
    // through parse.
    const auto target = platform::url::resolve(*base, "/other");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->href(), "https://api.example.org:8443/other");
}

TEST(Url, RefusesSchemesOtherThanTheSpecialOnes) {
    // The last three have no scheme at all and are refused because no base is given.
    for (const char* input : {"file:///tmp/x", "mailto:a@b.example", "data:text/plain,x", "foo://host/",
                              "about:blank", "relative/only", "", "   "}) {
        EXPECT_FALSE(parse(input)) << input;
    }
    for (const char* input : {"http://h/", "https://h/", "ws://h/", "wss://h/", "ftp://h/", "HtTpS://h/"}) {
        EXPECT_TRUE(parse(input)) << input;
    }
}

TEST(Url, ComparesOriginsWithDefaultPortsFolded) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Only scheme, host and effective port count: paths, queries, credentials and letter case do
    // not. In "0x7f.1" the first part is 127 and the last part fills the remaining three bytes,
    // giving 127.0.0.1.
    const Case cases[] = {
        {"https://a.example/x", "https://A.EXAMPLE:443/y?z", true},
        {"https://a.example/", "http://a.example/", false},
        {"https://a.example/", "https://a.example:8443/", false},
        {"https://a.example/", "https://b.a.example/", false},
        {"https://user:pw@a.example/", "https://a.example/", true},
        {"http://[0:0::1]/", "http://[::1]:80/", true},
        {"http://0x7f.1/", "http://127.0.0.1/", true},
    };
    for (const auto& c : cases) {
        auto a = parse(c.a);
        auto b = parse(c.b);
        // Both must hold a value before they are dereferenced; a failure here ends the test and
        // leaves the later rows unchecked.
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(platform::url::same_origin(*a, *b), c.same) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(parse("https://a.example:8443/p")->origin(), "https://a.example:8443");
    // effective_port fills in the scheme's default when the URL names no port, and returns an
    // explicit one as it is.
    EXPECT_EQ(parse("https://a.example/p")->effective_port(), 443);
    EXPECT_EQ(parse("ws://a.example/p")->effective_port(), 80);
    EXPECT_EQ(parse("ftp://a.example:2121/p")->effective_port(), 2121);
}

TEST(Url, SettersAnswerWhetherTheyChangedTheUrl) {
    // One URL is changed step by step, so each expectation depends on the calls before it. Port
    // 443 is not the default for http and therefore stays in the href at first.
    auto url = parse("http://host.example:443/p?q#f");
    ASSERT_TRUE(url);
    EXPECT_FALSE(url->set_protocol("file"));
    EXPECT_FALSE(url->set_protocol("mailto"));
    EXPECT_FALSE(url->set_protocol("ht tp"));
    EXPECT_FALSE(url->set_protocol(""));
    // The four refused calls must have left the URL exactly as it was.
    EXPECT_EQ(url->href(), "http://host.example:443/p?q#f");
    // The scheme is read up to the colon, whatever its letter case; the rest is dropped.
    EXPECT_TRUE(url->set_protocol("HTTPS:ignored"));
    EXPECT_EQ(url->href(), "https://host.example/p?q#f");  // 443 became the default

    EXPECT_FALSE(url->set_host(""));
    EXPECT_FALSE(url->set_host("bad host"));
    EXPECT_EQ(url->hostname(), "host.example");
    // set_host also takes a port, and stops at the slash, so the path stays "/p".
    EXPECT_TRUE(url->set_host("Other.Example:8080/ignored"));
    EXPECT_EQ(url->href(), "https://other.example:8080/p?q#f");
    // 99999 exceeds 65535, so the answer is false although the host did change. Callers cannot
    // read false as "nothing happened".
    EXPECT_FALSE(url->set_host("third.example:99999"));  // host taken, bad port left alone
    EXPECT_EQ(url->href(), "https://third.example:8080/p?q#f");
    // Unlike set_host, set_hostname refuses a value with a port outright and keeps the old host.
    EXPECT_FALSE(url->set_hostname("fourth.example:1"));
    EXPECT_EQ(url->hostname(), "third.example");
}

TEST(UrlHost, ParsesAddressesInEveryForm) {
    struct Case {
        const char* input;
        const char* expected;  // nullptr: refused
    };
    // 2130706433 is 127 * 2^24 + 1, and octal 0177 is 127; "09.1" fails because 9 is no octal
    // digit. In IPv6 the longest run of zero groups is shortened: [1:0:0:2:0:0:0:3] has runs of
    // two and three, so the second becomes "::", while single zeros are written out. 192.168 turns
    // into c0a8. Percent escapes are decoded before the check, so "%41" is accepted as a letter
    // and "%20" is refused as a space.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"0x7F.0.0.1", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"127.0.0.1.", "127.0.0.1"},
        {"4294967295", "255.255.255.255"},
        {"4294967296", nullptr},
        {"256.0.0.1", nullptr},
        {"1.2.3.4.5", nullptr},
        {"09.1", nullptr},
        {"1.2.3.09", nullptr},
        {"example.0x", nullptr},  // a trailing number label makes it an (invalid) address
        {"[::1]", "[::1]"},
        {"[0:0:0:0:0:0:0:1]", "[::1]"},
        {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
        {"[1:0:2:0:3:0:4:0]", "[1:0:2:0:3:0:4:0]"},
        {"[::ffff:192.168.0.1]", "[::ffff:c0a8:1]"},
        {"[ABCD::]", "[abcd::]"},
        {"[::1", nullptr},
        {"[1:2:3:4:5:6:7:8:9]", nullptr},
        {"[1::2::3]", nullptr},
        {"[::1.2.3.04]", nullptr},
        {"Ex%41mple.ORG", "example.org"},
        {"b\xC3\xBC" "cher.de", "xn--bcher-kva.de"},
        {"exa mple", nullptr},
        {"exa%20mple", nullptr},
        {"a%00b", nullptr},
        {"\xFF\xFE", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto host = platform::url::parse_host(c.input);
        if (c.expected) {
            // value_or lets an unexpected refusal show as a readable mismatch instead of
            // dereferencing an empty optional.
            EXPECT_EQ(host.value_or("<refused>"), c.expected) << c.input;
        } else {
            // *host is evaluated only when the expectation fails, that is, when host holds a
            // value.
            EXPECT_FALSE(host) << c.input << " gave " << *host;
        }
    }
}

TEST(Url, ReplacesIllFormedUtf8LikeABrowserDecoder) {
    struct Case {
        const char* input;
        const char* path;
    };
    // A sequence cut short yields one U+FFFD (EF BF BD) for the valid part, and the byte that
    // broke it is read again: E2 80 x keeps its x. Where the second byte is already impossible, as
    // in ED A0 80, each byte is replaced separately, giving three.
    const Case cases[] = {
        {"https://h/\xC3\xBC", "/%C3%BC"},                  // well formed, kept
        {"https://h/\xC3", "/%EF%BF%BD"},                    // truncated at the end
        {"https://h/\xE2\x80x", "/%EF%BF%BDx"},              // truncated in the middle
        {"https://h/\xF0\x9F\x98", "/%EF%BF%BD"},            // one replacement per sequence
        {"https://h/\xC0\x80", "/%EF%BF%BD%EF%BF%BD"},       // overlong form
        {"https://h/\xED\xA0\x80", "/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // surrogate
        {"https://h/\xF4\x90\x80\x80", "/%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        auto url = parse(c.input);
        // Labelled with the expected path because the input itself is often not valid UTF-8.
        ASSERT_TRUE(url) << c.path;
        EXPECT_EQ(url->pathname(), c.path) << c.path;
    }
    EXPECT_FALSE(parse("https://h\xC3/"));  // U+FFFD is not allowed in a host
}

// Random mixtures of URL syntax, controls and broken UTF-8: the parser must never crash
// or throw, and anything it accepts must come back unchanged when parsed again.
TEST(Url, SerialisationIsStableUnderReparsing) {
    // ":" is listed twice and so is drawn twice as often as the other pieces.
    const std::string pieces[] = {"http", "https", "HTTPS", "ws", "ftp", "file", ":", "//", "/", "\\", "@", ":",
                                  "[", "]", "::1", ".", "..", "%2e", "%", "%zz", "?", "#", "a", "B", "0x10",
                                  "255", "9999999", " ", "\t", "\x01", "\xC3\xBC", "\xFF", "\xE2\x80", "'", "\"",
                                  "<", "^", "{", "xn--", "\xE2\x80\x8D", "\xEF\xBF\xBD"};
    // The fixed seed repeats the same inputs on each run with a given standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(20261215);
    // Both bounds are inclusive, hence the - 1.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(1, 14);
    const auto base = parse("https://base.example/a/b?c#d");
    int accepted = 0;
    for (int i = 0; i < 5000; ++i) {
        // Odd rounds start with a scheme and reach the host code quickly; even rounds leave the
        // start to chance.
        std::string input = i % 2 ? "https://" : "";
        for (int n = length(rng); n > 0; --n) input += pieces[pick(rng)];
        // Every third round has no base, so when i is a multiple of 6 the random pieces must
        // supply the scheme themselves.
        auto url = parse(input, i % 3 ? &*base : nullptr);
        if (!url) continue;
        ++accepted;
        const std::string href = url->href();
        // No base is passed here: an href has to be complete by itself.
        auto again = parse(href);
        ASSERT_TRUE(again) << "accepted " << input << " as " << href << " but refused that";
        EXPECT_EQ(again->href(), href) << input;
    }
    EXPECT_GT(accepted, 500);  // the mixture must actually exercise the accepting paths
}

}  // namespace
