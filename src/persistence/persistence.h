// Window persistence: the saved list of open windows. Only the operation the shell calls is
// declared so far, as a hook with an honest default, with the switch that turns state saving off
// once a record from a newer build has been met. The saved records are in project_state.h,
// conversation_lists.h, saved_session.h and referenced_folder.h.
//
// Thread-safety: the hook may be called and set from any thread; the saving-off flag is atomic.
#pragma once

#include <cstdint>
#include <filesystem>

#include "lib/hook.h"

namespace persistence {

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
