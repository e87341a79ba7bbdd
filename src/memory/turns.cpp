#include "memory/turns.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "activity_capture/conversation.h"
#include "json/json.h"
#include "lib/utf8.h"
#include "logging/logging.h"
#include "memory/owner.h"
#include "transcript/hooks/reader.h"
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

std::string escape_for_pattern(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!plain) out += '\\';
        out += c;
    }
    return out;
}

// Any opening or closing tag of the fence, in any case, with or without attributes.
class FenceTags {
public:
    explicit FenceTags(std::string_view tag) {
        const std::string source = R"((?i)<\s*/?\s*)" + escape_for_pattern(tag) + R"((?:[\s/][^>]*)?>)";
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF | PCRE2_UCP,
                              &error, &offset, nullptr);
        if (code_) data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
    FenceTags(const FenceTags&) = delete;
    FenceTags& operator=(const FenceTags&) = delete;
    ~FenceTags() {
        pcre2_match_data_free(data_);
        pcre2_code_free(code_);
    }

    bool compiled() const { return code_ && data_; }

    // The text with the first tag removed until none is left, so that a removal that joins its
    // neighbours into a new tag removes that one too. A text the engine gives up on is dropped.
    std::optional<std::string> strip(std::string text) const {
        for (;;) {
            const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                       PCRE2_NO_UTF_CHECK, data_, nullptr);
            if (rc == PCRE2_ERROR_NOMATCH) return text;
            if (rc < 0) return std::nullopt;
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_);
            text.erase(ovector[0], ovector[1] - ovector[0]);
        }
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_data* data_ = nullptr;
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
    if (!tags.compiled()) return tolvane::fail(not_a_tag);

    std::string messages;
    for (const TurnText& turn : turns) {
        std::string storage;
        auto stripped = tags.strip(std::string(trimmed_text(turn.text, storage)));
        if (!stripped) continue;
        const std::string_view text = utf8::trim_white_space(*stripped);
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
    auto read = transcript::hooks::reader::with_conversation(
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
