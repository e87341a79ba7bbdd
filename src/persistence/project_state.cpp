// The project state's keys inside `workspace.json`, kept as read until they are typed.
#include "persistence/project_state.h"

#include <algorithm>
#include <string>

namespace persistence {
namespace {

using Slot = std::optional<nlohmann::ordered_json> ProjectState::*;

// Ties a key to the member that holds it and to its writing rule, so the reader and the writer
// walk the same table.
struct KeyRule {
    std::string_view key;
    Slot slot;
    enum { always, not_empty, when_set } rule;
};

// The writing order, with each key's rule.
const std::array<KeyRule, 13>& rules() {
    // Rows must name the same keys as PROJECT_STATE_KEYS, which `is_project_state_key` searches
    // instead. A row removed without lowering 13 would leave a zeroed entry with a null `slot`.
    static const std::array<KeyRule, 13> table = {{
        {"last_setup", &ProjectState::last_setup, KeyRule::always},
        {"always_allowed", &ProjectState::always_allowed, KeyRule::not_empty},
        {"ids", &ProjectState::ids, KeyRule::not_empty},
        {"conversations", &ProjectState::conversations, KeyRule::not_empty},
        {"open", &ProjectState::open, KeyRule::always},
        {"active_id", &ProjectState::active_id, KeyRule::always},
        {"tabs", &ProjectState::tabs, KeyRule::not_empty},
        {"active_tab_id", &ProjectState::active_tab_id, KeyRule::when_set},
        {"past_conversation_ids", &ProjectState::past_conversation_ids, KeyRule::not_empty},
        {"sessions", &ProjectState::sessions, KeyRule::always},
        {"active_session_id", &ProjectState::active_session_id, KeyRule::always},
        {"auto_named_sessions", &ProjectState::auto_named_sessions, KeyRule::always},
        {"referenced_folders", &ProjectState::referenced_folders, KeyRule::always},
    }};
    return table;
}

// Reached only for `always` keys without a value. The last return serves the list keys, so a new
// `always` key of another shape needs its own branch.
nlohmann::ordered_json default_of(std::string_view key) {
    if (key == "last_setup") return nlohmann::ordered_json::object();
    if (key == "active_id" || key == "active_session_id") return nullptr;
    if (key == "auto_named_sessions") return 0;
    return nlohmann::ordered_json::array();
}

// The type check matters because the library's `empty()` is also true for null; scalars and null
// count as not empty here.
bool is_empty(const nlohmann::ordered_json& value) {
    return (value.is_array() || value.is_object()) && value.empty();
}

}  // namespace

bool is_project_state_key(std::string_view key) {
    return std::find(PROJECT_STATE_KEYS.begin(), PROJECT_STATE_KEYS.end(), key) != PROJECT_STATE_KEYS.end();
}

ProjectState read_project_state(const nlohmann::ordered_json& object) {
    ProjectState state;
    if (!object.is_object()) return state;
    for (const KeyRule& rule : rules()) {
        const auto found = object.find(std::string(rule.key));
        // A null `active_id` is skipped here and comes back as null through its default, while a
        // null `active_tab_id` is not written again.
        if (found == object.end() || found->is_null()) continue;
        state.*rule.slot = *found;
    }
    return state;
}

// Assigning a key `object` already has replaces the value in its old place; new keys go to the
// end. A key its rule skips is not erased, so a value already there stays.
void write_project_state(const ProjectState& state, nlohmann::ordered_json& object) {
    for (const KeyRule& rule : rules()) {
        const auto& value = state.*rule.slot;
        const std::string key(rule.key);
        switch (rule.rule) {
            case KeyRule::always:
                object[key] = value ? *value : default_of(rule.key);
                break;
            case KeyRule::not_empty:
                // `ids` holding [] is left out, while ["a"] is written.
                if (value && !is_empty(*value)) object[key] = *value;
                break;
            case KeyRule::when_set:
                if (value) object[key] = *value;
                break;
        }
    }
}

}  // namespace persistence
