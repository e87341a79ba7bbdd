// Strict member reads shared by the persistence records.
#include "project_records/json_members.h"

#include <nlohmann/json.hpp>

namespace project_records::json_members {

// Escapes the key one character at a time, so the `~` of an escape just written is never escaped
// again. Folder paths used as keys need this: "/home/a" under "/projects" gives
// "/projects/~1home~1a", while an unescaped slash would read as another level.
std::string member_pointer(const std::string& pointer, std::string_view key) {
    std::string out = pointer;
    out += '/';
    for (const char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

std::string element_pointer(const std::string& pointer, std::size_t index) {
    return pointer + "/" + std::to_string(index);
}

// Compares pointers whole, so a repeat inside a nested object doesn't count against its parent.
// When several of `keys` were repeated, the order of `repeated` picks the one returned, not the
// order of `keys`.
std::optional<std::string> repeated_among(const std::vector<json::RepeatedKey>& repeated, const std::string& pointer,
                                          std::initializer_list<std::string_view> keys) {
    for (const auto& r : repeated) {
        if (r.object_pointer != pointer) continue;
        for (const std::string_view key : keys) {
            if (r.key == key) return r.key;
        }
    }
    return std::nullopt;
}

tolvane::Err<std::string> duplicate_field(std::string_view key) {
    return tolvane::fail("duplicate field `" + std::string(key) + "`");
}

tolvane::Err<std::string> missing_field(std::string_view key) {
    return tolvane::fail("missing field `" + std::string(key) + "`");
}

tolvane::Err<std::string> invalid_type(const nlohmann::ordered_json& value, std::string_view expected) {
    return tolvane::fail("invalid type: " + json::describe(json::Value(value)) + ", expected " + std::string(expected));
}

tolvane::Status read_text(const nlohmann::ordered_json& value, std::string& into) {
    if (!value.is_string()) return invalid_type(value, "a string");
    into = value.get_ref<const std::string&>();
    return {};
}

// Null clears whatever `into` held; a type error leaves it as it was.
tolvane::Status read_optional_text(const nlohmann::ordered_json& value, std::optional<std::string>& into) {
    if (value.is_null()) {
        into.reset();
        return {};
    }
    if (!value.is_string()) return invalid_type(value, "a string");
    into = value.get_ref<const std::string&>();
    return {};
}

tolvane::Status read_flag(const nlohmann::ordered_json& value, bool& into) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    into = value.get<bool>();
    return {};
}

tolvane::Status read_optional_flag(const nlohmann::ordered_json& value, std::optional<bool>& into) {
    if (value.is_null()) {
        into.reset();
        return {};
    }
    // Goes through a plain bool because `read_flag` can't write into an optional; `into` changes
    // only once the read has succeeded.
    bool flag = false;
    if (auto read = read_flag(value, flag); !read) return read;
    into = flag;
    return {};
}

tolvane::Status read_u64(const nlohmann::ordered_json& value, std::uint64_t& into) {
    // A number already stored as unsigned is taken as is. Everything else, wrong types included,
    // goes to `json::as_u64`, which decides whether it fits and words the error.
    if (value.is_number_unsigned()) {
        into = value.get<std::uint64_t>();
        return {};
    }
    auto number = json::as_u64(json::Value(value));
    if (!number) return tolvane::fail(number.error());
    into = *number;
    return {};
}

tolvane::Status read_text_list(const nlohmann::ordered_json& value, std::vector<std::string>& into) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    // Collected aside, so a bad item halfway through leaves `into` untouched instead of half
    // filled. An empty array succeeds and empties `into`.
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_string()) return invalid_type(item, "a string");
        texts.push_back(item.get_ref<const std::string&>());
    }
    into = std::move(texts);
    return {};
}

}  // namespace project_records::json_members
