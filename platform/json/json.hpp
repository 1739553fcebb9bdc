#pragma once
// JSON helpers on nlohmann-json shared by every layer.
//
// Two object flavours: `nlohmann::json` keeps object keys in ascending byte order (its
// objects are std::map), which is the form of generic documents; `nlohmann::ordered_json`
// keeps insertion order, for fixed records whose field order is part of the format.
// Every dump here replaces invalid UTF-8 instead of throwing, so no text coming from
// outside can make a write or a reply fail.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"

namespace platform::json {

// Two-space indentation, one member or element per line, ": " between key and value,
// "{}" / "[]" for empty containers, non-ASCII as UTF-8, no final newline.
std::string dump_pretty(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);

// No white space at all.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

// How deep arrays and objects may nest in any JSON text the program reads (settings and
// state files, bridge messages, service answers). Deeper values are refused before they
// are built: dumping, converting or copying them recurses once per level.
inline constexpr std::size_t kMaxDepth = 512;

// Checks the nesting of a JSON text without parsing it (strings are skipped, so brackets
// inside them do not count). Answers the error text for a text nested deeper than
// `max_depth`: "JSON nested deeper than 512 levels".
Result<void> check_depth(std::string_view text, std::size_t max_depth = kMaxDepth);

// Parses a whole text as one JSON value; white space may follow it, nothing else.
// The error text is the parser's message, or check_depth's. Takes and refuses exactly what
// nlohmann's parser does, with the same value, but reads the plain runs of strings in bulk
// (a 10 MB string argument of a bridge call in milliseconds rather than most of a second).
Result<nlohmann::json> parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// Whether parse() would take the text, found without building its value.
bool accepts(std::string_view text, std::size_t max_depth = kMaxDepth);

// parse() of a text whose top-level value is an object, keeping only the members whose key
// `picked` answers true for; the others are checked as parse() checks them but never built,
// so a reader of a few small members of a large document pays little more than a look at
// its text. The text is taken and refused as parse() does, with the same error text; a
// top-level value that is not an object is given whole.
Result<nlohmann::json> parse_picked(std::string_view text, const std::function<bool(std::string_view key)>& picked,
                                    std::size_t max_depth = kMaxDepth);

// A reader of one JSON text front to back, value by value, for a reader that keeps a few
// parts of a large text in a form of its own and only checks the rest: the grammar, the
// values and the nesting limit are parse()'s, so whatever a walk with it reads to the end
// (finish() true) parse() takes too, with the same values. It takes no byte-order mark
// before the value and no NUL byte after it (the library takes both): a reader that must
// take every text parse() takes reads a refused one again with parse(). After any call
// answers false because the text is not taken there, the cursor is spent and failed() holds.
//
//     Cursor c(text);
//     if (!c.enter_object()) ...
//     std::string key;
//     while (c.next_member(key)) { if (key == "a") c.read_value(a); else c.skip_value(); }
//     if (c.failed() || !c.finish()) ...
class Cursor {
public:
    explicit Cursor(std::string_view text, std::size_t max_depth = kMaxDepth);
    ~Cursor();
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    // What the value at the cursor starts as (white space before it is passed over); `none`
    // at the end of the text or at a character no value starts with.
    enum class Kind { none, object, array, string, number, literal };
    Kind peek();

    // Into the object at the cursor ("{"): false when there is none, or it would nest too deep.
    bool enter_object();
    // The next member of the object entered last: true with its key (escapes read), the
    // cursor at its value, which must then be read or skipped; false after the object's
    // closing "}", or when the text is not taken (failed()).
    bool next_member(std::string& key);
    // The value at the cursor, built whole, or only checked.
    bool read_value(nlohmann::json& out);
    bool skip_value();
    // Only white space is left after the value read.
    bool finish();
    bool failed() const { return failed_; }

    class Reader;

private:
    bool fail();
    bool begin_value();
    std::unique_ptr<Reader> reader_;
    std::vector<bool> open_;  // the objects entered and not yet closed: whether a member was read
    bool started_ = false;    // the top-level value was begun
    bool failed_ = false;
};

// The compact form of a JSON text that parse() would accept (the same checks, without
// building the value): the text with the white space between its tokens removed, made in
// place in `text`. Nothing (and `text` left as it was) when parse() would refuse it.
// The page reads the compact text as the same value as the parsed one written compact.
bool compact_in_place(std::string& text, std::size_t max_depth = kMaxDepth);

// Appends `text` as a JSON string, written as dump_compact writes it (the quotation mark,
// the backslash and control characters escaped, non-ASCII as UTF-8, invalid UTF-8
// replaced).
void append_string(std::string& out, std::string_view text);

// A scalar as text: booleans as true/false, integers in decimal, other numbers in the
// shortest form that reads back as the same double, without exponent and without a
// fraction when whole (2.0 -> "2", 1.8446744073709552e19 -> "18446744073709552000");
// strings as they are; null, arrays and objects give nothing.
std::optional<std::string> value_to_string(const nlohmann::json& value);

// The shortest round-trip decimal form of a double, without exponent.
std::string double_to_plain_string(double value);

}  // namespace platform::json
