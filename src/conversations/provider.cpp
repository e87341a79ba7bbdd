// The provider lookup of a window's conversation.
#include "conversations/provider.h"

namespace conversations {

std::string conversation_provider(WindowMap& windows, const std::string& label,
                                  const std::optional<std::string>& conversation_id) {
    return windows.with([&](auto& map) -> std::string {
        auto window = map.find(label);
        if (window == map.end() || !conversation_id) return "claude";
        const Conversation* found = window->second.conversation_mut(*conversation_id);
        if (found == nullptr || !found->setup.provider) return "claude";
        return *found->setup.provider;
    });
}

}  // namespace conversations
