#include "app/config/settings.hpp"

#include "app/config/api_base.hpp"
#include "app/config/paths.hpp"
#include "platform/json/json.hpp"
#include "platform/json/record.hpp"

namespace velmora::config {

namespace pj = platform::json;

namespace {

using K = pj::FieldKind;

// The record's fields in declaration order, each with the value a missing key reads as.
pj::RecordSchema make_schema() {
    const auto root = default_root();
    return pj::RecordSchema{
        "struct DesktopConfig",
        {
            {"base_url", K::text, std::string(kDefaultApiBase)},
            {"auth_token", K::optional_text, nullptr},
            {"user_id", K::optional_text, nullptr},
            {"root_path", K::text, root},
            {"root_paths", K::text_list, nlohmann::json::array({root})},
            {"polling_sec", K::int32, 5},
            {"notify", K::boolean, true},
            {"include_own_activities", K::boolean, false},
            {"auto_start_sync", K::boolean, false},
            {"minimize_on_launch", K::boolean, false},
            {"close_behavior", K::text, "ask"},
            {"close_behavior_prompted", K::boolean, false},
            {"notif_aggregate_enabled", K::boolean, true},
            {"notif_os_summary_enabled", K::boolean, true},
            {"notif_bundle_window_sec", K::uint32, 120},
            {"notif_popup_cooldown_sec", K::uint32, 1200},
            {"analytics_opt_in", K::boolean, false},
            {"diagnostics_opt_in", K::boolean, true},
            // A file written before this field existed means the agent was not chosen.
            {"use_sidecar", K::boolean, false},
            {"mirror_remote_deletes", K::boolean, true},
            {"confirm_remote_deletes", K::boolean, true},
            {"delete_to_trash", K::boolean, true},
            {"include_own_documents_in_feedback", K::boolean, true},
            {"default_publish", K::boolean, true},
            {"skip_intro", K::boolean, false},
            {"theme", K::text, "system"},
            {"density", K::text, "compact"},
            {"accent", K::text, "blue"},
            {"motion", K::text, "system"},
            {"avatar_emoji", K::text, ""},
            {"use_keychain", K::boolean, true},
        }};
}

std::optional<std::string> opt_text(const nlohmann::json& v) {
    if (v.is_null()) return std::nullopt;
    return v.get<std::string>();
}

DesktopConfig from_values(const pj::RecordValues& v) {
    DesktopConfig c;
    std::size_t i = 0;
    c.base_url = v[i++].get<std::string>();
    c.auth_token = opt_text(v[i++]);
    c.user_id = opt_text(v[i++]);
    c.root_path = v[i++].get<std::string>();
    c.root_paths = v[i++].get<std::vector<std::string>>();
    c.polling_sec = v[i++].get<std::int32_t>();
    c.notify = v[i++].get<bool>();
    c.include_own_activities = v[i++].get<bool>();
    c.auto_start_sync = v[i++].get<bool>();
    c.minimize_on_launch = v[i++].get<bool>();
    c.close_behavior = v[i++].get<std::string>();
    c.close_behavior_prompted = v[i++].get<bool>();
    c.notif_aggregate_enabled = v[i++].get<bool>();
    c.notif_os_summary_enabled = v[i++].get<bool>();
    c.notif_bundle_window_sec = v[i++].get<std::uint32_t>();
    c.notif_popup_cooldown_sec = v[i++].get<std::uint32_t>();
    c.analytics_opt_in = v[i++].get<bool>();
    c.diagnostics_opt_in = v[i++].get<bool>();
    c.use_sidecar = v[i++].get<bool>();
    c.mirror_remote_deletes = v[i++].get<bool>();
    c.confirm_remote_deletes = v[i++].get<bool>();
    c.delete_to_trash = v[i++].get<bool>();
    c.include_own_documents_in_feedback = v[i++].get<bool>();
    c.default_publish = v[i++].get<bool>();
    c.skip_intro = v[i++].get<bool>();
    c.theme = v[i++].get<std::string>();
    c.density = v[i++].get<std::string>();
    c.accent = v[i++].get<std::string>();
    c.motion = v[i++].get<std::string>();
    c.avatar_emoji = v[i++].get<std::string>();
    c.use_keychain = v[i++].get<bool>();
    return c;
}

}  // namespace

DesktopConfig DesktopConfig::defaults() {
    DesktopConfig c;
    c.base_url = std::string(kDefaultApiBase);
    c.root_path = default_root();
    c.root_paths = {default_root()};
    return c;
}

const std::vector<std::string>& config_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        for (const auto& f : make_schema().fields) out.push_back(f.key);
        return out;
    }();
    return keys;
}

platform::Result<DesktopConfig> config_from_text(std::string_view text) {
    auto values = pj::read_record_text(make_schema(), text);
    if (!values) return std::move(values).take_error();
    return from_values(*values);
}

platform::Result<DesktopConfig> config_from_json(const nlohmann::json& value) {
    auto values = pj::read_record_value(make_schema(), value);
    if (!values) return std::move(values).take_error();
    return from_values(*values);
}

nlohmann::ordered_json config_to_json(const DesktopConfig& c) {
    auto opt = [](const std::optional<std::string>& s) -> nlohmann::ordered_json {
        if (s) return *s;
        return nullptr;
    };
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["base_url"] = c.base_url;
    j["auth_token"] = opt(c.auth_token);
    j["user_id"] = opt(c.user_id);
    j["root_path"] = c.root_path;
    j["root_paths"] = c.root_paths;
    j["polling_sec"] = c.polling_sec;
    j["notify"] = c.notify;
    j["include_own_activities"] = c.include_own_activities;
    j["auto_start_sync"] = c.auto_start_sync;
    j["minimize_on_launch"] = c.minimize_on_launch;
    j["close_behavior"] = c.close_behavior;
    j["close_behavior_prompted"] = c.close_behavior_prompted;
    j["notif_aggregate_enabled"] = c.notif_aggregate_enabled;
    j["notif_os_summary_enabled"] = c.notif_os_summary_enabled;
    j["notif_bundle_window_sec"] = c.notif_bundle_window_sec;
    j["notif_popup_cooldown_sec"] = c.notif_popup_cooldown_sec;
    j["analytics_opt_in"] = c.analytics_opt_in;
    j["diagnostics_opt_in"] = c.diagnostics_opt_in;
    j["use_sidecar"] = c.use_sidecar;
    j["mirror_remote_deletes"] = c.mirror_remote_deletes;
    j["confirm_remote_deletes"] = c.confirm_remote_deletes;
    j["delete_to_trash"] = c.delete_to_trash;
    j["include_own_documents_in_feedback"] = c.include_own_documents_in_feedback;
    j["default_publish"] = c.default_publish;
    j["skip_intro"] = c.skip_intro;
    j["theme"] = c.theme;
    j["density"] = c.density;
    j["accent"] = c.accent;
    j["motion"] = c.motion;
    j["avatar_emoji"] = c.avatar_emoji;
    j["use_keychain"] = c.use_keychain;
    return j;
}

std::string config_to_pretty_text(const DesktopConfig& cfg) { return pj::dump_pretty(config_to_json(cfg)); }

}  // namespace velmora::config
