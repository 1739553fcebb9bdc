// The canonical API base: what the user may type and what every request is built on.
#include <gtest/gtest.h>

#include <random>

#include "app/config/api_base.hpp"
#include "platform/url/url.hpp"

namespace {

using velmora::config::normalize_base;

TEST(NormalizeBase, GivesTheCanonicalForm) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        // Nothing to go on.
        {"", ""},
        {" \t\r\n ", ""},
        {"\xE3\x80\x80\xC2\xA0", ""},  // ideographic space, no-break space
        {"/", ""},
        {"//", ""},
        {"///", ""},
        {" / / ", ""},
        // A scheme is added, http becomes https.
        {"localhost:8080", "https://localhost:8080"},
        {"http://localhost:8080", "https://localhost:8080"},
        {"http://localhost:8080/", "https://localhost:8080"},
        {"http://127.0.0.1:443/api", "https://127.0.0.1/api"},
        {"http://127.0.0.1:80/api", "https://127.0.0.1/api"},
        {"http://[::1]:8443/api/", "https://[::1]:8443/api"},
        {"//api.example.org", "https://api.example.org"},
        {"////api.example.org", "https://api.example.org"},
        {"///api.example.org/x", "https://api.example.org/x"},
        {"\xE2\x80\x83 api.example.org/api///\xE3\x80\x80", "https://api.example.org/api"},
        // A scheme in capitals is still the user's scheme.
        {"HTTPS://api.example.org", "https://api.example.org"},
        {"Http://API.Example.Org:8080/Api/", "https://api.example.org:8080/Api"},
        // Other schemes are not recognised as schemes: "ftp" is taken as the host.
        {"ftp://files.example.org", "https://ftp//files.example.org"},
        {"ws://api.example.org", "https://ws//api.example.org"},
        // The service's web host is replaced by its API host, port and path kept.
        {"velmora.example", "https://api.velmora.example"},
        {"www.velmora.example", "https://api.velmora.example"},
        {"VELMORA.EXAMPLE", "https://api.velmora.example"},
        {"http://www.velmora.example/api/", "https://api.velmora.example/api"},
        {"https://velmora.example:8443/v2?x=1#f", "https://api.velmora.example:8443/v2?x=1#f"},
        {"//Www.Velmora.Example/", "https://api.velmora.example"},
        {"app.velmora.example", "https://app.velmora.example"},
        {"notvelmora.example", "https://notvelmora.example"},
        {"www.www.velmora.example", "https://www.www.velmora.example"},
        {"velmora.example.org", "https://velmora.example.org"},
        // The default base and its spellings.
        {"https://api.velmora.example/api/", "https://api.velmora.example/api"},
        {"https://api.velmora.example:443/api", "https://api.velmora.example/api"},
        {"api.velmora.example/api", "https://api.velmora.example/api"},
        // The parser's canonical form: lower-case host, percent-encoding, IDNA, dots.
        {"api.example.org/a b/./c/../d", "https://api.example.org/a%20b/d"},
        {"b\xC3\xBC" "cher.example/api", "https://xn--bcher-kva.example/api"},
        {"https://user:pw@api.example.org/", "https://user:pw@api.example.org"},
        {"https://api.example.org/api?next=/", "https://api.example.org/api?next="},
        // Refused by the parser: trimmed, scheme added, no trailing slashes.
        {"  bad host.example//  ", "https://bad host.example"},
        {"bad host.example /", "https://bad host.example"},
        {"http://bad host.example/", "http://bad host.example"},
        {"HTTPS://[::1", "HTTPS://[::1"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_base(c.input), c.expected) << "input: " << c.input;
}

TEST(NormalizeBase, DefaultBaseIsAlreadyCanonical) {
    EXPECT_EQ(normalize_base(velmora::config::kDefaultApiBase), velmora::config::kDefaultApiBase);
    EXPECT_EQ(normalize_base(velmora::config::kServiceWebHost),
              "https://" + std::string(velmora::config::kDefaultApiHost));
}

bool starts_with_scheme_ignoring_case(const std::string& text) {
    std::string head = text.substr(0, 8);
    for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return head.starts_with("http://") || head.starts_with("https://");
}

// Generated inputs from the pieces users and files actually hold, mixed with noise:
// the function never throws, is idempotent on its results, and every result is empty,
// an https URL, or the text it could not parse with the scheme the user gave or https.
TEST(NormalizeBase, IsIdempotentOnGeneratedInputs) {
    const std::string schemes[] = {"", "", "https://", "http://", "HTTPS://", "HtTp://", "//", "////", "ws://",
                                   "ftp://", "file://", "https:", "https:/"};
    const std::string hosts[] = {"velmora.example",   "www.velmora.example", "WWW.VELMORA.EXAMPLE",
                                 "api.velmora.example", "app.velmora.example", "localhost",
                                 "127.0.0.1",          "[::1]",               "0x7f.1",
                                 "b\xC3\xBC" "cher.example", "bad host",      "user:pw@api.example.org",
                                 "",                   "xn--zca.example",     "a%2Fb",
                                 "\xFF\xFE",           "[1::2::3]"};
    const std::string tails[] = {"",    "/",   "//",  ":443", ":80",  ":8443", ":99999", "/api", "/api/",
                                 "/a b", "/../x", "?q=1/", "#frag/", "\\x", " ", "\t/", "\xC2\xA0",
                                 "\xE3\x80\x80/", "%", "\xE2\x80"};
    const std::string pads[] = {"", "", " ", "\n", "\xE2\x80\x83", "\xC2\xA0"};

    std::mt19937 rng(1105);
    auto pick = [&rng](const auto& list) {
        std::uniform_int_distribution<std::size_t> d(0, std::size(list) - 1);
        return list[d(rng)];
    };
    int parsed = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string input = pick(pads) + pick(schemes) + pick(hosts);
        for (int n = static_cast<int>(rng() % 3); n > 0; --n) input += pick(tails);
        input += pick(pads);

        std::string once;
        ASSERT_NO_THROW(once = normalize_base(input)) << input;
        EXPECT_EQ(normalize_base(once), once) << "input: " << input;
        if (once.empty()) continue;
        if (once.starts_with("https://") && platform::url::parse(once)) {
            ++parsed;
            continue;
        }
        EXPECT_TRUE(starts_with_scheme_ignoring_case(once)) << input << " gave " << once;
        EXPECT_FALSE(platform::url::parse(once)) << input << " gave " << once;
    }
    EXPECT_GT(parsed, 1000);
}

}  // namespace
