#include "app/config/state.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "app/config/file_guard.hpp"
#include "app/config/paths.hpp"
#include "app/config/shared_read.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"

namespace velmora::config {

namespace {

bool parses_as_json(std::string_view text) { return platform::json::parse(text).ok(); }

// state.json, or the file it links to: read there and replaced there, the link kept.
std::filesystem::path state_file() { return detail::own_file_target(state_path()); }

// How long a writer waits for another process to finish its change of state.json.
constexpr std::chrono::seconds kLockWait{10};

// Both locks of a change of state.json: the process-wide state lock, then (once per
// thread, however deeply changes nest) the flock on the lock file beside state.json.
class StateLocks {
public:
    StateLocks() : mutex_(detail::state_file_lock()) {
        if (depth_++ > 0) return;
        // Without a settings directory there is no state.json for anyone to have changed;
        // the write creates the directory.
        const auto dir = cfg_dir();
        if (!platform::fs::is_dir_follow(dir)) return;
        auto lock = platform::fs::FileLock::acquire_file(state_lock_path(), kLockWait);
        if (lock) {
            dir_lock_ = std::move(lock.value());
        } else if (lock.error().ends_with("is locked by another process")) {
            status_ = platform::fail("state.json is being changed by another program: " + lock.error());
        }
        // Any other failure to open the directory shows again, and clearer, in the write.
    }
    ~StateLocks() { --depth_; }
    StateLocks(const StateLocks&) = delete;
    StateLocks& operator=(const StateLocks&) = delete;

    const platform::Status& status() const { return status_; }

private:
    std::lock_guard<std::recursive_mutex> mutex_;
    platform::fs::FileLock dir_lock_;
    platform::Status status_;
    static thread_local int depth_;
};

thread_local int StateLocks::depth_ = 0;

platform::Status write_state_locked(const nlohmann::json& state) {
    const auto path = state_file();
    if (auto aside = detail::move_aside_if_unusable(path, parses_as_json, "state"); !aside) return aside;
    return platform::fs::write_file_atomic(path, platform::json::dump_pretty(state));
}

// Sets the member at `ptr` of `target` to `value`, or removes it when `value` is
// nothing; a parent that is missing is created, one that is not an object is left alone.
void put_member(nlohmann::json& target, const nlohmann::json::json_pointer& ptr, const nlohmann::json* value) {
    if (ptr.empty()) {
        target = value ? *value : nlohmann::json();
        return;
    }
    // The parent's path, one object member at a time from the top.
    std::vector<std::string> tokens;
    for (auto p = ptr.parent_pointer(); !p.empty(); p = p.parent_pointer()) tokens.insert(tokens.begin(), p.back());
    nlohmann::json* parent = &target;
    for (const auto& token : tokens) {
        if (!parent->is_object()) return;
        auto it = parent->find(token);
        if (it == parent->end()) {
            if (!value) return;
            parent = &((*parent)[token] = nlohmann::json::object());
        } else {
            parent = &*it;
        }
    }
    if (!parent->is_object()) return;
    if (value) {
        (*parent)[ptr.back()] = *value;
    } else {
        parent->erase(ptr.back());
    }
}

}  // namespace

std::filesystem::path state_lock_path() { return cfg_dir() / "state.json.lock"; }

nlohmann::json state_skeleton() {
    return nlohmann::json{{"files", nlohmann::json::object()},
                          {"groups", nlohmann::json::object()},
                          {"tasks", nlohmann::json::object()}};
}

namespace {

// The state file's text read by `parse` (a JSON reader giving a Result), for this caller
// alone; a file that cannot be used, or whose text is refused, reads as `unusable`.
template <class Parse>
nlohmann::json parse_state_file(const std::filesystem::path& path, const Parse& parse, nlohmann::json unusable) {
    auto file = detail::read_own_file(path);
    if (file.kind != detail::OwnFile::Kind::text) return unusable;
    auto parsed = parse(std::string_view(file.text));
    std::string().swap(file.text);
    if (!parsed) return unusable;
    detail::remember_usable(path, file);
    return std::move(parsed.value());
}

// read_state's value, parsed for this caller alone.
nlohmann::json parse_state_file(const std::filesystem::path& path) {
    return parse_state_file(path, [](std::string_view text) { return platform::json::parse(text); }, state_skeleton());
}

}  // namespace

std::shared_ptr<const nlohmann::json> read_state_shared() {
    static detail::SharedRead<nlohmann::json> reads;
    const auto path = state_file();
    return reads.read(path, [&] { return std::make_shared<const nlohmann::json>(parse_state_file(path)); });
}

bool is_polled_state_member(std::string_view key) {
    return key == "agent" || key == "activities" || key == "pending_remote_deletes" || key == "pending_group_deletes";
}

std::shared_ptr<const nlohmann::json> read_state_polled_members() {
    static detail::SharedRead<nlohmann::json> reads(true);
    const auto path = state_file();
    return reads.read(path, [&] {
        // A file that cannot be used reads as the skeleton, which has none of these members.
        auto picked = parse_state_file(
            path, [](std::string_view text) { return platform::json::parse_picked(text, is_polled_state_member); },
            nlohmann::json::object());
        if (!picked.is_object()) picked = nullptr;  // a state that is not an object
        return std::make_shared<const nlohmann::json>(std::move(picked));
    });
}

std::shared_ptr<const std::string> read_state_text() {
    // Kept while the file stays the same version: the page reads the state every few
    // seconds, and a poll of an unchanged state of hundreds of thousands of files then
    // costs a look at the file's version instead of reading and checking tens of megabytes.
    static detail::SharedRead<std::string> texts(true);
    const auto path = state_file();
    return texts.read(path, [&] {
        auto file = detail::read_own_file(path);
        if (file.kind == detail::OwnFile::Kind::text && platform::json::compact_in_place(file.text)) {
            detail::remember_usable(path, file);
            file.text.shrink_to_fit();
            return std::make_shared<const std::string>(std::move(file.text));
        }
        return std::make_shared<const std::string>(platform::json::dump_compact(state_skeleton()));
    });
}

nlohmann::json read_state() { return *read_state_shared(); }

platform::Status write_state(const nlohmann::json& state) {
    StateLocks locks;
    if (!locks.status()) return locks.status();
    return write_state_locked(state);
}

platform::Status update_state(const StateChange& change) {
    StateLocks locks;
    if (!locks.status()) return locks.status();
    // A parse of its own to change (a copy of a shared parse of a state of hundreds of
    // thousands of files costs a good part of a parse, on top of it).
    nlohmann::json state = parse_state_file(state_file());
    auto wanted = change(state);
    if (!wanted) return std::move(wanted).take_error();
    if (!*wanted) return {};
    return write_state_locked(state);
}

platform::Status update_state_members(const std::vector<nlohmann::json::json_pointer>& owned, const StateChange& change) {
    StateLocks locks;
    if (!locks.status()) return locks.status();
    nlohmann::json fresh = parse_state_file(state_file());
    nlohmann::json edited = fresh;
    auto wanted = change(edited);
    if (!wanted) return std::move(wanted).take_error();
    if (!*wanted) return {};
    nlohmann::json out = std::move(fresh);
    for (const auto& ptr : owned) {
        const nlohmann::json* value = nullptr;
        try {
            if (edited.contains(ptr)) value = &edited.at(ptr);
        } catch (const nlohmann::json::exception&) {
            // A pointer through an array index that is not a number: nothing there.
        }
        put_member(out, ptr, value);
    }
    return write_state_locked(out);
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
