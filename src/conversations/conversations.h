// The conversation records of a window or a session: the tabs' chats with their titles, agent
// setup and the harness sessions each provider reported. Plain records that live in the window
// map of AppState; the transcript hooks route by them and the sidecar reader binds the sessions
// it reports.
//
// Thread-safety: plain values; reached only under the window map's lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace conversations {

// The agent setup a conversation was given.
struct ConversationSetup {
    // The provider chosen for this chat; none until one is chosen.
    std::optional<std::string> provider;
};

struct Conversation {
    std::string id;
    std::string title;
    // Set when the user named the chat; generated titles then leave it alone.
    bool user_renamed = false;
    ConversationSetup setup;
    // Provider id to the harness's own session id, in key order.
    std::map<std::string, std::string> provider_sessions;
    // Queries sent in this chat during this run; the send routing adds one before each send and
    // a stop names the latest. Kept in memory only: 0 when the record is created or loaded.
    std::uint64_t query_count = 0;

    // Records `session_id` under `provider`, replacing an earlier one; false when that very id
    // was already bound (nothing changed), so the caller saves the window list only on a change.
    bool bind_session(const std::string& provider, const std::string& session_id);
};

// The conversations of a window or of one session.
struct Conversations {
    // In tab order; searched in this order by id.
    std::vector<Conversation> conversations;
    // Ids of the conversations open as tabs.
    std::vector<std::string> open;
    // The active conversation, when one is.
    std::optional<std::string> active_id;

    // The conversation with that id, or null.
    Conversation* find(const std::string& id);
    const Conversation* find(const std::string& id) const;
};

}  // namespace conversations
