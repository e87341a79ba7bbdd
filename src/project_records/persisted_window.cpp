// One window to build, and the strict reader of an earlier build's window record.
#include "project_records/persisted_window.h"

#include <nlohmann/json.hpp>

#include "project_records/json_members.h"

namespace project_records {
namespace {

namespace jm = json_members;

// Reads one of the window's own members; false when `key` is not one of them.
bool window_member(const std::string& key, const nlohmann::ordered_json& value, PersistedWindow& window,
                   bool& has_label, tolvane::Status& read) {
    if (key == "label") {
        read = jm::read_text(value, window.label);
        has_label = true;
    } else if (key == "folder") {
        read = jm::read_optional_text(value, window.folder);
    } else if (key == "session_id") {
        read = jm::read_optional_text(value, window.session_id);
    } else {
        return false;
    }
    return true;
}

}  // namespace

PersistedWindow PersistedWindow::create(std::string label, std::optional<std::string> folder) {
    PersistedWindow window;
    window.label = std::move(label);
    window.folder = std::move(folder);
    return window;
}

tolvane::Result<PersistedWindow> persisted_window_from_json(const nlohmann::ordered_json& value,
                                                            const std::vector<json::RepeatedKey>& repeated,
                                                            const std::string& pointer) {
    if (!value.is_object()) return jm::invalid_type(value, "struct PersistedWindow");
    if (auto key = jm::repeated_among(repeated, pointer, {"label", "folder", "session_id"}))
        return jm::duplicate_field(*key);
    PersistedWindow window;
    bool has_label = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        tolvane::Status read;
        if (!window_member(it.key(), it.value(), window, has_label, read)) continue;
        if (!read) return tolvane::fail(read.error());
    }
    if (!has_label) return jm::missing_field("label");
    // The members the window did not take belong to the state (its own keys are not among them).
    auto state = project_state_from_json(value, repeated, pointer);
    if (!state) return tolvane::fail(state.error());
    window.state = std::move(state).value();
    return window;
}

}  // namespace project_records
