// Finding a conversation's last turn that counts in its transcript.
#include "conversations/last_turn.h"

#include <type_traits>

#include "conversations/conversation_view.h"
#include "logging/logging.h"
#include "open_transcripts/reader.h"
#include "private_folders/project_hash.h"
#include "transcript/transcript.h"

namespace conversations {
namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::conversations";
// Saved memory facts are bookkeeping of the assistant, not an exchange the user should look at.
constexpr std::string_view MEMORY_SAVED = "memory_saved";
// What the transcript notes when the sidecar died in the middle of a turn.
constexpr std::string_view INTERRUPTED = "interrupted";

// The first ask among the turn's top-level tool blocks that waits for an answer. Blocks nested in
// a tool block belong to a sub-agent whose asks surface through their parent.
const transcript::Ask* pending_ask(const transcript::AgentTurn& turn) {
    for (const auto& block : turn.blocks) {
        const auto* tool = std::get_if<transcript::ToolBlock>(&block.value);
        if (tool && tool->ask && !tool->ask->resolved) return &*tool->ask;
    }
    return nullptr;
}

bool counts(const transcript::Turn& turn) {
    if (const auto* notice = std::get_if<transcript::NoticeTurn>(&turn.value)) return notice->reason != MEMORY_SAVED;
    if (const auto* agent = std::get_if<transcript::AgentTurn>(&turn.value)) {
        // While the agent is still answering, the request stands for the exchange, unless the
        // agent waits on the user.
        return agent->status != transcript::AgentStatus::streaming || pending_ask(*agent) != nullptr;
    }
    return true;
}

TurnOutcome outcome_of_ask(transcript::AskKind kind) {
    switch (kind) {
        case transcript::AskKind::permission: return TurnOutcome::permission;
        case transcript::AskKind::question: return TurnOutcome::question;
        case transcript::AskKind::plan: return TurnOutcome::plan;
    }
    return TurnOutcome::permission;
}

TurnOutcome outcome_of(const transcript::Turn& turn) {
    if (const auto* agent = std::get_if<transcript::AgentTurn>(&turn.value)) {
        if (agent->status == transcript::AgentStatus::failed) return TurnOutcome::failed;
        const transcript::Ask* ask = pending_ask(*agent);
        return ask ? outcome_of_ask(ask->kind) : TurnOutcome::settled;
    }
    if (const auto* notice = std::get_if<transcript::NoticeTurn>(&turn.value)) {
        return notice->reason == INTERRUPTED ? TurnOutcome::failed : TurnOutcome::settled;
    }
    return TurnOutcome::settled;
}

bool any_counts(const std::vector<transcript::Turn>& turns) {
    for (const auto& turn : turns) {
        if (counts(turn)) return true;
    }
    return false;
}

// The newest slice of the conversation's transcript that decides its last turn: none when the
// conversation has no log; an error text when the log cannot be reached or read. One look-up per
// call, so every read of the growing window goes to the same writer or store.
tolvane::Result<std::optional<transcript::Slice>> newest_slice(const std::string& workspace_key,
                                                               const std::string& conversation_id) {
    auto read = open_transcripts::reader::with_conversation(workspace_key, conversation_id, read_last_slice);
    if (!read) return tolvane::fail(read.error());
    if (!*read) return std::optional<transcript::Slice>();
    if (!**read) return tolvane::fail((**read).error());
    return std::optional<transcript::Slice>(std::move(**read).value());
}

void warn_no_last_turn(const std::string& conversation_id, const std::string& error) {
    logging::warn(TARGET, "[conversations] no last turn for " + conversation_id + ": " + error);
}

void fill(const std::string& workspace_key, tolvane::ConversationInit& view) {
    auto slice = newest_slice(workspace_key, view.id);
    if (!slice) {
        warn_no_last_turn(view.id, slice.error());
        return;
    }
    view.last_turn = *slice ? last_turn((*slice)->turns) : std::nullopt;
}

std::string key_of(const std::filesystem::path& folder) { return private_folders::project_hash_str(folder.string()); }

}  // namespace

std::optional<LastTurn> last_turn(const std::vector<transcript::Turn>& turns) {
    const transcript::Turn* last = nullptr;
    for (const auto& turn : turns) {
        if (!counts(turn)) continue;
        if (!last || turn.seq() >= last->seq()) last = &turn;
    }
    if (!last) return std::nullopt;
    return LastTurn{last->seq(), outcome_of(*last)};
}

tolvane::Result<transcript::Slice, transcript::TranscriptError> last_outcome_slice(transcript::ReadSlices& slices) {
    for (std::uint32_t count = 1;; ++count) {
        auto slice = slices.read_slice(std::nullopt, count);
        if (!slice) return slice;
        if (!slice->has_more || any_counts(slice->turns)) return slice;
    }
}

tolvane::Result<transcript::Slice> read_last_slice(transcript::ReadSlices& slices) {
    auto slice = last_outcome_slice(slices);
    if (!slice) return tolvane::fail(slice.error().text());
    return std::move(slice).value();
}

void read_last_turns(const std::optional<std::filesystem::path>& folder,
                     std::vector<tolvane::ConversationInit>& views) {
    if (!folder) return;
    const std::string key = key_of(*folder);
    for (auto& view : views) fill(key, view);
}

void read_last_turns(const std::optional<std::filesystem::path>& folder, std::vector<tolvane::SessionInfo>& sessions) {
    if (!folder) return;
    const std::string key = key_of(*folder);
    for (auto& session : sessions) {
        for (auto& view : session.conversations) fill(key, view);
    }
}

void read_last_turns(const std::optional<std::filesystem::path>& folder, std::vector<tolvane::ConversationInit>& own,
                     std::vector<tolvane::SessionInfo>& sessions) {
    read_last_turns(folder, own);
    read_last_turns(folder, sessions);
}

std::optional<std::uint64_t> last_seq(const std::filesystem::path& folder, const std::string& conversation_id) {
    auto slice = newest_slice(key_of(folder), conversation_id);
    if (!slice) {
        warn_no_last_turn(conversation_id, slice.error());
        return std::nullopt;
    }
    if (!*slice) return std::nullopt;
    auto turn = last_turn((*slice)->turns);
    if (!turn) return std::nullopt;
    return turn->seq;
}

}  // namespace conversations
