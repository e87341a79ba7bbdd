// The one strict JSON reader of the core, the two writers, and strict typed reads of values.
//
// Every state file and every wire line (bridge frames, sidecar lines) is read here; no component
// writes a second reader. Values are nlohmann's `json` (keys kept in byte order) or `ordered_json`
// (keys kept in the order read). All functions are pure and safe to call from any thread.
// Nothing throws except the writers, on a string that is not valid UTF-8 (see `pretty`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

namespace json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// What the reader does with a key repeated within one object.
enum class Duplicates {
    refuse,     // the read fails, naming the key
    keep_last,  // the later value replaces the earlier one
    report,     // keep_last, and the repeated keys are listed beside the value
};

struct ReadOptions {
    Duplicates duplicates = Duplicates::refuse;
    // A value nested this many levels deep or deeper is refused (the outermost array or object
    // is level 1).
    std::size_t max_depth = 128;
};

// A read failure. `line` and `column` are 1-based and point at (or just after) the offending
// byte; lines end at '\n' and columns count bytes. `message` says what was wrong. `text()` is the
// display form: "<message> at line L, column C".
struct ReadError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
    std::string text() const;
};

// A key seen more than once in one object: the object's JSON pointer ("" for the root) and the key.
// Listed once per object and key, in the order first repeated.
struct RepeatedKey {
    std::string object_pointer;
    std::string key;
};

// Appends one reference token to a JSON pointer: "/" and the token, with '~' and '/' escaped as
// "~0" and "~1" (the form `RepeatedKey::object_pointer` is written in).
void append_pointer_token(std::string& pointer, std::string_view token);

template <class V>
struct Reported {
    V value;
    std::vector<RepeatedKey> repeated;
};

// Reads one JSON text. The whole input must be one value, optionally surrounded by white space.
// Numbers keep their kind: `1` is unsigned, `-1` signed, `1.0` and `1e3` floats. Invalid UTF-8,
// lone surrogate escapes and control characters in strings are errors.
tolvane::Result<Value, ReadError> parse(std::string_view text, ReadOptions options = {});
tolvane::Result<Ordered, ReadError> parse_ordered(std::string_view text, ReadOptions options = {});
// With Duplicates::report semantics whatever `options.duplicates` says.
tolvane::Result<Reported<Value>, ReadError> parse_reporting(std::string_view text,
                                                           ReadOptions options = {});
tolvane::Result<Reported<Ordered>, ReadError> parse_ordered_reporting(std::string_view text,
                                                                     ReadOptions options = {});

// Pretty form for state files: two-space indent, no trailing newline. Both writers throw
// std::runtime_error ("cannot write JSON: ...") on a string that is not valid UTF-8: such a value
// can only come from code that built it from raw bytes (the reader never yields one), and writing
// it lossily would corrupt a file or a wire line silently.
std::string pretty(const Value& value);
std::string pretty(const Ordered& value);
// Compact form for wire lines: no white space, no newline.
std::string compact(const Value& value);
std::string compact(const Ordered& value);

// Strict typed reads of a value, for command arguments and record decoders. Each refuses a value
// of another kind with a message in the form "invalid type: <what was found>, expected <what>"
// or "invalid value: <what was found>, expected <what>" (for example `-1` where an unsigned
// number is expected: "invalid value: integer `-1`, expected u64"). Floats are never taken as
// integers; integers are taken as floats.
tolvane::Result<std::string> as_string(const Value& v);
tolvane::Result<bool> as_bool(const Value& v);
tolvane::Result<std::uint64_t> as_u64(const Value& v);
tolvane::Result<std::uint32_t> as_u32(const Value& v);
tolvane::Result<std::int64_t> as_i64(const Value& v);
tolvane::Result<double> as_f64(const Value& v);
tolvane::Result<std::vector<std::string>> as_string_list(const Value& v);

// Text members of an object, for record decoders: a required one fails with "missing field
// `<key>`" when absent and with `as_string`'s text when not a string (null included); an optional
// one is none when absent or null.
tolvane::Result<std::string> required_string(const Value& object, const char* key);
tolvane::Result<std::optional<std::string>> optional_string(const Value& object, const char* key);

// Levels of arrays and objects in `value`, the outermost counting as one (a scalar has none),
// counted no further than `limit`: the answer is the smaller of the depth and `limit`, so an
// absurdly deep value costs no more than one just too deep.
std::size_t depth(const Value& value, std::size_t limit);

// Merges `patch` into `target` in place (JSON Merge Patch): when both are objects, each member of
// the patch, in ascending key order, removes the key when null, merges into an object (made empty
// first when the target has none there), or else replaces the value; otherwise the target becomes
// the patch.
void merge_patch(Value& target, const Value& patch);

// A short description of a value as the messages above write it: "string \"x\"", "integer `-1`",
// "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe(const Value& v);

}  // namespace json
