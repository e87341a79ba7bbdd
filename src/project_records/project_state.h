// The project state of a workspace folder: what the application keeps about it between runs. It
// lives in the folder's `workspace.json`, its members written as keys of the store's own object
// (after `version`, `path`, `saved_as`; before `storage`), never as a nested object. The saving
// side builds one per folder from the open windows; the loading side turns it into a window's
// state. The conversation lists it carries, and those of each saved session, are in
// conversation_lists.h; the sessions in saved_session.h; the referenced folders in
// referenced_folder.h.
//
// Reading chain: the store claims its own keys; the project state takes `last_setup`,
// `always_allowed`, `sessions`, `active_session_id`, `auto_named_sessions`, `referenced_folders`;
// the conversation lists take theirs; a key nobody takes is dropped and gone at the next write.
// A key a record claims given twice, or a member of the wrong type, fails the whole read.
//
// Thread-safety: plain values and pure functions; every read-modify-write of `workspace.json`
// runs under the store's lock.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ground/result.h"
#include "json/json.h"
#include "lib/conversation.h"
#include "project_records/conversation_lists.h"
#include "project_records/referenced_folder.h"
#include "project_records/saved_session.h"

namespace project_records {

// Members in the order they are written.
struct ProjectState {
    // Provider id to the setup last chosen for a conversation with that provider; byte order.
    std::map<std::string, tolvane::ConversationSetup> last_setup{};
    // Grant keys allowed for good; ascending byte order, no repeats.
    std::set<std::string> always_allowed{};
    // The workspace's own conversation lists.
    PersistedConversations lists{};
    std::vector<PersistedSession> sessions{};
    std::optional<std::string> active_session_id{};
    // Sessions given a numbered default name; the full unsigned 64-bit range.
    std::uint64_t auto_named_sessions = 0;
    std::vector<ReferencedFolder> referenced_folders{};
    bool operator==(const ProjectState&) const = default;
};

// Appends the state's keys to the owner's `object`, in this order: `last_setup` (always; `{}` when
// empty), `always_allowed` (when not empty), the lists' keys (`ids`, `conversations`, `open`,
// `active_id`, `tabs`, `active_tab_id`, `past_conversation_ids`, see
// `write_persisted_conversations`), `sessions` (always), `active_session_id` (always, null when
// none), `auto_named_sessions` (always), `referenced_folders` (always). An empty state thus writes
// exactly `last_setup`, `open`, `active_id`, `sessions`, `active_session_id`,
// `auto_named_sessions`, `referenced_folders`. Cannot fail.
void write_project_state(const ProjectState& state, nlohmann::ordered_json& object);

// Reads the state from the members of the owner's `object` that belong to the chain (the owner's
// own keys are not among them), in file order; `{}` gives the empty state. `repeated` is the
// strict reader's list of repeated keys for the whole text and `pointer` where `object` sits in it
// ("" for the top of `workspace.json`). A map key given twice inside `last_setup` keeps its last
// value. Errors (the first met): "duplicate field `<key>`" (a key of the state, of its lists, of a
// session, tab, referenced folder, conversation or setup given twice in its own object), "invalid
// type: <found>, expected <what>" ("... expected u64" for a negative, fractional or oversized
// `auto_named_sessions`; null is a type error for every member but `active_session_id`,
// `active_id` and `active_tab_id`), "invalid type: <found>, expected a map" when `object` is no
// object, and the errors of the element readers (sessions, referenced folders, tabs, records).
tolvane::Result<ProjectState> project_state_from_json(const nlohmann::ordered_json& object,
                                                      const std::vector<json::RepeatedKey>& repeated = {},
                                                      const std::string& pointer = "");

}  // namespace project_records
