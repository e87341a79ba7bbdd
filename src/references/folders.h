// Referenced folders: the folders beside a window's workspace that the agent may use, at most
// `MAX_REFERENCED_FOLDERS` per workspace. Listing, adding, updating and removing them on the
// calling window's state; every change is then saved with the window (`persistence::save_windows`).
//
// Thread-safety: each function takes AppState's window-map lock for its lookup and change and
// releases it before saving (the save takes it itself); call with no AppState lock held. A
// check and the append it guards happen under one hold, so two adds of one folder cannot both pass.
//
// Error texts (plain, no origin tag):
//   "That path is not a folder", "Cannot resolve folder path: <os text>", "Window not found",
//   "Open a workspace folder before adding references", "Cannot resolve workspace path: <os text>",
//   "You can reference at most 10 folders per workspace", "That's the workspace folder itself",
//   "That folder is already inside the workspace", "That folder contains the workspace",
//   "That folder is already referenced", "Reference not found".
//   <os text> is `platform::os_error_text`: "No such file or directory (os error 2)".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ground/result.h"
#include "project_records/referenced_folder.h"

namespace tolvane {
struct AppState;
}

namespace references {

inline constexpr std::size_t MAX_REFERENCED_FOLDERS = 10;

struct NewReference {
    std::string path;
    // Trimmed; blank means none.
    std::optional<std::string> label;
    // None: read_only.
    std::optional<persistence::ReferenceMode> mode;
};

struct ReferenceChange {
    std::string id;
    // Given: trimmed, blank clears the label. None: the label stays.
    std::optional<std::string> label;
    // None: the mode stays.
    std::optional<persistence::ReferenceMode> mode;
};

// The window's folders in stored order, each `kind` recomputed on the copy (never written back).
tolvane::Result<std::vector<persistence::ReferencedFolder>> list_referenced_folders(const std::string& window,
                                                                                   tolvane::AppState& app);

// Checks the folder against the workspace and the folders already referenced, appends it with a
// new "ref-<uuid>" id, its canonical path and detected kind, saves, and answers the new record.
// A path that is not absolute or holds a NUL byte is "That path is not a folder".
tolvane::Result<persistence::ReferencedFolder> add_referenced_folder(const NewReference& folder,
                                                                    const std::string& window,
                                                                    tolvane::AppState& app);

// Removes every folder with this id, then saves.
tolvane::Status remove_referenced_folder(const std::string& id, const std::string& window, tolvane::AppState& app);

// Changes the label and mode of the first folder with this id (path, id and kind never change),
// saves even when nothing was given, and answers the record.
tolvane::Result<persistence::ReferencedFolder> update_referenced_folder(const ReferenceChange& change,
                                                                       const std::string& window,
                                                                       tolvane::AppState& app);

}  // namespace references
