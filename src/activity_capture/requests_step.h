// The requests step after a Save's entries are committed: for a Save with a conversation, a model
// is asked which requests of the person led to each entry, and the entry and the activity files it
// joins are rewritten with the answer; without an answer the entry is still settled, grouped by
// its changed paths and marked with why no requests were recorded. Nothing here reaches the user:
// every failure ends in a log line and, for failed steps, one analytics event.
//
// Thread-safety: `run` and `write_requests` block (model calls, file work) and belong on a pool
// task inside the Save's queue turn; the hook may be set from any thread; the rest are plain
// functions doing file work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "activity_capture/conversation.h"
#include "lib/hook.h"
#include "lib/result.h"

namespace tolvane_model {
struct UtilityModel;
}  // namespace tolvane_model

namespace activity_capture {
struct WrittenEntry;
struct Recorded;
namespace entry {
struct SaveMeta;
}  // namespace entry
namespace before_entries {
struct BeforeEntries;
}  // namespace before_entries
}  // namespace activity_capture

namespace activity_capture::requests_step {

// Where a Save's requests went wrong, in this order; the name is what analytics and the log show.
enum class Step { boundary, slice, call, timeout, write };

// "boundary", "slice", "call", "timeout", "write".
std::string_view step_name(Step step);

// The result for one entry.
struct Written {
    std::string label;  // `agent_label` of the answering provider and model
    bool operator==(const Written&) const = default;
};
struct NothingLed {
    bool operator==(const NothingLed&) const = default;
};
struct NoLongerWaiting {
    bool operator==(const NoLongerWaiting&) const = default;
};
struct Failed {
    std::string error;
    Step step = Step::call;
    bool operator==(const Failed&) const = default;
};
using Outcome = std::variant<Written, NothingLed, NoLongerWaiting, Failed>;

// (entry id, outcome), in entry order.
using EntryOutcomes = std::vector<std::pair<std::string, Outcome>>;

// Asks for the requests of each written entry, one entry after the other, and rewrites it with the
// answer. Arguments: workspace folder, the Save's metadata, its written entries, the merged
// conversation, whether reading one of the session's conversations failed (`incomplete`), the side
// job's model endpoint, and whether diffs and context go into the prompt.
// Default (the model call is not part of this build): writes nothing, answers an empty list and
// logs at info "[activity-capture] no model is asked for the requests of the save of '<session>'
// in this build; its entries stay waiting". It never gives an entry a missing reason.
extern tolvane::Hook<EntryOutcomes(const std::filesystem::path& folder, const entry::SaveMeta& meta,
                                   const std::vector<WrittenEntry>& entries,
                                   const conversation::Conversation& conversation, bool incomplete,
                                   const tolvane_model::UtilityModel& model, bool with_diffs)>
    write_requests;

// After a Save's entries are committed, inside its queue turn (the caller releases the turn when
// this returns): reports a failed transcript step, then either logs the missing reason the entries
// were already written with, or runs `write_requests` and logs each entry's outcome, reporting
// failed ones. Never fails.
void run(const std::filesystem::path& folder, const Recorded& recorded, const before_entries::BeforeEntries& before);

// Queues "activity_capture_why_failed" with {"step": <name>}.
void report(Step step);

// The entry at `relative` under `folder`, read only when its folder's canonical form lies inside
// the canonical workspace folder and the entry itself is a regular file (opened without following
// a link): (full path, text). Errors: "resolve the workspace folder: …", "entry path has no
// parent", "resolve the entry's folder: …", "the entry's folder resolves outside the workspace",
// "stat the entry: …", "the entry is not a regular file", "read the entry: …".
tolvane::Result<std::pair<std::filesystem::path, std::string>> guarded_entry(const std::filesystem::path& folder,
                                                                            const std::filesystem::path& relative);

// Writes `text` atomically at `relative` under `folder` when the parent's canonical form lies
// inside the canonical workspace folder and the target is not a link or other non-regular thing.
// Errors: "resolve the workspace folder: …", "activity path has no parent", "resolve the
// activity's folder: …", "the activity's folder resolves outside the workspace", "the activity is
// not a regular file", "write the activity: …".
tolvane::Status write_activity(const std::filesystem::path& folder, const std::filesystem::path& relative,
                               const std::string& text);

}  // namespace activity_capture::requests_step
