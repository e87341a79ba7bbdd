// Window persistence: the operation the shell and the commands call after every change of what a
// window would bring back, as a hook (tests replace it). The saving itself is in save.h; the saved
// records are in src/project_records (project_state.h, conversation_lists.h, saved_session.h and
// referenced_folder.h), and so is the switch that turns state saving off once a record from a
// newer build has been met (state_version.h).
//
// Thread-safety: the hook may be called and set from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/hook.h"

namespace persistence {

// What a save could not write, each with the store's error text; empty when everything was
// written (or nothing was to be: saving off, an account switch, no account).
struct SaveReport {
    // Workspace folder (as the window holds it) to the error of its `workspace.json`.
    std::map<std::string, std::string> records;
    // Workspace folder to conversation id to the error of its `conversation.json`.
    std::map<std::string, std::map<std::string, std::string>> conversations;
    // The error of the account's window list in `install.json`.
    std::optional<std::string> window_list;

    // The error of the folder's record, or of one of the conversations' files, when any.
    std::optional<std::string> record_error(const std::string& folder) const;
    std::optional<std::string> conversation_error(const std::string& folder, const std::string& id) const;
};

// Saves every open window (their workspace states, conversation files and the account's window
// list); only retires the transcript writers of closed chats while an account switch runs, with no
// current account, or once state saving is off; logs its own failures and answers what it could
// not write, so a command whose own change was not written can take it back and say so. Takes the
// window map's lock itself, so callers release it first.
// Default: `save_every_window` (save.h).
extern tolvane::Hook<SaveReport()> save_windows;

// The system's reason at the end of a store's error text ("write tmp: No space left on device"
// gives "No space left on device"): what follows its last ": ", or the whole text without one.
std::string disk_reason(std::string_view error);

// The answer of a command whose change could not be written: "Couldn't save <what>: <reason>. Your
// change was not kept — free some space and try again." with the reason of `disk_reason`.
std::string not_kept_text(std::string_view what, std::string_view error);

// Marks conversations a kept Save ended: from then on no save carries their ids over from a stored
// record (a window that still holds one keeps it there), so the next save of their folder leaves
// them out of its record and prunes their `conversation.json`. For the rest of the run; takes a
// lock of its own, never held with another.
void retire_conversations(const std::vector<std::string>& ids);

}  // namespace persistence
