#include "app/config/keychain.hpp"

#include <cstdio>

#include "app/config/api_base.hpp"
#include "app/config/redaction.hpp"

namespace velmora::config {

namespace {

std::mutex g_options_mutex;
platform::secret::Options g_options;

platform::secret::Entry entry_for(const std::string& key) {
    return {std::string(kKeychainService), "auth_token|" + key};
}

// A store that could not answer a lookup (none on the bus, locked behind a prompt nobody
// answers, refusing, too slow), by the unique bus name that owned the store's name then
// ("" for none). While that owner stays, asking again would only wait the same time
// bound for the same failure; a store that appears, goes or restarts has another owner
// and is asked again.
std::mutex g_failed_mutex;
std::optional<std::string> g_failed_owner;

std::optional<std::string> failed_owner() {
    std::lock_guard lock(g_failed_mutex);
    return g_failed_owner;
}

void set_failed_owner(std::optional<std::string> owner) {
    std::lock_guard lock(g_failed_mutex);
    g_failed_owner = std::move(owner);
}

}  // namespace

std::string keychain_account(std::string_view base) { return "auth_token|" + normalize_base(base); }

KeychainCache::Slot KeychainCache::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return {};
    if (!it->second) return {State::none, {}};
    return {State::token, *it->second};
}

void KeychainCache::set_token(const std::string& key, std::string token) {
    remember_token(token);
    std::lock_guard lock(mutex_);
    map_[key] = std::move(token);
}

void KeychainCache::set_none(const std::string& key) {
    std::lock_guard lock(mutex_);
    map_[key] = std::nullopt;
}

void KeychainCache::forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    map_.erase(key);
}

void KeychainCache::clear() {
    {
        std::lock_guard lock(mutex_);
        map_.clear();
    }
    set_failed_owner(std::nullopt);
}

KeychainCache& keychain_cache() {
    static KeychainCache cache;
    return cache;
}

void set_keychain_options(platform::secret::Options options) {
    std::lock_guard lock(g_options_mutex);
    g_options = std::move(options);
}

platform::secret::Options keychain_options() {
    std::lock_guard lock(g_options_mutex);
    return g_options;
}

std::optional<std::string> keychain_get_token(std::string_view base) {
    const std::string key = normalize_base(base);
    auto slot = keychain_cache().get(key);
    if (slot.state == KeychainCache::State::token) return slot.token;
    if (slot.state == KeychainCache::State::none) return std::nullopt;

    const auto options = keychain_options();
    // The owner of the store's name before the lookup: a failure is kept only against the
    // store that gave it, not one that took its place meanwhile.
    const auto owner = platform::secret::store_owner(options);
    if (const auto failed = failed_owner()) {
        if (owner && *owner == *failed) return std::nullopt;
        set_failed_owner(std::nullopt);
    }

    // The cache lock is not held while the store is asked: a slow store must not block
    // other lookups. Two lookups of one base may both ask; the later answer wins.
    auto found = platform::secret::lookup(entry_for(key), options);
    switch (found.status) {
        case platform::secret::Found::secret:
            keychain_cache().set_token(key, found.secret);
            return found.secret;
        case platform::secret::Found::none:
            keychain_cache().set_none(key);
            return std::nullopt;
        case platform::secret::Found::failed:
            break;
    }
    if (owner && platform::secret::store_owner(options) == owner) set_failed_owner(owner);
    return std::nullopt;
}

std::optional<std::string> keychain_cached_token(std::string_view base) {
    auto slot = keychain_cache().get(normalize_base(base));
    if (slot.state == KeychainCache::State::token) return slot.token;
    return std::nullopt;
}

void keychain_delete_token(std::string_view base) {
    const std::string key = normalize_base(base);
    (void)platform::secret::remove(entry_for(key), keychain_options());
    keychain_cache().set_none(key);
}

bool keychain_store_token(std::string_view base, std::string_view token) {
    const std::string key = normalize_base(base);
    auto stored = platform::secret::store(entry_for(key), "Velmora Desktop sign-in token (" + key + ")", token,
                                          keychain_options());
    if (stored) {
        keychain_cache().set_token(key, std::string(token));
        set_failed_owner(std::nullopt);  // the store answers now
        return true;
    }
    // The file keeps the token; a cached answer for this base would now be stale.
    keychain_cache().forget(key);
    std::printf("[keychain] could not store the sign-in token for %s in the secret store (%s); it stays in config.json\n",
                key.c_str(), stored.error().c_str());
    std::fflush(stdout);
    return false;
}

}  // namespace velmora::config
