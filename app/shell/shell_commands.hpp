#pragma once
// The shell's own page commands and their argument structs.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/shell/commands.hpp"

namespace velmora::shell {

struct ResolveCloseArgs {
    std::string action;
    bool remember = false;
    static constexpr auto fields() {
        return std::tuple{required_key("action", &ResolveCloseArgs::action),
                          optional_key("remember", &ResolveCloseArgs::remember)};
    }
};

struct OpenUrlArgs {
    std::string url;
    static constexpr auto fields() { return std::tuple{required_key("url", &OpenUrlArgs::url)}; }
};

// "quit" when `action`, trimmed, is "quit" in any ASCII letter case; "hide_to_tray" otherwise.
std::string close_choice(std::string_view action);

// Records the answer to the close question (close_behavior_prompted always, close_behavior
// when `remember`), then quits in order or hides the main window. Answers null; a failed
// settings write is reported on standard error only.
platform::Result<nlohmann::json> resolve_close_behavior_decision(const ResolveCloseArgs& args, const Invocation& call);

// Opens an http(s) or mailto link with the desktop opener (see checked_external_url).
platform::Result<nlohmann::json> open_url(const OpenUrlArgs& args);

// Reveals the main window and sends open-notifications with the source "command".
platform::Result<nlohmann::json> open_notifications_view(const NoArgs& args, const Invocation& call);

}  // namespace velmora::shell
