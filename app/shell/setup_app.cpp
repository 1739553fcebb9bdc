#include "app/shell/setup_app.hpp"

#include "platform/desktop/app.hpp"

namespace velmora::shell {

// No menu, tray or start-up options yet: the window simply shows the page.
platform::Status setup_app(platform::desktop::App&) { return {}; }

}  // namespace velmora::shell
