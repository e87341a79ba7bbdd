// The strict reader: nlohmann's SAX parser feeding a value builder that enforces our own rules
// (repeated keys, depth) and reports every error by line and column.
#include "json/json.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <utility>

namespace json {
namespace {

// A forward iterator over the input bytes that records how far the lexer has read, so errors our
// builder raises (which nlohmann knows nothing about) can be placed in the text too.
class CountingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}

    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        if (furthest_ != nullptr && at_ > *furthest_) *furthest_ = at_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

private:
    const char* at_ = nullptr;
    const char** furthest_ = nullptr;
};

// Places the byte at `index` (one past the end for "unexpected end of input"): lines end at
// '\n', columns count bytes, both 1-based.
void locate(std::string_view text, std::size_t index, ReadError& error) {
    if (index > text.size()) index = text.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    error.line = line;
    error.column = index - line_start + 1;
}

// Length of the valid UTF-8 sequence starting at `i`, or 0 when the byte there starts none.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte (no overlongs, no surrogates)
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return n;
}

// nlohmann quotes the bytes it last read into its messages, invalid ones included; an error text
// must itself be valid UTF-8 (it travels to the UI as JSON), so such bytes are written as <0xFF>.
std::string valid_utf8(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (const std::size_t n = utf8_sequence_length(s, i); n > 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            const auto b = static_cast<unsigned char>(s[i]);
            out += "<0x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
            out += '>';
            ++i;
        }
    }
    return out;
}

// The quoted excerpt can hold a whole string token (megabytes, or a secret); keep only its end,
// which is where the fault is.
std::string shorten_last_read(std::string message) {
    static constexpr std::string_view marker = "; last read: '";
    static constexpr std::size_t keep = 32;
    const std::size_t at = message.find(marker);
    if (at == std::string::npos) return message;
    const std::size_t start = at + marker.size();
    if (message.size() < start + 1 || message.back() != '\'') return message;
    const std::size_t length = message.size() - 1 - start;
    if (length <= keep) return message;
    std::size_t cut = message.size() - 1 - keep;
    while (cut < message.size() - 1 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) {
        ++cut;
    }
    return message.substr(0, start) + "..." + message.substr(cut);
}

// "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error ..." becomes
// "syntax error ...": the position is reported by ReadError in our own form.
std::string strip_nlohmann_prefix(std::string message) {
    if (message.rfind("[json.exception.", 0) == 0) {
        if (const std::size_t end = message.find("] "); end != std::string::npos) {
            message.erase(0, end + 2);
        }
    }
    if (message.rfind("parse error", 0) == 0) {
        if (const std::size_t colon = message.find(": "); colon != std::string::npos) {
            message.erase(0, colon + 2);
        }
    }
    return message;
}

// A string as JSON writes it, quotes and escapes included; never throws.
std::string json_text(const std::string& s) {
    return Value(s).dump(-1, ' ', false, Value::error_handler_t::replace);
}

// Builds the value from SAX events. It mirrors nlohmann's own DOM builder, plus the checks the
// strict reader adds. An error it raises makes the event return false, which stops the parse.
template <class V>
class Builder {
public:
    using number_integer_t = typename V::number_integer_t;
    using number_unsigned_t = typename V::number_unsigned_t;
    using number_float_t = typename V::number_float_t;
    using string_t = typename V::string_t;
    using binary_t = typename V::binary_t;

    Builder(ReadOptions options, bool report)
        : duplicates_(report ? Duplicates::report : options.duplicates),
          max_depth_(options.max_depth) {}

    bool null() { return put(V(nullptr)); }
    bool boolean(bool b) { return put(V(b)); }
    bool number_integer(number_integer_t n) { return put(V(n)); }
    bool number_unsigned(number_unsigned_t n) { return put(V(n)); }
    bool number_float(number_float_t n, const string_t&) { return put(V(n)); }
    bool string(string_t& s) { return put(V(std::move(s))); }
    bool binary(binary_t& b) { return put(V::binary(std::move(b))); }

    bool start_object(std::size_t) { return open(V::object()); }
    bool start_array(std::size_t) { return open(V::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        V& object = *open_.back();
        if (object.contains(name)) {
            if (duplicates_ == Duplicates::refuse) {
                return refuse("duplicate key " + json_text(name));
            }
            if (duplicates_ == Duplicates::report) note_repeated(name);
        }
        slot_ = &object[name];
        slot_token_ = name;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) {
        message_ = valid_utf8(shorten_last_read(strip_nlohmann_prefix(e.what())));
        // `position` counts bytes read, the faulty one included (and the end of input as one).
        failed_at_ = position > 0 ? position - 1 : 0;
        return false;
    }

    // Set when the builder itself refused the input; the reader then places the error where the
    // lexer had got to.
    bool refused() const { return refused_; }
    const std::string& message() const { return message_; }
    std::size_t failed_at() const { return failed_at_; }

    V take_value() { return std::move(root_); }
    std::vector<RepeatedKey> take_repeated() { return std::move(repeated_); }

private:
    // Stores a value where the container being built wants it, and returns where it now lives.
    V* place(V&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        V& container = *open_.back();
        if (container.is_array()) {
            tokens_.push_back(std::to_string(container.size()));
            container.push_back(std::move(value));
            return &container.back();
        }
        tokens_.push_back(std::move(slot_token_));
        *slot_ = std::move(value);
        return slot_;
    }

    bool put(V&& value) {
        place(std::move(value));
        if (!open_.empty()) tokens_.pop_back();
        return true;
    }

    bool open(V&& container) {
        if (open_.size() + 1 >= max_depth_) {
            return refuse("nesting too deep: " + std::to_string(max_depth_) +
                          " levels or more");
        }
        open_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        open_.pop_back();
        if (!open_.empty()) tokens_.pop_back();
        return true;
    }

    // The pointer of the object now open; tokens_[i] is where open_[i + 1] sits in open_[i].
    std::string open_object_pointer() const {
        std::string pointer;
        for (const std::string& token : tokens_) append_pointer_token(pointer, token);
        return pointer;
    }

    void note_repeated(const std::string& name) {
        std::string pointer = open_object_pointer();
        if (seen_.emplace(pointer, name).second) repeated_.push_back({std::move(pointer), name});
    }

    bool refuse(std::string message) {
        message_ = std::move(message);
        refused_ = true;
        return false;
    }

    Duplicates duplicates_;
    std::size_t max_depth_;
    V root_;
    std::vector<V*> open_;             // containers being built, outermost first
    std::vector<std::string> tokens_;  // pointer tokens of open_[1..] within their parents
    V* slot_ = nullptr;                // where the next member of the open object goes
    std::string slot_token_;
    std::vector<RepeatedKey> repeated_;
    std::set<std::pair<std::string, std::string>> seen_;
    bool refused_ = false;
    std::string message_;
    std::size_t failed_at_ = 0;
};

template <class V>
tolvane::Result<Reported<V>, ReadError> read(std::string_view text, ReadOptions options,
                                            bool report) {
    Builder<V> builder(options, report);
    const char* begin = text.data();
    const char* furthest = begin;
    const bool ok = V::sax_parse(CountingIterator(begin, &furthest),
                                 CountingIterator(begin + text.size(), nullptr), &builder,
                                 nlohmann::json::input_format_t::json, /*strict=*/true,
                                 /*ignore_comments=*/false);
    if (ok) return Reported<V>{builder.take_value(), builder.take_repeated()};

    ReadError error;
    error.message = builder.message();
    // A refusal of ours comes right after the token that caused it (a key, an opening bracket),
    // so the last byte the lexer read is that token's last byte.
    const auto consumed = static_cast<std::size_t>(furthest - begin);
    const std::size_t index =
        builder.refused() ? (consumed > 0 ? consumed - 1 : 0) : builder.failed_at();
    locate(text, index, error);
    return tolvane::Err{std::move(error)};
}

template <class V>
tolvane::Result<V, ReadError> read_value(std::string_view text, ReadOptions options) {
    auto result = read<V>(text, options, false);
    if (!result) return tolvane::Err{std::move(result).error()};
    return std::move(result.value().value);
}

// nlohmann's dump throws on a string that is not valid UTF-8; callers get a plain runtime_error
// with a message free of nlohmann's prefix.
template <class V>
std::string write(const V& value, int indent) {
    try {
        return value.dump(indent);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("cannot write JSON: " + strip_nlohmann_prefix(e.what()));
    }
}

tolvane::Err<std::string> invalid_type(const Value& v, std::string_view expected) {
    return tolvane::fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

tolvane::Err<std::string> invalid_value(const Value& v, std::string_view expected) {
    return tolvane::fail("invalid value: " + describe(v) + ", expected " + std::string(expected));
}

}  // namespace

void append_pointer_token(std::string& pointer, std::string_view token) {
    pointer += '/';
    for (const char c : token) {
        if (c == '~') {
            pointer += "~0";
        } else if (c == '/') {
            pointer += "~1";
        } else {
            pointer += c;
        }
    }
}

std::string ReadError::text() const {
    return message + " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

tolvane::Result<Value, ReadError> parse(std::string_view text, ReadOptions options) {
    return read_value<Value>(text, options);
}

tolvane::Result<Ordered, ReadError> parse_ordered(std::string_view text, ReadOptions options) {
    return read_value<Ordered>(text, options);
}

tolvane::Result<Reported<Value>, ReadError> parse_reporting(std::string_view text,
                                                           ReadOptions options) {
    return read<Value>(text, options, true);
}

tolvane::Result<Reported<Ordered>, ReadError> parse_ordered_reporting(std::string_view text,
                                                                     ReadOptions options) {
    return read<Ordered>(text, options, true);
}

std::string pretty(const Value& value) { return write(value, 2); }
std::string pretty(const Ordered& value) { return write(value, 2); }
std::string compact(const Value& value) { return write(value, -1); }
std::string compact(const Ordered& value) { return write(value, -1); }

std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::string:
            return "string " + json_text(v.get_ref<const std::string&>());
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
            return "integer `" + v.dump() + "`";
        case Value::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case Value::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Value::value_t::null:
            return "null";
        case Value::value_t::object:
            return "map";
        case Value::value_t::array:
            return "sequence";
        case Value::value_t::binary:
            return "bytes";
        case Value::value_t::discarded:
            break;
    }
    return "nothing";
}

tolvane::Result<std::string> as_string(const Value& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

tolvane::Result<bool> as_bool(const Value& v) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    return v.get<bool>();
}

tolvane::Result<std::uint64_t> as_u64(const Value& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (!v.is_number_integer()) return invalid_type(v, "u64");
    const auto n = v.get<std::int64_t>();
    if (n < 0) return invalid_value(v, "u64");
    return static_cast<std::uint64_t>(n);
}

tolvane::Result<std::uint32_t> as_u32(const Value& v) {
    if (!v.is_number_integer()) return invalid_type(v, "u32");  // true for unsigned too
    auto n = as_u64(v);
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return invalid_value(v, "u32");
    return static_cast<std::uint32_t>(*n);
}

tolvane::Result<std::int64_t> as_i64(const Value& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return invalid_value(v, "i64");
        }
        return static_cast<std::int64_t>(n);
    }
    if (!v.is_number_integer()) return invalid_type(v, "i64");
    return v.get<std::int64_t>();
}

tolvane::Result<double> as_f64(const Value& v) {
    if (!v.is_number()) return invalid_type(v, "f64");
    return v.get<double>();
}

tolvane::Result<std::string> required_string(const Value& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return tolvane::fail(std::string("missing field `") + key + "`");
    return as_string(*found);
}

tolvane::Result<std::optional<std::string>> optional_string(const Value& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<std::string>();
    auto text = as_string(*found);
    if (!text) return tolvane::fail(std::move(text).error());
    return std::optional<std::string>(std::move(text).value());
}

tolvane::Result<std::vector<std::string>> as_string_list(const Value& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const Value& item : v) {
        auto s = as_string(item);
        if (!s) return tolvane::fail(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

std::size_t depth(const Value& value, std::size_t limit) {
    if (!value.is_structured() || limit == 0) return 0;
    std::size_t deepest = 0;
    for (const auto& child : value) {
        deepest = std::max(deepest, depth(child, limit - 1));
        if (deepest + 1 >= limit) break;
    }
    return deepest + 1;
}

void merge_patch(Value& target, const Value& patch) {
    if (!target.is_object() || !patch.is_object()) {
        target = patch;
        return;
    }
    // `Value` keeps its keys in byte order, so this walk is in ascending key order.
    for (const auto& [key, value] : patch.items()) {
        if (value.is_null()) {
            target.erase(key);
        } else if (value.is_object()) {
            Value& slot = target[key];
            if (!slot.is_object()) slot = Value::object();
            merge_patch(slot, value);
        } else {
            target[key] = value;
        }
    }
}

}  // namespace json
