// The provider lookup of a window's conversation.
#include "conversations/provider.h"

namespace conversations {
namespace {

// The tabs the window shows: its active session's, or its own when no session of it is active.
const Conversations& shown_tabs(const tolvane::WindowState& window) {
    if (window.active_session_id) {
        for (const auto& session : window.sessions) {
            if (session.id == *window.active_session_id) return session.conversations;
        }
    }
    return window.conversations;
}

// Without an id, the active conversation of the tabs the window shows.
const Conversation* conversation_of(const tolvane::WindowState& window,
                                    const std::optional<std::string>& conversation_id) {
    if (conversation_id) return window.conversation(*conversation_id);
    const Conversations& tabs = shown_tabs(window);
    return tabs.active_id ? tabs.find(*tabs.active_id) : nullptr;
}

}  // namespace

std::string conversation_provider(WindowMap& windows, const std::string& label,
                                  const std::optional<std::string>& conversation_id) {
    return windows.with([&](auto& map) -> std::string {
        auto window = map.find(label);
        if (window == map.end()) return "claude";
        const Conversation* found = conversation_of(window->second, conversation_id);
        if (found == nullptr || !found->setup.provider) return "claude";
        return *found->setup.provider;
    });
}

}  // namespace conversations
