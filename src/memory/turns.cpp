#include "memory/turns.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "activity_capture/conversation.h"
#include "ground/utf8.h"
#include "json/json.h"
#include "logging/logging.h"
#include "memory/owner.h"
#include "open_transcripts/reader.h"
#include "transcript/transcript.h"

namespace memory::prompt {
namespace {

constexpr std::string_view TURNS_PLACEHOLDER = "{{turns}}";

std::string_view trimmed_text(std::string_view text, std::string& storage) {
    if (!utf8::valid(text)) {
        storage = utf8::lossy(text);
        text = storage;
    }
    return utf8::trim_white_space(text);
}

std::size_t count_placeholders(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = text.find(TURNS_PLACEHOLDER); at != std::string_view::npos;
         at = text.find(TURNS_PLACEHOLDER, at + TURNS_PLACEHOLDER.size()))
        ++count;
    return count;
}

bool is_tag_name(std::string_view tag) {
    if (tag.empty()) return false;
    for (char c : tag) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The blanks the tag pattern allows around "/" and after the name: those of Unicode's White_Space
// that PCRE2 counts in `\s` with Unicode properties on, U+0085 and U+180E among them.
bool is_tag_blank(char32_t c) {
    switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0:
    case 0x1680: case 0x180e: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200a;
    }
}

char ascii_lower(char32_t c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// Caseless as Unicode folds: besides the other ASCII case, "k" is also the Kelvin sign and "s" the
// long s.
bool same_tag_char(char tag_char, char32_t c) {
    const char lower = ascii_lower(static_cast<unsigned char>(tag_char));
    if (c < 0x80) return ascii_lower(c) == lower;
    return (lower == 'k' && c == 0x212a) || (lower == 's' && c == 0x17f);
}

// The code point of the well-formed sequence of `length` bytes at `at`.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + i])); };
    switch (length) {
    case 2: return ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
    case 3: return ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
    case 4: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3f) << 12) | ((byte(2) & 0x3f) << 6) | (byte(3) & 0x3f);
    default: return byte(0);
    }
}

// Any opening or closing tag of the fence, in any case, with or without attributes: "<", blanks,
// an optional "/", blanks, the name, then ">" at once or a blank or "/" and anything up to the
// first ">". Removing the first tag until none is left would rescan the text once per tag, and a
// removal can join its neighbours into a new tag ("<fe<fence>nce>"). Every tag ends at the first
// ">" after its "<", so one pass does the same: the text kept so far holds no tag, and when a ">"
// closes one, its leftmost "<" is found among the ones read since the kept text's last ">", the
// tag is dropped and the reading state is restored to what it was before that "<".
class FenceTags {
public:
    explicit FenceTags(std::string_view tag) : tag_(tag) {}

    std::string strip(std::string_view text) const {
        std::string kept;
        kept.reserve(text.size());
        State state;
        std::vector<Saved> saved;  // the state before each "<" kept since the last kept ">"
        for (std::size_t at = 0; at < text.size();) {
            std::size_t length = utf8::sequence_length(text, at);
            if (length == 0) length = 1;
            const char32_t c = decode_at(text, at, length);
            if (c == '>') {
                std::size_t start = state.open;
                if (start == NONE && state.pending != NONE && state.matched == tag_.size() + AFTER_SLASH + 1)
                    start = state.pending;
                if (start == NONE) {
                    kept += '>';
                    state = State{};
                    saved.clear();
                } else {
                    while (saved.back().at > start) saved.pop_back();
                    state = saved.back().state;
                    saved.pop_back();
                    kept.resize(start);
                }
            } else if (c == '<') {
                saved.push_back(Saved{kept.size(), state});
                state.pending = kept.size();
                state.matched = BEFORE_SLASH;
                kept += '<';
            } else {
                if (state.pending != NONE) advance(state, c);
                kept.append(text, at, length);
            }
            at += length;
        }
        return kept;
    }

private:
    static constexpr std::size_t NONE = std::string::npos;
    // Where the newest "<" stands in its tag: blanks before the "/", blanks after it, then
    // AFTER_SLASH + 1 + n once n characters of the name are read.
    static constexpr std::size_t BEFORE_SLASH = 0;
    static constexpr std::size_t AFTER_SLASH = 1;

    struct State {
        std::size_t open = NONE;     // the leftmost "<" whose name is whole and followed by a blank or "/"
        std::size_t pending = NONE;  // the newest "<" while it can still start a tag
        std::size_t matched = BEFORE_SLASH;
    };
    struct Saved {
        std::size_t at;
        State state;
    };

    void advance(State& state, char32_t c) const {
        const std::size_t name_start = AFTER_SLASH + 1;
        const std::size_t read = state.matched;
        bool alive = false;
        if (read == BEFORE_SLASH || read == AFTER_SLASH) {
            if (is_tag_blank(c)) alive = true;
            else if (read == BEFORE_SLASH && c == '/') state.matched = AFTER_SLASH, alive = true;
            else if (same_tag_char(tag_[0], c)) state.matched = name_start + 1, alive = true;
        } else if (read - name_start < tag_.size()) {
            if (same_tag_char(tag_[read - name_start], c)) state.matched = read + 1, alive = true;
        } else if (is_tag_blank(c) || c == '/') {
            if (state.open == NONE) state.open = state.pending;
        }
        if (!alive) state.pending = NONE;
    }

    std::string tag_;
};

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else out += c;
    }
    return out;
}

bool same_agent(const Agent& a, const Agent& b) {
    if (a.provider != b.provider) return false;
    // The built-in agent runs different models in different places; other harnesses pick their own.
    return a.provider != "tolvane" || a.model == b.model;
}

tolvane::Result<TurnText> turn_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return tolvane::fail("invalid type: " + json::describe(value) + ", expected a turn object");
    const auto role_it = value.find("role");
    if (role_it == value.end()) return tolvane::fail("missing field `role`");
    auto role = json::as_string(*role_it);
    if (!role) return tolvane::fail(role.error());
    const auto text_it = value.find("text");
    if (text_it == value.end()) return tolvane::fail("missing field `text`");
    auto text = json::as_string(*text_it);
    if (!text) return tolvane::fail(text.error());
    if (*role == "user") return TurnText{User{}, std::move(*text)};
    if (*role != "agent")
        return tolvane::fail("unknown variant `" + *role + "`, expected `user` or `agent`");
    const auto provider_it = value.find("provider");
    if (provider_it == value.end()) return tolvane::fail("missing field `provider`");
    auto provider = json::as_string(*provider_it);
    if (!provider) return tolvane::fail(provider.error());
    std::optional<std::string> model;
    if (const auto model_it = value.find("model"); model_it != value.end() && !model_it->is_null()) {
        auto named = json::as_string(*model_it);
        if (!named) return tolvane::fail(named.error());
        model = std::move(*named);
    }
    return TurnText{Agent{std::move(*provider), std::move(model)}, std::move(*text)};
}

}  // namespace

std::string_view role_label(const Speaker& speaker) {
    return std::holds_alternative<User>(speaker) ? "user" : "agent";
}

tolvane::Result<std::vector<TurnText>> turns_from_json(const nlohmann::json& value) {
    if (!value.is_array()) return tolvane::fail("invalid type: " + json::describe(value) + ", expected a sequence");
    std::vector<TurnText> turns;
    turns.reserve(value.size());
    for (const auto& element : value) {
        auto turn = turn_from_json(element);
        if (!turn) return tolvane::fail(turn.error());
        turns.push_back(std::move(*turn));
    }
    return turns;
}

std::vector<Run> runs(std::span<const TurnText> turns) {
    struct Open {
        Agent key;
        std::size_t start = 0;
        std::size_t end = 0;  // the run's last agent turn
    };
    std::vector<Run> out;
    std::optional<Open> open;
    const auto close = [&] { out.push_back(Run{open->key.provider, open->key.model, turns.subspan(open->start, open->end - open->start + 1)}); };
    std::size_t next_start = 0;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        const auto* agent = std::get_if<Agent>(&turns[i].speaker);
        if (!agent) continue;
        if (open && same_agent(open->key, *agent)) {
            open->end = i;
            open->key.model = agent->model;
            continue;
        }
        if (open) {
            close();
            next_start = open->end + 1;
        }
        open = Open{*agent, next_start, i};
    }
    if (open) close();
    return out;
}

tolvane::Result<std::string> fill_prompt(std::string_view prompt, std::string_view fence_tag,
                                         std::span<const TurnText> turns) {
    const std::size_t placeholders = count_placeholders(prompt);
    if (placeholders != 1)
        return tolvane::fail("the extraction prompt holds {{turns}} " + std::to_string(placeholders) + " times, not once");
    const std::string not_a_tag = "the fence tag " + utf8::debug_quoted(fence_tag) + " is not a tag name";
    if (!is_tag_name(fence_tag)) return tolvane::fail(not_a_tag);
    const FenceTags tags(fence_tag);

    std::string messages;
    for (const TurnText& turn : turns) {
        std::string storage;
        const std::string stripped = tags.strip(trimmed_text(turn.text, storage));
        const std::string_view text = utf8::trim_white_space(stripped);
        if (text.empty()) continue;
        messages += "<message role=\"";
        messages += role_label(turn.speaker);
        messages += "\">\n";
        messages += escaped(text);
        messages += "\n</message>\n";
    }
    std::string filled(prompt);
    filled.replace(filled.find(TURNS_PLACEHOLDER), TURNS_PLACEHOLDER.size(), messages);
    return filled;
}

}  // namespace memory::prompt

namespace memory::turns {
namespace {

// Unicode scalar values in valid UTF-8: every byte that does not continue a sequence.
std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

// The first `chars` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == chars) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

bool finished_agent(const transcript::Turn& turn) {
    const auto* agent = std::get_if<transcript::AgentTurn>(&turn.value);
    return agent && agent->status != transcript::AgentStatus::streaming;
}

// What a turn contributes to the window, or none when it gives nothing.
std::optional<prompt::TurnText> turn_text(const transcript::Turn& turn) {
    if (const auto* request = std::get_if<transcript::RequestTurn>(&turn.value)) {
        if (request->origin == transcript::Origin::system) return std::nullopt;
        const std::string repaired = utf8::valid(request->text) ? std::string() : utf8::lossy(request->text);
        std::string text(utf8::trim_white_space(repaired.empty() ? std::string_view(request->text) : repaired));
        if (text.empty()) return std::nullopt;
        return prompt::TurnText{prompt::User{}, std::move(text)};
    }
    if (const auto* agent = std::get_if<transcript::AgentTurn>(&turn.value))
        return prompt::TurnText{prompt::Agent{agent->provider, agent->model},
                                activity_capture::conversation::agent_text(*agent)};
    return std::nullopt;
}

// The window being collected, newest turn first.
class Collector {
public:
    explicit Collector(std::uint64_t after) : after_(after) {}

    // Takes one turn, newest first; false when reading stops here.
    bool take(const transcript::Turn& turn) {
        const std::uint64_t seq = turn.seq();
        if (seq <= after_) return false;
        if (!last_) {
            if (!finished_agent(turn)) return true;
            last_ = seq;
        }
        auto text = turn_text(turn);
        if (!text) return true;
        const bool is_agent = std::holds_alternative<prompt::Agent>(text->speaker);
        if (full_ && is_agent) return true;
        const std::size_t cap = std::min(WINDOW_CHARS - used_, TURN_CHARS);
        const std::size_t chars = char_count(text->text);
        if (chars > cap) text->text = std::string(first_chars(text->text, cap)) + std::string(MARK);
        used_ += std::min(chars, cap);
        list_.push_back(std::move(*text));
        counts_.push_back(chars);
        first_ = seq;
        if (!is_agent) user_seen_ = true;
        full_ = used_ >= WINDOW_CHARS;
        if (full_) {
            if (user_seen_) return false;
            // The newest agent turns alone fill the budget: keep the newest and look for the user.
            list_.resize(1);
            counts_.resize(1);
            used_ = std::min(counts_[0], TURN_CHARS);
        }
        return true;
    }

    Window result() && {
        if (!last_) return NothingNew{};
        if (!user_seen_) return NoUserText{*last_};
        std::reverse(list_.begin(), list_.end());
        return Turns{std::move(list_), first_, *last_};
    }

private:
    std::uint64_t after_;
    std::vector<prompt::TurnText> list_;
    std::vector<std::size_t> counts_;  // each listed turn's characters before any cut
    std::size_t used_ = 0;
    bool full_ = false;
    bool user_seen_ = false;
    std::optional<std::uint64_t> last_;
    std::uint64_t first_ = 0;
};

}  // namespace

tolvane::Result<Window, transcript::TranscriptError> read_after(transcript::ReadSlices& source, std::uint64_t after) {
    Collector collector(after);
    std::optional<std::uint64_t> before;
    for (;;) {
        auto page = source.read_slice(before, PAGE_TURNS);
        if (!page) return tolvane::Err<transcript::TranscriptError>{std::move(page).error()};
        const auto& turns = page->turns;
        if (turns.empty()) break;
        bool stopped = false;
        for (auto it = turns.rbegin(); it != turns.rend() && !stopped; ++it) stopped = !collector.take(*it);
        if (stopped || !page->has_more || !page->oldest) break;
        before = page->oldest;
    }
    return std::move(collector).result();
}

tolvane::Result<std::optional<Window>> read_conversation(const std::string& workspace_key,
                                                         const std::string& conversation_id, std::uint64_t after) {
    auto read = open_transcripts::reader::with_conversation(
        workspace_key, conversation_id, [&](transcript::ReadSlices& slices) { return read_after(slices, after); });
    if (!read) return tolvane::fail(read.error());
    if (!*read) return std::optional<Window>();
    auto& window = **read;
    if (!window) return tolvane::fail(window.error().text());
    return std::optional<Window>(std::move(*window));
}

}  // namespace memory::turns

namespace memory::write {
namespace {
constexpr std::string_view TURNS_LOG_TARGET = "tolvane_desktop_lib::memory";
}  // namespace

tolvane::Result<std::optional<ReadWindow>> read_window(const std::filesystem::path& cursor_file, const Owner& expected,
                                                       const std::string& conversation_id,
                                                       const std::string& workspace_key) {
    // Read without the cursor lock: a bind after this check is caught by the advance's
    // compare-and-set.
    const auto cursor = cursor::read(cursor_file);
    if (!cursor || cursor->owner != expected) {
        logging::info(TURNS_LOG_TARGET, "[memory] " + logging::outside_value(conversation_id) +
                                    ": not bound to this account; skipped");
        return std::optional<ReadWindow>();
    }
    auto window = turns::read_conversation(workspace_key, conversation_id, cursor->seq);
    if (!window) return tolvane::fail(window.error());
    if (!*window) return std::optional<ReadWindow>();
    return std::optional<ReadWindow>(ReadWindow{cursor->seq, std::move(**window)});
}

}  // namespace memory::write
