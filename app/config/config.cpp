#include "app/config/config.hpp"

#include <algorithm>
#include <memory>
#include <vector>
#include <mutex>
#include <optional>

#include "app/config/api_base.hpp"
#include "app/config/file_guard.hpp"
#include "app/config/keychain.hpp"
#include "app/config/redaction.hpp"
#include "app/config/paths.hpp"
#include "app/config/roots.hpp"
#include "app/config/shared_read.hpp"
#include "app/config/unicode.hpp"
#include "platform/fs/fs.hpp"

namespace velmora::config {

namespace {

std::optional<DesktopConfig> read_file_record(const std::filesystem::path& path) {
    auto file = detail::read_own_file(path);
    if (file.kind != detail::OwnFile::Kind::text) return std::nullopt;
    auto record = config_from_text(file.text);
    if (!record) return std::nullopt;
    detail::remember_usable(path, file);
    return std::move(record.value());
}

// config.json, or the file it links to.
std::filesystem::path settings_file() { return detail::own_file_target(cfg_path()); }

bool reads_as_record(std::string_view text) { return config_from_text(text).ok(); }

// Everything read_cfg normalises, short of the token lookup: each field as the field
// table says, then the roots as a pair.
DesktopConfig normalized(DesktopConfig c) {
    normalize_fields_on_read(c);
    auto roots = normalize_root_paths(c.root_path, c.root_paths);
    c.root_path = std::move(roots.root_path);
    c.root_paths = std::move(roots.root_paths);
    return c;
}

}  // namespace

std::string token_base(std::string_view base_url) {
    // A blank base reads back as the default API base, so its token is kept under that.
    if (trim_unicode(base_url).empty()) return std::string(kDefaultApiBase);
    return normalize_base(base_url);
}

namespace {

// read_cfg with the token source given: the secret store (through the cache) or the
// cache alone.
DesktopConfig read_cfg_with(std::optional<std::string> (*stored_token)(std::string_view base)) {
    // The settings file as read and normalised, kept while its version lasts (none when it
    // is missing or unusable); each reader gets its own copy, which shares the roots list
    // with it until the reader changes that.
    static detail::SharedRead<std::optional<DesktopConfig>> reads(true);
    const auto path = settings_file();
    const auto shared = reads.read(path, [&] {
        auto record = read_file_record(path);
        return std::make_shared<const std::optional<DesktopConfig>>(
            record ? std::optional<DesktopConfig>(normalized(std::move(*record))) : std::nullopt);
    });
    if (!*shared) return DesktopConfig::defaults();
    DesktopConfig c = **shared;
    if (c.use_keychain) {
        if (auto token = stored_token(c.base_url)) c.auth_token = std::move(*token);
    }
    if (c.auth_token) remember_token(*c.auth_token);
    return c;
}

}  // namespace

DesktopConfig read_cfg() { return read_cfg_with(keychain_get_token); }

DesktopConfig read_cfg_without_secrets() { return read_cfg_with(keychain_cached_token); }

platform::Status write_cfg(const DesktopConfig& cfg) {
    std::lock_guard lock(detail::config_file_lock());
    // A linked config.json stays a link: the file it leads to is the one replaced.
    const auto path = settings_file();
    // Settings that cannot be read are kept aside rather than replaced unseen.
    if (auto aside = detail::move_aside_if_unusable(path, reads_as_record, "config"); !aside) return aside;

    DesktopConfig copy = cfg;
    auto roots = normalize_root_paths(copy.root_path, copy.root_paths);
    copy.root_path = std::move(roots.root_path);
    copy.root_paths = std::move(roots.root_paths);

    const std::string base = token_base(copy.base_url);
    if (copy.auth_token) remember_token(*copy.auth_token);
    if (!copy.use_keychain) {
        keychain_delete_token(base);
    } else if (copy.auth_token) {
        if (keychain_store_token(base, *copy.auth_token)) copy.auth_token.reset();
    }
    return platform::fs::write_file_atomic(path, config_to_pretty_text(copy));
}

platform::Status update_cfg(const std::function<platform::Status(DesktopConfig& cfg)>& change, TokenSource token,
                            DesktopConfig* written) {
    std::lock_guard lock(detail::config_file_lock());
    DesktopConfig cfg = read_cfg();
    const std::string old_base = token_base(cfg.base_url);
    const bool old_keychain = cfg.use_keychain;
    if (auto changed = change(cfg); !changed) return changed;
    const std::string new_base = token_base(cfg.base_url);
    if (new_base != old_base && token == TokenSource::read) {
        cfg.auth_token.reset();
        cfg.user_id.reset();
        if (old_keychain || cfg.use_keychain) cfg.auth_token = keychain_get_token(new_base);
    }
    if (written) *written = cfg;
    return write_cfg(cfg);
}

std::optional<std::string> token_of_base(const DesktopConfig& cfg, std::string_view base) {
    const std::string wanted = token_base(base);
    if (wanted == token_base(cfg.base_url)) return cfg.auth_token;
    if (cfg.use_keychain) return keychain_get_token(wanted);
    return std::nullopt;
}

std::size_t remove_interrupted_writes() {
    std::size_t removed = platform::fs::remove_stale_temp_files(cfg_dir());
    // Settings or state linked in from elsewhere are replaced there, so that is where an
    // interrupted write of theirs left its temporary file.
    std::vector<std::filesystem::path> elsewhere;
    for (const auto& own : {cfg_path(), state_path()}) {
        const auto dir = detail::own_file_target(own).parent_path();
        if (dir != cfg_dir() && std::find(elsewhere.begin(), elsewhere.end(), dir) == elsewhere.end())
            elsewhere.push_back(dir);
    }
    for (const auto& dir : elsewhere) removed += platform::fs::remove_stale_temp_files(dir);
    return removed;
}

std::string normalize_close_behavior(std::string_view text) {
    std::string lower = to_lower_unicode(trim_unicode(text));
    if (lower == "quit" || lower == "hide_to_tray") return lower;
    return "ask";
}

std::string normalize_avatar_emoji(std::string_view text) {
    std::string_view t = trim_unicode(text);
    if (t.empty() || scalar_count(t) > 8) return {};
    return std::string(t);
}

}  // namespace velmora::config
