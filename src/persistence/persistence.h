// Window persistence: the saved list of open windows. Only the operation the shell calls is
// declared so far, as a hook with an honest default, with the kinds of referenced folders and the
// switch that turns state saving off once a record from a newer build has been met.
//
// Thread-safety: the hook may be called and set from any thread; the saving-off flag is atomic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "lib/hook.h"

namespace persistence {

// What kind of folder a referenced folder is, as detected from its path. The order is fixed (the
// first is the default) and the JSON text of each value is its snake_case name. The four cloud
// values double as the "cloud kind" of a path; `folder` and `git_repo` never are one.
enum class ReferenceKind { folder, git_repo, i_cloud, google_drive, dropbox, one_drive };

// The JSON text of a kind: "folder", "git_repo", "i_cloud", "google_drive", "dropbox", "one_drive".
constexpr std::string_view reference_kind_text(ReferenceKind kind) {
    switch (kind) {
        case ReferenceKind::folder: return "folder";
        case ReferenceKind::git_repo: return "git_repo";
        case ReferenceKind::i_cloud: return "i_cloud";
        case ReferenceKind::google_drive: return "google_drive";
        case ReferenceKind::dropbox: return "dropbox";
        case ReferenceKind::one_drive: return "one_drive";
    }
    return "folder";
}

// How an agent may use a referenced folder.
enum class ReferenceMode { read_only, read_write };

// A folder the user put beside a window's workspace for the agent to read or change.
struct ReferencedFolder {
    std::string id;
    std::string path;
    // Left out of the JSON when the folder has none.
    std::optional<std::string> label;
    ReferenceMode mode = ReferenceMode::read_only;
    ReferenceKind kind = ReferenceKind::folder;
};

// `{"id","path","label"?,"mode","kind"}` with the snake_case texts of mode and kind.
nlohmann::json referenced_folder_json(const ReferencedFolder& folder);
// The folders in list order as a JSON array; cannot fail.
nlohmann::json referenced_folders_json(const std::vector<ReferencedFolder>& folders);

// Saves every open window (their workspace states and the account's window list); does nothing
// while an account switch runs; logs its own failures. Takes the window map's lock itself, so
// callers release it first.
// Default: `save_open_conversations` (the window list and project states are not saved yet).
extern tolvane::Hook<void()> save_windows;

// Until the window list and the project states are saved: hands the ids of every open tab to the
// transcript hooks (`retain`, so closed chats release their logs), then writes the conversation
// files of each open workspace through `conversation_files::save_all` with a project-state step
// that answers "not saved", so files are written and none is pruned. Does nothing while an account
// switch runs, and writes no file once state saving is off.
void save_open_conversations();

// The newest `workspace.json` version this build reads and writes.
inline constexpr std::uint32_t WORKSPACE_FILE_VERSION = 3;

// A state file at `path` was written by a newer build (its `version` is above what this build
// writes): logs a warning and turns state saving off for the rest of the run, so the newer file is
// never replaced by an older build's idea of it. Never fails.
void mark_state_unsupported(const std::filesystem::path& path, std::uint64_t version);

// True once `mark_state_unsupported` has been called in this process; nothing clears it.
bool state_saving_off();

}  // namespace persistence
