#include "app/shell/context.hpp"

namespace velmora::shell {

platform::Result<AppContext> create_app_context(bool automation) {
    AppContext ctx;
    auto& spec = ctx.spec;
    spec.name = kProductName;
    spec.version = kVersion;
    spec.identifier = kIdentifier;
    spec.package_name = kPackageName;
    spec.scheme = kScheme;
    spec.host = kHost;
    spec.content_security_policy = kContentSecurityPolicy;
    spec.bridge_global = kBridgeGlobal;
    spec.data_dir_name = kPackageName;
    spec.assets = embedded_assets();
    spec.automation = automation;
    for (const char* key : {"/index.html", "/main.js", "/icon.png"})
        if (!spec.assets.find(key)) return platform::fail(std::string("The embedded asset ") + key + " is missing");
    auto icon = spec.assets.serve("/icon.png");
    if (!icon || icon->content_type != "image/png") return platform::fail("The embedded application icon is unreadable");
    spec.icon_png = std::move(icon->bytes);

    platform::desktop::WindowSpec main;
    main.label = "main";
    main.title = kProductName;
    main.width = 1100;
    main.height = 700;
    main.path = "index.html";
    main.visible = true;
    spec.windows.push_back(main);

    ctx.facilities = {{"updater", {{"active", false}}}};
    return ctx;
}

bool should_register_updater(const nlohmann::json* entry) {
    if (!entry || !entry->is_object()) return false;
    auto pubkey = entry->find("pubkey");
    if (pubkey == entry->end() || !pubkey->is_string()) return false;
    auto active = entry->find("active");
    return active == entry->end() || !(active->is_boolean() && active->get<bool>() == false);
}

}  // namespace velmora::shell
