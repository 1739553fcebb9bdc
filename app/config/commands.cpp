#include "app/config/commands.hpp"

#include <algorithm>

#include "app/config/api_base.hpp"
#include "app/config/config.hpp"
#include "app/config/filters.hpp"
#include "app/config/keychain.hpp"
#include "app/config/roots.hpp"
#include "app/config/state.hpp"

namespace velmora::config {

platform::Result<nlohmann::json> load_settings() {
    return nlohmann::json(config_to_json(read_cfg()));
}

platform::Result<nlohmann::json> save_settings(const nlohmann::json& cfg) {
    auto incoming = config_from_json(cfg);
    if (!incoming) return platform::fail("invalid args `cfg` for command `save_settings`: " + incoming.error());
    const DesktopConfig& in = *incoming;

    auto saved = update_cfg([&](DesktopConfig& current) -> platform::Status {
        const std::string old_base = token_base(current.base_url);
        const bool old_keychain = current.use_keychain;

        // Stored as given, even when empty: the next read_cfg reads a blank base as the
        // default API base.
        current.base_url = normalize_base(in.base_url);
        current.root_path = in.root_path;
        current.root_paths = in.root_paths;
        current.notify = in.notify;
        current.include_own_activities = in.include_own_activities;
        current.auto_start_sync = in.auto_start_sync;
        current.minimize_on_launch = in.minimize_on_launch;
        current.close_behavior_prompted = in.close_behavior_prompted;
        current.notif_aggregate_enabled = in.notif_aggregate_enabled;
        current.notif_os_summary_enabled = in.notif_os_summary_enabled;
        current.analytics_opt_in = in.analytics_opt_in;
        current.diagnostics_opt_in = in.diagnostics_opt_in;
        current.use_sidecar = in.use_sidecar;
        current.mirror_remote_deletes = in.mirror_remote_deletes;
        current.confirm_remote_deletes = in.confirm_remote_deletes;
        current.delete_to_trash = in.delete_to_trash;
        current.include_own_documents_in_feedback = in.include_own_documents_in_feedback;
        current.default_publish = in.default_publish;
        current.skip_intro = in.skip_intro;
        current.theme = in.theme;
        current.density = in.density;
        current.accent = in.accent;
        current.motion = in.motion;
        current.use_keychain = in.use_keychain;
        current.close_behavior = normalize_close_behavior(in.close_behavior);
        current.avatar_emoji = normalize_avatar_emoji(in.avatar_emoji);
        current.notif_bundle_window_sec = std::clamp<std::uint32_t>(in.notif_bundle_window_sec, 30, 3600);
        current.notif_popup_cooldown_sec = std::clamp<std::uint32_t>(in.notif_popup_cooldown_sec, 60, 86400);

        const std::string new_base = token_base(current.base_url);
        if (new_base != old_base) {
            // A token belongs to the service that issued it: never carry it to another
            // base. The new base gets what the secret store holds for it, or nothing.
            current.auth_token.reset();
            current.user_id.reset();
            if (old_keychain || current.use_keychain) current.auth_token = keychain_get_token(new_base);
        } else if (old_keychain && !current.use_keychain && !current.auth_token) {
            current.auth_token = keychain_get_token(new_base);
        }

        auto roots = normalize_root_paths(current.root_path, current.root_paths);
        current.root_path = std::move(roots.root_path);
        current.root_paths = std::move(roots.root_paths);
        return {};
    });
    if (!saved) return std::move(saved).take_error();
    return nlohmann::json(nullptr);
}

platform::Result<nlohmann::json> get_state() { return read_state(); }

platform::Result<nlohmann::json> clear_tasks() {
    // Only these members are the command's: whatever the agent wrote elsewhere meanwhile
    // is kept.
    static const std::vector<nlohmann::json::json_pointer> owned = {
        nlohmann::json::json_pointer("/tasks"), nlohmann::json::json_pointer("/agent/progress"),
        nlohmann::json::json_pointer("/agent/active_tasks")};
    auto written = update_state_members(owned, [](nlohmann::json& state) -> platform::Result<bool> {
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
