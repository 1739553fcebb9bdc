// The web-platform-tests URL cases that apply to special-scheme URLs, run against the
// parser: every component of each expected result, or the expected failure.
#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "platform/url/url.hpp"
#include "wpt_data.hpp"

namespace {

using platform::url::Url;
using urltest::is_special_non_file;
using urltest::leading_scheme;

// Input and base go through dump(), so quotes and control characters show up escaped in failure
// messages. The contains() test must come before c["base"], since indexing a const JSON object
// with a missing key is undefined.
std::string describe(const nlohmann::json& c) {
    std::string text = "input " + c["input"].dump();
    if (c.contains("base") && !c["base"].is_null()) text += " base " + c["base"].dump();
    return text;
}

// Counts for one data file. A case is either skipped or run, not both, so the skipped counts plus
// run give the number of case objects visited, and passed cannot exceed run.
struct Tally {
    int run = 0;
    int passed = 0;
    std::map<std::string, int> skipped;  // reason -> count
};

void print(const std::string& name, const Tally& t) {
    std::cout << "[conformance] " << name << ": " << t.passed << " of " << t.run << " cases pass";
    for (const auto& [reason, count] : t.skipped) std::cout << "; skipped " << count << " (" << reason << ")";
    std::cout << std::endl;
}

// Compares every component; returns the first difference, or "" when all match.
std::string compare(const Url& url, const nlohmann::json& expected) {
    // The order decides what gets reported: href comes first, so a wrong port shows up as an href
    // difference when the expected object holds both.
    const std::pair<const char*, std::string> actual[] = {
        {"href", url.href()},         {"protocol", url.protocol()}, {"username", url.username()},
        {"password", url.password()}, {"host", url.host()},         {"hostname", url.hostname()},
        {"port", url.port()},         {"pathname", url.pathname()}, {"search", url.search()},
        {"hash", url.hash()},         {"origin", url.origin()},
    };
    for (const auto& [key, value] : actual) {
        // A key missing from the expected object is not checked. That lets the same function serve
        // parse cases and setter cases that list only some components.
        if (expected.contains(key) && expected[key].get<std::string>() != value) {
            return std::string(key) + " is \"" + value + "\", expected " + expected[key].dump();
        }
    }
    return "";
}

TEST(UrlConformance, ParsesEverySpecialSchemeCaseLikeBrowsers) {
    const auto data = urltest::load_data("urltestdata.json");
    // load_data gives null when the file cannot be opened. Iterating over null visits nothing, so
    // without this stop the only symptom would be the low run count at the end.
    ASSERT_FALSE(data.is_null()) << "urltestdata.json not found in " << urltest::data_dir()
                                 << ": the shared URL test data must lie beside the checkout";
    ASSERT_TRUE(data.is_array()) << "urltestdata.json has an unexpected shape";

    Tally tally;
    for (const auto& c : data) {
        // Must precede the lookups by key, which throw on an element that is a plain string.
        if (!c.is_object()) continue;  // comment lines
        const std::string input = c["input"].get<std::string>();
        // Empty for a relative reference. "HTTP:x" gives "http", so the comparisons below need no
        // case handling.
        const auto scheme = leading_scheme(input);
        if (scheme && *scheme == "file") {
            ++tally.skipped["file URLs are refused"];
            continue;
        }
        if (scheme && !is_special_non_file(*scheme)) {
            ++tally.skipped["non-special scheme"];
            continue;
        }
        // Lives in the loop body because the parser is handed a pointer into it; it stays empty
        // when the case has no base.
        std::optional<Url> base;
        if (c.contains("base") && !c["base"].is_null()) {
            const std::string base_text = c["base"].get<std::string>();
            base = platform::url::parse(base_text);
            // A base of an unsupported scheme is irrelevant when the input names its own
            // scheme (it is only consulted for the same scheme); otherwise it is needed.
            if (!base && !scheme) {
                ++tally.skipped["relative to a file or non-special base"];
                continue;
            }
        }

        ++tally.run;
        const auto url = platform::url::parse(input, base ? &*base : nullptr);
        // Successful cases carry no "failure" key, hence the default.
        const bool expect_failure = c.value("failure", false);
        if (expect_failure) {
            // The streamed message is evaluated only when the expectation fails, which means url
            // holds a value, so url->href() never dereferences an empty optional.
            EXPECT_FALSE(url.has_value()) << describe(c) << " should fail, gave " << url->href();
            if (!url) ++tally.passed;
            continue;
        }
        // Reported without ending the test, so later cases still run; the continue keeps *url
        // below from touching an empty optional.
        if (!url) {
            ADD_FAILURE() << describe(c) << " failed, expected " << c["href"];
            continue;
        }
        const std::string difference = compare(*url, c);
        EXPECT_EQ(difference, "") << describe(c);
        if (difference.empty()) ++tally.passed;
    }
    print("urltestdata.json", tally);
    RecordProperty("urltestdata_passed", tally.passed);
    RecordProperty("urltestdata_run", tally.run);
    // Guards against a run that passes because nearly everything was skipped or the data file
    // shrank.
    EXPECT_GT(tally.run, 400);
}

// Code points whose IDNA mapping changed with Unicode 16 (U+180E and U+206B now ignored,
// U+04C0 and U+2F868 mapped, U+2183 valid, U+1E9E mapped to U+00DF instead of "ss"). The
// ICU of Debian 12 (72) carries the Unicode 15 table; a newer ICU passes them unchanged.
const std::map<std::string, std::string> kNewerUnicodeHosts = {
    {"look\u180Eout.net", "U+180E"}, {"look\u206Bout.net", "U+206B"}, {"\u04C0.com", "U+04C0"},
    {"\U0002F868.com", "U+2F868"}, {"\u2183.com", "U+2183"},        {"\u1E9E.com", "U+1E9E"},
    {"\u1E9E.foo.com", "U+1E9E"},
};

TEST(UrlConformance, MapsHostsToAsciiLikeBrowsers) {
    const auto data = urltest::load_data("toascii.json");
    ASSERT_FALSE(data.is_null()) << "toascii.json not found in " << urltest::data_dir()
                                 << ": the shared URL test data must lie beside the checkout";
    ASSERT_TRUE(data.is_array()) << "toascii.json has an unexpected shape";

    Tally tally;
    for (const auto& c : data) {
        if (!c.is_object()) continue;
        const std::string input = c["input"].get<std::string>();
        if (kNewerUnicodeHosts.count(input)) {
            // The code point is part of the key, so the two U+1E9E hosts share one count.
            ++tally.skipped["IDNA data of Unicode 16, newer than ICU 72: " + kNewerUnicodeHosts.at(input)];
            continue;
        }
        ++tally.run;
        // Through the parser, as a page would see it, and through the host setter.
        const auto url = platform::url::parse("https://" + input + "/x");
        // A fresh URL for each input. Its host "x" is the marker that shows below whether the
        // setter refused the value.
        auto target = platform::url::parse("https://x/x");
        ASSERT_TRUE(target);
        target->set_host(input);
        // Repeats the expectations as one value, because EXPECT macros do not return their outcome
        // and a case counts as passed only if parser and setter both agree.
        bool ok;
        // A null output means the host must be refused: parsing fails and the setter leaves "x" in
        // place.
        if (c["output"].is_null()) {
            ok = !url && target->host() == "x";
            EXPECT_FALSE(url.has_value()) << "host " << c["input"] << " should be refused";
            EXPECT_EQ(target->host(), "x") << "host setter took " << c["input"];
        } else {
            const std::string expected = c["output"].get<std::string>();
            // The path check catches input that ends the host early: "a/b" would give host "a" and
            // path "/b/x".
            ok = url && url->host() == expected && url->pathname() == "/x" && target->host() == expected;
            EXPECT_TRUE(url) << "host " << c["input"] << " refused, expected " << expected;
            // Nothing is lost from the tally here, since ok is already false when url is empty.
            if (!url) continue;
            EXPECT_EQ(url->host(), expected) << "host " << c["input"];
            EXPECT_EQ(url->pathname(), "/x") << "host " << c["input"];
            EXPECT_EQ(target->host(), expected) << "host setter with " << c["input"];
        }
        if (ok) ++tally.passed;
    }
    print("toascii.json", tally);
    RecordProperty("toascii_passed", tally.passed);
    EXPECT_GT(tally.run, 50);
}

TEST(UrlConformance, SetsProtocolAndHostLikeBrowsers) {
    const auto data = urltest::load_data("setters_tests.json");
    ASSERT_FALSE(data.is_null()) << "setters_tests.json not found in " << urltest::data_dir()
                                 << ": the shared URL test data must lie beside the checkout";
    ASSERT_TRUE(data.is_object()) << "setters_tests.json has an unexpected shape";

    Tally tally;
    for (const char* setter : {"protocol", "host", "hostname"}) {
        // The file is keyed by setter name. data is const, so the lookup cannot create a missing
        // key; the three names have to exist.
        for (const auto& c : data[setter]) {
            const std::string href = c["href"].get<std::string>();
            const std::string value = c["new_value"].get<std::string>();
            const auto& expected = c["expected"];
            auto url = platform::url::parse(href);
            if (!url) {
                ++tally.skipped["URL of an unsupported scheme"];
                continue;
            }
            if (expected.contains("protocol")) {
                const std::string protocol = expected["protocol"].get<std::string>();
                // The expected protocol ends in a colon, which is cut off first: "https:" becomes
                // "https" and runs, "file:" becomes "file" and is skipped.
                if (!is_special_non_file(protocol.substr(0, protocol.size() - 1))) {
                    ++tally.skipped["change to the file scheme"];
                    continue;
                }
            }
            ++tally.run;
            // Wrapped in string_view to compare the characters; two const char* would compare
            // addresses.
            if (std::string_view(setter) == "protocol") {
                url->set_protocol(value);
            } else if (std::string_view(setter) == "host") {
                url->set_host(value);
            } else {
                url->set_hostname(value);
            }
            // The setters' return values are ignored here; a case is judged by the URL left
            // behind, including when the value was refused.
            const std::string difference = compare(*url, expected);
            EXPECT_EQ(difference, "") << setter << " = " << c["new_value"] << " on " << href;
            if (difference.empty()) ++tally.passed;
        }
    }
    print("setters_tests.json (protocol, host, hostname)", tally);
    RecordProperty("setters_passed", tally.passed);
    EXPECT_GT(tally.run, 50);
}

}  // namespace
