// The state files of an earlier build, read when this build first sets up its own layout and never
// written: `project-state.json` (the project state of every workspace in one file) and
// `window-state.json` (its open windows).
//
// `project-state.json` is either wrapped, `{"version": <u32>, "projects": {<folder>: <record>}}`
// (or the array `[version, projects]`), or bare, `{<folder>: <record>}`. A record is a project
// state (project_state.h, every form of the conversation lists included) plus `model` and
// `permission_mode`, the one agent setup the earlier build kept per workspace.
//
// `window-state.json` is either wrapped, `{"version": <u32>, "windows": [<window>...]}` (or the
// array `[version, windows]`), or bare, `[<window>...]`; a window is a `PersistedWindow`
// (persisted_window.h).
//
// Thread-safety: `parse_legacy_project_states` and `into_state` are pure; `legacy_window_refs_with`
// reads one file and calls the operation it is given on the caller's thread; no lock is taken.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "machine/machine.h"
#include "project_records/project_state.h"

namespace project_records {

// One workspace of the earlier build's `project-state.json`.
struct LegacyProjectState {
    ProjectState state{};
    // The model and permission mode of the one setup the earlier build kept for the workspace.
    std::optional<std::string> model{};
    std::optional<std::string> permission_mode{};

    // The record's state, with `model` and `permission_mode` filling the `last_setup` entry of
    // "claude" where that entry lacks them (the entry is made when missing). With neither set,
    // `last_setup` is left as read and no "claude" entry appears.
    ProjectState into_state() &&;
};

// Reads the whole text of `project-state.json`: first as the wrapped form (object or two-element
// array; other members of the object are ignored; missing ones default to `version` 0 and no
// projects); when that fails, or gives `version` 0 with no projects, the whole text again as the
// bare form, whose error then is the result. A wrapped reading that gives anything else is used
// as it is. Within one object a folder given twice keeps its last record. Reads no file, logs
// nothing. Errors: the JSON reader's text ("... at line L, column C"), "invalid type: <found>,
// expected a map" for bare text that is no object, "invalid type: <found>, expected struct
// LegacyProjectState" for a folder whose value is no object, "duplicate field `<key>`" for a key of
// a record given twice in its own object, and the project state's errors.
tolvane::Result<std::map<std::string, ProjectState>> parse_legacy_project_states(std::string_view text);

// Gives each folder path the spelling the workspace store knows it under; a folder it has no
// answer for keeps its spelling. `workspaces::opened_as_each` is the real one.
using FolderSpellings = std::function<std::map<std::string, std::string>(const std::vector<std::string>& folders)>;

// The window refs of `window-state.json` in `earlier_layout`, in the file's window order: each
// window's `label`, its `folder` replaced by `spellings`' answer for it (asked once, with every
// window's folder in order; an answer that is not valid UTF-8 is not taken), and no `account`.
// Reads the wrapped form first and, only when that fails, the bare form; a wrapped file with no
// or empty `windows` gives none. Never fails: a missing file gives none silently; otherwise, under
// the persistence target at error level, "could not read the window list of an earlier build at
// <full path>: <error>" or "could not parse the window list of an earlier build at <full path>:
// <the bare reading's error>", and none.
std::vector<machine::WindowRef> legacy_window_refs_with(const std::filesystem::path& earlier_layout,
                                                        const FolderSpellings& spellings);

}  // namespace project_records
