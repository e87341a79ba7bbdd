// Internal to the transcript records: strict reads of an object's fields with the decoder's
// messages ("missing field `x`", "invalid type: ..., expected ..."), and a direct compact writer
// that puts keys in the order the formats fix.
//
// Thread-safety: each reader and writer is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ground/result.h"
#include "json/json.h"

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
    // A ready compact JSON text.
    ObjectWriter& raw(std::string_view key, std::string_view compact_json);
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

// ---- Tables of keys ----
//
// Each record's keys are written once, as a table of rows in the order the format fixes. The
// reader, the line writer and the UI's JSON form all walk that table, so a new key is one row
// beside its member.

// How one value is read from JSON, written as compact JSON text and shown in the UI's JSON form.
// A codec without a JSON form (`show` null) serves lines only; a table that is shown may not hold
// one (checked when the table's JSON form is compiled).
template <class V>
struct Codec {
    using value_type = V;
    tolvane::Result<V> (*read)(const json&);
    std::string (*text)(const V&);
    nlohmann::ordered_json (*show)(const V&);
};

// The plain values' texts and JSON forms, compiled once in record_fields.cpp.
std::string text_of_text(const std::string& v);
std::string text_of_u64(const std::uint64_t& v);
std::string text_of_u32(const std::uint32_t& v);
std::string text_of_u16(const std::uint16_t& v);
std::string text_of_bool(const bool& v);
std::string text_of_any(const json& v);
std::string text_of_text_list(const std::vector<std::string>& values);
nlohmann::ordered_json show_text(const std::string& v);
nlohmann::ordered_json show_u64(const std::uint64_t& v);
nlohmann::ordered_json show_u32(const std::uint32_t& v);
nlohmann::ordered_json show_u16(const std::uint16_t& v);
nlohmann::ordered_json show_bool(const bool& v);
nlohmann::ordered_json show_any(const json& v);
nlohmann::ordered_json show_text_list(const std::vector<std::string>& v);

inline constexpr Codec<std::string> TEXT{text, text_of_text, show_text};
inline constexpr Codec<std::uint64_t> U64{u64, text_of_u64, show_u64};
inline constexpr Codec<std::uint32_t> U32{u32, text_of_u32, show_u32};
inline constexpr Codec<std::uint16_t> U16{u16, text_of_u16, show_u16};
inline constexpr Codec<bool> BOOL{boolean, text_of_bool, show_bool};
inline constexpr Codec<json> ANY{any, text_of_any, show_any};
inline constexpr Codec<std::vector<std::string>> TEXT_LIST{text_list, text_of_text_list, show_text_list};

// An enumeration, written as the text its `text_of` gives; lines only.
template <class E>
std::string text_of_enum(const E& v) {
    return json_string(text_of(v));
}
template <class E>
constexpr Codec<E> enumeration(tolvane::Result<E> (*read)(const json&)) {
    return Codec<E>{read, text_of_enum<E>, nullptr};
}

// The rows. `shown` is the key in the UI's JSON form where it differs from the line's key.

// Always present; missing is refused.
template <class R, class V>
struct Required {
    std::string_view key;
    V R::*member;
    const Codec<V>* codec;
    std::string_view shown = {};

    void read(Fields& f, R& r) const { r.*member = f.required(key, codec->read); }
    void write(ObjectWriter& w, const R& r) const {
        // A text goes straight into the line, with no copy of its own (a block's text may be
        // hundreds of MiB).
        if constexpr (std::is_same_v<V, std::string>) {
            if (codec->text == text_of_text) {
                w.text(key, r.*member);
                return;
            }
        }
        w.raw(key, codec->text(r.*member));
    }
    void show(nlohmann::ordered_json& out, const R& r) const {
        out[std::string(shown.empty() ? key : shown)] = codec->show(r.*member);
    }
    constexpr bool can_show() const { return codec->show != nullptr; }
};

// Missing or null reads as absent; written only when present.
template <class R, class V>
struct Optional {
    std::string_view key;
    std::optional<V> R::*member;
    const Codec<V>* codec;
    std::string_view shown = {};

    void read(Fields& f, R& r) const { r.*member = f.optional(key, codec->read); }
    void write(ObjectWriter& w, const R& r) const {
        if (const auto& v = r.*member) w.raw(key, codec->text(*v));
    }
    void show(nlohmann::ordered_json& out, const R& r) const {
        if (const auto& v = r.*member) out[std::string(shown.empty() ? key : shown)] = codec->show(*v);
    }
    constexpr bool can_show() const { return codec->show != nullptr; }
};

// A boolean that is false when missing and written only when true.
template <class R>
struct Flag {
    std::string_view key;
    bool R::*member;

    void read(Fields& f, R& r) const { r.*member = f.defaulted(key, boolean, false); }
    void write(ObjectWriter& w, const R& r) const { w.flag(key, r.*member); }
    void show(nlohmann::ordered_json& out, const R& r) const { out[std::string(key)] = r.*member; }
    constexpr bool can_show() const { return true; }
};

// A list that is empty when missing (null is refused) and written only when it holds something.
template <class R, class V>
struct List {
    std::string_view key;
    std::vector<V> R::*member;
    const Codec<V>* codec;

    void read(Fields& f, R& r) const { r.*member = f.list(key, codec->read); }
    void write(ObjectWriter& w, const R& r) const {
        if (!(r.*member).empty()) w.raw(key, list_text(r.*member));
    }
    void show(nlohmann::ordered_json& out, const R& r) const {
        auto list = nlohmann::ordered_json::array();
        for (const auto& v : r.*member) list.push_back(codec->show(v));
        out[std::string(key)] = std::move(list);
    }
    constexpr bool can_show() const { return codec->show != nullptr; }
    std::string list_text(const std::vector<V>& values) const {
        std::string out = "[";
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) out += ',';
            out += codec->text(values[i]);
        }
        out += ']';
        return out;
    }
};

// The keys of a table of its own, kept in a member and read and written in the same object.
template <class R, class S, class Tab>
struct Inline {
    S R::*member;
    const Tab* table;

    void read(Fields& f, R& r) const { table->read(f, r.*member); }
    void write(ObjectWriter& w, const R& r) const { table->write(w, r.*member); }
    void show(nlohmann::ordered_json& out, const R& r) const { table->show(out, r.*member); }
    constexpr bool can_show() const { return table->can_show(); }
};

// The rows of one object, with the shape named in the message for a value that is not one.
template <class R, class... Rows>
struct Table {
    using record_type = R;
    std::string_view what;
    std::tuple<Rows...> rows;

    void read(Fields& f, R& r) const {
        std::apply([&](const auto&... row) { (row.read(f, r), ...); }, rows);
    }
    void write(ObjectWriter& w, const R& r) const {
        std::apply([&](const auto&... row) { (row.write(w, r), ...); }, rows);
    }
    void show(nlohmann::ordered_json& out, const R& r) const {
        std::apply([&](const auto&... row) { (row.show(out, r), ...); }, rows);
    }
    constexpr bool can_show() const {
        return std::apply([](const auto&... row) { return (row.can_show() && ...); }, rows);
    }
};

template <class R, class... Rows>
constexpr Table<R, Rows...> table(std::string_view what, Rows... rows) {
    return Table<R, Rows...>{what, std::tuple<Rows...>{rows...}};
}

// Row makers; the value type comes from the member and must match the codec's.
template <class R, class V>
constexpr Required<R, V> required(std::string_view key, V R::*member, const Codec<V>& codec,
                                  std::string_view shown = {}) {
    return {key, member, &codec, shown};
}
template <class R, class V>
constexpr Optional<R, V> optional(std::string_view key, std::optional<V> R::*member, const Codec<V>& codec,
                                  std::string_view shown = {}) {
    return {key, member, &codec, shown};
}
template <class R>
constexpr Flag<R> flag(std::string_view key, bool R::*member) {
    return {key, member};
}
template <class R, class V>
constexpr List<R, V> list(std::string_view key, std::vector<V> R::*member, const Codec<V>& codec) {
    return {key, member, &codec};
}
template <class R, class S, class Tab>
constexpr Inline<R, S, Tab> inline_keys(S R::*member, const Tab& table) {
    return {member, &table};
}

// A whole object read, written and shown by its table.
template <const auto& TABLE>
tolvane::Result<typename std::decay_t<decltype(TABLE)>::record_type> read_object(const json& v) {
    Fields f(v, TABLE.what);
    typename std::decay_t<decltype(TABLE)>::record_type r{};
    TABLE.read(f, r);
    if (!f.ok()) return tolvane::fail(f.error());
    return r;
}
template <const auto& TABLE>
std::string object_text(const typename std::decay_t<decltype(TABLE)>::record_type& r) {
    ObjectWriter w;
    TABLE.write(w, r);
    return std::move(w).finish();
}
template <const auto& TABLE>
nlohmann::ordered_json show_object(const typename std::decay_t<decltype(TABLE)>::record_type& r) {
    static_assert(TABLE.can_show(), "a row of this table has no JSON form");
    auto out = nlohmann::ordered_json::object();
    TABLE.show(out, r);
    return out;
}
template <const auto& TABLE>
inline constexpr Codec<typename std::decay_t<decltype(TABLE)>::record_type> OBJECT{read_object<TABLE>,
                                                                                  object_text<TABLE>, nullptr};
// The same with its JSON form, for the UI's summaries.
template <const auto& TABLE>
inline constexpr Codec<typename std::decay_t<decltype(TABLE)>::record_type> SHOWN_OBJECT{
    read_object<TABLE>, object_text<TABLE>, show_object<TABLE>};

// A list that must be present, of values of one codec.
template <const auto& CODEC>
using ElementOf = typename std::decay_t<decltype(CODEC)>::value_type;
template <const auto& CODEC>
tolvane::Result<std::vector<ElementOf<CODEC>>> read_list(const json& v) {
    if (!v.is_array()) return tolvane::fail("invalid type: " + ::json::describe(v) + ", expected a sequence");
    std::vector<ElementOf<CODEC>> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        auto r = CODEC.read(item);
        if (!r) return tolvane::fail(r.error());
        out.push_back(std::move(r).value());
    }
    return out;
}
template <const auto& CODEC>
std::string list_text(const std::vector<ElementOf<CODEC>>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += CODEC.text(values[i]);
    }
    out += ']';
    return out;
}
template <const auto& CODEC>
nlohmann::ordered_json show_list(const std::vector<ElementOf<CODEC>>& values) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& v : values) out.push_back(CODEC.show(v));
    return out;
}
template <const auto& CODEC>
constexpr auto show_list_of() -> nlohmann::ordered_json (*)(const std::vector<ElementOf<CODEC>>&) {
    if constexpr (CODEC.show != nullptr) return show_list<CODEC>;
    else return nullptr;
}
template <const auto& CODEC>
inline constexpr Codec<std::vector<ElementOf<CODEC>>> LIST_OF{read_list<CODEC>, list_text<CODEC>,
                                                               show_list_of<CODEC>()};

// A variant whose alternative is named by a tag key in the same object: the tags in the order of
// the alternatives and one table each.
template <class Var, class... Tabs>
struct Alternatives {
    std::array<std::string_view, sizeof...(Tabs)> tags;
    std::tuple<Tabs...> tables;

    std::string expected() const {
        std::string out;
        for (std::size_t i = 0; i < tags.size(); ++i) {
            out += i == 0 ? "`" : ", `";
            out += tags[i];
            out += "`";
        }
        return out;
    }
    std::string_view tag_of(const Var& v) const { return tags[v.index()]; }

    // Reads the alternative named `tag` from the keys of `f`; an unknown tag is refused.
    tolvane::Result<Var> read(std::string_view tag, Fields& f) const {
        if (!f.ok()) return tolvane::fail(f.error());
        std::optional<Var> out;
        read_at<0>(tag, f, out);
        if (!out) return tolvane::fail("unknown variant `" + std::string(tag) + "`, expected one of " + expected());
        if (!f.ok()) return tolvane::fail(f.error());
        return std::move(*out);
    }
    // The alternative's keys (the tag is the caller's).
    void write(ObjectWriter& w, const Var& v) const {
        std::visit(
            [&](const auto& alt) {
                using A = std::decay_t<decltype(alt)>;
                std::get<table_index<A, 0>()>(tables).write(w, alt);
            },
            v);
    }

private:
    template <class A, std::size_t I>
    static constexpr std::size_t table_index() {
        if constexpr (std::is_same_v<typename std::tuple_element_t<I, std::tuple<Tabs...>>::record_type, A>)
            return I;
        else
            return table_index<A, I + 1>();
    }
    template <std::size_t I>
    void read_at(std::string_view tag, Fields& f, std::optional<Var>& out) const {
        if constexpr (I < sizeof...(Tabs)) {
            if (tags[I] != tag) return read_at<I + 1>(tag, f, out);
            const auto& tab = std::get<I>(tables);
            typename std::decay_t<decltype(tab)>::record_type r{};
            tab.read(f, r);
            out.emplace(std::in_place_index<I>, std::move(r));
        }
    }
};

template <class Var, class... Tabs>
constexpr Alternatives<Var, Tabs...> alternatives(std::array<std::string_view, sizeof...(Tabs)> tags, Tabs... tables) {
    return Alternatives<Var, Tabs...>{tags, std::tuple<Tabs...>{tables...}};
}

// A variant member whose alternative is named by the tag `key`, its keys following the tag.
template <class R, class Var, class Alts>
struct Tagged {
    std::string_view key;
    Var R::*member;
    const Alts* alternatives;

    void read(Fields& f, R& r) const {
        const std::string tag = f.required(key, text);
        if (!f.ok()) return;
        auto v = alternatives->read(tag, f);
        if (!v) return f.fail_with(v.error());
        r.*member = std::move(v).value();
    }
    void write(ObjectWriter& w, const R& r) const {
        w.text(key, alternatives->tag_of(r.*member));
        alternatives->write(w, r.*member);
    }
    void show(nlohmann::ordered_json&, const R&) const {}
    constexpr bool can_show() const { return false; }
};
template <class R, class Var, class Alts>
constexpr Tagged<R, Var, Alts> tagged(std::string_view key, Var R::*member, const Alts& alternatives) {
    return {key, member, &alternatives};
}

}  // namespace transcript::fields
