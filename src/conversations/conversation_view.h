// The UI's views of conversations and sessions: built on demand from the records, handed over and
// forgotten. The UI never receives the stored records.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "conversations/last_turn.h"
#include "lib/conversation.h"
#include "lib/session.h"

namespace tolvane {

// One conversation as the UI sees it.
struct ConversationInit {
    std::string id;
    std::string title;
    bool user_renamed = false;
    ConversationSetup setup;
    // The harness session bound under the setup's provider ("claude" when it names none); other
    // providers' bindings are never used.
    std::optional<std::string> session_id;
    std::uint64_t read_seq = 0;
    // Absent when built; the last-turn readers fill it.
    std::optional<conversations::LastTurn> last_turn;

    static ConversationInit from(const Conversation& conversation);
};

// One session as the UI sees it.
struct SessionInfo {
    std::string id;
    std::string name;
    std::string worktree_path;
    // The session's open conversations in tab order; open ids without a record are skipped.
    std::vector<ConversationInit> conversations;
    // The session's `active_id`, as it stands.
    std::optional<std::string> active_conversation_id;

    static SessionInfo from(const Session& session);
};

// The views of the open tabs of `conversations`, in tab order.
std::vector<ConversationInit> open_views(const Conversations& conversations);

// Compact keys: `id`, `title`, `user_renamed` (always), `setup`, `session_id` (null when absent),
// `read_seq`, `last_turn` (left out when absent).
nlohmann::ordered_json to_json(const ConversationInit& view);
// `id`, `name`, `worktree_path`, `conversations`, `active_conversation_id` (null when absent).
nlohmann::ordered_json to_json(const SessionInfo& view);
nlohmann::ordered_json to_json(const std::vector<ConversationInit>& views);

}  // namespace tolvane
