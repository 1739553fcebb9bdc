#include "app/config/state.hpp"

#include <chrono>
#include <mutex>

#include "app/config/file_guard.hpp"
#include "app/config/paths.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"

namespace velmora::config {

namespace {

bool parses_as_json(std::string_view text) { return platform::json::parse(text).ok(); }

}  // namespace

nlohmann::json state_skeleton() {
    return nlohmann::json{{"files", nlohmann::json::object()},
                          {"groups", nlohmann::json::object()},
                          {"tasks", nlohmann::json::object()}};
}

nlohmann::json read_state() {
    auto file = detail::read_own_file(state_path());
    if (file.kind != detail::OwnFile::Kind::text) return state_skeleton();
    auto parsed = platform::json::parse(file.text);
    if (!parsed) return state_skeleton();
    return std::move(parsed.value());
}

platform::Status write_state(const nlohmann::json& state) {
    std::lock_guard lock(detail::state_file_lock());
    const auto path = state_path();
    if (auto aside = detail::move_aside_if_unusable(path, parses_as_json, "state"); !aside) return aside;
    return platform::fs::write_file_atomic(path, platform::json::dump_pretty(state));
}

platform::Status update_state(const std::function<platform::Result<bool>(nlohmann::json& state)>& change) {
    std::lock_guard lock(detail::state_file_lock());
    nlohmann::json state = read_state();
    auto wanted = change(state);
    if (!wanted) return std::move(wanted).take_error();
    if (!*wanted) return {};
    return write_state(state);
}

nlohmann::json* state_object_member(nlohmann::json& state, const std::string& key) {
    if (!state.is_object()) return nullptr;
    auto it = state.find(key);
    if (it == state.end()) return &(state[key] = nlohmann::json::object());
    return it->is_object() ? &*it : nullptr;
}

bool merge_agent_status(nlohmann::json& state, const nlohmann::json& fields) {
    nlohmann::json* agent = state_object_member(state, "agent");
    if (!agent || !fields.is_object()) return false;
    for (const auto& [k, v] : fields.items()) (*agent)[k] = v;
    return true;
}

double unix_time_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    if (ns < 0) return 0.0;
    return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

std::optional<std::string> value_to_string(const nlohmann::json& value) {
    return platform::json::value_to_string(value);
}

}  // namespace velmora::config
