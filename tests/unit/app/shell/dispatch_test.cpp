// Argument decoding against the command table, the table itself, and running rows.
#include <gtest/gtest.h>

#include <set>

#include "app/shell/commands.hpp"

using nlohmann::json;
using namespace velmora::shell;

namespace {

const CommandRow& row(const char* name) {
    const CommandRow* r = find_command(name);
    if (!r) throw std::runtime_error(std::string("no row ") + name);
    return *r;
}

}  // namespace

TEST(CommandTable, HoldsEachOfTheSixtyThreeCommandsOnce) {
    const auto& table = command_table();
    EXPECT_EQ(table.size(), 63u);
    std::set<std::string_view> names;
    for (const auto& r : table) {
        EXPECT_TRUE(names.insert(r.name).second) << r.name;
        EXPECT_GE(r.name.size(), 8u) << r.name;
        EXPECT_LE(r.name.size(), 31u) << r.name;
        for (const auto& a : r.args) {
            // Keys are camelCase: no snake_case twin is ever declared.
            EXPECT_EQ(std::string(a.key).find('_'), std::string::npos) << r.name << " " << a.key;
        }
    }
}

TEST(CommandTable, NamesMatchExactly) {
    const char* misses[] = {"Login_user", "login_user ", " login_user", "LOGIN_USER", "login", "", "get_status\n",
                            "a_name_that_is_far_too_long_for_any_row"};
    for (const char* m : misses) EXPECT_EQ(find_command(m), nullptr) << '"' << m << '"';
    EXPECT_NE(find_command("login_user"), nullptr);
    EXPECT_NE(find_command("open_url"), nullptr);
}

TEST(CommandTable, SuppliesWhatEachRowNeeds) {
    struct Case {
        const char* name;
        unsigned supplies;
    };
    const Case cases[] = {
        {"resolve_close_behavior_decision", kAppHandle}, {"open_url", kNothing},
        {"reset_user_data", kSyncProc},                  {"start_sync", kAppHandle | kSyncProc},
        {"stop_sync", kSyncProc},                        {"sync_once", kAppHandle},
        {"repair_state_cmd", kAppHandle},                {"open_root", kAppHandle},
        {"send_summary_notification", kAppHandle},       {"send_test_notification", kAppHandle},
        {"open_notifications_view", kAppHandle},         {"get_status", kNothing},
    };
    for (const auto& c : cases) EXPECT_EQ(row(c.name).supplies, c.supplies) << c.name;
}

TEST(DecodeArgs, TableOfArgumentObjects) {
    struct Case {
        const char* command;
        const char* args;      // JSON text
        const char* decoded;   // expected decoded arguments, or nullptr
        const char* error;     // expected error text, or nullptr
    };
    const Case cases[] = {
        // camelCase only: the snake_case twin is ignored
        {"login_user", R"({"api_base":"https://a","username":"u","password":"p"})", nullptr,
         "command login_user missing required key apiBase"},
        {"login_user", R"({"apiBase":"https://a","api_base":"https://b","username":"u","password":"p"})",
         R"({"apiBase":"https://a","username":"u","password":"p"})", nullptr},
        // a required key given as null counts as missing
        {"open_url", R"({"url":null})", nullptr, "command open_url missing required key url"},
        {"open_url", R"({})", nullptr, "command open_url missing required key url"},
        {"open_url", "null", nullptr, "command open_url missing required key url"},
        // wrong JSON types
        {"open_url", R"({"url":5})", nullptr,
         "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
        {"open_url", R"({"url":["x"]})", nullptr,
         "invalid args `url` for command `open_url`: invalid type: sequence, expected a string"},
        {"resolve_close_behavior_decision", R"({"action":"quit","remember":"yes"})", nullptr,
         "invalid args `remember` for command `resolve_close_behavior_decision`: invalid type: string \"yes\", "
         "expected a boolean"},
        {"resolve_close_behavior_decision", R"({"action":"quit","remember":null})", R"({"action":"quit"})", nullptr},
        {"resolve_close_behavior_decision", R"({"action":"quit"})", R"({"action":"quit"})", nullptr},
        {"read_file", R"({"relPath":"a","maxBytes":-1})", nullptr,
         "invalid args `maxBytes` for command `read_file`: invalid value: integer `-1`, expected a non-negative "
         "integer"},
        {"read_file", R"({"relPath":"a","maxBytes":1.5})", nullptr,
         "invalid args `maxBytes` for command `read_file`: invalid type: floating point `1.5`, expected a "
         "non-negative integer"},
        {"read_file", R"({"relPath":"a","maxBytes":10})", R"({"relPath":"a","maxBytes":10})", nullptr},
        // the settings record may come as an object or as an array in field order; the
        // settings reader itself judges the value
        {"save_settings", R"({"cfg":[]})", R"({"cfg":[]})", nullptr},
        {"save_settings", R"({"cfg":null})", nullptr, "command save_settings missing required key cfg"},
        {"save_settings", R"({"cfg":{"close_behavior":"ask"}})", R"({"cfg":{"close_behavior":"ask"}})", nullptr},
        {"send_group_invites", R"({"groupId":"g","emails":["a@x",3]})", nullptr,
         "invalid args `emails` for command `send_group_invites`: invalid type: integer `3`, expected a string"},
        {"send_group_invites", R"({"groupId":"g","emails":{}})", nullptr,
         "invalid args `emails` for command `send_group_invites`: invalid type: map, expected an array of strings"},
        {"upload_pending_metrics", R"({"limit":true})", nullptr,
         "invalid args `limit` for command `upload_pending_metrics`: invalid type: boolean `true`, expected an "
         "integer"},
        {"record_client_metric", R"({"event":"e","payload":[1,{"a":null}]})",
         R"({"event":"e","payload":[1,{"a":null}]})", nullptr},
        // commands that read nothing never look at the object
        {"get_status", R"({"anything":1,"apiBase":5})", "{}", nullptr},
        {"get_status", R"("not even an object")", "{}", nullptr},
        // the object itself must be an object when the command reads arguments
        {"open_url", R"([1])", nullptr,
         "invalid args for command `open_url`: invalid type: sequence, expected an object"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_args(row(c.command), json::parse(c.args));
        if (c.error) {
            ASSERT_FALSE(decoded.ok()) << c.command << " " << c.args;
            EXPECT_EQ(decoded.error(), c.error) << c.command << " " << c.args;
        } else {
            ASSERT_TRUE(decoded.ok()) << c.command << " " << c.args << ": " << decoded.error();
            EXPECT_EQ(*decoded, json::parse(c.decoded)) << c.command << " " << c.args;
        }
    }
}

TEST(DecodeArgs, DuplicateKeysKeepTheLastValue) {
    auto decoded = decode_args(row("open_url"), json::parse(R"({"url":"first","url":"second"})"));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ((*decoded)["url"], "second");
}

TEST(DecodeArgs, LongStringsAreShortenedInTheMessage) {
    auto decoded = decode_args(row("update_user_flags"),
                               json{{"includeOwnDocumentsInFeedback", std::string(500, 'x')}, {"defaultPublish", true}});
    ASSERT_FALSE(decoded.ok());
    EXPECT_LT(decoded.error().size(), 250u);
    EXPECT_NE(decoded.error().find("expected a boolean"), std::string::npos);
}

TEST(RunCommand, RowsWithoutAHandlerAreNotAvailableYet) {
    CommandRow r{"some_future_command", nullptr, {}};
    Invocation call("some_future_command", json::object(), nullptr, SyncProc{});
    auto out = run_command(r, call);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "some_future_command is not available yet");
}

TEST(RunCommand, HandlersSeeDecodedArgumentsAndTheirErrorsPassUnchanged) {
    CommandRow r{"echo_command",
                 [](const Invocation& c) -> platform::Result<json> {
                     if (c.flag("fail", false)) return platform::fail("Login failed at x: 500 Internal Server Error y");
                     return json{{"api", c.str("apiBase")}, {"size", c.opt_unsigned("pageSize").value_or(100)},
                                 {"roots", c.opt_strings("rootPaths").value_or(std::vector<std::string>{})}};
                 },
                 {{"apiBase", ArgType::String, true},
                  {"pageSize", ArgType::Unsigned, false},
                  {"rootPaths", ArgType::StringList, false},
                  {"fail", ArgType::Boolean, false}}};
    auto args = decode_args(r, json::parse(R"({"apiBase":"b","page_size":5,"rootPaths":["/r"]})"));
    ASSERT_TRUE(args.ok());
    auto out = run_command(r, Invocation("echo_command", *args, nullptr, SyncProc{}));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, json::parse(R"({"api":"b","size":100,"roots":["/r"]})"));
    auto failing = run_command(r, Invocation("echo_command", json{{"apiBase", "b"}, {"fail", true}}, nullptr, SyncProc{}));
    ASSERT_FALSE(failing.ok());
    EXPECT_EQ(failing.error(), "Login failed at x: 500 Internal Server Error y");
}

TEST(ExportedTable, ListsEveryRowWithTypedArguments) {
    json exported = export_command_table();
    ASSERT_EQ(exported["commands"].size(), 63u);
    json save;
    json start;
    for (const auto& c : exported["commands"]) {
        if (c["name"] == "save_settings") save = c;
        if (c["name"] == "start_sync") start = c;
    }
    EXPECT_EQ(save, json::parse(R"({"name":"save_settings","args":[{"key":"cfg","type":"any","required":true}]})"));
    EXPECT_EQ(start["args"][2], json::parse(R"({"key":"rootPaths","type":"array","required":false})"));
    const std::set<std::string> types{"string", "boolean", "number", "integer", "unsigned", "object", "array", "any"};
    for (const auto& c : exported["commands"])
        for (const auto& a : c["args"]) EXPECT_TRUE(types.count(a["type"].get<std::string>())) << c["name"];
}
