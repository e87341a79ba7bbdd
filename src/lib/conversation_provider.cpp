// The provider and model lookups of a window's conversation.
#include "lib/conversation_provider.h"

namespace tolvane {
namespace {

// With an id, the first record anywhere in the window; without one, the active conversation of the
// tabs the window shows.
const tolvane::Conversation* conversation_of(const tolvane::WindowState& window,
                                             const std::optional<std::string>& conversation_id) {
    if (conversation_id) return window.conversation(*conversation_id);
    const tolvane::Conversations& tabs = window.active_conversations();
    return tabs.active_id ? tabs.find(*tabs.active_id) : nullptr;
}

// A copy of the setup of the conversation `conversation_of` finds, taken under the map's lock.
std::optional<tolvane::ConversationSetup> setup_of(WindowMap& windows, const std::string& label,
                                                   const std::optional<std::string>& conversation_id) {
    return windows.with([&](auto& map) -> std::optional<tolvane::ConversationSetup> {
        auto window = map.find(label);
        if (window == map.end()) return std::nullopt;
        const tolvane::Conversation* found = conversation_of(window->second, conversation_id);
        if (found == nullptr) return std::nullopt;
        return found->setup;
    });
}

}  // namespace

std::string conversation_provider(WindowMap& windows, const std::string& label,
                                  const std::optional<std::string>& conversation_id) {
    auto setup = setup_of(windows, label, conversation_id);
    return setup ? setup->provider_or_default() : std::string(tolvane::DEFAULT_PROVIDER);
}

std::optional<std::string> conversation_model(WindowMap& windows, const std::string& label,
                                              const std::optional<std::string>& conversation_id) {
    auto setup = setup_of(windows, label, conversation_id);
    return setup ? setup->model : std::nullopt;
}

}  // namespace tolvane
