// Default session names and generated titles: the numbered names new sessions get ("Session
// one", "Session two", …), the test for a name the application made up rather than one a person
// gave, and the rule by which a title the agent proposed reaches a conversation and, through it,
// a session that still carries a made-up name.
//
// Thread-safety: pure functions; `apply_generated_title` works on a WindowState the caller holds
// under the window map's lock and does no input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/window_state.h"

namespace session_names {

// "Session " and the number in words for 1 to 99 ("Session twenty-one"); for 0 and for 100 and
// above, "Session " and the decimal digits ("Session 0", "Session 100").
std::string numbered_name(std::uint64_t n);

// The number in lower-case words ("seven", "forty", "forty-two"). `n` must be below 100.
std::string spell_below_hundred(std::uint32_t n);

// Whether a session or conversation name is one the application made up: after trimming Unicode
// white space, "Untitled", or "Session " followed by either decimal digits without a leading zero
// or exactly the words of a number from 1 to 99. "New chat" is not one: callers test it apart.
bool is_default_name(std::string_view name);

struct TitleOutcome {
    // Whether the conversation took the title.
    bool took = false;
    // The id and new name of a session that took the conversation's title.
    std::optional<std::pair<std::string, std::string>> renamed_session;
};

// Applies a title the agent proposed for a conversation. The conversation takes it unless it is
// empty or the user named the chat. A conversation of the window's own list renames nothing; one
// of a session renames that session when its name is made up, every other conversation of it is
// still "New chat" or made up, and the conversation's title (whether or not it took this one) is
// neither. A conversation that is not found changes nothing.
TitleOutcome apply_generated_title(tolvane::WindowState& window, const std::string& conversation_id,
                                   const std::string& title);

}  // namespace session_names
