#include "platform/desktop/facility.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace platform::desktop {

struct Reply::State {
    std::atomic<bool> answered{false};
    std::function<void(bool, nlohmann::json)> sink;

    void answer(bool ok, nlohmann::json value) {
        if (answered.exchange(true)) return;
        auto fn = std::move(sink);
        sink = nullptr;
        if (fn) fn(ok, std::move(value));
    }
    ~State() {
        if (!answered.load()) answer(false, "No answer");
    }
};

Reply Reply::to_function(std::function<void(bool ok, nlohmann::json value_or_error)> sink) {
    auto state = std::make_shared<State>();
    state->sink = std::move(sink);
    return Reply(std::move(state));
}

void Reply::resolve(nlohmann::json value) const {
    if (state_) state_->answer(true, std::move(value));
}

void Reply::reject(std::string error) const {
    if (state_) state_->answer(false, nlohmann::json(std::move(error)));
}

bool Reply::answered() const { return !state_ || state_->answered.load(); }

namespace {
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, Facility>& registry() {
    static std::map<std::string, Facility> r;
    return r;
}
}  // namespace

void register_facility(std::string name, Facility facility) {
    std::lock_guard lock(registry_mutex());
    registry()[std::move(name)] = std::move(facility);
}

bool has_facility(const std::string& name) {
    std::lock_guard lock(registry_mutex());
    return registry().count(name) > 0;
}

void call_facility(const std::string& name, const nlohmann::json& args, Reply reply) {
    Facility facility;
    {
        std::lock_guard lock(registry_mutex());
        auto it = registry().find(name);
        if (it != registry().end()) facility = it->second;
    }
    if (!facility) {
        std::string prefix = name.substr(0, name.find('.'));
        reply.reject(name + " is not available: the " + prefix + " facility is not registered");
        return;
    }
    try {
        facility(args, reply);
    } catch (const std::exception& e) {
        reply.reject(std::string(name) + " failed: " + e.what());
    }
}

}  // namespace platform::desktop
