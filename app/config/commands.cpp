#include "app/config/commands.hpp"

#include "app/config/api_base.hpp"
#include "app/config/config.hpp"
#include "app/config/filters.hpp"
#include "app/config/keychain.hpp"
#include "app/config/roots.hpp"
#include "app/config/state.hpp"

namespace velmora::config {

// The value forms read back the very text the commands answer with, so there is one answer.
platform::Result<nlohmann::ordered_json> load_settings() { return nlohmann::ordered_json::parse(*load_settings_text()); }

std::shared_ptr<const std::string> load_settings_text() {
    return std::make_shared<const std::string>(config_to_compact_text(read_cfg()));
}

platform::Result<nlohmann::json> save_settings(nlohmann::json cfg) {
    auto incoming = config_from_json(std::move(cfg));
    if (!incoming) return platform::fail("invalid args `cfg` for command `save_settings`: " + incoming.error());
    const DesktopConfig& in = *incoming;
    // A relative root would resolve against whatever folder the program happened to be
    // started from, and the file commands would then create folders there.
    std::vector<std::string> given{in.root_path};
    given.insert(given.end(), in.root_paths.begin(), in.root_paths.end());
    for (const auto& root : given) {
        auto normalized = normalize_root_path(root);
        if (normalized && normalized->front() != '/')
            return platform::fail("Root folders must be absolute paths: \"" + *normalized + "\" is not one");
    }

    auto saved = update_cfg([&](DesktopConfig& current) -> platform::Status {
        const std::string old_base = token_base(current.base_url);
        const bool old_keychain = current.use_keychain;

        merge_page_settings(current, in);

        // A new base leaves the token behind (update_cfg's base-change rule); on the same
        // base, turning the secret store off takes the token out of it once more.
        const std::string new_base = token_base(current.base_url);
        if (new_base == old_base && old_keychain && !current.use_keychain && !current.auth_token)
            current.auth_token = keychain_get_token(new_base);

        auto roots = normalize_root_paths(current.root_path, current.root_paths);
        current.root_path = std::move(roots.root_path);
        current.root_paths = std::move(roots.root_paths);
        return {};
    });
    if (!saved) return std::move(saved).take_error();
    return nlohmann::json(nullptr);
}

platform::Result<nlohmann::json> get_state() { return nlohmann::json::parse(*get_state_text()); }

std::shared_ptr<const std::string> get_state_text() { return read_state_text(); }

platform::Result<nlohmann::json> clear_tasks() {
    // A quick change of the command's own members on the state as read under the locks (so
    // whatever another writer put in before is kept), without a copy of the whole document.
    auto written = update_state([](nlohmann::json& state) -> platform::Result<bool> {
        if (state.is_object()) {
            state.erase("tasks");
            auto agent = state.find("agent");
            if (agent != state.end() && agent->is_object()) {
                agent->erase("progress");
                agent->erase("active_tasks");
            }
        }
        return true;
    });
    if (!written) return std::move(written).take_error();
    return nlohmann::json(nullptr);
}

platform::Result<nlohmann::json> get_file_filters() { return file_filters_json(); }

}  // namespace velmora::config
