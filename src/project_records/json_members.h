// Folder-internal: the strict member reads the persistence records share. Each names the fault as
// the JSON reader's messages do ("invalid type: null, expected a string", "duplicate field `id`",
// "missing field `id`"), so every record's error reads alike.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "json/json.h"

namespace project_records::json_members {

// The JSON pointer of member `key` (escaped as the reader escapes it) or element `index` of the
// value at `pointer`.
std::string member_pointer(const std::string& pointer, std::string_view key);
std::string element_pointer(const std::string& pointer, std::size_t index);

// The first of `keys` that the strict reader saw given twice directly in the object at `pointer`.
std::optional<std::string> repeated_among(const std::vector<json::RepeatedKey>& repeated, const std::string& pointer,
                                          std::initializer_list<std::string_view> keys);

tolvane::Err<std::string> duplicate_field(std::string_view key);
tolvane::Err<std::string> missing_field(std::string_view key);
// "invalid type: <found>, expected <expected>".
tolvane::Err<std::string> invalid_type(const nlohmann::ordered_json& value, std::string_view expected);

// Strict reads into a field; null is a type error unless the field is optional.
tolvane::Status read_text(const nlohmann::ordered_json& value, std::string& into);
tolvane::Status read_optional_text(const nlohmann::ordered_json& value, std::optional<std::string>& into);
tolvane::Status read_flag(const nlohmann::ordered_json& value, bool& into);
tolvane::Status read_optional_flag(const nlohmann::ordered_json& value, std::optional<bool>& into);
tolvane::Status read_u64(const nlohmann::ordered_json& value, std::uint64_t& into);
tolvane::Status read_text_list(const nlohmann::ordered_json& value, std::vector<std::string>& into);

}  // namespace project_records::json_members
