// Transcript access for other components: reading a conversation's decoded slices whether or not
// its writer is open in this run, and recording the facts the memory service saved.
//
// A log is open in one place on the machine at a time, so both go through the conversation's open
// writer when there is one and otherwise open the store only for the length of their work.
//
// Thread-safety: both hold the transcript state's `writers` lock for their whole work (a temporary
// open may wait up to 200 ms for the log's file lock); they do file work, so call them from pool
// threads.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ground/result.h"
#include "transcript/transcript.h"

namespace open_transcripts::reader {

// Runs `read` on the conversation's slice reader. False when the conversation has no log (no file
// is created); an error text when the account's folders or the store cannot be reached, or the
// log is in use elsewhere.
tolvane::Result<bool> with_slices(const std::string& workspace_key, const std::string& conversation_id,
                                  const std::function<void(transcript::ReadSlices&)>& read);

// The typed form: none when the conversation has no log, else what `step` answered.
template <class Step>
auto with_conversation(const std::string& workspace_key, const std::string& conversation_id, Step&& step)
    -> tolvane::Result<std::optional<std::invoke_result_t<Step&, transcript::ReadSlices&>>> {
    using T = std::invoke_result_t<Step&, transcript::ReadSlices&>;
    std::optional<T> answer;
    auto found = with_slices(workspace_key, conversation_id,
                             [&](transcript::ReadSlices& slices) { answer.emplace(step(slices)); });
    if (!found) return tolvane::fail(found.error());
    return answer;
}

}  // namespace open_transcripts::reader

namespace open_transcripts {

// Appends a "memory_saved" notice with `facts` to the conversation's transcript and, when a
// window shows the conversation (an open writer that is not retired), sends it there as a "note"
// session-event. A conversation without a log records nothing and answers success. The notice is
// this run's own: a replay cut short before it is closed first (`Writer::append_live_notice`).
tolvane::Status record_memory_saved(const std::filesystem::path& workspaces_root,
                                    const std::string& workspace_key, const std::string& conversation_id,
                                    const std::vector<std::string>& facts);

}  // namespace open_transcripts
