/*
 * Turns a JSON object or array into a row of values laid out in the order of a schema's fields, or
 * gives an error text for the first thing that does not fit. Text and ready-made values enter
 * through different functions, but both are broken into key/value pairs or positional elements and
 * end in read_members or read_elements. Those start from the fields' absent values and pass what
 * they find through read_field, which checks it against the field's kind. No state is kept between
 * calls.
 */
#include "platform/json/record.hpp"

#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include "platform/json/json.hpp"

namespace platform::json {

namespace {

const char* expectation(FieldKind kind) {
    switch (kind) {
        case FieldKind::text:
        case FieldKind::optional_text: return "a string";
        case FieldKind::boolean: return "a boolean";
        case FieldKind::text_list: return "a sequence";
        case FieldKind::int32: return "i32";
        case FieldKind::uint32: return "u32";
    }
    return "a value";
}

// For a value of the wrong JSON kind; invalid_value is for an integer that has the right kind but
// lies outside the field's range.
Error invalid_type(const nlohmann::json& found, std::string_view expected) {
    return fail("invalid type: " + describe_value(found) + ", expected " + std::string(expected));
}

Error invalid_value(const nlohmann::json& found, std::string_view expected) {
    return fail("invalid value: " + describe_value(found) + ", expected " + std::string(expected));
}

// Checks one value against its field's kind; the value comes back (moved) in the field's form.
Result<nlohmann::json> read_field(const Field& field, nlohmann::json&& v) {
    switch (field.kind) {
        case FieldKind::text:
            if (v.is_string()) return std::move(v);
            return invalid_type(v, expectation(field.kind));
        case FieldKind::optional_text:
            // An explicit null is kept as null here, while a key left out gives the field's absent
            // value. A plain text field refuses null.
            if (v.is_string() || v.is_null()) return std::move(v);
            return invalid_type(v, expectation(field.kind));
        case FieldKind::boolean:
            if (v.is_boolean()) return std::move(v);
            return invalid_type(v, expectation(field.kind));
        case FieldKind::text_list: {
            if (!v.is_array()) return invalid_type(v, expectation(field.kind));
            // One bad item refuses the whole list, and the error describes that item, not the
            // list.
            for (const auto& item : v)
                if (!item.is_string()) return invalid_type(item, "a string");
            return std::move(v);
        }
        case FieldKind::int32:
        case FieldKind::uint32: {
            // The test is on the stored kind, so 2.0 is refused as a floating point even though it
            // is whole.
            if (!v.is_number_integer()) return invalid_type(v, expectation(field.kind));
            const bool is_signed = field.kind == FieldKind::int32;
            const std::int64_t lo = is_signed ? std::numeric_limits<std::int32_t>::min() : 0;
            const std::int64_t hi = is_signed ? std::numeric_limits<std::int32_t>::max()
                                              : static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
            // The library's parser stores non-negative integers as unsigned and negative ones as
            // signed, so both forms arrive here. The bound is checked before the cast:
            // 18446744073709551615 cast first would become -1 and pass as an int32.
            if (v.is_number_unsigned()) {
                auto u = v.get<std::uint64_t>();
                if (u > static_cast<std::uint64_t>(hi)) return invalid_value(v, expectation(field.kind));
                // Both branches give back a signed 64-bit integer, wide enough for either range,
                // so readers of the record meet one integer form.
                return nlohmann::json(static_cast<std::int64_t>(u));
            }
            auto i = v.get<std::int64_t>();
            if (i < lo || i > hi) return invalid_value(v, expectation(field.kind));
            return nlohmann::json(i);
        }
    }
    return invalid_type(v, expectation(field.kind));
}

// One slot per field, at the field's own index. A field missing from the input simply keeps this
// value, so absence is not an error here.
RecordValues absent_values(const RecordSchema& schema) {
    RecordValues out;
    out.reserve(schema.fields.size());
    for (const auto& f : schema.fields) out.push_back(f.absent);
    return out;
}

// Reads object members in their order of appearance (their values are moved out);
// `members` may hold a key twice when it comes from a text.
Result<RecordValues> read_members(const RecordSchema& schema, std::vector<std::pair<std::string, nlohmann::json>>& members) {
    RecordValues out = absent_values(schema);
    std::vector<bool> seen(schema.fields.size(), false);
    for (auto& [key, value] : members) {
        // A key that matches no field falls out of this loop and is ignored, even when repeated.
        for (std::size_t i = 0; i < schema.fields.size(); ++i) {
            if (schema.fields[i].key != key) continue;
            // Tested before the value is read, so {"a":1,"a":2} reports the duplicate whatever the
            // type of the second value.
            if (seen[i]) return fail("duplicate field `" + key + "`");
            seen[i] = true;
            auto r = read_field(schema.fields[i], std::move(value));
            if (!r) return std::move(r).take_error();
            out[i] = std::move(r.value());
            break;
        }
    }
    return out;
}

Result<RecordValues> read_elements(const RecordSchema& schema, std::vector<nlohmann::json>& elements) {
    RecordValues out = absent_values(schema);
    // A short array fills the leading fields and leaves the rest absent: two elements for four
    // fields set slots 0 and 1. Both callers refuse longer arrays beforehand.
    for (std::size_t i = 0; i < elements.size() && i < schema.fields.size(); ++i) {
        auto r = read_field(schema.fields[i], std::move(elements[i]));
        if (!r) return std::move(r).take_error();
        out[i] = std::move(r.value());
    }
    return out;
}

}  // namespace

std::string describe_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case nlohmann::json::value_t::number_float: {
            auto text = double_to_plain_string(value.get<double>());
            // Whole doubles come without a fraction, so 2.0 arrives as "2" and gets ".0" back to
            // read differently from an integer. A text holding N or i, as NaN and inf do, is not
            // digits and stays as it is.
            if (text.find('.') == std::string::npos && text.find_first_of("Ni") == std::string::npos) text += ".0";
            return "floating point `" + text + "`";
        }
        case nlohmann::json::value_t::string: return "string " + dump_compact(value);
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

Result<RecordValues> read_record_value(const RecordSchema& schema, const nlohmann::json& value) {
    // The temporary copy selects the rvalue overload, which handles arrays and words the error for
    // scalars.
    if (!value.is_object()) return read_record_value(schema, nlohmann::json(value));
    // Only the record's own members are copied: the others would be skipped anyway.
    nlohmann::json known = nlohmann::json::object();
    for (const auto& f : schema.fields)
        if (auto it = value.find(f.key); it != value.end()) known[f.key] = *it;
    return read_record_value(schema, std::move(known));
}

Result<RecordValues> read_record_value(const RecordSchema& schema, nlohmann::json&& value) {
    if (value.is_object()) {
        std::vector<std::pair<std::string, nlohmann::json>> members;
        // Map keys are const, so they are copied while the values are moved out. Members come in
        // ascending key order, so with several bad fields the first error can differ from the one
        // read_record_text gives for the same content.
        for (auto& [k, v] : value.get_ref<nlohmann::json::object_t&>()) members.emplace_back(k, std::move(v));
        return read_members(schema, members);
    }
    if (value.is_array()) {
        if (value.size() > schema.fields.size())
            return fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
        auto& items = value.get_ref<nlohmann::json::array_t&>();
        std::vector<nlohmann::json> elements(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        return read_elements(schema, elements);
    }
    return invalid_type(value, schema.name);
}

Result<RecordValues> read_record_text(const RecordSchema& schema, std::string_view text) {
    // The parser's callback sees every top-level member in order, duplicates included,
    // which the finished DOM would hide (it keeps only the last member of a name). Each
    // member's value is moved out as it completes and left out of the DOM, so no value is
    // ever copied.
    std::vector<std::pair<std::string, nlohmann::json>> members;
    std::vector<nlohmann::json> elements;
    // Set before any member arrives; tells the callback whether a finished depth 1 value belongs
    // to the last key or is an array element.
    bool top_is_object = false;
    auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (depth == 0 && event == E::object_start) top_is_object = true;
        // Depth 1 is directly inside the top-level container. Deeper values are kept so that their
        // parent is complete when it ends: in {"a":[1,2]} the 1 and 2 pass at depth 2, then the
        // array's end at depth 1 hands over [1,2].
        if (depth != 1) return true;
        if (event == E::key) {
            // The key comes before its value, so an empty slot is added now and filled by the next
            // value that completes at this depth.
            members.emplace_back(parsed.get<std::string>(), nlohmann::json());
        } else if (event == E::value || event == E::object_end || event == E::array_end) {
            if (top_is_object) {
                if (!members.empty()) members.back().second = std::move(parsed);
            } else {
                elements.push_back(std::move(parsed));
            }
            // False makes the parser drop the value just moved from. The finished DOM then serves
            // for its kind, or to describe a top-level scalar.
            return false;
        }
        return true;
    };
    if (auto depth = check_depth(text); !depth) return std::move(depth).take_error();
    nlohmann::json whole;
    try {
        // The whole text is parsed before any field is checked, so a syntax error near the end
        // wins over a wrong type near the start.
        whole = nlohmann::json::parse(text.begin(), text.end(), callback);
    } catch (const nlohmann::json::parse_error& e) {
        std::string what = e.what();
        // Recognised by the library's own message wording; a change to that wording would let the
        // raw parser message through instead.
        if (what.find("expected end of input") != std::string::npos) return fail("trailing characters");
        return fail(what);
    } catch (const nlohmann::json::exception& e) {
        // Covers errors that are not about syntax, such as a number too large for a double
        // (1e999).
        return fail(e.what());
    }
    if (whole.is_object()) return read_members(schema, members);
    if (whole.is_array()) {
        // The count is known only after parsing, and the message differs from the invalid length
        // one given for a ready-made array.
        if (elements.size() > schema.fields.size()) return fail("trailing characters");
        return read_elements(schema, elements);
    }
    return invalid_type(whole, schema.name);
}

}  // namespace platform::json
