// Matching page calls against the command table, decoding their arguments and running them
// on the task runtime.
#include <future>
#include <limits>
#include <memory>

#include "app/config/redaction.hpp"
#include "app/shell/commands.hpp"
#include "platform/desktop/app.hpp"
#include "platform/tasks/runtime.hpp"

namespace velmora::shell {

using nlohmann::json;

// Unsigned32 and StringList share a name with their wider type, so the exported table does not
// show the 32-bit limit or the string elements; type_error alone enforces those.
std::string_view arg_type_name(ArgType type) {
    switch (type) {
        case ArgType::String: return "string";
        case ArgType::Boolean: return "boolean";
        case ArgType::Number: return "number";
        case ArgType::Integer: return "integer";
        case ArgType::Unsigned:
        case ArgType::Unsigned32: return "unsigned";
        case ArgType::Object: return "object";
        case ArgType::Array:
        case ArgType::StringList: return "array";
        case ArgType::Any: return "any";
    }
    return "any";
}

// --- reading checked arguments into their structs ------------------------------------

namespace detail {

// The pointer leads into args itself, which lets read_arg move the value out. On nullptr read_args
// skips the member, and so its default stays.
json* find_arg(json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() || it->is_null() ? nullptr : &*it;
}

// get_ref throws when the value is not a string, so this relies on decode_args having run
// type_error first.
void read_arg(json& v, std::string& out) { out = std::move(v.get_ref<std::string&>()); }
void read_arg(json& v, bool& out) { out = v.get<bool>(); }
void read_arg(json& v, double& out) { out = v.get<double>(); }
// Parsed non-negative integers are stored unsigned, and the Integer check accepts them up to the
// 64-bit unsigned maximum. So 9223372036854775808 becomes 9223372036854775807 here, where a plain
// get would turn it negative.
void read_arg(json& v, std::int64_t& out) {
    // An integer beyond the signed range reads as the largest signed value.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        out = std::numeric_limits<std::int64_t>::max();
    else
        out = v.get<std::int64_t>();
}
void read_arg(json& v, std::uint64_t& out) { out = v.get<std::uint64_t>(); }
// get narrows without a range check: 4294967296 would read as 0. The limit is kept by the
// Unsigned32 case of type_error.
void read_arg(json& v, std::uint32_t& out) { out = v.get<std::uint32_t>(); }
void read_arg(json& v, std::vector<std::string>& out) {
    out.clear();
    out.reserve(v.size());
    for (auto& e : v) out.push_back(std::move(e.get_ref<std::string&>()));
}
void read_arg(json& v, JsonObject& out) { out.value = std::move(v); }
void read_arg(json& v, JsonArray& out) { out.value = std::move(v); }
void read_arg(json& v, json& out) { out = std::move(v); }

}  // namespace detail

// --- decoding -------------------------------------------------------------------------

namespace {

// How a JSON value that has the wrong type is named in the error, in the style of the
// usual JSON readers: null, boolean `true`, integer `5`, floating point `1.5`,
// string "text", sequence, map.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::string: {
            // With the replace handler, bytes that are not valid UTF-8 become replacement
            // characters; the default handler would throw while the error message is being built.
            std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
            // The size counts the quotes that dump adds. A plain text of 200 characters dumps to
            // 202 bytes and is cut to its first 117, then closed with three dots and a new quote,
            // 121 bytes in all.
            if (text.size() > 120) text = text.substr(0, 117) + "...\"";
            return "string " + text;
        }
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

const char* expected(ArgType type) {
    switch (type) {
        case ArgType::String: return "a string";
        case ArgType::Boolean: return "a boolean";
        case ArgType::Number: return "a number";
        case ArgType::Integer: return "an integer";
        case ArgType::Unsigned: return "a non-negative integer";
        case ArgType::Unsigned32: return "an unsigned 32-bit integer";
        case ArgType::Object: return "an object";
        case ArgType::Array: return "an array";
        case ArgType::StringList: return "an array of strings";
        case ArgType::Any: return "any value";
    }
    return "any value";
}

// Empty when the value fits the type, else the reader's message.
std::string type_error(ArgType type, const json& v) {
    auto invalid_type = [&] { return "invalid type: " + describe(v) + ", expected " + expected(type); };
    switch (type) {
        case ArgType::String: return v.is_string() ? "" : invalid_type();
        case ArgType::Boolean: return v.is_boolean() ? "" : invalid_type();
        case ArgType::Number: return v.is_number() ? "" : invalid_type();
        // is_number_integer holds for signed and unsigned storage alike, but not for floating
        // point: 5.0 is refused although its value is whole.
        case ArgType::Integer: return v.is_number_integer() ? "" : invalid_type();
        case ArgType::Unsigned:
            // The test looks at how the number is stored, not at its sign alone. A parsed 5 is
            // unsigned and passes, and a parsed -3 gives "invalid value", while 1.5 falls through
            // to "invalid type". A json built in C++ from a signed int 5 is refused too, so
            // callers that build arguments in code need unsigned values.
            if (v.is_number_unsigned()) return "";
            if (v.is_number_integer())
                return "invalid value: " + describe(v) + ", expected " + expected(type);
            return invalid_type();
        case ArgType::Unsigned32:
            // 4294967295 passes; 4294967296 is an integer of the wrong size and gets "invalid
            // value" from the next test.
            if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFu) return "";
            if (v.is_number_integer())
                return "invalid value: " + describe(v) + ", expected " + expected(type);
            return invalid_type();
        case ArgType::Object: return v.is_object() ? "" : invalid_type();
        case ArgType::Array: return v.is_array() ? "" : invalid_type();
        case ArgType::StringList:
            if (!v.is_array()) return invalid_type();
            // The first bad element is described, not the array: ["a", 3] reports integer `3`,
            // expected a string.
            for (const auto& e : v)
                if (!e.is_string()) return "invalid type: " + describe(e) + ", expected a string";
            return "";
        case ArgType::Any: return "";
    }
    return "";
}

}  // namespace

// Builds a new object holding only the keys the row declares, so undeclared keys are dropped
// without an error. Keys are checked in the row's order and the first problem ends the call.
platform::Result<json> decode_args(const CommandRow& row, json args) {
    json decoded = json::object();
    if (row.args.empty()) return decoded;  // reads nothing: the object is not looked at
    json empty = json::object();
    // A page that passes null is treated as passing an empty object, so a command whose keys are
    // all optional still runs.
    json& given = args.is_null() ? empty : args;
    if (!given.is_object())
        return platform::fail("invalid args for command `" + std::string(row.name) + "`: " +
                              "invalid type: " + describe(given) + ", expected an object");
    for (const auto& arg : row.args) {
        auto it = given.find(arg.key);
        // Null counts as absent for every type, Any included, so a command cannot tell an explicit
        // null from a missing key.
        if (it == given.end() || it->is_null()) {
            if (arg.required)
                return platform::fail("command " + std::string(row.name) + " missing required key " +
                                      std::string(arg.key));
            continue;
        }
        std::string problem = type_error(arg.type, *it);
        if (!problem.empty())
            return platform::fail("invalid args `" + std::string(arg.key) + "` for command `" +
                                  std::string(row.name) + "`: " + problem);
        // type_error and its message have to come before this move, which empties the value.
        decoded[std::string(arg.key)] = std::move(*it);  // a large text is moved, not copied
    }
    return decoded;
}

// Compares row by row, and the returned pointer leads into the table. A row whose name falls
// outside the length bounds would never be found, so the bounds must follow the table.
const CommandRow* find_command(std::string_view name) {
    // Every name is 8 to 31 bytes long: anything else cannot match.
    if (name.size() < 8 || name.size() > 31) return nullptr;
    for (const auto& row : command_table())
        if (row.name == name) return &row;
    return nullptr;
}

namespace {

// Meant for rows without `deferred`: a deferred row has an empty handler too and would be answered
// as not available. The handler may move the arguments out of call, so one Invocation serves one
// run.
platform::Result<AnswerValue> run_handler(const CommandRow& row, Invocation& call) {
    if (!row.handler) return platform::fail(std::string(row.name) + " is not available yet");
    try {
        return row.handler(call);
    } catch (const std::exception& e) {
        return platform::fail(std::string(row.name) + " failed: " + e.what());
    }
}

// Every failing command's text passes here on its way to the page, which shows, logs and
// records it: a sign-in token the text quotes (an answer of the service, a URL it
// redirected to, a parser's excerpt of a body) goes no further.
platform::Result<AnswerValue> redacted(platform::Result<AnswerValue> result) {
    // The error is rebuilt from its message alone; successful answers pass through unchanged.
    if (!result.ok()) return platform::fail(config::redact_known_tokens(std::move(result).take_error().message));
    return result;
}

void answer(const platform::desktop::Reply& reply, platform::Result<AnswerValue> result) {
    result = redacted(std::move(result));
    // Text is tried first so that an answer already serialised goes out as it is; take_value would
    // parse it again.
    if (result && result->text())
        reply.resolve_text(result->text());
    else if (result)
        reply.resolve(std::move(*result).take_value());
    else
        reply.reject(result.error());
}

// Starts a row that answers later, answering `reply` with its result (the Reply keeps it to
// one answer, and answers a function that drops it unanswered with "No answer"), or with
// the failure of a function that throws before it answers.
void start_deferred(const CommandRow& row, Invocation& call, const platform::desktop::Reply& reply) {
    try {
        // The closure holds its own copy of the reply, since the answer may come after this
        // function has returned. The call and the argument struct made from it do not last that
        // long, so a function that answers later must copy what it still needs.
        row.deferred(call, [reply](platform::Result<AnswerValue> result) { answer(reply, std::move(result)); });
    } catch (const std::exception& e) {
        answer(reply, platform::fail(std::string(row.name) + " failed: " + e.what()));
    }
}

}  // namespace

platform::Result<AnswerValue> run_command(const CommandRow& row, Invocation call) {
    // Deferred rows are not redacted here because answer() does it on their path.
    if (!row.deferred) return redacted(run_handler(row, call));
    // std::function needs a copyable closure and a promise can only be moved, hence the shared
    // pointer. It also keeps the promise alive for whichever thread answers.
    auto promise = std::make_shared<std::promise<platform::Result<AnswerValue>>>();
    auto future = promise->get_future();
    start_deferred(row, call, platform::desktop::Reply::to_answer_function([promise](platform::desktop::Reply::Answer a) {
        // A string error is taken as its bare text, since dump would put quotes around it.
        if (!a.ok) return promise->set_value(platform::fail(a.value.is_string() ? a.value.get<std::string>() : a.value.dump()));
        promise->set_value(a.text ? AnswerValue::of_text(std::move(a.text)) : AnswerValue(std::move(a.value)));
    }));
    // Blocks until the row answers, so the answer must not depend on work queued for this same
    // thread.
    return future.get();
}

// The task keeps a pointer to row, which must therefore outlive it, while the sync slot is copied.
// Decoding also happens inside the task, so argument errors reach the page through the reply and
// not through the caller.
void dispatch_row(const CommandRow& row, platform::desktop::App* app, const SyncProc& sync,
                  platform::desktop::CommandCall call) {
    // A row that did not declare the flag gets nullptr even when the application exists, so a
    // missing flag shows up as a null handle in its function.
    platform::desktop::App* app_ptr = (row.supplies() & kAppHandle) ? app : nullptr;
    SyncProc sync_copy = (row.supplies() & kSyncProc) ? sync : SyncProc{nullptr};
    const auto pool = row.network() ? platform::tasks::Pool::Network : platform::tasks::Pool::Local;
    platform::tasks::spawn(pool, [row = &row, app_ptr, sync_copy, call = std::move(call)]() mutable {
        auto decoded = decode_args(*row, std::move(call.args));
        if (!decoded) {
            call.reply.reject(decoded.error());
            return;
        }
        Invocation invocation(call.name, std::move(*decoded), app_ptr, sync_copy);
        // This has to be tested before run_handler, which only knows `handler`.
        if (row->deferred)
            start_deferred(*row, invocation, call.reply);
        else
            answer(call.reply, run_handler(*row, invocation));
    });
}

// The name is looked up before call is moved into the task. On false no task was started and the
// reply was not answered here.
bool dispatch_command(platform::desktop::App& app, const SyncProc& sync, platform::desktop::CommandCall call) {
    const CommandRow* row = find_command(call.name);
    if (!row) return false;
    dispatch_row(*row, &app, sync, std::move(call));
    return true;
}

// Rows keep the table's order, and those with no function yet are listed too. Flags are left out,
// and a command that reads nothing gets an empty args array.
json export_command_table() {
    json commands = json::array();
    for (const auto& row : command_table()) {
        json args = json::array();
        for (const auto& a : row.args)
            args.push_back({{"key", a.key}, {"type", arg_type_name(a.type)}, {"required", a.required}});
        commands.push_back({{"name", row.name}, {"args", std::move(args)}});
    }
    return {{"commands", std::move(commands)}};
}

}  // namespace velmora::shell
