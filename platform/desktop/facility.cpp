/*
 * Carries a named call to its registered function and brings back a single answer. Copies of a
 * Reply share one State, whose atomic flag lets the first answer through to the sink and whose
 * destructor supplies a failure if none came. The registry holds its mutex just for map access,
 * not while a facility runs. The free functions pick the registry afresh on each call, so they
 * follow the App as it comes into being.
 */
#include "platform/desktop/facility.hpp"

#include "platform/desktop/app.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace platform::desktop {

struct Reply::State {
    std::atomic<bool> answered{false};
    std::function<void(Answer)> sink;

    void answer(Answer a) {
        // The exchange lets exactly one caller past, even when several threads answer at once;
        // that caller alone touches `sink`.
        if (answered.exchange(true)) return;
        // Moved to a local so that whatever the sink captured is released after the call, even
        // while copies of the Reply live on.
        auto fn = std::move(sink);
        sink = nullptr;
        if (fn) fn(std::move(a));
    }
    ~State() {
        if (!answered.load()) answer({false, "No answer", nullptr});
    }
};

Reply Reply::to_function(std::function<void(bool ok, nlohmann::ordered_json value_or_error)> sink) {
    return to_answer_function([sink = std::move(sink)](Answer a) {
        if (a.text) {
            try {
                a.value = nlohmann::ordered_json::parse(*a.text);
            } catch (const nlohmann::json::exception& e) {
                // A success whose text does not parse reaches the sink as a failure with this
                // message.
                a = {false, std::string("The answer is not JSON: ") + e.what(), nullptr};
            }
        }
        sink(a.ok, std::move(a.value));
    });
}

Reply Reply::to_answer_function(std::function<void(Answer answer)> sink) {
    auto state = std::make_shared<State>();
    state->sink = std::move(sink);
    return Reply(std::move(state));
}

void Reply::resolve(nlohmann::ordered_json value) const {
    if (state_) state_->answer({true, std::move(value), nullptr});
}

void Reply::resolve_text(JsonText text) const {
    if (!state_) return;
    // A null text pointer resolves as JSON null, since an Answer without text is read from its
    // value.
    if (!text) return state_->answer({true, nullptr, nullptr});
    state_->answer({true, nullptr, std::move(text)});
}

void Reply::reject(std::string error) const {
    if (state_) state_->answer({false, nlohmann::ordered_json(std::move(error)), nullptr});
}

bool Reply::answered() const { return !state_ || state_->answered.load(); }

void FacilityRegistry::add(std::string name, Facility facility) {
    std::lock_guard lock(mutex_);
    facilities_[std::move(name)] = std::move(facility);
}

bool FacilityRegistry::has(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return facilities_.count(name) > 0;
}

void FacilityRegistry::take_all(FacilityRegistry& other) {
    if (&other == this) return;
    std::map<std::string, Facility> moved;
    {
        // The two mutexes are held one after the other, never together, so registries taking from
        // each other cannot deadlock.
        std::lock_guard lock(other.mutex_);
        moved.swap(other.facilities_);
    }
    std::lock_guard lock(mutex_);
    for (auto& [name, facility] : moved) facilities_[name] = std::move(facility);
}

void FacilityRegistry::call(const std::string& name, const nlohmann::json& args, Reply reply) const {
    // Copied out under the lock and called without it, so a facility may itself register or call
    // others.
    Facility facility;
    {
        std::lock_guard lock(mutex_);
        auto it = facilities_.find(name);
        if (it != facilities_.end()) facility = it->second;
    }
    if (!facility) {
        // For "dialog.open" the prefix is "dialog"; a name without a dot is its own prefix.
        std::string prefix = name.substr(0, name.find('.'));
        reply.reject(name + " is not available: the " + prefix + " facility is not registered");
        return;
    }
    try {
        // Passes a copy of the reply, keeping one for the catch below. If the facility had already
        // answered before throwing, that reject is ignored.
        facility(args, reply);
    } catch (const std::exception& e) {
        reply.reject(std::string(name) + " failed: " + e.what());
    }
}

FacilityRegistry& standalone_facilities() {
    // Built on first use, so registering during static initialisation works too.
    static FacilityRegistry registry;
    return registry;
}

FacilityRegistry& current_facilities() {
    if (App* app = App::current()) return app->facilities();
    return standalone_facilities();
}

void register_facility(std::string name, Facility facility) { current_facilities().add(std::move(name), std::move(facility)); }

bool has_facility(const std::string& name) { return current_facilities().has(name); }

void call_facility(const std::string& name, const nlohmann::json& args, Reply reply) {
    current_facilities().call(name, args, std::move(reply));
}

}  // namespace platform::desktop
