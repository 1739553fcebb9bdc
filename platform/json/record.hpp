#pragma once
// A strict reader for fixed JSON records: a list of typed fields, read from a JSON object
// (by key) or a JSON array (by position), from text or from an already parsed value.
//
//  - unknown keys are skipped with their values; keys match case-sensitively;
//  - a known key given twice in a text fails with "duplicate field `key`";
//  - a value of the wrong kind fails with "invalid type: <found>, expected <wanted>",
//    an integer out of range with "invalid value: <found>, expected <wanted>";
//  - a field not given takes the field's absent value;
//  - an array longer than the record fails with "invalid length N, expected fewer
//    elements in array" (from a parsed value) or "trailing characters" (from a text);
//  - anything but white space after the value in a text fails with "trailing characters";
//  - a top-level value that is neither object nor array fails with
//    "invalid type: <found>, expected <record name>".
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"

namespace platform::json {

enum class FieldKind {
    text,           // a JSON string
    optional_text,  // a JSON string, or null
    boolean,        // true or false
    text_list,      // an array of strings
    int32,          // an integer within the signed 32-bit range
    uint32,         // an integer within the unsigned 32-bit range
};

struct Field {
    std::string key;
    FieldKind kind;
    nlohmann::json absent;  // the value a missing key reads as
};

struct RecordSchema {
    std::string name;  // used in the top-level type message, e.g. "struct Settings"
    std::vector<Field> fields;
};

// One value per field, in field order, each of the field's kind (null for an absent
// optional text).
using RecordValues = std::vector<nlohmann::json>;

Result<RecordValues> read_record_text(const RecordSchema& schema, std::string_view text);
Result<RecordValues> read_record_value(const RecordSchema& schema, const nlohmann::json& value);
// The same from a value handed over: the record's values are moved out of it, not copied.
Result<RecordValues> read_record_value(const RecordSchema& schema, nlohmann::json&& value);

// How the record reader names a found value in its messages: `null`, "boolean `true`",
// "integer `-1`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe_value(const nlohmann::json& value);

}  // namespace platform::json
