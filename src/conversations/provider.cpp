// The provider lookup of a window's conversation.
#include "conversations/provider.h"

namespace conversations {
namespace {

// With an id, the first record anywhere in the window; without one, the active conversation of the
// tabs the window shows.
const tolvane::Conversation* conversation_of(const tolvane::WindowState& window,
                                             const std::optional<std::string>& conversation_id) {
    if (conversation_id) return window.conversation(*conversation_id);
    const tolvane::Conversations& tabs = window.active_conversations();
    return tabs.active_id ? tabs.find(*tabs.active_id) : nullptr;
}

}  // namespace

std::string conversation_provider(WindowMap& windows, const std::string& label,
                                  const std::optional<std::string>& conversation_id) {
    return windows.with([&](auto& map) -> std::string {
        auto window = map.find(label);
        if (window == map.end()) return tolvane::DEFAULT_PROVIDER;
        const tolvane::Conversation* found = conversation_of(window->second, conversation_id);
        if (found == nullptr) return tolvane::DEFAULT_PROVIDER;
        return found->setup.provider_or_default();
    });
}

}  // namespace conversations
