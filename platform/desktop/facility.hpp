#pragma once
// The answer channel of one page call and the registry of desktop facilities.
//
// The page's script interface sends two kinds of calls: commands (core.invoke), which go to
// the command handler the application installs, and facility calls (dialog.open,
// autostart.enable, updater.check, ...), which go to the facility registered under that
// name. A facility is a function that is called on the GTK main thread with the call's
// arguments and a Reply; it must not block, and it answers through the Reply exactly once,
// then or later, from any thread.
//
// Arguments the script interface passes to facilities:
//   dialog.open        {"options": {directory, multiple, title, defaultPath, filters}}
//   dialog.message     {"text": string, "options": object}
//   dialog.confirm     {"text": string, "options": object}       -> answers a boolean
//   autostart.enable / autostart.disable / autostart.isEnabled / updater.check  {}
// A call of a name that nobody registered is rejected with
// "{name} is not available: the {prefix} facility is not registered".
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace platform::desktop {

// Answers one page call. Copies share one answer: the first resolve or reject wins and
// later ones are ignored. Safe to use from any thread (the answer is carried to the main
// thread). A Reply dropped without an answer rejects the call with "No answer".
// An answer is an ordered JSON value: a record whose members have a declared order reaches
// the page in that order (a plain nlohmann::json answer, whose keys are sorted, converts).
// A value may also be given as its JSON text, made once and shared: the answer of a large
// file that several waiting calls hand on as one text.
using JsonText = std::shared_ptr<const std::string>;

class Reply {
public:
    struct State;
    // One answer: the value (or the error text) as a value, or (`text` set, a success) as
    // its JSON text.
    struct Answer {
        bool ok = false;
        nlohmann::ordered_json value;
        JsonText text;
    };
    explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // A Reply that hands its answer to a function instead of a page (for tests and for
    // in-process callers); the function runs on the thread that answers. An answer given
    // as text reaches it parsed.
    static Reply to_function(std::function<void(bool ok, nlohmann::ordered_json value_or_error)> sink);
    // The same, with an answer given as text handed on as that text.
    static Reply to_answer_function(std::function<void(Answer answer)> sink);

    void resolve(nlohmann::ordered_json value) const;
    // Resolves with the value whose JSON text this is (a valid JSON text: the caller's
    // promise; the page parses it).
    void resolve_text(JsonText text) const;
    void reject(std::string error) const;
    bool answered() const;

private:
    std::shared_ptr<State> state_;
};

using Facility = std::function<void(const nlohmann::json& args, Reply reply)>;

// Facilities by name. Each App owns one (App::facilities()); safe from any thread.
class FacilityRegistry {
public:
    void add(std::string name, Facility facility);
    bool has(const std::string& name) const;
    // Calls the facility of this name, or rejects the reply as not registered.
    void call(const std::string& name, const nlohmann::json& args, Reply reply) const;
    // Moves every facility of `other` into this one (replacing those of the same name).
    void take_all(FacilityRegistry& other);

private:
    mutable std::mutex mutex_;
    std::map<std::string, Facility> facilities_;
};

// The registry of the running App (App::current()), or, while there is none, a registry of
// the process whose facilities the next App takes over when it is made (so facilities can
// be registered, and called, without a window too).
FacilityRegistry& current_facilities();
// That registry of the process, used while no App exists.
FacilityRegistry& standalone_facilities();

// Registers (or replaces) the facility answering calls of this name in
// current_facilities(). Call it before the application runs, from the main thread.
void register_facility(std::string name, Facility facility);
bool has_facility(const std::string& name);
// Calls the facility of this name in current_facilities(), or rejects the reply as not
// registered.
void call_facility(const std::string& name, const nlohmann::json& args, Reply reply);

}  // namespace platform::desktop
