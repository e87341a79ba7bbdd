// Default session names and the rule that applies generated titles.
#include "session_names/session_names.h"

#include <algorithm>
#include <array>

#include "ground/utf8.h"

namespace session_names {
namespace {

constexpr std::array<std::string_view, 20> UNITS = {
    "zero",    "one",     "two",       "three",    "four",     "five",    "six",
    "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen"};
constexpr std::array<std::string_view, 10> TENS = {"",      "",      "twenty",  "thirty", "forty",
                                                   "fifty", "sixty", "seventy", "eighty", "ninety"};

constexpr std::string_view PREFIX = "Session ";
constexpr std::string_view NEW_CHAT = "New chat";

bool is_plain_number(std::string_view rest) {
    if (rest.empty() || rest.front() == '0') return false;
    return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_number_in_words(std::string_view rest) {
    for (std::uint32_t n = 1; n < 100; ++n) {
        if (rest == spell_below_hundred(n)) return true;
    }
    return false;
}

// A title that does not count as the user's or the agent's: the new-chat title or a made-up name.
bool is_untitled(const std::string& title) { return title == NEW_CHAT || is_default_name(title); }

// The title goes to the conversation unless it is empty or the user named the chat.
bool take_title(tolvane::Conversation& conversation, const std::string& title) {
    if (title.empty() || conversation.user_renamed) return false;
    conversation.title = title;
    return true;
}

bool others_untitled(const tolvane::Session& session, const tolvane::Conversation* except) {
    return std::all_of(session.conversations.conversations.begin(), session.conversations.conversations.end(),
                       [&](const tolvane::Conversation& c) { return &c == except || is_untitled(c.title); });
}

}  // namespace

std::string spell_below_hundred(std::uint32_t n) {
    if (n < UNITS.size()) return std::string(UNITS[n]);
    std::string words(TENS[(n / 10) % 10]);
    if (n % 10 != 0) words.append("-").append(UNITS[n % 10]);
    return words;
}

std::string numbered_name(std::uint64_t n) {
    if (n >= 1 && n <= 99) return std::string(PREFIX) + spell_below_hundred(static_cast<std::uint32_t>(n));
    return std::string(PREFIX) + std::to_string(n);
}

bool is_default_name(std::string_view name) {
    // Names come from the UI and from agents: only valid UTF-8 can be trimmed by character.
    const std::string_view trimmed = utf8::valid(name) ? utf8::trim_white_space(name) : name;
    if (trimmed == "Untitled") return true;
    if (!trimmed.starts_with(PREFIX)) return false;
    const std::string_view rest = trimmed.substr(PREFIX.size());
    return is_plain_number(rest) || is_number_in_words(rest);
}

TitleOutcome apply_generated_title(tolvane::WindowState& window, const std::string& conversation_id,
                                   const std::string& title) {
    TitleOutcome outcome;
    if (tolvane::Conversation* own = window.conversations.find(conversation_id)) {
        outcome.took = take_title(*own, title);
        return outcome;
    }
    for (tolvane::Session& session : window.sessions) {
        tolvane::Conversation* conversation = session.conversations.find(conversation_id);
        if (!conversation) continue;
        // Decided before the title lands, so the conversation itself never counts as "other".
        const bool rest_untitled = others_untitled(session, conversation);
        outcome.took = take_title(*conversation, title);
        if (is_default_name(session.name) && rest_untitled && !is_untitled(conversation->title)) {
            session.name = conversation->title;
            outcome.renamed_session = std::make_pair(session.id, session.name);
        }
        return outcome;
    }
    return outcome;
}

}  // namespace session_names
