// Argument decoding against the command table, the table itself, and running rows.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/config/redaction.hpp"
#include "app/shell/commands.hpp"
#include "platform/desktop/app.hpp"

using nlohmann::json;
using namespace velmora::shell;

namespace {

// Argument struct of the smallest useful shape. Its fields() tuple ties a JSON key to a member
// pointer, and command<Args>() builds from it both the keys a row declares and the struct its
// function receives.
struct OpenUrlLikeArgs {
    std::string url;
    static constexpr auto fields() { return std::tuple{required_key("url", &OpenUrlLikeArgs::url)}; }
};

// Turns an unknown name into an exception that carries the name. GoogleTest reports it as a
// failure of the running test, so a typo in a case table shows up by name instead of as a null
// dereference.
const CommandRow& row(const char* name) {
    const CommandRow* r = find_command(name);
    if (!r) throw std::runtime_error(std::string("no row ") + name);
    return *r;
}

}  // namespace

// The fixed count and the uniqueness check work together: 63 entries with no repeated name means
// 63 different commands. Adding or removing a command means changing the number here and in the
// ExportedTable test below.
TEST(CommandTable, HoldsEachOfTheSixtyThreeCommandsOnce) {
    const auto& table = command_table();
    EXPECT_EQ(table.size(), 63u);
    std::set<std::string_view> names;
    for (const auto& r : table) {
        // insert() returns a pair whose second member is false if the name was already in the set.
        // The set holds views, not copies, so it relies on the table keeping its names alive.
        EXPECT_TRUE(names.insert(r.name).second) << r.name;
        // Both bounds are inclusive and both are reached: open_url has exactly 8 characters and
        // resolve_close_behavior_decision exactly 31. A shorter or longer new name needs these
        // limits changed.
        EXPECT_GE(r.name.size(), 8u) << r.name;
        EXPECT_LE(r.name.size(), 31u) << r.name;
        // Starts empty for each row, because different commands may share a key such as page. Just
        // a repeat within one row is an error.
        std::set<std::string_view> keys;
        for (const auto& a : r.args) {
            // Keys are camelCase: no snake_case twin is ever declared.
            EXPECT_EQ(std::string(a.key).find('_'), std::string::npos) << r.name << " " << a.key;
            EXPECT_TRUE(keys.insert(a.key).second) << r.name << " declares " << a.key << " twice";
        }
    }
}

// Lookup compares names byte for byte: it folds no case, trims no blanks or line ends, and accepts
// no prefix of a real name.
TEST(CommandTable, NamesMatchExactly) {
    // Each entry differs from a real name in one way: case, a trailing or leading blank, a cut-off
    // end, nothing at all, or a trailing newline. The last one has 39 characters, more than the 31
    // that the table test allows for a row.
    const char* misses[] = {"Login_user", "login_user ", " login_user", "LOGIN_USER", "login", "", "get_status\n",
                            "a_name_that_is_far_too_long_for_any_row"};
    for (const char* m : misses) EXPECT_EQ(find_command(m), nullptr) << '"' << m << '"';
    // These two hits keep the test honest: a lookup that returned null for everything would pass
    // the loop above.
    EXPECT_NE(find_command("login_user"), nullptr);
    EXPECT_NE(find_command("open_url"), nullptr);
}

// supplies() is a bit mask of what a row's function needs besides its arguments. The comparison is
// exact, so a needless bit fails as well as a lacking one; start_sync is the case here with both
// bits set.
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
    for (const auto& c : cases) EXPECT_EQ(row(c.name).supplies(), c.supplies) << c.name;
}

// The flag decides which of the dispatcher's pools a command runs in. A service call left unmarked
// would take up a worker meant for local commands for as long as the service hangs, so a new
// command that talks to the service belongs among the true cases.
TEST(CommandTable, MarksTheRowsThatWaitOnTheService) {
    struct Case {
        const char* name;
        bool network;
    };
    const Case cases[] = {
        {"login_user", true},        {"check_auth_status", true}, {"check_capabilities", true},
        {"signup_user", true},       {"get_document_meta", true}, {"upload_pending_metrics", true},
        {"get_state", false},        {"load_settings", false},    {"save_settings", false},
        {"clear_tasks", false},      {"get_file_filters", false}, {"open_url", false},
        {"logout_user", false},      {"list_dir", false},         {"get_status", false},
        {"stop_sync", false},
    };
    for (const auto& c : cases) {
        // This local variable hides the helper row() inside the loop, so the lookup goes through
        // find_command() and a missing name stops the test at the assertion below.
        const CommandRow* row = find_command(c.name);
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_EQ(row->network(), c.network) << c.name;
    }
}

// Runs decode_args() against real rows of the table without calling their functions. It pins down
// three things: which keys are read, what survives decoding, and the full wording of each refusal.
TEST(DecodeArgs, TableOfArgumentObjects) {
    // Of decoded and error, exactly one is set in each case; the loop picks its branch by error.
    // Leaving both null would send a null pointer to json::parse().
    struct Case {
        const char* command;
        const char* args;      // JSON text
        const char* decoded;   // expected decoded arguments, or nullptr
        const char* error;     // expected error text, or nullptr
    };
    // A null for an optional key disappears from the result, as with remember, while a null for a
    // required key is reported as missing. The 32-bit cases sit on both sides of the limit:
    // 4294967295 is kept and 4294967296 is refused. Wrong kinds of value are "invalid type", while
    // integers outside the range are "invalid value".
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
         "unsigned 32-bit integer"},
        // unsigned 32-bit arguments: a value beyond 32 bits is refused like a negative one
        {"upload_pending_metrics", R"({"limit":4294967296})", nullptr,
         "invalid args `limit` for command `upload_pending_metrics`: invalid value: integer `4294967296`, expected "
         "an unsigned 32-bit integer"},
        {"upload_pending_metrics", R"({"limit":-1})", nullptr,
         "invalid args `limit` for command `upload_pending_metrics`: invalid value: integer `-1`, expected an "
         "unsigned 32-bit integer"},
        {"upload_pending_metrics", R"({"limit":4294967295})", R"({"limit":4294967295})", nullptr},
        {"get_notification_events", R"({"page":1,"pageSize":18446744073709551615})", nullptr,
         "invalid args `pageSize` for command `get_notification_events`: invalid value: integer "
         "`18446744073709551615`, expected an unsigned 32-bit integer"},
        {"list_setup_groups", R"({"page":4294967296})", nullptr,
         "invalid args `page` for command `list_setup_groups`: invalid value: integer `4294967296`, expected an "
         "unsigned 32-bit integer"},
        {"list_setup_groups", R"({"page":2,"pageSize":0})", R"({"page":2,"pageSize":0})", nullptr},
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
        // The args text has to be valid JSON, since json::parse() throws otherwise. A bare null, a
        // string or an array is valid too, which is how the cases get arguments that are no object
        // as far as decode_args().
        auto decoded = decode_args(row(c.command), json::parse(c.args));
        if (c.error) {
            ASSERT_FALSE(decoded.ok()) << c.command << " " << c.args;
            // The whole message is compared, backticks and expected type included, so rewording an
            // error in the decoder means changing the cases above.
            EXPECT_EQ(decoded.error(), c.error) << c.command << " " << c.args;
        } else {
            // The text after the assertion is built just when it fails, so error() is asked for
            // only while decoded holds an error.
            ASSERT_TRUE(decoded.ok()) << c.command << " " << c.args << ": " << decoded.error();
            // Compared as JSON values, so key order and spacing don't matter, but an extra key
            // does. That is how the case with both apiBase and api_base shows that the unread twin
            // is left out of the result.
            EXPECT_EQ(*decoded, json::parse(c.decoded)) << c.command << " " << c.args;
        }
    }
}

// The JSON parser itself settles the repeat: it overwrites the first url with the second, and
// decode_args() sees an object with a single url.
TEST(DecodeArgs, DuplicateKeysKeepTheLastValue) {
    auto decoded = decode_args(row("open_url"), json::parse(R"({"url":"first","url":"second"})"));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ((*decoded)["url"], "second");
}

TEST(DecodeArgs, LongStringsAreShortenedInTheMessage) {
    // The key wants a boolean and gets a text of 500 characters. Quoted in full, it alone would
    // push the message past the limit of 250 checked below.
    auto decoded = decode_args(row("update_user_flags"),
                               json{{"includeOwnDocumentsInFeedback", std::string(500, 'x')}, {"defaultPublish", true}});
    ASSERT_FALSE(decoded.ok());
    EXPECT_LT(decoded.error().size(), 250u);
    // Shortening must cut the quoted value and not the end of the message, where the expected type
    // is named.
    EXPECT_NE(decoded.error().find("expected a boolean"), std::string::npos);
}

TEST(RunCommand, RowsWithoutAHandlerAreNotAvailableYet) {
    // A local class can't have static data members, but it can have static member functions. That
    // is why the key list is a function, and why an argument struct can be declared right inside a
    // test.
    struct FutureArgs {
        std::string path;
        static constexpr auto fields() { return std::tuple{required_key("path", &FutureArgs::path)}; }
    };
    // The row's keys come from the template argument and not from the function, so they are there
    // even when the function is null.
    const CommandRow r = command<FutureArgs>("some_future_command", nullptr);
    // The keys of a row without a function are declared all the same.
    ASSERT_EQ(r.args.size(), 1u);
    EXPECT_EQ(r.args[0].key, "path");
    EXPECT_TRUE(r.args[0].required);
    // The arguments are complete and of the right type, so the failure below can come from nothing
    // but the absent function. The null app and the empty SyncProc are enough, as no function gets
    // to use them.
    Invocation call("some_future_command", json{{"path", "x"}}, nullptr, SyncProc{});
    auto out = run_command(r, call);
    ASSERT_FALSE(out.ok());
    // run_command() has to notice the null function and answer with an error; calling it would
    // crash the program instead of failing one command.
    EXPECT_EQ(out.error(), "some_future_command is not available yet");
}

namespace {

// One member of every argument type, required, optional with a default and optional
// without one.
struct EchoArgs {
    std::string api_base;
    // An optional member lets the function tell an absent key from a given value. Here absent
    // becomes 100 in echo(), a default chosen by the function and not by the decoding.
    std::optional<std::uint64_t> page_size;
    std::optional<std::vector<std::string>> root_paths;
    // Here the member initializer is the default. An absent or null key leaves the member
    // untouched, so fail stays false and limit stays -7.
    bool fail = false;
    std::int64_t limit = -7;
    std::optional<double> ratio;
    std::optional<JsonObject> opts;
    std::optional<JsonArray> list;
    // A plain json member starts as null, so for payload an absent key and an explicit null look
    // the same to the function.
    nlohmann::json payload;
    // The order of this tuple is the order of the row's args. The test below compares the list in
    // that order and picks rootPaths by index 2 and list by index 7, so a key inserted in the
    // middle shifts both.
    static constexpr auto fields() {
        return std::tuple{required_key("apiBase", &EchoArgs::api_base), optional_key("pageSize", &EchoArgs::page_size),
                          optional_key("rootPaths", &EchoArgs::root_paths), optional_key("fail", &EchoArgs::fail),
                          optional_key("limit", &EchoArgs::limit),          optional_key("ratio", &EchoArgs::ratio),
                          optional_key("opts", &EchoArgs::opts),            optional_key("list", &EchoArgs::list),
                          optional_key("payload", &EchoArgs::payload)};
    }
};

// Sends every decoded member but fail back as JSON, so a test can read from the answer what the
// struct held. An absent ratio, opts or list comes back as the text "none", which keeps it apart
// from an empty object or array.
platform::Result<json> echo(const EchoArgs& a) {
    if (a.fail) return platform::fail("Login failed at x: 500 Internal Server Error y");
    return json{{"api", a.api_base},
                {"size", a.page_size.value_or(100)},
                {"roots", a.root_paths.value_or(std::vector<std::string>{})},
                {"limit", a.limit},
                {"ratio", a.ratio ? json(*a.ratio) : json("none")},
                {"opts", a.opts ? a.opts->value : json("none")},
                {"list", a.list ? a.list->value : json("none")},
                {"payload", a.payload}};
}

// Takes a call through the steps a page's call goes through: parse the text, decode it against the
// row, run the row. A decoding error comes back unchanged and the function isn't called.
platform::Result<json> run_page_call(const CommandRow& r, const char* args_text) {
    auto args = decode_args(r, json::parse(args_text));
    if (!args.ok()) return args;
    auto out = run_command(r, Invocation(std::string(r.name), *args, nullptr, SyncProc{}));
    // What run_command() returns is not a Result<json>, so it can't be handed back as it is. The
    // error is moved out here, and the value is converted to json on the next line.
    if (!out.ok()) return std::move(out).take_error();
    return json(out->value());
}

}  // namespace

// One struct has to yield two things that agree: the list the row declares and the values its
// function receives. The first half checks the list, the cases below check the values.
TEST(RunCommand, TheArgumentStructDrivesTheListAndTheDecoding) {
    const CommandRow r = command<EchoArgs>("echo_command", echo);
    const json declared = json::parse(R"([
        {"key":"apiBase","type":"string","required":true},
        {"key":"pageSize","type":"unsigned","required":false},
        {"key":"rootPaths","type":"array","required":false},
        {"key":"fail","type":"boolean","required":false},
        {"key":"limit","type":"integer","required":false},
        {"key":"ratio","type":"number","required":false},
        {"key":"opts","type":"object","required":false},
        {"key":"list","type":"array","required":false},
        {"key":"payload","type":"any","required":false}])");
    // Arrays compare element by element and in order, so this checks the order of the keys as well
    // as their types and required flags.
    json listed = json::array();
    for (const auto& a : r.args) listed.push_back({{"key", a.key}, {"type", arg_type_name(a.type)}, {"required", a.required}});
    EXPECT_EQ(listed, declared);
    // arg_type_name() gives "array" for both kinds of list, so the comparison above can't tell
    // them apart. A list of strings and a list of anything have to be checked by their enum
    // values.
    EXPECT_EQ(r.args[2].type, ArgType::StringList);
    EXPECT_EQ(r.args[7].type, ArgType::Array);

    struct Case {
        const char* args;
        const char* answer;  // nullptr: the error below
        const char* error;
    };
    // Numbers are checked at their edges. For a signed limit, 18446744073709551615 is cut to
    // 9223372036854775807 and not refused, whereas 0.5 is an error. The integer 2 is accepted for
    // ratio and equals 2.0. A null for fail leaves it false, so echo() answers normally.
    const Case cases[] = {
        // absent keys keep the member's default; the snake_case twin is not read
        {R"({"apiBase":"b","page_size":5,"rootPaths":["/r"]})",
         R"({"api":"b","size":100,"roots":["/r"],"limit":-7,"ratio":"none","opts":"none","list":"none","payload":null})",
         nullptr},
        // every type filled; null counts as absent
        {R"({"apiBase":"b","pageSize":5,"rootPaths":[],"limit":-3,"ratio":1.5,"opts":{"a":1},"list":[1,"x"],
             "payload":{"k":[true]},"fail":null})",
         R"({"api":"b","size":5,"roots":[],"limit":-3,"ratio":1.5,"opts":{"a":1},"list":[1,"x"],"payload":{"k":[true]}})",
         nullptr},
        // an integer beyond the signed range reads as the largest signed value; an integer is a number
        {R"({"apiBase":"b","limit":18446744073709551615,"ratio":2})",
         R"({"api":"b","size":100,"roots":[],"limit":9223372036854775807,"ratio":2.0,"opts":"none","list":"none","payload":null})",
         nullptr},
        {R"({"apiBase":"b","opts":[]})", nullptr,
         "invalid args `opts` for command `echo_command`: invalid type: sequence, expected an object"},
        {R"({"apiBase":"b","list":{}})", nullptr,
         "invalid args `list` for command `echo_command`: invalid type: map, expected an array"},
        {R"({"apiBase":"b","ratio":"1"})", nullptr,
         "invalid args `ratio` for command `echo_command`: invalid type: string \"1\", expected a number"},
        {R"({"apiBase":"b","limit":0.5})", nullptr,
         "invalid args `limit` for command `echo_command`: invalid type: floating point `0.5`, expected an integer"},
        {R"({"pageSize":1})", nullptr, "command echo_command missing required key apiBase"},
        // the function's error passes unchanged
        {R"({"apiBase":"b","fail":true})", nullptr, "Login failed at x: 500 Internal Server Error y"},
    };
    for (const auto& c : cases) {
        // The same row serves every case. It keeps nothing between calls, because each call gets a
        // struct of its own with fresh defaults.
        auto out = run_page_call(r, c.args);
        if (c.answer) {
            ASSERT_TRUE(out.ok()) << c.args << ": " << out.error();
            EXPECT_EQ(*out, json::parse(c.answer)) << c.args;
        } else {
            // The streamed text is evaluated just when the assertion fails, that is when out holds
            // a value, so reading through out-> is valid there.
            ASSERT_FALSE(out.ok()) << c.args << " gave " << out->dump();
            EXPECT_EQ(out.error(), c.error) << c.args;
        }
    }
}

// command() accepts functions of different shapes: one without parameters, and one that takes its
// struct together with the Invocation. The row with just a struct is covered by echo() above.
TEST(RunCommand, FunctionsMayTakeNothingTheirArgumentsOrTheCallToo) {
    int calls = 0;
    // A static local can be used in a lambda that captures nothing. It is set anew on the next
    // line at each run, so a repeated test doesn't write through a pointer to an earlier run's
    // counter.
    static int* counter = nullptr;
    counter = &calls;
    const CommandRow nothing = command("quiet_command", [] {
        ++*counter;
        return platform::Result<json>(json("none"));
    });
    EXPECT_TRUE(nothing.args.empty());
    EXPECT_EQ(*run_page_call(nothing, "{}"), "none");
    // The second parameter gives the function the call itself. app() is null because
    // run_page_call() passes no app, hence "app":false in the expected answer.
    const CommandRow with_call = command<OpenUrlLikeArgs>("named_command", [](const OpenUrlLikeArgs& a, const Invocation& c) {
        return platform::Result<json>(json{{"name", c.name()}, {"url", a.url}, {"app", c.app() != nullptr}});
    });
    EXPECT_EQ(*run_page_call(with_call, R"({"url":"u"})"), json::parse(R"({"name":"named_command","url":"u","app":false})"));
    // The second row doesn't touch the counter, so 1 means that the first function ran exactly
    // once: building a row doesn't call it, and running it doesn't call it twice.
    EXPECT_EQ(calls, 1);
}

// The exported form must agree with the table: as many rows as the CommandTable test counts, each
// argument with its type as text.
TEST(ExportedTable, ListsEveryRowWithTypedArguments) {
    json exported = export_command_table();
    ASSERT_EQ(exported["commands"].size(), 63u);
    // Both stay null if their command isn't found. Indexing into a null json that isn't const
    // fills it with nulls, so a missing row fails the comparisons below and doesn't crash.
    json save;
    json start;
    for (const auto& c : exported["commands"]) {
        if (c["name"] == "save_settings") save = c;
        if (c["name"] == "start_sync") start = c;
    }
    // The whole row is compared, so a field added to the export shows up here. The type of cfg is
    // "any" because decoding passes objects and arrays alike to the settings reader.
    EXPECT_EQ(save, json::parse(R"({"name":"save_settings","args":[{"key":"cfg","type":"any","required":true}]})"));
    EXPECT_EQ(start["args"][2], json::parse(R"({"key":"rootPaths","type":"array","required":false})"));
    // The complete set of type names an exported argument may use. A new kind of argument with a
    // name of its own has to be added here.
    const std::set<std::string> types{"string", "boolean", "number", "integer", "unsigned", "object", "array", "any"};
    for (const auto& c : exported["commands"])
        for (const auto& a : c["args"]) EXPECT_TRUE(types.count(a["type"].get<std::string>())) << c["name"];
}

// A command that takes its arguments' struct handed over gets the page's texts themselves:
// a large text or record is moved from the decoded call into the struct, never copied.
TEST(RunCommand, ArgumentsReachAFunctionThatTakesThemWithoutACopy) {
    // Covers the kinds of member that can own large memory: a text, a list of texts, a record, a
    // free JSON value and an optional text. A copy made for any one of them would change an
    // address compared at the end.
    struct BigArgs {
        std::string text;
        std::vector<std::string> list;
        JsonObject record;
        nlohmann::json any;
        std::optional<std::string> maybe;
        static constexpr auto fields() {
            return std::tuple{required_key("text", &BigArgs::text), optional_key("list", &BigArgs::list),
                              optional_key("record", &BigArgs::record), optional_key("any", &BigArgs::any),
                              optional_key("maybe", &BigArgs::maybe)};
        }
    };
    // One mebibyte, 1048576 characters, is far beyond the buffer a std::string keeps inside
    // itself. The text therefore lies on the heap, and a move hands over that block with its
    // address. With a short text the address would change even in a proper move.
    const std::string big(1 << 20, 'x');
    json args = {{"text", big}, {"list", {big, big}}, {"record", {{"k", big}}}, {"any", json::array({big})}, {"maybe", big}};
    // Decoding needs just the declared keys, so a row without a function will do here. The
    // arguments are moved in, and the addresses are taken from the decoded result, which is where
    // the checked path starts.
    auto decoded = decode_args(command<BigArgs>("big_command", nullptr), std::move(args));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    // Where each text lies in the decoded call.
    const std::vector<const char*> given = {
        (*decoded)["text"].get_ref<const std::string&>().data(), (*decoded)["list"][0].get_ref<const std::string&>().data(),
        (*decoded)["list"][1].get_ref<const std::string&>().data(), (*decoded)["record"]["k"].get_ref<const std::string&>().data(),
        (*decoded)["any"][0].get_ref<const std::string&>().data(), (*decoded)["maybe"].get_ref<const std::string&>().data()};
    std::vector<const char*> got;
    // The parameter is an rvalue reference, which lets the row hand its struct over. The lambda
    // notes the addresses while the struct is alive; afterwards they are compared as plain
    // pointers and not read through.
    const CommandRow r = command<BigArgs>("big_command", [&](BigArgs&& a) -> platform::Result<json> {
        got = {a.text.data(), a.list.at(0).data(), a.list.at(1).data(), a.record.value["k"].get_ref<const std::string&>().data(),
               a.any[0].get_ref<const std::string&>().data(), a.maybe->data()};
        return json(a.text.size() + a.list.at(1).size());
    });
    // The decoded arguments must be moved into the Invocation as well. Passing *decoded without
    // std::move would copy every text before the row even runs, and the addresses could not match.
    auto out = run_command(r, Invocation("big_command", std::move(*decoded), nullptr, SyncProc{}));
    ASSERT_TRUE(out.ok()) << out.error();
    // The sizes of text and of the second list entry add up to 2097152, which shows that the
    // contents arrived and not just the pointers.
    EXPECT_EQ(json(out->value()), json(2 * big.size()));
    EXPECT_EQ(got, given);
}

// A row that answers later: whenever and from whichever thread its answer comes, that
// answer is the call's, and the only one; its error loses a known sign-in token like any
// row's; a function that throws before it answers fails the call with its text, and one
// that drops its callback unanswered fails it with "No answer". The same through the
// dispatcher's task and through run_command, which waits for it.
TEST(RunCommand, ARowThatAnswersLaterGivesTheCallItsOneAnswer) {
    const std::string token = "tok-ABCDEFGH-1234";
    // Has to come before the cases run: the error that quotes the token is expected with
    // [REDACTED] in its place, and that works just for a token already made known.
    velmora::config::remember_token(token);
    // behave stands for the body of a deferred command. It gets the Done callback and may call it
    // now, later, twice or not at all, or throw instead.
    struct Case {
        const char* name;
        std::function<void(Done<json>)> behave;
        const char* answer;  // nullptr: the error below
        const char* error;
    };
    const Case cases[] = {
        {"answers from another thread a moment later",
         [](Done<json> done) {
             // The thread holds its own copy of done, because the parameter is gone once behave
             // returns. It is detached so that the function returns at once and the answer comes
             // from outside it, about 20 ms later.
             std::thread([done] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                 done(json{{"v", 1}});
             }).detach();
         },
         R"({"v":1})", nullptr},
        {"answers twice: the first answer counts",
         [](Done<json> done) {
             // Just the first call counts. The second must neither replace the answer nor reach
             // the page as another reply, which the counter further down checks.
             done(json(1));
             done(json(2));
         },
         "1", nullptr},
        {"fails, quoting a sign-in token", [&](Done<json> done) { done(platform::fail("denied for " + token)); }, nullptr,
         "denied for [REDACTED]"},
        {"throws before it answers", [](Done<json>) { throw std::runtime_error("boom"); }, nullptr,
         "later_command failed: boom"},
        {"drops its callback", [](Done<json>) {}, nullptr, "No answer"},
    };
    // Checks one outcome for both ways of running the row; via names the way in the message. A
    // failed ASSERT leaves this lambda and not the test, so the remaining checks and cases still
    // run.
    auto check = [](const Case& c, bool ok, const json& value, const char* via) {
        if (c.answer) {
            ASSERT_TRUE(ok) << c.name << " (" << via << "): " << value.dump();
            EXPECT_EQ(value, json::parse(c.answer)) << c.name << " (" << via << ")";
        } else {
            ASSERT_FALSE(ok) << c.name << " (" << via << ") gave " << value.dump();
            EXPECT_EQ(value, c.error) << c.name << " (" << via << ")";
        }
    };
    for (const Case& c : cases) {
        // The row's function keeps a reference to the case. That holds because the case lives in
        // the array above, which outlasts every row built in this loop.
        const CommandRow r =
            deferred_command<NoArgs, json>("later_command", [&c](const NoArgs&, Done<json> done) { c.behave(std::move(done)); });
        // run_command() returns when the answer is there, so it has to wait for the detached
        // thread. It must also notice a callback destroyed without an answer, or the last case
        // would block here forever.
        auto out = run_command(r, Invocation("later_command", json::object(), nullptr, SyncProc{}));
        check(c, out.ok(), out.ok() ? json(out->value()) : json(out.error()), "run_command");

        // The counter and the promise are shared with the reply function, which may run on another
        // thread, even after a failed assertion has ended this test. Plain locals would be gone by
        // then.
        auto answers = std::make_shared<std::atomic<int>>(0);
        auto first = std::make_shared<std::promise<std::pair<bool, json>>>();
        auto reply = platform::desktop::Reply::to_function([answers, first](bool ok, nlohmann::ordered_json value) {
            // fetch_add() returns the count before the increment, so just the first answer sees 0
            // and fills the promise. Setting a promise twice throws, so further answers are
            // counted and nothing more.
            if (answers->fetch_add(1) == 0) first->set_value({ok, json(value)});
        });
        auto settled = first->get_future();
        dispatch_row(r, nullptr, SyncProc{}, platform::desktop::CommandCall{"later_command", json::object(), "main", reply});
        reply = platform::desktop::Reply(nullptr);  // only the dispatched call holds it now
        // The time limit turns an answer that doesn't come into a failure of this case; a plain
        // get() would hang the whole test run.
        ASSERT_EQ(settled.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
        auto [ok, value] = settled.get();
        check(c, ok, value, "dispatch_row");
        // Leaves time for a surplus answer to arrive before the count is read. The 30 ms are
        // longer than the 20 ms the slowest case waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(answers->load(), 1) << c.name;
    }
}
