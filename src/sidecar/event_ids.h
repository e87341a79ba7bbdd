// The ids of the sidecar's event lines: which window and which conversation a line names.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace sidecar {

// The window label of an event line: the text of its `id` before the first "__" (the whole id
// when it holds none); none when `id` is missing or not a string. An id starting with "__"
// gives the empty label, which names no window.
std::optional<std::string> extract_window_label(const nlohmann::json& line);

// The conversation id of an event line: the second "__"-separated part of its `id` (split into at
// most three parts) when it is a UUID in any standard text form, exactly as written; else none.
std::optional<std::string> extract_conversation_id(const nlohmann::json& line);

}  // namespace sidecar
