#pragma once
// The local state document, state.json in the settings directory: a free JSON value
// (normally an object with files, groups, tasks, agent, activities and the pending
// lists) shared with the sync agent. Unknown keys pass through every rewrite; keys are
// written in ascending byte order.
//
// Writers of state.json in other processes (the sync agent) and this program exclude each
// other with an exclusive flock(2) on the advisory lock file "state.json.lock" beside it,
// held from the read to the rename of each read-change-write. Within this process the
// state lock comes first. Writers that do not lock remain possible, so every long
// operation still applies only its own change to a fresh read (update_state_members).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"

namespace velmora::config {

// The advisory lock file beside state.json that every writer of it locks.
std::filesystem::path state_lock_path();

// {"files": {}, "groups": {}, "tasks": {}}
nlohmann::json state_skeleton();

// The parsed content of state.json, whatever JSON value it is; the skeleton when the
// file is missing, unreadable, not UTF-8 or not JSON. Never fails.
nlohmann::json read_state();
// The same, read-only and shared: readers of a version of the file that is being parsed,
// or that another reader still holds, get that one parse instead of making their own.
std::shared_ptr<const nlohmann::json> read_state_shared();
// The small members of the state that status and queue polls read ("agent", "activities",
// "pending_remote_deletes", "pending_group_deletes"), each as read_state gives it, in an
// object that holds nothing else (so for those keys it answers as read_state's value does;
// a state that is not an object reads as null). The rest of the file is checked but never
// built, and the result is kept while the file stays the same version: a poll of an
// unchanged state of hundreds of thousands of files costs a look at the file's version,
// not seconds of parsing.
std::shared_ptr<const nlohmann::json> read_state_polled_members();
bool is_polled_state_member(std::string_view key);
// What read_state gives, as compact JSON text, made from the file's text without building
// the value (the state of a long-used installation parses into many times its size):
// readers of one version of the file, and the answers that wait with it, share one text,
// which is kept while the file stays that version.
std::shared_ptr<const std::string> read_state_text();

// Writes the value pretty-printed by atomic replacement (mode 0600), creating the
// settings directory. A state.json that exists but is not JSON is first moved aside.
platform::Status write_state(const nlohmann::json& state);

// One read-change-write of state.json under the process-wide state lock and the settings
// directory's lock, so that neither two commands of this program nor this program and
// the sync agent lose each other's changes. `change` edits the state read by read_state
// and answers whether to write it (true) or leave the file alone (false); an error answer
// writes nothing and is passed on. Keep `change` short (the agent waits for the lock) and
// do not call update_cfg or write_cfg from it: the settings lock is always taken before
// the state lock. Fails without writing when another process holds the directory's lock
// for several seconds.
using StateChange = std::function<platform::Result<bool>(nlohmann::json& state)>;
platform::Status update_state(const StateChange& change);

// update_state for an operation that owns only some members of the state: `change` edits
// the state as read afresh under the locks just before the write, and of its edits only
// those at the JSON pointers in `owned` (such as "/tasks" or "/agent/progress") are
// written; every other member stays as the fresh read had it, whatever `change` did to
// it. An owned member that `change` removed is removed (a parent that is not an object
// is left alone). Longer operations do their slow work first, outside any lock, and then
// apply its result through this, so that what another writer put in meanwhile is kept.
platform::Status update_state_members(const std::vector<nlohmann::json::json_pointer>& owned, const StateChange& change);

// The object under `key` of a state object, created empty when the key is missing;
// nothing when the state is not an object or the member exists but is not an object
// (such a member is left untouched).
nlohmann::json* state_object_member(nlohmann::json& state, const std::string& key);

// Merges `fields` (an object) into the state's `agent` entry, creating it when missing
// and leaving every other field alone; an `agent` that is not an object is left as it is.
// Answers whether anything was merged.
bool merge_agent_status(nlohmann::json& state, const nlohmann::json& fields);

// Seconds since the Unix epoch as a floating-point number (0 before the epoch): the form
// of every time stamp in the state.
double unix_time_seconds();

// A JSON scalar as text (see platform::json::value_to_string).
std::optional<std::string> value_to_string(const nlohmann::json& value);

}  // namespace velmora::config
