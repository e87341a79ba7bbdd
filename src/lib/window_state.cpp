// Lookups over a window's conversations.
#include "lib/window_state.h"

namespace tolvane {

conversations::Conversation* WindowState::conversation_mut(const std::string& conversation_id) {
    if (auto* own = conversations.find(conversation_id)) return own;
    for (auto& session : sessions) {
        if (auto* found = session.conversations.find(conversation_id)) return found;
    }
    return nullptr;
}

const conversations::Conversation* WindowState::conversation(const std::string& conversation_id) const {
    if (const auto* own = conversations.find(conversation_id)) return own;
    for (const auto& session : sessions) {
        if (const auto* found = session.conversations.find(conversation_id)) return found;
    }
    return nullptr;
}

std::set<std::string> WindowState::open_conversation_ids() const {
    std::set<std::string> ids(conversations.open.begin(), conversations.open.end());
    for (const auto& session : sessions) ids.insert(session.conversations.open.begin(), session.conversations.open.end());
    return ids;
}

}  // namespace tolvane
