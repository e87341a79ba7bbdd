// Reading one window of an earlier build's window list: only what the machine state seeds from.
#include "persistence/persisted_window.h"

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace persistence {

// Checks the shape of the JSON value, then `label`, then `folder`, and returns at the first
// failure, so a value with several faults reports only the earliest one. A member's type error
// carries the member's name in front of the reader's text.
tolvane::Result<PersistedWindow> persisted_window_from_json(const nlohmann::json& value) {
    if (!value.is_object()) {
        return tolvane::fail("invalid type: " + json::describe(value) + ", expected struct PersistedWindow");
    }
    PersistedWindow window;
    const auto label = value.find("label");
    if (label == value.end()) return tolvane::fail("missing field `label`");
    auto label_text = json::as_string(*label);
    if (!label_text) return tolvane::fail("label: " + label_text.error());
    window.label = std::move(label_text).value();
    // Absent and null both leave the optional unset, but a folder of another type, such as 5,
    // fails the whole window.
    if (const auto folder = value.find("folder"); folder != value.end() && !folder->is_null()) {
        auto folder_text = json::as_string(*folder);
        if (!folder_text) return tolvane::fail("folder: " + folder_text.error());
        window.folder = std::move(folder_text).value();
    }
    return window;
}

}  // namespace persistence
