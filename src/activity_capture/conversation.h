// Where the previous Save of a session sits: the boundary from which its chats count for the
// next Save. Every earlier Save that kept the session open ended with a "Saved to Published
// Workspace" commit on the session branch; a session never saved counts from its fork point's
// commit time, or whole without one. Then what the person and the agents said since that
// boundary, read backwards from each conversation's transcript and merged newest-first within
// fixed limits, for the model that finds the Save's requests.
//
// Thread-safety: `since_last_save` runs git and `collect` reads a transcript (pool threads only);
// the others are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "activity_capture/save_context.h"
#include "ground/result.h"

namespace transcript {
class ReadSlices;
struct AgentTurn;
}  // namespace transcript

namespace activity_capture::conversation {

// How much of the conversations reaches the requests prompt, per conversation and merged.
// Characters are Unicode scalar values.
inline constexpr std::size_t MAX_STATEMENTS = 40;
inline constexpr std::size_t MAX_CHARS = 24000;
// Turns per transcript slice, read newest first.
inline constexpr std::uint32_t SLICE_TURNS = 50;

// One statement read from a transcript: trimmed, never empty; `at` is a request's `sentAt` or an
// agent turn's `startedAt` (milliseconds since the epoch).
struct Said {
    std::string text;
    std::uint64_t at = 0;
    bool by_agent = false;
    bool operator==(const Said&) const = default;
};

// Which agent answered last in a conversation.
struct AgentFacts {
    std::string provider;
    std::optional<std::string> model;
    std::uint64_t at = 0;
    bool operator==(const AgentFacts&) const = default;
};

// What one conversation said since the boundary: statements newest first, the latest agent's
// facts, and the conversation's agent label.
struct Contribution {
    std::vector<Said> said;
    std::optional<AgentFacts> facts;
    std::string agent;
    bool operator==(const Contribution&) const = default;
};

// Who said a message; the prompt writes them "user" and "assistant".
enum class Role { person, agent };

struct Message {
    std::string text;
    Role role = Role::person;
    bool operator==(const Message&) const = default;
};

// The merged conversations: messages oldest first, and the agent that answered last.
struct Conversation {
    std::vector<Message> messages;
    AgentFacts facts;
    bool operator==(const Conversation&) const = default;
};

struct NothingSaid {
    bool operator==(const NothingSaid&) const = default;
};
struct NoProvider {
    bool operator==(const NoProvider&) const = default;
};
using Merged = std::variant<NothingSaid, NoProvider, Conversation>;

// Reads one conversation backwards from its newest turn, SLICE_TURNS at a time, until a turn older
// than `since_ms`, MAX_STATEMENTS statements, or more than MAX_CHARS - 1 characters. The newest
// agent turn gives the facts even when it is older than the boundary. Error: the store's text (the
// statements read so far are dropped).
tolvane::Result<Contribution> collect(transcript::ReadSlices& reader, std::uint64_t since_ms);

// An agent turn's text blocks (not thinking, not tools), each trimmed, empty ones dropped, joined
// by one empty line.
std::string agent_text(const transcript::AgentTurn& turn);

// All statements newest first across the contributions (stable), at most MAX_STATEMENTS and
// MAX_CHARS characters (a cut statement ends in "…"), then reversed to read oldest first. The
// facts of the latest agent turn (a later contribution wins a tie). Nothing said without any
// statement; no provider with statements but no facts.
Merged merge(const std::vector<Contribution>& contributions);

// The subject of the commit that ends a Save which kept its session.
inline constexpr std::string_view SAVED_SUBJECT = "Saved to Published Workspace";

// The boundary of the session on `branch` (without "refs/heads/"): the newest "Saved to
// Published Workspace" commit's time on the branch's first-parent line; else the whole
// conversation without `fork_point`, else the fork point's commit time. Every git failure or
// unusable time logs a warning under "[activity-capture] " and answers unreadable. Never fails.
Boundary since_last_save(const std::filesystem::path& gitdir, const std::filesystem::path& folder,
                         const std::string& branch, const std::optional<std::string>& fork_point);

// From lines of "<commit time>\0<subject>" (newest first; "\r\n" ends accepted): the first line
// whose subject is exactly SAVED_SUBJECT decides, its time in milliseconds. None when no line has
// that subject. Error: "commit time <the trimmed text, quoted with escapes> is not a number of
// seconds".
tolvane::Result<std::optional<std::uint64_t>> newest_save_time(std::string_view output);

// Decimal seconds (an optional leading "+", nothing else but digits; not trimmed) to
// milliseconds; none when empty, a lone sign, not a number, or too large for 64 bits once
// multiplied by 1000.
std::optional<std::uint64_t> seconds_to_ms(std::string_view text);

}  // namespace activity_capture::conversation
