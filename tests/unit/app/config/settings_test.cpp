/*
 * Pins the settings record in both directions: JSON read by key or by position, JSON written in
 * declaration order, and a page's settings merged into the stored ones. Reading is strict about
 * types and ranges but does not correct values; limits are applied in the merge. One table of
 * fields gives the keys, their positions and whether saving may change them, so several tests walk
 * that table instead of naming members. Fresh defaults and a record read from an input without
 * keys are not the same, which the fixture captures.
 */
#include "app/config/settings.hpp"

#include <gtest/gtest.h>

#include "app/config/api_base.hpp"
#include "app/config/paths.hpp"
#include "tests/support/temp_home.hpp"

namespace vc = velmora::config;
using nlohmann::json;

namespace {

class SettingsRecord : public testsupport::TempHomeTest {
protected:
    // The record a reader gives for an input without keys.
    vc::DesktopConfig absent() const {
        // The two differ in one member: a fresh record has use_sidecar on, but a missing key reads
        // as off. Comparing "{}" with plain defaults would therefore fail.
        auto c = vc::DesktopConfig::defaults();
        c.use_sidecar = false;
        return c;
    }
};

// Counts separators plus one, which fits a text without a final newline; an empty text counts as
// one line.
std::size_t count_lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) + 1; }

}  // namespace

TEST_F(SettingsRecord, DefaultsAreTheDocumentedRecord) {
    auto c = vc::DesktopConfig::defaults();
    EXPECT_EQ(c.base_url, vc::kDefaultApiBase);
    EXPECT_FALSE(c.auth_token);
    EXPECT_FALSE(c.user_id);
    EXPECT_EQ(c.root_path, vc::default_root());
    // The list holds the selected root too, so a fresh record already agrees with itself.
    EXPECT_EQ(c.root_paths, std::vector<std::string>{vc::default_root()});
    EXPECT_EQ(c.polling_sec, 5);
    EXPECT_TRUE(c.notify);
    EXPECT_EQ(c.close_behavior, "ask");
    EXPECT_EQ(c.notif_bundle_window_sec, 120u);
    EXPECT_EQ(c.notif_popup_cooldown_sec, 1200u);
    EXPECT_TRUE(c.diagnostics_opt_in);
    EXPECT_FALSE(c.analytics_opt_in);
    EXPECT_TRUE(c.use_sidecar);
    EXPECT_TRUE(c.delete_to_trash);
    EXPECT_EQ(c.theme, "system");
    EXPECT_EQ(c.density, "compact");
    EXPECT_EQ(c.accent, "blue");
    EXPECT_EQ(c.motion, "system");
    EXPECT_EQ(c.avatar_emoji, "");
    EXPECT_TRUE(c.use_keychain);
}

TEST_F(SettingsRecord, EmptyObjectOrArrayReadsAsTheAbsentKeyRecord) {
    // An empty array is a record with no positions filled, and blanks around the value are
    // allowed.
    for (const char* text : {"{}", "[]", "  {}\n"}) {
        auto r = vc::config_from_text(text);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, absent()) << text;
    }
    EXPECT_EQ(vc::config_from_json(json::object()).value(), absent());
    EXPECT_EQ(vc::config_from_json(json::array()).value(), absent());
}

TEST_F(SettingsRecord, ObjectReading) {
    auto only_sidecar = vc::config_from_text(R"({"use_sidecar": true})");
    ASSERT_TRUE(only_sidecar.ok());
    auto expected = absent();
    expected.use_sidecar = true;
    EXPECT_EQ(*only_sidecar, expected);

    // Keys match by exact case, so "Theme" is an unknown key. Unknown keys are skipped with
    // whatever they hold, and the theme keeps its default.
    auto capital = vc::config_from_text(R"({"Theme": "dark", "unknown": [1, {"x": null}]})");
    ASSERT_TRUE(capital.ok());
    EXPECT_EQ(capital->theme, "system");

    // Null leaves an optional text unset. The empty root, the zero and the negative number are
    // kept as read, although merging would raise a window of 0.
    auto nulls = vc::config_from_text(R"({"auth_token": null, "user_id": "u1", "root_path": "",
                                           "notif_bundle_window_sec": 0, "polling_sec": -3})");
    ASSERT_TRUE(nulls.ok()) << nulls.error();
    EXPECT_FALSE(nulls->auth_token);
    EXPECT_EQ(nulls->user_id, "u1");
    EXPECT_EQ(nulls->root_path, "");
    EXPECT_EQ(nulls->notif_bundle_window_sec, 0u);
    EXPECT_EQ(nulls->polling_sec, -3);
}

TEST_F(SettingsRecord, ArrayReadingIsPositional) {
    // Position 0 is base_url; positions the array does not reach read like absent keys.
    auto one = vc::config_from_text(R"(["https://x.example/api"])");
    ASSERT_TRUE(one.ok());
    auto expected = absent();
    expected.base_url = "https://x.example/api";
    EXPECT_EQ(*one, expected);

    // Assigning to a plain json sorts the members by name, so the positions below have to come
    // from the key list and not from walking this object.
    json full = vc::config_to_json(vc::DesktopConfig::defaults());
    json values = json::array();
    for (const auto& key : vc::config_keys()) values.push_back(full[key]);
    ASSERT_EQ(values.size(), 31u);
    EXPECT_EQ(vc::config_from_json(values).value(), vc::DesktopConfig::defaults());

    // One value more than the 31 fields. A parsed array is refused by its length, whereas the same
    // array as text is refused for what follows the last field, so the two messages differ.
    values.push_back(true);
    auto too_long = vc::config_from_json(values);
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(), "invalid length 32, expected fewer elements in array");
    auto too_long_text = vc::config_from_text(values.dump());
    ASSERT_FALSE(too_long_text.ok());
    EXPECT_EQ(too_long_text.error(), "trailing characters");
}

struct Strict {
    std::string text;
    std::string error;
};

// Test output shows the JSON text of a row instead of its raw bytes. GoogleTest finds this
// function only in the namespace of the type.
void PrintTo(const Strict& c, std::ostream* os) { *os << c.text; }

// The fixture already derives from the test base class, so only the parameter interface is added;
// TestWithParam would bring in that base a second time.
class SettingsStrictness : public SettingsRecord, public ::testing::WithParamInterface<Strict> {};

TEST_P(SettingsStrictness, FailsWithTheReaderMessage) {
    auto r = vc::config_from_text(GetParam().text);
    ASSERT_FALSE(r.ok()) << GetParam().text;
    EXPECT_EQ(r.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsStrictness,
    ::testing::Values(
        Strict{R"({"theme": "a", "theme": "b"})", "duplicate field `theme`"},
        Strict{R"({"theme": null})", "invalid type: null, expected a string"},
        Strict{R"({"theme": 3})", "invalid type: integer `3`, expected a string"},
        Strict{R"({"notify": "yes"})", "invalid type: string \"yes\", expected a boolean"},
        Strict{R"({"notif_bundle_window_sec": -1})", "invalid value: integer `-1`, expected u32"},
        Strict{R"({"notif_bundle_window_sec": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        Strict{R"({"notif_bundle_window_sec": 1.5})", "invalid type: floating point `1.5`, expected u32"},
        Strict{R"({"polling_sec": 2147483648})", "invalid value: integer `2147483648`, expected i32"},
        Strict{R"({"root_paths": "/a"})", "invalid type: string \"/a\", expected a sequence"},
        Strict{R"({"root_paths": ["/a", null]})", "invalid type: null, expected a string"},
        Strict{R"({"auth_token": 12})", "invalid type: integer `12`, expected a string"},
        Strict{R"("text")", "invalid type: string \"text\", expected struct DesktopConfig"},
        Strict{R"(true)", "invalid type: boolean `true`, expected struct DesktopConfig"},
        Strict{R"({} {})", "trailing characters"}, Strict{R"({}x)", "trailing characters"}));

// The same messages must come from values parsed beforehand. Repeated keys and trailing text
// cannot occur here, since a parsed object holds each key once.
TEST_F(SettingsRecord, ParsedValueStrictness) {
    auto top = vc::config_from_json(json("text"));
    ASSERT_FALSE(top.ok());
    EXPECT_EQ(top.error(), "invalid type: string \"text\", expected struct DesktopConfig");
    auto bad = vc::config_from_json(json{{"theme", nullptr}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "invalid type: null, expected a string");
}

TEST_F(SettingsRecord, PrettyFormOfTheDefaultRecord) {
    const std::string text = vc::config_to_pretty_text(vc::DesktopConfig::defaults());
    // 31 members, two more lines for the one-element root list, and the two braces.
    EXPECT_EQ(count_lines(text), 31u + 2u + 2u);
    EXPECT_EQ(text.back(), '}');
    // Searching backwards from position 0 can match only at the start, so this pins the first
    // lines, their indentation and the nulls of unset texts.
    EXPECT_EQ(text.rfind("{\n  \"base_url\": \"https://api.velmora.example/api\",\n  \"auth_token\": null,\n"
                         "  \"user_id\": null,\n",
                         0),
              0u);
    EXPECT_NE(text.find("  \"root_paths\": [\n    \"" + vc::default_root() + "\"\n  ],\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"use_keychain\": true\n}"), std::string::npos);
}

TEST_F(SettingsRecord, WrittenKeysFollowDeclarationOrderAndRoundTrip) {
    auto c = vc::DesktopConfig::defaults();
    c.auth_token = "tok";
    c.avatar_emoji = "🙂";
    c.root_paths = {};
    // The deduced type keeps insertion order; naming plain json here would sort the keys and hide
    // a wrong order.
    const auto j = vc::config_to_json(c);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, vc::config_keys());
    EXPECT_EQ(keys.front(), "base_url");
    EXPECT_EQ(keys.back(), "use_keychain");
    EXPECT_EQ(vc::config_from_text(vc::config_to_pretty_text(c)).value(), c);
    EXPECT_NE(vc::config_to_pretty_text(c).find("\"root_paths\": [],"), std::string::npos);
    EXPECT_NE(j.dump().find("\"avatar_emoji\":\"🙂\""), std::string::npos);
}

TEST_F(SettingsRecord, EachRowOfTheFieldTableIsItsOwnMember) {
    // A value unlike the default for each JSON type of the record.
    auto other_value = [](const json& v) -> json {
        if (v.is_boolean()) return !v.get<bool>();
        if (v.is_number()) return v.get<std::int64_t>() + 7;
        if (v.is_array()) return json::array({"/other/root"});
        return "other text";  // text and text-or-null
    };
    const auto& fields = vc::config_fields();
    ASSERT_EQ(fields.size(), 31u);
    const json defaults = vc::config_to_json(vc::DesktopConfig::defaults());
    std::vector<vc::DesktopConfig> changed;
    for (const auto& f : fields) {
        SCOPED_TRACE(f.key);
        json in = defaults;
        in[f.key] = other_value(defaults[f.key]);
        auto read = vc::config_from_json(in);
        ASSERT_TRUE(read.ok()) << read.error();
        // Written back, the one changed value is where its key says, the rest untouched.
        EXPECT_EQ(json(vc::config_to_json(*read)), in);
        // Each row changes one value, so 31 rows must give 31 different records.
        for (const auto& earlier : changed) EXPECT_NE(earlier, *read);
        changed.push_back(*read);
    }
}

TEST_F(SettingsRecord, SavingKeepsExactlyTheTokenUserAndPollingFields) {
    std::vector<std::string> kept;
    // A field without a save rule keeps its stored value, so a page cannot replace the token, the
    // user or the polling interval.
    for (const auto& f : vc::config_fields())
        if (!f.on_save) kept.push_back(f.key);
    EXPECT_EQ(kept, (std::vector<std::string>{"auth_token", "user_id", "polling_sec"}));

    auto stored = vc::DesktopConfig::defaults();
    stored.auth_token = "t";
    stored.polling_sec = 9;
    auto page = vc::DesktopConfig::defaults();
    page.auth_token = "page";
    page.polling_sec = 1;
    page.theme = "dark";
    page.close_behavior = " QUIT ";
    page.notif_bundle_window_sec = 5000;
    page.notif_popup_cooldown_sec = 0;
    // Changes the stored record in place. " QUIT " is trimmed and lowered to "quit", 5000 seconds
    // come down to 3600, and a cooldown of 0 rises to 60.
    vc::merge_page_settings(stored, page);
    EXPECT_EQ(stored.auth_token, "t");
    EXPECT_EQ(stored.polling_sec, 9);
    EXPECT_EQ(stored.theme, "dark");
    EXPECT_EQ(stored.close_behavior, "quit");
    EXPECT_EQ(stored.notif_bundle_window_sec, 3600u);
    EXPECT_EQ(stored.notif_popup_cooldown_sec, 60u);
}
