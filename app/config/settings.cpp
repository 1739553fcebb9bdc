#include "app/config/settings.hpp"

#include <algorithm>
#include <type_traits>

#include "app/config/api_base.hpp"
#include "app/config/config.hpp"
#include "app/config/paths.hpp"
#include "app/config/unicode.hpp"
#include "platform/json/json.hpp"
#include "platform/json/record.hpp"

namespace velmora::config {

namespace pj = platform::json;

namespace {

using C = DesktopConfig;

// Builds one row: the member is named once, and the normalisers are typed by it.
template <typename T>
class Row {
public:
    Row(std::string key, T C::*member) : member_(member) {
        row_.key = std::move(key);
        row_.member = member;
        row_.on_save = [member](C& stored, const C& page) { stored.*member = page.*member; };
    }
    Row& absent(nlohmann::json value) {
        row_.absent = std::move(value);
        return *this;
    }
    // read_cfg passes the stored value through `fix`.
    template <typename F>
    Row& on_read(F fix) {
        row_.on_read = [m = member_, fix](C& c) { c.*m = fix(c.*m); };
        return *this;
    }
    // save_settings stores `fix` of the page's value.
    template <typename F>
    Row& on_save(F fix) {
        row_.on_save = [m = member_, fix](C& stored, const C& page) { stored.*m = fix(page.*m); };
        return *this;
    }
    // save_settings keeps the stored value; the page's is ignored.
    Row& kept_on_save() {
        row_.on_save = nullptr;
        return *this;
    }
    operator ConfigField() const { return row_; }

private:
    T C::*member_;
    ConfigField row_;
};

template <typename T>
Row<T> field(std::string key, T C::*member) {
    return Row<T>(std::move(key), member);
}

// A text of white space only reads as the default record's value.
std::string root_or_default(const std::string& text) {
    return trim_unicode(text).empty() ? default_root() : text;
}
std::string canonical_base_or_default(const std::string& text) {
    return normalize_base(trim_unicode(text).empty() ? std::string(kDefaultApiBase) : text);
}
std::string canonical_base(const std::string& text) { return normalize_base(text); }
std::string close_behavior(const std::string& text) { return normalize_close_behavior(text); }
std::string avatar_emoji(const std::string& text) { return normalize_avatar_emoji(text); }

// A stored 0 reads as the default record's value.
auto zero_as(std::uint32_t C::*member) {
    return [member](std::uint32_t v) { return v == 0 ? C{}.*member : v; };
}
auto clamped(std::uint32_t lo, std::uint32_t hi) {
    return [lo, hi](std::uint32_t v) { return std::clamp(v, lo, hi); };
}

std::vector<ConfigField> make_fields() {
    std::vector<ConfigField> f;
    // Stored as the page gives it, even when empty: the next read_cfg reads a blank base
    // as the default API base.
    f.push_back(field("base_url", &C::base_url).on_read(canonical_base_or_default).on_save(canonical_base));
    f.push_back(field("auth_token", &C::auth_token).kept_on_save());
    f.push_back(field("user_id", &C::user_id).kept_on_save());
    f.push_back(field("root_path", &C::root_path).on_read(root_or_default));
    f.push_back(field("root_paths", &C::root_paths));
    f.push_back(field("polling_sec", &C::polling_sec).kept_on_save());
    f.push_back(field("notify", &C::notify));
    f.push_back(field("include_own_activities", &C::include_own_activities));
    f.push_back(field("auto_start_sync", &C::auto_start_sync));
    f.push_back(field("minimize_on_launch", &C::minimize_on_launch));
    f.push_back(field("close_behavior", &C::close_behavior).on_read(close_behavior).on_save(close_behavior));
    f.push_back(field("close_behavior_prompted", &C::close_behavior_prompted));
    f.push_back(field("notif_aggregate_enabled", &C::notif_aggregate_enabled));
    f.push_back(field("notif_os_summary_enabled", &C::notif_os_summary_enabled));
    f.push_back(field("notif_bundle_window_sec", &C::notif_bundle_window_sec)
                    .on_read(zero_as(&C::notif_bundle_window_sec))
                    .on_save(clamped(30, 3600)));
    f.push_back(field("notif_popup_cooldown_sec", &C::notif_popup_cooldown_sec)
                    .on_read(zero_as(&C::notif_popup_cooldown_sec))
                    .on_save(clamped(60, 86400)));
    f.push_back(field("analytics_opt_in", &C::analytics_opt_in));
    f.push_back(field("diagnostics_opt_in", &C::diagnostics_opt_in));
    // A file written before this field existed means the agent was not chosen.
    f.push_back(field("use_sidecar", &C::use_sidecar).absent(false));
    f.push_back(field("mirror_remote_deletes", &C::mirror_remote_deletes));
    f.push_back(field("confirm_remote_deletes", &C::confirm_remote_deletes));
    f.push_back(field("delete_to_trash", &C::delete_to_trash));
    f.push_back(field("include_own_documents_in_feedback", &C::include_own_documents_in_feedback));
    f.push_back(field("default_publish", &C::default_publish));
    f.push_back(field("skip_intro", &C::skip_intro));
    // The appearance texts are stored as given, without any check of their values.
    f.push_back(field("theme", &C::theme));
    f.push_back(field("density", &C::density));
    f.push_back(field("accent", &C::accent));
    f.push_back(field("motion", &C::motion));
    f.push_back(field("avatar_emoji", &C::avatar_emoji).on_read(avatar_emoji).on_save(avatar_emoji));
    f.push_back(field("use_keychain", &C::use_keychain));
    return f;
}

// The reader's kind of each C++ member type.
pj::FieldKind kind_of(const ConfigMember& member) {
    struct {
        pj::FieldKind operator()(std::string C::*) const { return pj::FieldKind::text; }
        pj::FieldKind operator()(std::optional<std::string> C::*) const { return pj::FieldKind::optional_text; }
        pj::FieldKind operator()(TextList C::*) const { return pj::FieldKind::text_list; }
        pj::FieldKind operator()(bool C::*) const { return pj::FieldKind::boolean; }
        pj::FieldKind operator()(std::int32_t C::*) const { return pj::FieldKind::int32; }
        pj::FieldKind operator()(std::uint32_t C::*) const { return pj::FieldKind::uint32; }
    } kind;
    return std::visit(kind, member);
}

// A field's value as JSON (null for an absent optional text).
template <typename Json>
Json field_value(const C& c, const ConfigMember& member) {
    return std::visit(
        [&](auto m) -> Json {
            const auto& v = c.*m;
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::optional<std::string>>) {
                if (!v) return nullptr;
                return *v;
            } else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, TextList>) {
                return Json(v.items());
            } else {
                return v;
            }
        },
        member);
}

// Sets a field from a value the record reader has checked against the field's kind; texts
// are moved out of the value.
void set_field(C& c, const ConfigMember& member, nlohmann::json& value) {
    std::visit(
        [&](auto m) {
            using T = std::decay_t<decltype(c.*m)>;
            if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                c.*m = value.is_null() ? std::nullopt
                                       : std::optional<std::string>(std::move(value.get_ref<std::string&>()));
            } else if constexpr (std::is_same_v<T, std::string>) {
                c.*m = std::move(value.get_ref<std::string&>());
            } else if constexpr (std::is_same_v<T, TextList>) {
                std::vector<std::string> list;
                list.reserve(value.size());
                for (auto& e : value) list.push_back(std::move(e.get_ref<std::string&>()));
                c.*m = TextList(std::move(list));
            } else {
                c.*m = value.get<T>();
            }
        },
        member);
}

// The reader's schema: each field's key, kind and absent value, now (the default root
// follows HOME).
pj::RecordSchema make_schema() {
    const C defaults = C::defaults();
    pj::RecordSchema schema{"struct DesktopConfig", {}};
    for (const auto& f : config_fields())
        schema.fields.push_back({f.key, kind_of(f.member), f.absent ? *f.absent : field_value<nlohmann::json>(defaults, f.member)});
    return schema;
}

C from_values(pj::RecordValues& values) {
    C c;
    const auto& fields = config_fields();
    for (std::size_t i = 0; i < fields.size(); ++i) set_field(c, fields[i].member, values[i]);
    return c;
}

}  // namespace

const std::vector<ConfigField>& config_fields() {
    static const std::vector<ConfigField> fields = make_fields();
    return fields;
}

void normalize_fields_on_read(DesktopConfig& cfg) {
    for (const auto& f : config_fields())
        if (f.on_read) f.on_read(cfg);
}

void merge_page_settings(DesktopConfig& stored, const DesktopConfig& page) {
    for (const auto& f : config_fields())
        if (f.on_save) f.on_save(stored, page);
}

DesktopConfig DesktopConfig::defaults() {
    DesktopConfig c;
    c.base_url = std::string(kDefaultApiBase);
    c.root_path = default_root();
    c.root_paths = {default_root()};
    return c;
}

const std::vector<std::string>& config_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        for (const auto& f : config_fields()) out.push_back(f.key);
        return out;
    }();
    return keys;
}

platform::Result<DesktopConfig> config_from_text(std::string_view text) {
    auto values = pj::read_record_text(make_schema(), text);
    if (!values) return std::move(values).take_error();
    return from_values(*values);
}

platform::Result<DesktopConfig> config_from_json(const nlohmann::json& value) {
    auto values = pj::read_record_value(make_schema(), value);
    if (!values) return std::move(values).take_error();
    return from_values(*values);
}

platform::Result<DesktopConfig> config_from_json(nlohmann::json&& value) {
    auto values = pj::read_record_value(make_schema(), std::move(value));
    if (!values) return std::move(values).take_error();
    return from_values(*values);
}

nlohmann::ordered_json config_to_json(const DesktopConfig& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& f : config_fields()) j[f.key] = field_value<nlohmann::ordered_json>(c, f.member);
    return j;
}

namespace {

// The record's text written straight from its fields, as the library writes
// config_to_json's value: compact (`pretty` false) or with two-space indentation, one
// member or root per line. A list of hundreds of thousands of roots is not built as a JSON
// value first (which doubled the time of writing the settings file); every other field is
// a scalar, whose text is the same in both forms.
std::string record_text(const DesktopConfig& c, bool pretty) {
    std::size_t roots = 0;
    for (const auto& r : c.root_paths) roots += r.size() + (pretty ? 8 : 3);
    const char* const member_gap = pretty ? ",\n  " : ",";
    const char* const root_gap = pretty ? ",\n    " : ",";
    std::string out;
    out.reserve(roots + 2048);
    out += pretty ? "{\n  " : "{";
    bool first = true;
    for (const auto& f : config_fields()) {
        if (!first) out += member_gap;
        first = false;
        pj::append_string(out, f.key);
        out += pretty ? ": " : ":";
        if (const auto* list = std::get_if<TextList C::*>(&f.member)) {
            const TextList& items = c.*(*list);
            if (items.empty()) {
                out += "[]";
                continue;
            }
            out += pretty ? "[\n    " : "[";
            bool first_root = true;
            for (const auto& r : items) {
                if (!first_root) out += root_gap;
                first_root = false;
                pj::append_string(out, r);
            }
            out += pretty ? "\n  ]" : "]";
        } else {
            out += pj::dump_compact(field_value<nlohmann::ordered_json>(c, f.member));
        }
    }
    if (first) return "{}";
    out += pretty ? "\n}" : "}";
    return out;
}

}  // namespace

std::string config_to_compact_text(const DesktopConfig& c) { return record_text(c, false); }

std::string config_to_pretty_text(const DesktopConfig& cfg) { return record_text(cfg, true); }

}  // namespace velmora::config
