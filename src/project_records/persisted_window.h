// One window to build: its label, its folder, and the project state of that folder as the last
// save left it. Loading (persistence/load.h) makes one per saved window ref, per new window and per recent
// workspace; the window's creator turns it into the window's live state.
//
// Its JSON form exists only in the window list of an earlier build's `window-state.json`
// (legacy.h), read once when the machine state is first created, and is never written.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ground/result.h"
#include "json/json.h"
#include "project_records/project_state.h"

namespace project_records {

struct PersistedWindow {
    std::string label{};
    // Absent for an empty window.
    std::optional<std::string> folder{};
    // The folder's saved state: conversation lists in any of their three forms, sessions, the
    // active session, last setups, grant keys, the session counter and the referenced folders.
    ProjectState state{};
    // The harness session an earlier build's window list kept for the window; it builds nothing,
    // but a window that had one counts as having saved content when its folder is gone.
    std::optional<std::string> session_id{};

    // A record holding only the label and the folder; everything else empty, none or 0.
    static PersistedWindow create(std::string label, std::optional<std::string> folder);
};

// A window of an earlier build's window list. The window claims `label` (text, required), `folder`
// and `session_id` (texts; null or missing is none); every other
// member goes down the project state's reading chain (project_state.h) and what nobody takes is
// dropped. Errors: "invalid type: <found>, expected struct PersistedWindow" for a value that is no
// object, "duplicate field `<key>`" for a key of the window or of its state given twice in this
// object, the members' type errors ("invalid type: ..., expected a string"), "missing field
// `label`", and the project state's errors. `repeated` and `pointer` as in referenced_folder.h.
tolvane::Result<PersistedWindow> persisted_window_from_json(const nlohmann::ordered_json& value,
                                                            const std::vector<json::RepeatedKey>& repeated = {},
                                                            const std::string& pointer = "");

}  // namespace project_records
