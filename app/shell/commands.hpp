#pragma once
// The command table: every page command by name, with the arguments it reads from the
// page (camelCase keys, JSON types, required or not) and what the dispatcher supplies
// besides them. The dispatcher decodes the page's argument object against a row before the
// command's handler runs on the task runtime.
//
// A row whose handler is nullptr belongs to a subsystem that is not built yet: it answers
// "{name} is not available yet". Replacing the nullptr with the subsystem's function wires
// the command.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/sync_proc.hpp"
#include "platform/core/result.hpp"

namespace platform::desktop {
class App;
struct CommandCall;
}  // namespace platform::desktop

namespace velmora::shell {

enum class ArgType { String, Boolean, Number, Integer, Unsigned, Object, Array, StringList, Any };

// The type's name in the exported table ("string", "boolean", ..., a list of strings is
// an "array").
std::string_view arg_type_name(ArgType type);

struct ArgSpec {
    std::string_view key;
    ArgType type;
    bool required;
};

// What the dispatcher supplies besides the page's arguments.
enum Supplies : unsigned { kNothing = 0, kAppHandle = 1, kSyncProc = 2 };

// One decoded call, as a handler sees it: the declared arguments that the page gave with a
// non-null value of the right type (nothing else), plus what the dispatcher supplies.
class Invocation {
public:
    Invocation(std::string name, nlohmann::json args, platform::desktop::App* app, SyncProc sync)
        : name_(std::move(name)), args_(std::move(args)), app_(app), sync_(std::move(sync)) {}

    const std::string& name() const { return name_; }
    const nlohmann::json& args() const { return args_; }
    bool has(std::string_view key) const;
    const nlohmann::json* get(std::string_view key) const;

    // Typed reads of declared arguments; the dispatcher has already checked the types, so
    // these only choose between the value and the default.
    std::string str(std::string_view key, std::string fallback = {}) const;
    std::optional<std::string> opt_str(std::string_view key) const;
    bool flag(std::string_view key, bool fallback) const;
    std::optional<bool> opt_flag(std::string_view key) const;
    std::optional<std::uint64_t> opt_unsigned(std::string_view key) const;
    std::optional<std::int64_t> opt_integer(std::string_view key) const;
    std::optional<double> opt_number(std::string_view key) const;
    std::optional<std::vector<std::string>> opt_strings(std::string_view key) const;

    // Supplied by the dispatcher for the rows that declare them (nullptr / empty slot otherwise).
    platform::desktop::App* app() const { return app_; }
    const SyncProc& sync_proc() const { return sync_; }

private:
    std::string name_;
    nlohmann::json args_;
    platform::desktop::App* app_;
    SyncProc sync_;
};

using Handler = platform::Result<nlohmann::json> (*)(const Invocation& call);

struct CommandRow {
    std::string_view name;
    Handler handler;  // nullptr: not available yet
    std::vector<ArgSpec> args;
    unsigned supplies = kNothing;
};

// The table, in a fixed order.
const std::vector<CommandRow>& command_table();

// The row of exactly this name (byte for byte), or nullptr.
const CommandRow* find_command(std::string_view name);

// Checks the page's argument object against a row: answers the decoded arguments, or the
// error text the page sees ("command {} missing required key {}",
// "invalid args `{}` for command `{}`: {}").
platform::Result<nlohmann::json> decode_args(const CommandRow& row, const nlohmann::json& args);

// Runs a decoded call through its row's handler (in the calling thread): the handler's
// value or error, or "{name} is not available yet".
platform::Result<nlohmann::json> run_command(const CommandRow& row, const Invocation& call);

// The dispatcher: answers false for a name that is not in the table; otherwise starts the
// call as a task of the runtime (decode, run, answer) and answers true at once.
bool dispatch_command(platform::desktop::App& app, const SyncProc& sync, platform::desktop::CommandCall call);

// The table as the page tests read it: {"commands":[{"name", "args":[{"key","type","required"}]}]}.
nlohmann::json export_command_table();

}  // namespace velmora::shell
