#pragma once
// What a close request of the main window does, decided from two settings read afresh on
// every request.
#include <string_view>

namespace platform::desktop {
class App;
}

namespace velmora::shell {

enum class CloseAction {
    Close,  // let the window close (the program ends with it)
    Ask,    // keep the window open and ask the page (close-policy-requested)
    Hide,   // keep the program running with the window hidden
};

// close_behavior is normalised here too ("quit", "hide_to_tray", anything else is "ask").
CloseAction decide_close(std::string_view close_behavior, bool close_behavior_prompted);

// The close-request listener: reads the settings without the secret store (it runs on the
// main thread), then closes, asks or hides. Answers true when the close is stopped.
bool handle_window_event(platform::desktop::App& app, const std::string_view label);

}  // namespace velmora::shell
