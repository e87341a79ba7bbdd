// Conversation files: every conversation of a workspace kept on disk as `conversation.json` in a
// folder named by its id, in the `conversations` folder of the workspace's private folder
// (`<account data>/workspaces/<workspace key>/conversations/<id>/conversation.json`). Other
// components keep more files in a conversation's folder (transcript, attachments); this one
// writes and removes only `conversation.json` and never removes a folder.
//
// A file holds the record's pretty JSON and nothing else. Saves rewrite only files whose text
// changed since this process last wrote them, so the frequent window-list saves cost no disk
// write for unchanged conversations.
//
// Thread-safety: every function may be called from any thread. `save_all` holds one process-wide
// lock (the record of what was written) for its whole run, the project-state step included, so
// saves never interleave; that step may take the workspace store's lock, never the reverse.
// `load` and `session_titles` take no lock of this component: files are replaced by rename, so a
// reader sees the old text or the new. `session_titles` holds the window map's lock only to look
// up the window's folder.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "lib/app_state.h"
#include "lib/conversation.h"

namespace tolvane {
class Commands;
}

namespace conversation_files {

inline constexpr const char* FILE_NAME = "conversation.json";

// The workspace's `conversations` folder, created with its parents; inside `workspaces_root` when
// given (the store's `root()`, found once by a caller saving many folders), else inside the
// current account's. Errors: "create <log path>: <os text>", or the workspace store's error
// unchanged.
tolvane::Result<std::filesystem::path> conversations_dir(std::string_view workspace_folder,
                                                         const std::filesystem::path* workspaces_root = nullptr);

// `<dir>/<id>/conversation.json`; creates nothing. Only ids of ASCII letters, digits, `-` and `_`
// (at least one) name a file: otherwise "conversation id \"<id>\" is not a folder name".
tolvane::Result<std::filesystem::path> file_in(const std::filesystem::path& dir, std::string_view id);

// The conversation stored under `id`, or none when the folder, the id or the file is unusable
// (silently) or the file does not parse (logged; the file stays where it is).
std::optional<tolvane::Conversation> load(std::string_view workspace_folder, std::string_view id);

// The caller's step that saves the workspace's project state: the conversation ids the saved
// state refers to, or none when that save failed.
using SaveState = std::function<std::optional<std::set<std::string>>()>;

// Writes the file of each given conversation whose text changed, runs `save_state`, and, when it
// saved, removes the `conversation.json` of every conversation folder that neither the given
// records nor the saved state name. Failures are logged; answers the id and the error of each
// conversation whose file could not be written (all of them when the folder could not be made).
// `workspaces_root` as for `conversations_dir`.
std::map<std::string, std::string> save_all(std::string_view workspace_folder,
                                            const std::optional<std::vector<tolvane::Conversation>>& conversations,
                                            const SaveState& save_state,
                                            const std::filesystem::path* workspaces_root = nullptr);

// The records of a workspace's windows, list by list (each window's own, then each of its
// sessions'), in the order they are written: where two lists hold one id, the later one's record
// is the file's.
using RecordLists = std::vector<tolvane::ConversationRecords>;

// `save_all` for records given as lists. A list that shares its records with the one in its place
// at the folder's last save that wrote every file (or holds them in the same places, with records
// added after them or changed in place) costs no comparison for the records it shares: those
// files hold them. A folder this save made for a new conversation is not a reason to list the
// folder again.
std::map<std::string, std::string> save_lists(std::string_view workspace_folder, const RecordLists& lists,
                                              const SaveState& save_state,
                                              const std::filesystem::path* workspaces_root = nullptr);

// Harness session id to a known title.
using Titles = std::map<std::string, std::string>;
// Reads the remembered titles of the ids no conversation file named.
using ReadMissing = std::function<Titles(const std::set<std::string>& missing)>;

// The titles of `wanted` harness sessions: from the conversation files in `dir` (when given; the
// file listed last wins), then from `read_missing` for the ids still without one (only when
// some are). File problems skip the file, silently.
Titles session_titles_in(const std::optional<std::filesystem::path>& dir, const std::set<std::string>& wanted,
                         const ReadMissing& read_missing);

// The `session_titles` command's body for the calling window: its workspace's conversation files,
// then the account's remembered titles. An object of id to title; never fails.
nlohmann::json session_titles(tolvane::AppState& state, const std::string& window,
                              const std::vector<std::string>& session_ids);

// Registers `session_titles`.
void register_commands(tolvane::Commands& commands);

}  // namespace conversation_files
