#pragma once
// What a close request of the main window does, decided from two settings read afresh on
// every request.
#include <string>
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

// Carries out a decision on the main thread: closes the window past the close-request
// handler (the last window closing ends the program with status 0), sends
// close-policy-requested, or hides it (minimizes the main window when no tray offers the
// way back). A window that is gone meanwhile is left alone.
void carry_out_close(platform::desktop::App& app, const std::string& label, CloseAction action);

// The close-request listener. The window stays for now (answers true: the close is
// stopped); the settings are read afresh, without the secret store, on a worker, and the
// decision is carried out on the main thread as soon as they are read. The main thread
// never waits for the settings file.
bool handle_window_event(platform::desktop::App& app, const std::string_view label);

}  // namespace velmora::shell
