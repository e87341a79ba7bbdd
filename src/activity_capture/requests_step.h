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

#include "activity_capture/activity/activity_file.h"
#include "activity_capture/assign.h"
#include "activity_capture/call.h"
#include "activity_capture/conversation.h"
#include "activity_capture/requests/section.h"
#include "ground/result.h"
#include "lib/hook.h"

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
namespace activity::read {
struct Folder;
struct SavedEntry;
}  // namespace activity::read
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
// Default: `write_requests_with` with `call::request_answer` for `model` as its call function
// (90 s of waiting per entry).
extern tolvane::Hook<EntryOutcomes(const std::filesystem::path& folder, const entry::SaveMeta& meta,
                                   const std::vector<WrittenEntry>& entries,
                                   const conversation::Conversation& conversation, bool incomplete,
                                   const tolvane_model::UtilityModel& model, bool with_diffs)>
    write_requests;

// The loop of `write_requests` with its call function: for each entry in turn, its open
// activities, the prompt (diffs and folder context only `with_diffs`), one call and its wait, the
// assignment (the model's, with folded activities described anew, or by paths when no usable
// answer came), then the entry and its activity files rewritten before the next entry is asked.
// An entry's failures end in its `Failed` outcome; nothing here throws for one entry's sake.
// Logs only entry ids and steps, never a prompt, an answer or a command.
EntryOutcomes write_requests_with(const std::filesystem::path& folder, const entry::SaveMeta& meta,
                                  const std::vector<WrittenEntry>& entries,
                                  const conversation::Conversation& conversation, bool incomplete, bool with_diffs,
                                  const call::CallFn& call);

// The target of an entry's requests call: its id, the conversation's provider and model text, and
// no access choice (the binding uses the one stored for the provider).
call::Target call_for(const WrittenEntry& written, const conversation::Conversation& conversation);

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

// What `apply` wrote, relative to the workspace folder: the activity files in writing order, then
// the entry; and whether the entry itself was rewritten.
struct Applied {
    std::vector<std::string> written;
    bool rewrote_entry = false;
    bool operator==(const Applied&) const = default;
};

// Settles one waiting entry with an assignment: writes the activities it joins and rewrites the
// entry, testing right before each that the entry still waits (an entry made final meanwhile is
// left alone: `rewrote_entry` false). Errors: `guarded_entry`'s and `write_activity`'s texts,
// "write the entry: …". Blocks on file work.
tolvane::Result<Applied> apply(const std::filesystem::path& folder, const activity::Owner& owner,
                               const WrittenEntry& written, const assign::Assignment& assignment,
                               const requests::RequestsOutcome& outcome);

// `apply` for a task: an exception in it becomes its error text (the caller's worker is the task's
// own pool thread).
tolvane::Result<Applied> apply_off_thread(const std::filesystem::path& folder, const activity::Owner& owner,
                                          const WrittenEntry& written, const assign::Assignment& assignment,
                                          const requests::RequestsOutcome& outcome);

// The assignment with its requests renumbered to the activities kept, those activities' ids, and
// the activity records to write (taken over from the folder or new, each rebuilt from the folder's
// entries with this entry as it will read after the rewrite).
struct ToWrite {
    assign::Assignment assignment;
    std::vector<std::string> activity_ids;
    std::vector<activity::Activity> activities;
};
ToWrite activities_to_write(const activity::read::Folder& folder, const activity::Owner& owner,
                            const WrittenEntry& written, const assign::Assignment& assignment,
                            const std::optional<std::string>& model);

// The saved form of `written` as it reads after the rewrite, beside the folder's other entries.
std::vector<activity::read::SavedEntry> member(const activity::read::Folder& folder, const activity::Owner& owner,
                                               const WrittenEntry& written, const assign::Assignment& assignment,
                                               const std::vector<std::string>& activity_ids);

// The activities as the prompt and the path rules see them, each rebuilt from `folder`'s entries.
std::vector<assign::OpenActivity> open_activities(const std::vector<const activity::Activity*>& activities,
                                                  const activity::read::Folder& folder);

// The texts of the requests that joined `activity` since its description was last written (none
// for a description a person wrote), oldest entry first.
std::vector<std::string> pending_requests(const activity::Activity& activity, const activity::read::Folder& folder);

// The open activities of `entry`'s session and folder as they stood when it was saved.
std::vector<assign::OpenActivity> open_activities_as_of(const activity::read::Folder& folder,
                                                        const activity::read::SavedEntry& entry);

// The titles of every activity of the session in the workspace's activity folders, in folder and
// file-name order; the titles a new activity avoids.
std::vector<std::string> session_titles(const std::filesystem::path& folder, const std::string& session_id);

// The final text of an entry of a Save that already knows why it has no requests, grouped by its
// changed paths, and the activity files it joins: (entry text, [(path relative to the workspace,
// activity text)]).
std::pair<std::string, std::vector<std::pair<std::string, std::string>>> first_write(
    const std::filesystem::path& folder, const entry::SaveMeta& meta, const entry::Entry& entry,
    const WrittenEntry& written);

}  // namespace activity_capture::requests_step
