// The ids of the sidecar's event lines: which window and which conversation a line names.
#include "sidecar/event_ids.h"

#include <nlohmann/json.hpp>
#include <string_view>

namespace sidecar {

namespace {

// The event line's `id` when it is a text.
const std::string* id_of(const nlohmann::json& line) {
    if (!line.is_object()) return nullptr;
    const auto it = line.find("id");
    if (it == line.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(std::string_view s) {
    for (char c : s)
        if (!is_hex(c)) return false;
    return true;
}

// 8-4-4-4-12 hexadecimal digits separated by hyphens.
bool is_hyphenated_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool hyphen_here = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_here ? s[i] != '-' : !is_hex(s[i])) return false;
    }
    return true;
}

// Every standard text form: hyphenated, 32 bare digits, braced, or as a URN.
bool is_uuid_text(std::string_view s) {
    if (s.size() == 32) return all_hex(s);
    if (s.size() == 36) return is_hyphenated_uuid(s);
    if (s.size() == 38) return s.front() == '{' && s.back() == '}' && is_hyphenated_uuid(s.substr(1, 36));
    constexpr std::string_view urn = "urn:uuid:";
    if (s.size() == urn.size() + 36 && s.substr(0, urn.size()) == urn) return is_hyphenated_uuid(s.substr(urn.size()));
    return false;
}

}  // namespace

std::optional<std::string> extract_window_label(const nlohmann::json& line) {
    const std::string* id = id_of(line);
    if (!id) return std::nullopt;
    return id->substr(0, id->find("__"));
}

std::optional<std::string> extract_conversation_id(const nlohmann::json& line) {
    const std::string* id = id_of(line);
    if (!id) return std::nullopt;
    const std::size_t first = id->find("__");
    if (first == std::string::npos) return std::nullopt;
    const std::size_t start = first + 2;
    const std::size_t end = id->find("__", start);
    const std::string_view second =
        std::string_view(*id).substr(start, end == std::string::npos ? std::string_view::npos : end - start);
    if (!is_uuid_text(second)) return std::nullopt;
    return std::optional<std::string>(std::in_place, second);
}

}  // namespace sidecar
