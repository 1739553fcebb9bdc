#pragma once
// The command table: every page command by name, with its argument struct, what the
// dispatcher supplies besides the page's arguments, and whether it waits on the network.
// The dispatcher checks the page's argument object against the row's argument list, fills
// the struct and runs the command's function on the task runtime; the same list is
// exported as commands.json for the page tests. Each key is written once, beside the
// member it fills, and the member's C++ type is its JSON type.
//
// Adding a command is one struct (when it reads arguments), one function and one row:
//
//     // beside the other argument structs (commands.cpp, or the subsystem's shell header)
//     struct RenameEntryArgs {
//         std::string rel_path;
//         std::string new_name;
//         std::optional<std::string> parent;   // absent or null: nullopt
//         bool overwrite = false;              // optional with the member's default
//         static constexpr auto fields() {
//             return std::tuple{required_key("relPath", &RenameEntryArgs::rel_path),
//                               required_key("newName", &RenameEntryArgs::new_name),
//                               optional_key("parent", &RenameEntryArgs::parent),
//                               optional_key("overwrite", &RenameEntryArgs::overwrite)};
//         }
//     };
//
//     // in command_table()
//     command<RenameEntryArgs>("rename_entry", [](const RenameEntryArgs& a) {
//         return files::rename_entry(a.rel_path, a.new_name);
//     }),
//     command<LoginArgs>("login_user", ..., kNetwork),   // blocks on the service
//     command("get_state", config::get_state),            // reads no arguments
//
// The function may take `(const Args&, const Invocation&)` to reach what the row's flags
// supply (kAppHandle, kSyncProc). A row whose function is nullptr belongs to a subsystem
// that is not built yet and answers "{name} is not available yet"; its keys are exported
// all the same. Mark every command that waits on the network (or on a long child
// process) kNetwork: it then runs in the network pool and can never hold up a command
// that only reads local files.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/sync_proc.hpp"
#include "platform/desktop/facility.hpp"
#include "platform/core/result.hpp"

namespace platform::desktop {
class App;
struct CommandCall;
}  // namespace platform::desktop

namespace velmora::shell {

enum class ArgType { String, Boolean, Number, Integer, Unsigned, Unsigned32, Object, Array, StringList, Any };

// The type's name in the exported table ("string", "boolean", ..., a list of strings is
// an "array", an unsigned 32-bit number is "unsigned" like any other).
std::string_view arg_type_name(ArgType type);

// One argument of a command as the dispatcher checks it and the table exports it.
struct ArgDef {
    std::string_view key;
    ArgType type;
    bool required;
};

// Argument values that are JSON themselves: any value, an object, an array.
struct JsonObject {
    nlohmann::json value = nlohmann::json::object();
};
struct JsonArray {
    nlohmann::json value = nlohmann::json::array();
};

// The JSON type of an argument member: std::string, bool, double (a number),
// std::int64_t, std::uint64_t (a non-negative integer), std::uint32_t (a non-negative
// integer that fits 32 bits: a larger one is an argument error), std::vector<std::string>,
// JsonObject, JsonArray, nlohmann::json (any value), or std::optional of one of them.
template <class T>
struct ArgTypeOf;
template <> struct ArgTypeOf<std::string> { static constexpr ArgType value = ArgType::String; };
template <> struct ArgTypeOf<bool> { static constexpr ArgType value = ArgType::Boolean; };
template <> struct ArgTypeOf<double> { static constexpr ArgType value = ArgType::Number; };
template <> struct ArgTypeOf<std::int64_t> { static constexpr ArgType value = ArgType::Integer; };
template <> struct ArgTypeOf<std::uint64_t> { static constexpr ArgType value = ArgType::Unsigned; };
template <> struct ArgTypeOf<std::uint32_t> { static constexpr ArgType value = ArgType::Unsigned32; };
template <> struct ArgTypeOf<JsonObject> { static constexpr ArgType value = ArgType::Object; };
template <> struct ArgTypeOf<JsonArray> { static constexpr ArgType value = ArgType::Array; };
template <> struct ArgTypeOf<std::vector<std::string>> { static constexpr ArgType value = ArgType::StringList; };
template <> struct ArgTypeOf<nlohmann::json> { static constexpr ArgType value = ArgType::Any; };
template <class T> struct ArgTypeOf<std::optional<T>> : ArgTypeOf<T> {};

template <class T>
inline constexpr bool is_std_optional = false;
template <class T>
inline constexpr bool is_std_optional<std::optional<T>> = true;

// One key of an argument struct: the page's key and the member it fills.
template <class S, class M>
struct ArgField {
    std::string_view key;
    M S::*member;
    bool required;
    static constexpr ArgType type = ArgTypeOf<M>::value;
};

// A key the command cannot run without (absent or null fails the call).
template <class S, class M>
constexpr ArgField<S, M> required_key(std::string_view key, M S::*member) {
    static_assert(!is_std_optional<M>, "a required key fills a plain member, not a std::optional");
    return {key, member, true};
}

// A key that may be absent or null: the member keeps its default (nullopt for a
// std::optional member).
template <class S, class M>
constexpr ArgField<S, M> optional_key(std::string_view key, M S::*member) {
    return {key, member, false};
}

// The argument struct of a command that reads nothing.
struct NoArgs {
    static constexpr auto fields() { return std::tuple{}; }
};

// Row flags: what the dispatcher supplies besides the page's arguments, and where the
// command runs.
enum RowFlag : unsigned {
    kNothing = 0,
    kAppHandle = 1,  // Invocation::app() is the application
    kSyncProc = 2,   // Invocation::sync_proc() is the managed sync-agent slot
    kNetwork = 4,    // waits on the network or a long child process: runs in the network pool
};

// One decoded call, as a command function sees it besides its argument struct: the name,
// the checked argument object and what the dispatcher supplies.
class Invocation {
public:
    Invocation(std::string name, nlohmann::json args, platform::desktop::App* app, SyncProc sync)
        : name_(std::move(name)), args_(std::move(args)), app_(app), sync_(std::move(sync)) {}

    const std::string& name() const { return name_; }
    // The declared arguments that the page gave with a non-null value of the right type.
    const nlohmann::json& args() const { return args_; }
    // The same, handed over (the handler reads them once: a settings record of hundreds
    // of thousands of roots, or a file's content, is moved into the arguments' struct
    // rather than copied); args() is empty afterwards.
    nlohmann::json take_args() { return std::move(args_); }

    // Supplied by the dispatcher for the rows that declare them (nullptr / empty slot otherwise).
    platform::desktop::App* app() const { return app_; }
    const SyncProc& sync_proc() const { return sync_; }

private:
    std::string name_;
    nlohmann::json args_;
    platform::desktop::App* app_;
    SyncProc sync_;
};

// A command's answer. Records whose members have a declared order (the settings record,
// the reset's result) are answered as nlohmann::ordered_json and reach the page in that
// order; every other answer is a plain nlohmann::json, whose object keys are sorted.
// An answer may also come as its JSON text, made once (the text of a large file that
// several calls answer with).
class AnswerValue {
public:
    AnswerValue() = default;
    AnswerValue(nlohmann::ordered_json value) : value_(std::move(value)) {}
    AnswerValue(const nlohmann::json& value) : value_(value) {}
    static AnswerValue of_text(platform::desktop::JsonText text) {
        AnswerValue a;
        a.text_ = std::move(text);
        return a;
    }

    // The text, when the answer came as one.
    const platform::desktop::JsonText& text() const { return text_; }
    // The value (parsed from the text, when the answer came as one).
    nlohmann::ordered_json value() const { return text_ ? nlohmann::ordered_json::parse(*text_) : value_; }
    nlohmann::ordered_json take_value() && { return text_ ? value() : std::move(value_); }

private:
    nlohmann::ordered_json value_;
    platform::desktop::JsonText text_;
};

using Handler = std::function<platform::Result<AnswerValue>(Invocation& call)>;
// A command that answers later: it hands its result to `finish`, exactly once, from any
// thread, so that the worker it runs on need not wait for it (the metric recorder hands its
// line to the writer of the metrics file and returns).
using Finish = std::function<void(platform::Result<AnswerValue>)>;
using DeferredHandler = std::function<void(Invocation& call, Finish finish)>;
// How a command function of such a row is handed its result's destination.
template <class T>
using Done = std::function<void(platform::Result<T>)>;

namespace detail {
// A command function's result as the Handler answers it.
template <class T>
platform::Result<AnswerValue> to_answer(platform::Result<T> result) {
    if (!result.ok()) return std::move(result).take_error();
    if constexpr (std::is_same_v<T, AnswerValue>)
        return std::move(result).value();
    else
        return AnswerValue(nlohmann::ordered_json(std::move(result).value()));
}
}  // namespace detail

struct CommandRow {
    std::string_view name;
    std::vector<ArgDef> args;
    Handler handler;  // empty (and no `deferred`): not available yet
    unsigned flags = kNothing;
    DeferredHandler deferred;  // set instead of `handler` for a command that answers later

    unsigned supplies() const { return flags & (kAppHandle | kSyncProc); }
    bool network() const { return (flags & kNetwork) != 0; }
};

namespace detail {

// Reads one checked value into its member (the dispatcher has already checked the type),
// moving texts and JSON values out of it.
void read_arg(nlohmann::json& v, std::string& out);
void read_arg(nlohmann::json& v, bool& out);
void read_arg(nlohmann::json& v, double& out);
void read_arg(nlohmann::json& v, std::int64_t& out);
void read_arg(nlohmann::json& v, std::uint64_t& out);
void read_arg(nlohmann::json& v, std::uint32_t& out);
void read_arg(nlohmann::json& v, std::vector<std::string>& out);
void read_arg(nlohmann::json& v, JsonObject& out);
void read_arg(nlohmann::json& v, JsonArray& out);
void read_arg(nlohmann::json& v, nlohmann::json& out);
template <class T>
void read_arg(nlohmann::json& v, std::optional<T>& out) {
    read_arg(v, out.emplace());
}

// The non-null value under `key` of a checked argument object, or nullptr.
nlohmann::json* find_arg(nlohmann::json& args, std::string_view key);

}  // namespace detail

// The argument list of a struct, in its field order.
template <class Args>
std::vector<ArgDef> arg_defs() {
    std::vector<ArgDef> defs;
    std::apply([&](const auto&... f) { (defs.push_back(ArgDef{f.key, f.type, f.required}), ...); }, Args::fields());
    return defs;
}

// Fills the struct from an argument object that decode_args has checked, moving its
// values in.
template <class Args>
Args read_args(nlohmann::json checked) {
    Args out{};
    std::apply(
        [&](const auto&... f) {
            ((void)[&] {
                if (nlohmann::json* v = detail::find_arg(checked, f.key)) detail::read_arg(*v, out.*(f.member));
            }(), ...);
        },
        Args::fields());
    return out;
}

// A table row: the command's name, its argument struct and its function (nullptr: not
// available yet). The function takes `()` (NoArgs only), `(const Args&)`, `(Args&&)` (to
// move large values out of it) or `(const Args&, const Invocation&)`.
template <class Args = NoArgs, class F>
CommandRow command(std::string_view name, F fn, unsigned flags = kNothing) {
    CommandRow row{name, arg_defs<Args>(), nullptr, flags, nullptr};
    if constexpr (!std::is_null_pointer_v<F>) {
        row.handler = [fn](Invocation& call) -> platform::Result<AnswerValue> {
            if constexpr (std::is_invocable_v<const F&, const Args&, const Invocation&>) {
                return detail::to_answer(fn(read_args<Args>(call.take_args()), call));
            } else if constexpr (std::is_invocable_v<const F&, Args&&>) {
                return detail::to_answer(fn(read_args<Args>(call.take_args())));
            } else {
                static_assert(std::is_same_v<Args, NoArgs> && std::is_invocable_v<const F&>,
                              "a command function takes (), (const Args&), (Args&&) or (const Args&, const Invocation&)");
                return detail::to_answer(fn());
            }
        };
    }
    return row;
}

// A row whose function answers later: `fn(const Args&, Done<T> done)` calls `done` exactly
// once, then or later, from any thread.
template <class Args, class T, class F>
CommandRow deferred_command(std::string_view name, F fn, unsigned flags = kNothing) {
    static_assert(std::is_invocable_v<const F&, const Args&, Done<T>>, "a deferred command function takes (const Args&, Done<T>)");
    CommandRow row{name, arg_defs<Args>(), nullptr, flags, nullptr};
    row.deferred = [fn](Invocation& call, Finish finish) {
        fn(read_args<Args>(call.take_args()),
           Done<T>([finish = std::move(finish)](platform::Result<T> result) { finish(detail::to_answer(std::move(result))); }));
    };
    return row;
}

// The table, in a fixed order.
const std::vector<CommandRow>& command_table();

// The row of exactly this name (byte for byte), or nullptr.
const CommandRow* find_command(std::string_view name);

// Checks the page's argument object against a row: answers the decoded arguments, or the
// error text the page sees ("command {} missing required key {}",
// "invalid args `{}` for command `{}`: {}").
platform::Result<nlohmann::json> decode_args(const CommandRow& row, nlohmann::json args);

// Runs a decoded call through its row's handler (in the calling thread, which waits for a
// row that answers later): the handler's value or error, or "{name} is not available yet".
platform::Result<AnswerValue> run_command(const CommandRow& row, Invocation call);

// The dispatcher: answers false for a name that is not in the table; otherwise starts the
// call as a task of the runtime (decode, run, answer) and answers true at once. Rows marked
// kNetwork run in the runtime's network pool, every other row in the local pool.
bool dispatch_command(platform::desktop::App& app, const SyncProc& sync, platform::desktop::CommandCall call);

// The same for a given row, with the application handle (nullptr outside a window: rows
// that need it then see nullptr).
void dispatch_row(const CommandRow& row, platform::desktop::App* app, const SyncProc& sync,
                  platform::desktop::CommandCall call);

// The table as the page tests read it: {"commands":[{"name", "args":[{"key","type","required"}]}]}.
nlohmann::json export_command_table();

}  // namespace velmora::shell
