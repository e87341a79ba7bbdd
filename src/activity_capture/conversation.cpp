// The boundary of a Save's conversation reading, and what the conversations said since it.
#include "activity_capture/conversation.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "transcript/decode.h"
#include "transcript/transcript.h"

#include "ground/utf8.h"
#include "logging/logging.h"
#include "tolvane_git/runner.h"

namespace activity_capture::conversation {
namespace {

constexpr std::string_view BOUNDARY_LOG_TARGET = "tolvane_desktop_lib::activity_capture";

void warn_boundary(const std::string& message) { logging::warn(BOUNDARY_LOG_TARGET, "[activity-capture] " + message); }

// Unicode scalar values of well-formed UTF-8: every byte that does not continue a sequence.
std::size_t conversation_chars(std::string_view text) {
    // Lead bytes are counted and continuation bytes (10xxxxxx) skipped: "é" is C3 A9 and counts
    // once. The text has to be well formed, which is why collect counts only what
    // conversation_trimmed returned.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first `chars` characters of well-formed UTF-8.
std::string_view conversation_prefix(std::string_view text, std::size_t chars) {
    std::size_t seen = 0;
    // The cut falls on the lead byte of the first character too many, so no sequence is split:
    // "aéb" cut to 2 gives the three bytes of "aé". A text of at most `chars` characters runs
    // through the loop and comes back whole.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen == chars) return text.substr(0, i);
        ++seen;
    }
    return text;
}

// Transcript text is UTF-8 by its format; a damaged byte is shown replaced rather than trusted.
std::string conversation_trimmed(std::string_view text) {
    if (utf8::valid(text)) return std::string(utf8::trim_white_space(text));
    const std::string clean = utf8::lossy(text);
    return std::string(utf8::trim_white_space(clean));
}

}  // namespace

std::optional<std::uint64_t> seconds_to_ms(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;  // also a lone "+"
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t seconds = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;  // a lone "-" ends here too
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. The 64-bit
        // maximum ends in ...1615: after ...161 a digit 5 still passes, a digit 6 is refused.
        if (seconds > (max - digit) / 10) return std::nullopt;
        seconds = seconds * 10 + digit;
    }
    // The same guard for the step to milliseconds: 18446744073709551 seconds is the largest value
    // accepted.
    if (seconds > max / 1000) return std::nullopt;
    return seconds * 1000;
}

tolvane::Result<std::optional<std::uint64_t>> newest_save_time(std::string_view output) {
    while (!output.empty()) {
        const auto end = output.find('\n');
        // Without a line feed `end` is npos and substr takes the rest, so a last line that isn't
        // ended is still read.
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto nul = line.find('\0');
        // The subject is compared whole because git's --grep matches anywhere in a commit message:
        // a commit that only mentions the phrase is listed too and has to be passed over here.
        if (nul == std::string_view::npos || line.substr(nul + 1) != SAVED_SUBJECT) continue;
        const std::string_view time = utf8::trim_white_space(line.substr(0, nul));
        if (auto ms = seconds_to_ms(time)) return std::optional<std::uint64_t>(*ms);
        // A matching line with a bad time ends the search instead of falling through to an older
        // Save, whose earlier time would count statements again that a later Save already covered.
        return tolvane::fail("commit time " + utf8::debug_quoted(time) + " is not a number of seconds");
    }
    return std::optional<std::uint64_t>();
}

// Tries the newest Save on the branch, then the fork point, then the whole conversation. A failed
// step answers unreadable at once and never moves on to the next source, so a git error can't pass
// for "never saved".
Boundary since_last_save(const std::filesystem::path& gitdir, const std::filesystem::path& folder,
                         const std::string& branch, const std::optional<std::string>& fork_point) {
    const tolvane_git::ProjectGit git{gitdir, folder};
    // The NUL written by %x00 separates time and subject, which newest_save_time relies on.
    // --fixed-strings keeps the phrase from being read as a pattern.
    auto saves = git.run_in_gitdir({"log", "--first-parent", "--format=%ct%x00%s", "--fixed-strings", "--grep",
                                    std::string(SAVED_SUBJECT), "refs/heads/" + branch});
    if (!saves) {
        warn_boundary("couldn't read the session branch for the why's boundary: " + logging::outside_value(saves.error()));
        return Boundary::unreadable();
    }
    auto newest = newest_save_time(*saves);
    if (!newest) {
        warn_boundary("the newest Save merge has no usable time: " + logging::outside_value(newest.error()));
        return Boundary::unreadable();
    }
    // The Result was checked above; this tests the optional inside it, so a time of 0 is still a
    // boundary.
    if (*newest) return Boundary::from_time(**newest);
    if (!fork_point) return Boundary::whole_conversation();
    // --end-of-options keeps a fork point that starts with "-" from being taken for an option.
    auto forked = git.run_in_gitdir({"log", "-1", "--format=%ct", "--end-of-options", *fork_point});
    if (!forked) {
        warn_boundary("couldn't read the fork point for the why's boundary: " + logging::outside_value(forked.error()));
        return Boundary::unreadable();
    }
    // git ends its output with a line feed, and seconds_to_ms refuses anything but digits, so the
    // trim is needed.
    if (auto ms = seconds_to_ms(utf8::trim_white_space(*forked))) return Boundary::from_time(*ms);
    warn_boundary("the fork point has no usable commit time");
    return Boundary::unreadable();
}

std::string agent_text(const transcript::AgentTurn& turn) {
    std::string joined;
    for (const auto& block : turn.blocks) {
        const auto* text = std::get_if<transcript::TextBlock>(&block.value);
        if (text == nullptr || text->thinking) continue;
        std::string trimmed = conversation_trimmed(text->text);
        if (trimmed.empty()) continue;
        if (!joined.empty()) joined += "\n\n";
        joined += trimmed;
    }
    return joined;
}

// Walks back in time: slices come newest first, while the turns inside a slice are stored oldest
// first and so are visited in reverse. `said` therefore ends up newest first across slices.
tolvane::Result<Contribution> collect(transcript::ReadSlices& reader, std::uint64_t since_ms) {
    Contribution read;
    std::size_t chars = 0;
    std::optional<std::uint64_t> before;
    for (;;) {
        auto slice = reader.read_slice(before, SLICE_TURNS);
        if (!slice) return tolvane::fail(slice.error().text());
        for (auto turn = slice->turns.rbegin(); turn != slice->turns.rend(); ++turn) {
            std::uint64_t at = 0;
            std::string text;
            bool by_agent = false;
            if (const auto* agent = std::get_if<transcript::AgentTurn>(&turn->value)) {
                // Set once, by the first agent turn met, and before the boundary check below, so
                // an agent turn that ends the reading for being too old can still supply the
                // facts.
                if (!read.facts) read.facts = AgentFacts{agent->provider, agent->model, agent->started_at};
                at = agent->started_at;
                text = agent_text(*agent);
                by_agent = true;
            } else if (const auto* request = std::get_if<transcript::RequestTurn>(&turn->value)) {
                at = request->sent_at;
                // A system request leaves `text` empty and adds no statement, but its time is
                // still held against the boundary.
                if (request->origin != transcript::Origin::system) text = conversation_trimmed(request->text);
            } else {
                continue;  // notices are the app's own lines, not something anyone said
            }
            // A turn exactly at the boundary still counts. The check comes before the one for
            // empty text, so a turn without text can end the reading too.
            if (at < since_ms) return read;
            if (text.empty()) continue;
            chars += conversation_chars(text);
            read.said.push_back(Said{std::move(text), at, by_agent});
            // The statement that reaches the character limit is kept whole here; merge does the
            // cutting.
            if (read.said.size() >= MAX_STATEMENTS || chars > MAX_CHARS - 1) return read;
        }
        // The test for an empty slice also protects front() on the next line.
        if (!slice->has_more || slice->turns.empty()) return read;
        before = slice->turns.front().seq();
    }
}

// Works on pointers into `contributions` and copies only the texts it keeps. Having no statements
// is decided before having no facts, so an agent's facts alone still give NothingSaid.
Merged merge(const std::vector<Contribution>& contributions) {
    const AgentFacts* facts = nullptr;
    std::vector<const Said*> all;
    for (const auto& contribution : contributions) {
        if (contribution.facts && (facts == nullptr || contribution.facts->at >= facts->at)) facts = &*contribution.facts;
        for (const auto& said : contribution.said) all.push_back(&said);
    }
    if (all.empty()) return NothingSaid{};
    if (facts == nullptr) return NoProvider{};
    // Newest first, so that the limits drop the oldest statements. Statements with equal times
    // keep the order of the contributions until the final reversal turns them round.
    std::stable_sort(all.begin(), all.end(), [](const Said* a, const Said* b) { return a->at > b->at; });
    Conversation merged{{}, *facts};
    std::size_t used = 0;
    for (const Said* said : all) {
        if (merged.messages.size() >= MAX_STATEMENTS) break;
        // Can't wrap below zero: the loop ends as soon as `used` reaches MAX_CHARS.
        const std::size_t left = MAX_CHARS - used;
        const std::size_t length = conversation_chars(said->text);
        Message message{said->text, said->by_agent ? Role::agent : Role::person};
        // With 23,990 characters used, a statement of 50 keeps its first 10 and gets the ellipsis,
        // which isn't counted; `used` becomes 24,000 and the loop ends. A statement that fits
        // exactly is not marked as cut.
        if (length > left) {
            message.text = std::string(conversation_prefix(said->text, left)) + "\u2026";
            used += left;
        } else {
            used += length;
        }
        merged.messages.push_back(std::move(message));
        if (used > MAX_CHARS - 1) break;
    }
    std::reverse(merged.messages.begin(), merged.messages.end());
    return merged;
}

}  // namespace activity_capture::conversation
