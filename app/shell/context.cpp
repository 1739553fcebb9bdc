/*
 * Gathers everything the desktop application starts from into one AppContext, and separately
 * judges whether an updater entry counts. create_app_context copies the constants, embedded tables
 * and rendering choices into the options, then returns an error result instead of a context when a
 * needed asset is absent. should_register_updater reads only the entry it is given.
 */
#include "app/shell/context.hpp"

#include "app/shell/rendering.hpp"

namespace velmora::shell {

platform::Result<AppContext> create_app_context(bool automation) {
    AppContext ctx;
    auto& options = ctx.options;
    options.name = kProductName;
    options.version = kVersion;
    options.identifier = kIdentifier;
    options.package_name = kPackageName;
    options.scheme = kScheme;
    options.host = kHost;
    options.content_security_policy = kContentSecurityPolicy;
    options.bridge_global = kBridgeGlobal;
    options.data_dir_name = kPackageName;
    options.assets = embedded_assets();
    options.resources = embedded_fonts();
    options.automation = automation;
    const auto rendering = current_rendering_environment();
    options.web_features = web_features_for(rendering);
    options.composite_after_load = composite_after_load_for(rendering);
    for (const char* key : {"/index.html", "/main.js", "/icon.png"})
        if (!options.assets.find(key)) return platform::fail(std::string("The embedded asset ") + key + " is missing");
    // The stylesheet lives in the resources table, not in assets, so the loop above cannot cover
    // it.
    if (!options.resources.find(kFontStylesheet)) return platform::fail("The embedded font stylesheet is missing");
    auto icon = options.assets.serve("/icon.png");
    if (!icon || icon->content_type != "image/png") return platform::fail("The embedded application icon is unreadable");
    options.icon_png = std::move(icon->bytes);

    platform::desktop::WindowOptions main;
    main.label = "main";
    main.title = kProductName;
    main.width = 1100;
    main.height = 700;
    main.path = "index.html";
    main.visible = true;
    main.start_background = kStartBackground;
    options.windows.push_back(main);

    // This entry has no pubkey, so should_register_updater answers false for it whatever active
    // holds.
    ctx.facilities = {{"updater", {{"active", false}}}};
    return ctx;
}

bool should_register_updater(const nlohmann::json* entry) {
    if (!entry || !entry->is_object()) return false;
    auto pubkey = entry->find("pubkey");
    if (pubkey == entry->end() || !pubkey->is_string()) return false;
    auto active = entry->find("active");
    // Only the boolean false switches the updater off: 0, null or the string "false" still
    // register it.
    return active == entry->end() || !(active->is_boolean() && active->get<bool>() == false);
}

}  // namespace velmora::shell
