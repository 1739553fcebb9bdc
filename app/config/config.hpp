#pragma once
// The settings file, config.json in the settings directory: read afresh by every
// operation (read_cfg), written whole by atomic replacement (write_cfg), with the
// sign-in token kept in the secret store when use_keychain is set.
//
// Threads: read_cfg, write_cfg and update_cfg may ask the secret store (bounded, a few
// seconds) and must run on worker threads. The GTK main thread (the close-request
// listener, menus) uses read_cfg_without_secrets, which never touches the store.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/config/settings.hpp"
#include "platform/core/result.hpp"

namespace velmora::config {

// The current settings: the default record when config.json is missing or does not
// read as a record; otherwise the file's record with blanks filled, the API base in
// canonical form, roots, close behaviour and avatar normalised, zero windows replaced,
// and (with use_keychain) the secret store's token for the base in place of the file's.
// Never fails.
DesktopConfig read_cfg();

// read_cfg without asking the secret store: the token is the one this process already
// knows from the store (keychain_cache), else the file's. Safe on the GTK main thread.
DesktopConfig read_cfg_without_secrets();

// Writes the record (roots normalised) to config.json; with use_keychain the token goes
// to the secret store and the file holds null (the file keeps it when the store refuses);
// without, the store's entry for the base is deleted and the file holds the token. A
// config.json that exists but does not read as a record is moved aside first. The
// caller's record is not changed.
platform::Status write_cfg(const DesktopConfig& cfg);

// One read-change-write of the settings under the process-wide settings lock, so that
// concurrent commands cannot lose each other's changes (a settings save wiping the token
// that sign-in just stored). `change` edits what read_cfg gave; an error answer writes
// nothing and is passed on. `change` may call write_cfg or update_state, but code that
// holds the state lock (inside update_state) must not call update_cfg: the settings lock
// is always taken first.
//
// A token belongs to the service that issued it, so every change of the API base passes the
// base-change rule here: unless the change itself brings the token and user id issued at
// the new base (`TokenSource::issued_by_new_base`, signing in), the token and user id read
// are dropped, and the new base gets the token the secret store holds for it (with
// use_keychain, before or after), or none. `written`, when given, receives the record as
// it was handed to write_cfg.
enum class TokenSource { read, issued_by_new_base };
platform::Status update_cfg(const std::function<platform::Status(DesktopConfig& cfg)>& change,
                            TokenSource token = TokenSource::read, DesktopConfig* written = nullptr);

// The sign-in token of `base` for a process that is to talk to that base (the sync
// agent): the settings' token when `base` is their base (in canonical form), else the
// token the secret store holds for `base` (with use_keychain), else none.
std::optional<std::string> token_of_base(const DesktopConfig& cfg, std::string_view base);

// Removes the temporary files that interrupted writes of this program (and of any other
// writer using platform::fs::write_file_atomic) left in the settings directory, once their
// writer is no longer running; those of config.json may hold the sign-in token. Called at
// start and at sign-out. Answers how many were removed.
std::size_t remove_interrupted_writes();

// The base a token is kept under in the secret store: the canonical form of base_url,
// or the default API base when base_url is blank (which is how read_cfg reads it back).
std::string token_base(std::string_view base_url);

// "quit" or "hide_to_tray" when the trimmed, lower-cased text is one of them, else "ask".
std::string normalize_close_behavior(std::string_view text);
// The trimmed text; empty when it has more than 8 Unicode scalar values.
std::string normalize_avatar_emoji(std::string_view text);

}  // namespace velmora::config
