// Strict field reads and the direct compact writer of the transcript's line formats.
#include "transcript/record_fields.h"

#include <limits>
#include <stdexcept>

#include "ground/utf8.h"
#include "json/escape.h"

namespace transcript::fields {

// Turns JSON values into typed ones and typed values back into compact JSON text. The single-value
// readers answer a Result, so a refused value comes back as an error message, and Fields looks up
// keys in an object it points to. ObjectWriter builds one object in a single string: its adders
// call key() for the comma and the name, then append the value, until finish() closes the brace
// and hands the string over.
tolvane::Result<std::string> text(const json& v) { return ::json::as_string(v); }
tolvane::Result<bool> boolean(const json& v) { return ::json::as_bool(v); }
tolvane::Result<std::uint64_t> u64(const json& v) { return ::json::as_u64(v); }
tolvane::Result<std::uint32_t> u32(const json& v) { return ::json::as_u32(v); }
// Reads 64 bits first so the range is tested before narrowing: 65535 passes, while 65536 is
// refused instead of wrapping to 0 in the cast.
tolvane::Result<std::uint16_t> u16(const json& v) {
    auto wide = ::json::as_u64(v);
    if (!wide) return tolvane::fail(wide.error());
    if (*wide > std::numeric_limits<std::uint16_t>::max())
        return tolvane::fail("invalid value: integer `" + std::to_string(*wide) + "`, expected u16");
    return static_cast<std::uint16_t>(*wide);
}
tolvane::Result<json> any(const json& v) { return v; }
tolvane::Result<std::vector<std::string>> text_list(const json& v) { return ::json::as_string_list(v); }

// Keeps a pointer to `v`, not a copy, so the value must outlive the reader. For a non-object the
// pointer stays null and the error is set at once.
Fields::Fields(const json& v, std::string_view what) {
    if (v.is_object()) {
        object_ = &v;
    } else {
        error_ = "invalid type: " + ::json::describe(v) + ", expected " + std::string(what);
    }
}

const json* Fields::find(std::string_view key) const {
    if (!object_) return nullptr;
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
}

bool Fields::has(std::string_view key) const { return find(key) != nullptr; }

const json* Fields::present(std::string_view key) const {
    const json* v = find(key);
    return v && !v->is_null() ? v : nullptr;
}

namespace {

// Appends the JSON string literal of `s` to `out`, which first makes room for all of it (one
// allocation even for a text of hundreds of MiB, and room for a record's closing bytes).
void append_json_string(std::string& out, std::string_view s) {
    std::size_t escaped = 0;
    for (const char c : s) escaped += ::json::needs_escape(static_cast<unsigned char>(c)) ? 6 : 1;
    out.reserve(out.size() + escaped + 2 + 64);
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t len = utf8::sequence_length(s, i);
            // By the time this throws, the opening quote and the text before the bad byte are
            // already in `out`, so the half-written result must be dropped.
            if (len == 0)
                throw std::runtime_error("cannot write JSON: invalid UTF-8 byte at index " + std::to_string(i));
            out.append(s.substr(i, len));
            i += len;
            continue;
        }
        if (::json::needs_escape(c))
            ::json::append_escape(out, c);
        else
            out += static_cast<char>(c);
        ++i;
    }
    out += '"';
}

}  // namespace

std::string json_string(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

// The comma goes before a key, so nothing has to be removed at the end. `k` is not escaped: a
// quote or backslash in it would break the object.
void ObjectWriter::key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += k;  // keys are the formats' own ASCII names
    out_ += "\":";
}

ObjectWriter& ObjectWriter::text(std::string_view k, std::string_view value) {
    key(k);
    append_json_string(out_, value);
    return *this;
}

ObjectWriter& ObjectWriter::u64(std::string_view k, std::uint64_t value) {
    key(k);
    out_ += std::to_string(value);
    return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool value) {
    key(k);
    out_ += value ? "true" : "false";
    return *this;
}

// The text is appended unchecked, so it must be one complete JSON value; an empty text would leave
// the key without a value.
ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view compact_json) {
    key(k);
    out_ += compact_json;
    return *this;
}

std::string text_of_text(const std::string& v) { return json_string(v); }
std::string text_of_u64(const std::uint64_t& v) { return std::to_string(v); }
std::string text_of_u32(const std::uint32_t& v) { return std::to_string(v); }
std::string text_of_u16(const std::uint16_t& v) { return std::to_string(v); }
std::string text_of_bool(const bool& v) { return v ? "true" : "false"; }
std::string text_of_any(const json& v) { return ::json::compact(v); }
std::string text_of_text_list(const std::vector<std::string>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += json_string(values[i]);
    }
    out += ']';
    return out;
}
nlohmann::ordered_json show_text(const std::string& v) { return v; }
nlohmann::ordered_json show_u64(const std::uint64_t& v) { return v; }
nlohmann::ordered_json show_u32(const std::uint32_t& v) { return v; }
nlohmann::ordered_json show_u16(const std::uint16_t& v) { return v; }
nlohmann::ordered_json show_bool(const bool& v) { return v; }
nlohmann::ordered_json show_any(const json& v) { return nlohmann::ordered_json(v); }
nlohmann::ordered_json show_text_list(const std::vector<std::string>& v) { return v; }

// Moves the buffer out, so the writer is spent afterwards. With no key added the result is `{}`.
std::string ObjectWriter::finish() && {
    out_ += '}';
    return std::move(out_);
}

}  // namespace transcript::fields
