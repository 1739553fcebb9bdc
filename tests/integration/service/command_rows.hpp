#pragma once
// Runs one row of the command table as the dispatcher does: the page-style argument
// object is decoded by the row's keys first (argument errors answer as the page sees
// them), then the row's function runs on this thread.
#include <string>

#include <nlohmann/json.hpp>

#include "app/shell/commands.hpp"
#include "platform/core/result.hpp"

namespace servicetest {

inline platform::Result<nlohmann::json> run_row(const std::string& name,
                                                const nlohmann::json& args = nlohmann::json::object()) {
    const velmora::shell::CommandRow* row = velmora::shell::find_command(name);
    if (!row) return platform::fail("no row " + name);
    auto decoded = velmora::shell::decode_args(*row, args);
    if (!decoded.ok()) return decoded;
    return velmora::shell::run_command(*row,
                                       velmora::shell::Invocation(name, *decoded, nullptr, velmora::shell::SyncProc{}));
}

}  // namespace servicetest
