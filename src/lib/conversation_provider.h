// Which agent provider (and model) a window's conversation uses, for the parts that act on a conversation
// without a send of their own (remembered grants, title generation, checkpoint summaries).
//
// Thread-safety: takes the window map's lock only for the lookup; call it with no lock held.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "lib/window_state.h"
#include "tasks/sync.h"

namespace tolvane {


// The provider of the conversation's setup; "claude" when no window has `label`, the conversation
// is not found, or its setup names none. With an id, the window's own records are searched before
// each session's; without one, the active conversation of the tabs the window shows (its active
// session's, else its own).
std::string conversation_provider(WindowMap& windows, const std::string& label,
                                  const std::optional<std::string>& conversation_id);

// The model of the conversation's setup; nothing when no window has `label`, the conversation is
// not found or its setup names none. Finds the conversation as `conversation_provider` does.
std::optional<std::string> conversation_model(WindowMap& windows, const std::string& label,
                                              const std::optional<std::string>& conversation_id);

}  // namespace tolvane
