#pragma once
// DesktopConfig, the user's settings record, and its one JSON shape: 31 keys in
// declaration order, read from an object (by key) or an array (by position), written
// pretty for config.json or compact for the page.
//
// The struct declares the fields and their default values; config_fields() lists each
// field once more with everything else about it (key, member, value when absent, how
// reading and saving normalise it), and every reader, writer and merge goes through
// that table. A new setting is one member here and one row there.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"

namespace velmora::config {

// A list of texts whose copies share one store until one of them changes it. The roots of
// a long-used installation can be hundreds of thousands of folders (tens of megabytes),
// and every operation reads a record of its own (each network poll holds one for the
// length of its request): with a plain list each of those copies took the whole list
// again. Copies read the shared list from any thread; a change makes the changed record's
// list its own first.
class TextList {
public:
    using value_type = std::string;
    using const_iterator = std::vector<std::string>::const_iterator;
    using iterator = const_iterator;

    TextList() = default;
    TextList(std::vector<std::string> items)
        : items_(items.empty() ? nullptr : std::make_shared<std::vector<std::string>>(std::move(items))) {}
    TextList(std::initializer_list<std::string> items) : TextList(std::vector<std::string>(items)) {}

    const std::vector<std::string>& items() const { return items_ ? *items_ : no_items(); }
    operator const std::vector<std::string>&() const { return items(); }

    const_iterator begin() const { return items().begin(); }
    const_iterator end() const { return items().end(); }
    std::size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    const std::string& front() const { return items().front(); }
    const std::string& back() const { return items().back(); }
    const std::string& operator[](std::size_t i) const { return items()[i]; }

    // The list, this record's own from here on, to change.
    std::vector<std::string>& edit() {
        if (!items_) {
            items_ = std::make_shared<std::vector<std::string>>();
        } else if (items_.use_count() > 1) {
            items_ = std::make_shared<std::vector<std::string>>(*items_);
        }
        return *items_;
    }
    void push_back(std::string text) { edit().push_back(std::move(text)); }

    // Whether two lists share one store (a copy that nobody has changed).
    bool shares_with(const TextList& other) const { return items_ && items_ == other.items_; }

    bool operator==(const TextList& other) const { return items_ == other.items_ || items() == other.items(); }
    friend bool operator==(const TextList& a, const std::vector<std::string>& b) { return a.items() == b; }
    friend std::ostream& operator<<(std::ostream& out, const TextList& list) {
        out << '[';
        for (std::size_t i = 0; i < list.size(); ++i) out << (i ? ", \"" : "\"") << list[i] << '"';
        return out << ']';
    }

private:
    static const std::vector<std::string>& no_items() {
        static const std::vector<std::string> none;
        return none;
    }
    std::shared_ptr<std::vector<std::string>> items_;
};

struct DesktopConfig {
    std::string base_url;                 // canonical API base (after read_cfg)
    std::optional<std::string> auth_token;
    std::optional<std::string> user_id;
    std::string root_path;                // the active root, first of root_paths
    TextList root_paths;
    std::int32_t polling_sec = 5;
    bool notify = true;
    bool include_own_activities = false;
    bool auto_start_sync = false;
    bool minimize_on_launch = false;
    std::string close_behavior = "ask";   // "ask", "quit" or "hide_to_tray"
    bool close_behavior_prompted = false;
    bool notif_aggregate_enabled = true;
    bool notif_os_summary_enabled = true;
    std::uint32_t notif_bundle_window_sec = 120;
    std::uint32_t notif_popup_cooldown_sec = 1200;
    bool analytics_opt_in = false;
    bool diagnostics_opt_in = true;
    bool use_sidecar = true;
    bool mirror_remote_deletes = true;
    bool confirm_remote_deletes = true;
    bool delete_to_trash = true;
    bool include_own_documents_in_feedback = true;
    bool default_publish = true;
    bool skip_intro = false;
    std::string theme = "system";
    std::string density = "compact";
    std::string accent = "blue";
    std::string motion = "system";
    std::string avatar_emoji;
    bool use_keychain = true;

    // The default record: the default API base, no token, the default root, and every
    // other field at its default (use_sidecar true).
    static DesktopConfig defaults();

    bool operator==(const DesktopConfig&) const = default;
};

// Where a field lives in the record; its C++ type is its JSON type: text, text or null,
// list of texts, boolean, signed or unsigned 32-bit integer.
using ConfigMember = std::variant<std::string DesktopConfig::*, std::optional<std::string> DesktopConfig::*,
                                  TextList DesktopConfig::*, bool DesktopConfig::*,
                                  std::int32_t DesktopConfig::*, std::uint32_t DesktopConfig::*>;

// One row of the field table.
struct ConfigField {
    std::string key;
    ConfigMember member;
    // The value a reader gives a missing key, when it differs from the default record's.
    std::optional<nlohmann::json> absent;
    // How read_cfg normalises the stored value (nothing: kept as stored). The roots are
    // normalised as a pair afterwards (normalize_root_paths).
    std::function<void(DesktopConfig& cfg)> on_read;
    // How save_settings takes the page's value into the stored record; nothing: the
    // stored value is kept and the page's ignored.
    std::function<void(DesktopConfig& stored, const DesktopConfig& page)> on_save;
};

// The 31 fields in declaration order.
const std::vector<ConfigField>& config_fields();

// The 31 keys in declaration order.
const std::vector<std::string>& config_keys();

// Each field's read normalisation of the table, in field order.
void normalize_fields_on_read(DesktopConfig& cfg);
// The page's record taken into the stored one, field by field as the table says.
void merge_page_settings(DesktopConfig& stored, const DesktopConfig& page);

// Reads a record from the text of config.json. A key missing from the text takes its
// absent value (the defaults, except use_sidecar false). Errors carry the reader's
// messages: "duplicate field `theme`", "invalid type: null, expected a string",
// "trailing characters", ...
platform::Result<DesktopConfig> config_from_text(std::string_view text);
// Reads a record from a parsed value (an object, or an array in field order).
platform::Result<DesktopConfig> config_from_json(const nlohmann::json& value);
// The same from a value handed over: its texts are moved into the record.
platform::Result<DesktopConfig> config_from_json(nlohmann::json&& value);

// All 31 keys, in declaration order; an absent token or user id is null.
nlohmann::ordered_json config_to_json(const DesktopConfig& cfg);
// The same as JSON text without white space (the page's form), written straight from the
// record: a list of hundreds of thousands of roots is not built as a JSON value first.
std::string config_to_compact_text(const DesktopConfig& cfg);
// The form of config.json: two-space indentation, no final newline (the library's pretty
// form of config_to_json's value, written straight from the record as well).
std::string config_to_pretty_text(const DesktopConfig& cfg);

}  // namespace velmora::config
