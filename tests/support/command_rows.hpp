#pragma once
// Runs one row of the command table as the dispatcher does, in the calling thread: the
// page-style argument object is checked and decoded first, then the row's function runs
// without an application window. Header-only: a test that includes it links app_shell.
#include <string>

#include <nlohmann/json.hpp>

#include "app/shell/commands.hpp"
#include "platform/core/result.hpp"

namespace testsupport {

inline platform::Result<nlohmann::json> run_row(const std::string& name,
                                                const nlohmann::json& args = nlohmann::json::object()) {
    const velmora::shell::CommandRow* row = velmora::shell::find_command(name);
    if (!row) return platform::fail("no row " + name);
    auto decoded = velmora::shell::decode_args(*row, args);
    if (!decoded.ok()) return decoded;
    auto answer =
        velmora::shell::run_command(*row, velmora::shell::Invocation(name, *decoded, nullptr, velmora::shell::SyncProc{}));
    if (!answer.ok()) return std::move(answer).take_error();
    return nlohmann::json(answer->value());
}

// The row's error text, or "ok: {value}" when it succeeds.
inline std::string row_error(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = run_row(name, args);
    return r.ok() ? "ok: " + r->dump() : r.error();
}

}  // namespace testsupport
