// What the conversations of a Save said since the session's previous Save, read before its
// entries are written: it decides whether the entries wait for a model's requests or are written
// final with the reason why none are recorded, and it names the agents that actually spoke.
//
// Thread-safety: `read_conversation` and `read_contributions` read transcripts (pool threads
// only); `spoke` is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "activity_capture/conversation.h"
#include "activity_capture/entry.h"
#include "activity_capture/requests_step.h"
#include "activity_capture/save_context.h"

namespace activity_capture::before_entries {

struct BeforeEntries {
    std::optional<conversation::Conversation> conversation;
    // Without a conversation: nothing said, no provider, or failed.
    std::optional<entry::MissingReason> missing;
    // Reading at least one conversation failed.
    bool incomplete = false;
    // The labels of the agents that said something, oldest speaker first; none when unknown.
    std::optional<std::vector<std::string>> spoke;
    // `boundary` or `slice` when that reading failed.
    std::optional<requests_step::Step> failed_step;
    bool operator==(const BeforeEntries&) const = default;
};

// Reads the Save's conversations since `context.since` for the workspace `folder`. The second
// value is the Save's agents: `spoke` when every conversation was read and some agent spoke, else
// the context's own. Never fails: an unreadable boundary or a failed read gives the reason
// "failed" with its step, each with its warning.
std::pair<BeforeEntries, std::vector<std::string>> read_conversation(const SaveContext& context,
                                                                     const std::string& folder);

// Every conversation in order through the transcript store under `workspace_key`: its
// contribution with its agent label; one without a transcript is skipped (info line); one that
// fails to read sets the incomplete flag (warning).
std::pair<std::vector<conversation::Contribution>, bool> read_contributions(
    const std::string& workspace_key, const std::vector<SavedConversation>& conversations, std::uint64_t since_ms);

// The agent labels of the contributions that said something, ordered by their oldest statement
// read (stable), each once.
std::vector<std::string> spoke(const std::vector<conversation::Contribution>& contributions);

}  // namespace activity_capture::before_entries
