#pragma once
// The start-up hook: runs once on the main thread when the main window exists, before any
// menu, tray or window event is handled. It builds the application menu and the tray and
// applies the start-up options of the settings (hide on launch, autorun).
#include "platform/core/result.hpp"

namespace platform::desktop {
class App;
}

namespace velmora::shell {

platform::Status setup_app(platform::desktop::App& app);

}  // namespace velmora::shell
