// The project state of a workspace as `workspace.json` holds it: thirteen keys that stand directly
// in the record's object. Until the window persistence types them, each value is kept as the JSON
// it was read as, so a record passes through this build without losing or reordering anything.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace persistence {

// The keys, in the order they are written.
inline constexpr std::array<std::string_view, 13> PROJECT_STATE_KEYS = {
    "last_setup",   "always_allowed",        "ids",      "conversations",     "open",
    "active_id",    "tabs",                  "active_tab_id", "past_conversation_ids", "sessions",
    "active_session_id", "auto_named_sessions", "referenced_folders"};

bool is_project_state_key(std::string_view key);

// Each member holds the key's value as read (keys of nested objects in file order); absent when the
// record did not carry the key or carried null. The default is the empty project state.
struct ProjectState {
    // Written always; an absent one is written as its default.
    std::optional<nlohmann::ordered_json> last_setup;          // {}
    std::optional<nlohmann::ordered_json> open;                // []
    std::optional<nlohmann::ordered_json> active_id;           // null
    std::optional<nlohmann::ordered_json> sessions;            // []
    std::optional<nlohmann::ordered_json> active_session_id;   // null
    std::optional<nlohmann::ordered_json> auto_named_sessions; // 0
    std::optional<nlohmann::ordered_json> referenced_folders;  // []
    // Written only when not empty (an empty list or object is not written).
    std::optional<nlohmann::ordered_json> always_allowed;
    std::optional<nlohmann::ordered_json> ids;
    std::optional<nlohmann::ordered_json> conversations;
    std::optional<nlohmann::ordered_json> tabs;
    std::optional<nlohmann::ordered_json> past_conversation_ids;
    // Written only when set.
    std::optional<nlohmann::ordered_json> active_tab_id;
};

// Takes the project-state keys of `object` (a JSON object whose owner claims its other keys); keys
// it does not know are passed over. A null value reads as absent.
ProjectState read_project_state(const nlohmann::ordered_json& object);

// Appends the state's keys to `object`, in their order and by their writing rules.
void write_project_state(const ProjectState& state, nlohmann::ordered_json& object);

}  // namespace persistence
