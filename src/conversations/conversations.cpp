// Conversation records: session binding and lookup by id.
#include "conversations/conversations.h"

#include <algorithm>

namespace conversations {

bool Conversation::bind_session(const std::string& provider, const std::string& session_id) {
    auto found = provider_sessions.find(provider);
    // The end check must come first, since `found->second` is invalid without an entry.
    if (found != provider_sessions.end() && found->second == session_id) return false;
    provider_sessions[provider] = session_id;
    return true;
}

// The pointer leads into the vector, so adding or removing conversations can invalidate it. With
// duplicate ids the first wins.
Conversation* Conversations::find(const std::string& id) {
    auto it = std::find_if(conversations.begin(), conversations.end(),
                           [&](const Conversation& c) { return c.id == id; });
    return it == conversations.end() ? nullptr : &*it;
}

const Conversation* Conversations::find(const std::string& id) const {
    // Casting const away holds only while the other overload modifies nothing.
    return const_cast<Conversations*>(this)->find(id);
}

}  // namespace conversations
