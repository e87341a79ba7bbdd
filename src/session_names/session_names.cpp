// Generated titles: the conversation part only; sessions keep their names.
#include "session_names/session_names.h"

namespace session_names {

TitleOutcome apply_generated_title(tolvane::WindowState& window, const std::string& conversation_id,
                                   const std::string& title) {
    TitleOutcome outcome;
    tolvane::Conversation* conversation = window.conversation_mut(conversation_id);
    if (!conversation || title.empty() || conversation->user_renamed) return outcome;
    conversation->title = title;
    outcome.took = true;
    return outcome;
}

}  // namespace session_names
