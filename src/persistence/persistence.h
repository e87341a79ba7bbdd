// Window persistence: the operation the shell and the commands call after every change of what a
// window would bring back, as a hook (tests replace it), and the switch that turns state saving
// off once a record from a newer build has been met. The saving itself is in save.h; the saved
// records are in project_state.h, conversation_lists.h, saved_session.h and referenced_folder.h.
//
// Thread-safety: the hook may be called and set from any thread; the saving-off flag is atomic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/hook.h"

namespace persistence {

// Saves every open window (their workspace states, conversation files and the account's window
// list); only retires the transcript writers of closed chats while an account switch runs, with no
// current account, or once state saving is off; logs its own failures. Takes the window map's lock
// itself, so callers release it first.
// Default: `save_every_window` (save.h).
extern tolvane::Hook<void()> save_windows;

// Marks conversations a kept Save ended: from then on no save carries their ids over from a stored
// record (a window that still holds one keeps it there), so the next save of their folder leaves
// them out of its record and prunes their `conversation.json`. For the rest of the run; takes a
// lock of its own, never held with another.
void retire_conversations(const std::vector<std::string>& ids);

// The newest `workspace.json` version this build reads and writes.
inline constexpr std::uint32_t WORKSPACE_FILE_VERSION = 3;

// A state file at `path` was written by a newer build (its `version` is above what this build
// writes): logs a warning and turns state saving off for the rest of the run, so the newer file is
// never replaced by an older build's idea of it. Never fails.
void mark_state_unsupported(const std::filesystem::path& path, std::uint64_t version);

// True once `mark_state_unsupported` has been called in this process; nothing clears it.
bool state_saving_off();

}  // namespace persistence
