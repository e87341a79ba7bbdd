// Internal to the transcript records: strict reads of an object's fields with the decoder's
// messages ("missing field `x`", "invalid type: ..., expected ..."), and a direct compact writer
// that puts keys in the order the formats fix.
//
// Thread-safety: each reader and writer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "lib/result.h"

namespace transcript::fields {

using nlohmann::json;

// Readers of single values; each refuses null like any other wrong type.
tolvane::Result<std::string> text(const json& v);
tolvane::Result<bool> boolean(const json& v);
tolvane::Result<std::uint64_t> u64(const json& v);
tolvane::Result<std::uint32_t> u32(const json& v);
tolvane::Result<std::uint16_t> u16(const json& v);
tolvane::Result<json> any(const json& v);
tolvane::Result<std::vector<std::string>> text_list(const json& v);

// Reads the fields of one object, remembering the first failure: after a failure every further
// read answers a default value and `error()` holds the message.
class Fields {
public:
    // `what` names the expected shape in the message for a value that is not an object.
    Fields(const json& v, std::string_view what);

    bool ok() const { return !error_; }
    const std::string& error() const { return *error_; }
    bool has(std::string_view key) const;                 // present, null included
    const json* present(std::string_view key) const;      // present and not null

    template <class Read>
    auto required(std::string_view key, Read read) -> std::decay_t<decltype(read(json()).value())> {
        using T = std::decay_t<decltype(read(json()).value())>;
        if (error_) return T{};
        const json* v = find(key);
        if (!v) {
            fail_with("missing field `" + std::string(key) + "`");
            return T{};
        }
        return take<T>(read(*v));
    }

    // Missing or null: absent.
    template <class Read>
    auto optional(std::string_view key, Read read) -> std::optional<std::decay_t<decltype(read(json()).value())>> {
        using T = std::decay_t<decltype(read(json()).value())>;
        if (error_) return std::nullopt;
        const json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        auto r = read(*v);
        if (!r) {
            fail_with(r.error());
            return std::nullopt;
        }
        return std::optional<T>(std::move(r).value());
    }

    // Missing: the fallback; present (null included) must have the type.
    template <class Read, class T>
    T defaulted(std::string_view key, Read read, T fallback) {
        if (error_) return fallback;
        const json* v = find(key);
        if (!v) return fallback;
        return take<T>(read(*v), std::move(fallback));
    }

    // A list whose elements are read one by one; missing means empty, null is refused.
    template <class Read>
    auto list(std::string_view key, Read read) -> std::vector<std::decay_t<decltype(read(json()).value())>> {
        using T = std::decay_t<decltype(read(json()).value())>;
        std::vector<T> out;
        if (error_) return out;
        const json* v = find(key);
        if (!v) return out;
        if (!v->is_array()) {
            fail_with("invalid type: " + ::json::describe(*v) + ", expected a sequence");
            return out;
        }
        for (const auto& item : *v) {
            auto r = read(item);
            if (!r) {
                fail_with(r.error());
                return {};
            }
            out.push_back(std::move(r).value());
        }
        return out;
    }

    void fail_with(std::string message) {
        if (!error_) error_ = std::move(message);
    }

private:
    const json* find(std::string_view key) const;
    template <class T, class R>
    T take(R&& r, T fallback = T{}) {
        if (!r) {
            fail_with(r.error());
            return fallback;
        }
        return std::move(r).value();
    }

    const json* object_ = nullptr;
    std::optional<std::string> error_;
};

// Writes one compact JSON object with keys in the order they are added.
class ObjectWriter {
public:
    ObjectWriter() { out_ += '{'; }
    ObjectWriter& text(std::string_view key, std::string_view value);
    ObjectWriter& u64(std::string_view key, std::uint64_t value);
    ObjectWriter& boolean(std::string_view key, bool value);
    // A JSON value, compact, object members in byte order of their keys.
    ObjectWriter& value(std::string_view key, const json& value);
    // A ready compact JSON text.
    ObjectWriter& raw(std::string_view key, std::string_view compact_json);
    ObjectWriter& text_list(std::string_view key, const std::vector<std::string>& values);

    template <class T>
    ObjectWriter& text(std::string_view key, const std::optional<T>& v) {
        if (v) text(key, std::string_view(*v));
        return *this;
    }
    template <class T>
    ObjectWriter& u64(std::string_view key, const std::optional<T>& v) {
        if (v) u64(key, static_cast<std::uint64_t>(*v));
        return *this;
    }
    ObjectWriter& value(std::string_view key, const std::optional<json>& v) {
        if (v) value(key, *v);
        return *this;
    }
    ObjectWriter& flag(std::string_view key, bool v) {  // written only when true
        if (v) boolean(key, true);
        return *this;
    }

    // The object's text. Throws std::runtime_error on a text that is not valid UTF-8.
    std::string finish() &&;

private:
    void key(std::string_view key);
    std::string out_;
    bool first_ = true;
};

// A JSON string literal of `text` (quote, backslash and control characters escaped). Throws
// std::runtime_error on invalid UTF-8.
std::string json_string(std::string_view text);

}  // namespace transcript::fields
