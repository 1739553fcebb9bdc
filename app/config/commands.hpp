#pragma once
// The five page commands of the settings-and-state subsystem, as plain functions: each
// takes its decoded arguments and answers one JSON value or one error text. The command
// dispatcher runs them on worker threads (never on the GTK main thread: some of them
// talk to the secret store).
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"

namespace velmora::config {

// The settings record as read_cfg gives it, all 31 keys in field order, the sign-in token
// included, as compact JSON text written straight from the record (the command's answer).
// Never fails.
std::shared_ptr<const std::string> load_settings_text();
// The same answer as a value (ordered: nlohmann::json would sort the keys).
platform::Result<nlohmann::ordered_json> load_settings();

// Writes the page's edited settings record (`cfg`: an object, or an array in field
// order) over the stored settings, each field as the field table says (config_fields):
// the stored token, user id and polling_sec are kept.
// Answers null, or the record reader's message when `cfg` is not a valid record, or the
// write's error text.
platform::Result<nlohmann::json> save_settings(nlohmann::json cfg);

// The local state document as read_state gives it (any JSON value), as compact JSON text
// (read_state_text; the command's answer). Never fails.
std::shared_ptr<const std::string> get_state_text();
// The same answer as a value.
platform::Result<nlohmann::json> get_state();

// Removes `tasks` and the agent's `progress` / `active_tasks` from the local state and
// writes it back. Answers null, or the write's error text.
platform::Result<nlohmann::json> clear_tasks();

// The built-in file filters: allowed_extensions, ignored_dir_names, text_extensions
// (each sorted) and ignored_file_patterns (in list order). Never fails.
platform::Result<nlohmann::json> get_file_filters();

}  // namespace velmora::config
