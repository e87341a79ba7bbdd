// Views of conversations and sessions for the UI.
#include "conversations/conversation_view.h"

#include <nlohmann/json.hpp>

namespace tolvane {

// Copies each value out of the record, so the view stays valid after the record changes or goes
// away. `last_turn` is left empty here.
ConversationInit ConversationInit::from(const Conversation& conversation) {
    ConversationInit view;
    view.id = conversation.id;
    view.title = conversation.title;
    view.user_renamed = conversation.user_renamed;
    view.setup = conversation.setup;
    view.read_seq = conversation.read_seq;
    // With no provider chosen and only an `openai` binding stored, the lookup goes by the default
    // provider, finds nothing and leaves `session_id` empty. `find` keeps a missing binding
    // distinct from an empty id.
    auto bound = conversation.provider_sessions.find(conversation.setup.provider_or_default());
    if (bound != conversation.provider_sessions.end()) view.session_id = bound->second;
    return view;
}

std::vector<ConversationInit> open_views(const Conversations& conversations) {
    std::vector<ConversationInit> views;
    for (const auto* c : conversations.open_conversations()) views.push_back(ConversationInit::from(*c));
    return views;
}

SessionInfo SessionInfo::from(const Session& session) {
    SessionInfo view;
    view.id = session.id;
    view.name = session.name;
    view.worktree_path = session.worktree_path;
    view.conversations = open_views(session.conversations);
    // Not checked against the views built above, so it can name a conversation that is not among
    // them.
    view.active_conversation_id = session.conversations.active_id;
    return view;
}

// `ordered_json` keeps insertion order, so the order of these assignments is the key order the UI
// receives.
nlohmann::ordered_json to_json(const ConversationInit& view) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = view.id;
    out["title"] = view.title;
    out["user_renamed"] = view.user_renamed;
    out["setup"] = setup_to_json(view.setup);
    out["session_id"] = view.session_id ? nlohmann::ordered_json(*view.session_id) : nlohmann::ordered_json(nullptr);
    out["read_seq"] = view.read_seq;
    // The key appears only once `read_last_turns` has found a turn that counts.
    if (view.last_turn) out["last_turn"] = conversations::to_json(*view.last_turn);
    return out;
}

// Starting from `array()` makes an empty list come out as `[]`; a default-constructed value would
// be null.
nlohmann::ordered_json to_json(const std::vector<ConversationInit>& views) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& v : views) out.push_back(to_json(v));
    return out;
}

nlohmann::ordered_json to_json(const SessionInfo& view) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = view.id;
    out["name"] = view.name;
    out["worktree_path"] = view.worktree_path;
    // Picks the vector overload, which converts each view in turn.
    out["conversations"] = to_json(view.conversations);
    out["active_conversation_id"] = view.active_conversation_id
                                        ? nlohmann::ordered_json(*view.active_conversation_id)
                                        : nlohmann::ordered_json(nullptr);
    return out;
}

}  // namespace tolvane
