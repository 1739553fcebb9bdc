#pragma once
// The application context: identity, the main window, the page's scheme, address and
// content-security policy, the embedded assets and the facility settings.
#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/assets.hpp"

namespace velmora::shell {

inline constexpr const char* kProductName = "Velmora Desktop";
inline constexpr const char* kVersion = "0.2.21";
inline constexpr const char* kPackageName = "velmora-desktop";
inline constexpr const char* kIdentifier = "example.velmora.desktop";
inline constexpr const char* kScheme = "velmora";
inline constexpr const char* kHost = "app";
// The page is served as velmora://app/index.html.
inline constexpr const char* kPageUri = "velmora://app/index.html";
// The font stylesheet the page's stylesheet imports first (as "fonts/fonts.css").
inline constexpr const char* kFontStylesheet = "/fonts/fonts.css";
inline constexpr const char* kBridgeGlobal = "__VELMORA_DESKTOP__";
// The colour at the centre of the page's intro splash as it first draws (before the stored
// accent is applied): while the desktop plays animations the page opens on that splash, and
// the window shows this colour until the page has loaded instead of a white empty view.
inline constexpr const char* kStartBackground = "#0b3c29";
// The page may load its own assets, inline styles, the font stylesheet and fonts the program
// serves itself, and images over https or as data URLs; nothing else (no other scripts,
// frames, connections or objects, and no font or stylesheet from any other host).
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "font-src 'self'; img-src 'self' https: data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct AppContext {
    platform::desktop::AppOptions options;
    nlohmann::json facilities;  // facility name -> settings; "updater" is {"active": false}
};

// The page, script and icon compiled into the program (generated at build time).
platform::desktop::AssetTable embedded_assets();
// The page's font stylesheet "/fonts/fonts.css" and the faces it names ("/fonts/*.woff2"),
// compiled into the program from the pinned font packages (generated at build time).
platform::desktop::AssetTable embedded_fonts();

// Builds the context; `automation` prepares the window for WebKitWebDriver.
platform::Result<AppContext> create_app_context(bool automation = false);

// Whether the self-update facility is registered: the `updater` entry is an object with a
// string `pubkey`, and its `active` is absent or anything but the boolean false.
bool should_register_updater(const nlohmann::json* updater_entry);

}  // namespace velmora::shell
