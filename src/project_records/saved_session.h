// The saved form of one session (a worktree of the workspace's private repository where the agent
// works): the seven values of a live `tolvane::Session` that outlive the process. A window's
// sessions are saved as a list of these inside the workspace's project state.
//
// Thread-safety: plain values and pure functions; no lock, no input or output.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ground/result.h"
#include "json/json.h"
#include "lib/session.h"
#include "project_records/conversation_lists.h"

namespace project_records {

struct PersistedSession {
    std::string id{};
    std::string name{};
    std::string branch{};
    std::string worktree_path{};
    // The session's own conversations; written from a live session in the id form.
    PersistedConversations lists{};
    // The full commit id `refs/heads/main` named when the session was created; none when unknown.
    std::optional<std::string> fork_point{};
    // The session was made without a fresh snapshot of its folder.
    bool baseline_pending = false;

    // `id`, `name`, `branch`, `worktree_path`, `fork_point`, `baseline_pending` copied and the
    // conversation list through `PersistedConversations::of`.
    static PersistedSession of(const tolvane::Session& session);
    bool operator==(const PersistedSession&) const = default;
};

// One object, keys in this order: `id`, `name`, `branch`, `worktree_path`, the lists' keys (as
// `write_persisted_conversations` writes them), `fork_point` (always, null when none),
// `baseline_pending` (only when true).
nlohmann::ordered_json persisted_session_json(const PersistedSession& session);

// A session from a JSON object (an array or any other value fails: "invalid type: <found>,
// expected struct PersistedSession"). Its six keys are matched exactly; every other member goes to
// the lists and what they do not take is dropped. Errors, in this order of checking: "duplicate
// field `<key>`" for a key of the session given twice in this object; a member's type error
// ("invalid type: ..., expected a string"; `fork_point` null is none, `baseline_pending` must be a
// boolean); "missing field `id`", "`name`", "`branch`", "`worktree_path`" (the first missing);
// then the errors of the lists' read. `repeated` and `pointer` as in referenced_folder.h.
tolvane::Result<PersistedSession> persisted_session_from_json(const nlohmann::ordered_json& value,
                                                              const std::vector<json::RepeatedKey>& repeated = {},
                                                              const std::string& pointer = "");

}  // namespace project_records
