#pragma once
// The sign-in token in the desktop's secret store: one entry per canonical API base
// (service "velmora-desktop", account "auth_token|" + base), and keychain_cache(), the
// process-wide memory of the store's definite answers so that the many settings reads
// do not each ask the store over D-Bus.
//
// Definite answers are cached: "this token" or "the store holds none". A lookup that
// failed (no store, locked, refused, timed out) is kept apart from them, against the
// store's owner on the session bus at that moment: while the same owner holds the store's
// name every lookup fails at once instead of waiting for the same failure again, and once
// the owner changes (a store appears, goes or restarts) the next lookup asks it. Every
// store call is bounded in time and refused on the GTK main thread: call these functions
// from worker threads only.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/secret/secret.hpp"

namespace velmora::config {

inline constexpr std::string_view kKeychainService = "velmora-desktop";

// "auth_token|" + normalize_base(base)
std::string keychain_account(std::string_view base);

class KeychainCache {
public:
    enum class State { unknown, token, none };
    struct Slot {
        State state = State::unknown;
        std::string token;
    };

    Slot get(const std::string& key) const;
    void set_token(const std::string& key, std::string token);
    void set_none(const std::string& key);
    void forget(const std::string& key);
    // Forgets every slot and a kept failure of the store.
    void clear();

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::optional<std::string>> map_;
};

// The process-wide cache, keyed by canonical API base.
KeychainCache& keychain_cache();

// The token the store holds for the base: from the cache when it has a definite answer,
// else from the store (caching a definite answer). Nothing when the store holds none or
// could not answer, now or (its owner on the bus unchanged) at an earlier lookup.
std::optional<std::string> keychain_get_token(std::string_view base);

// What the cache alone knows for the base, without asking the store: the token, or
// nothing (none cached, or not asked yet). Safe on any thread.
std::optional<std::string> keychain_cached_token(std::string_view base);

// Deletes the base's entry; every failure is ignored. Afterwards the cache says "none"
// for the base.
void keychain_delete_token(std::string_view base);

// Stores the token under the base. True when the store took it (the cache then holds
// it); false when it refused or did not answer (the base's cache slot is dropped and one
// line without the token is printed), in which case the token must stay in the file.
bool keychain_store_token(std::string_view base, std::string_view token);

// How the store is reached: the time bound of each call and the collection that stores
// go to. For tests and diagnostics; the defaults suit the program.
void set_keychain_options(platform::secret::Options options);
platform::secret::Options keychain_options();

}  // namespace velmora::config
