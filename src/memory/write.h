// Memory writes: a conversation's turns after its memory cursor become facts in the memory
// service. One write reads the window of new turns for the signed-in owner, has the conversation's
// own agent extract facts from it (memory/extract.h), posts the kept facts in chunks (memory/
// client.h), moves the cursor past the turns it handled (memory/owner.h), notes the saved facts in
// the transcript, schedules the refresh of the cached memories and reports to analytics
// (memory/report.h). A failed write leaves the cursor where it was; the next trigger reads the
// same turns again.
//
// Log lines start with "[memory] <conversation>" and carry counts and seqs only, never a fact,
// a prompt or a token.
//
// Thread-safety: the hooks may be called and set from any thread; `write_new_turns` returns at
// once (the write runs on a pool thread). `WRITE_LOCK` is a fair lock held on that pool thread
// from the write's first step to its last, across every sidecar wait and service request, so one
// write runs at a time in the whole process, in the order they asked. `write_window` blocks.
//
// - Writer (`src/memory/write`): the `write_new_turns` hook spawns `write` on the pool, which holds
//   `WRITE_LOCK` (a `tasks::FairMutex`) from its session check to its report, so one write runs at
//   a time across every sidecar wait and request. It reads the window and writes the transcript
//   notice (`record_notice`, declared with the reports in `report.h`) on its own pool thread
//   instead of a second blocking task. `write_window` takes the extract and send steps as
//   `std::function`s (tests pass stand-ins; `write_bound` the real `extract` + `facts_of` and
//   `client::send_facts`); every cursor move is `cursor::update` with `advance_change` on the owner
//   and seq the window was read at. After a send it calls `cache::sync_after_write` and
//   `record_notice`; `report::written` (`src/memory/report`) is sent only when `current_session`
//   still names the write's owner. Log lines carry counts and seqs only; fact texts reach nothing
//   but the POST and the transcript note.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "memory/client.h"
#include "memory/extract.h"
#include "memory/results.h"
#include "memory/turns.h"
#include "tasks/sync.h"

namespace memory {
struct Owner;
}

namespace memory::write {

// One write at a time in the process.
extern tasks::FairMutex WRITE_LOCK;

// Starts the background write of the conversation's new turns. `closing` is true when the
// conversation's transcript writer is being retired (trigger "end"), false from the memory timer
// (trigger "idle"). Body: `write` on a pool thread; nothing comes back.
extern tolvane::Hook<void(const std::string& workspace_key, const std::string& conversation_id,
                          bool closing)>
    write_new_turns;

// Binds the conversation's memory cursor (`memory.json`) to the signed-in sender at request
// `seq`, so facts of that request on are written for that account; a failure is logged, not
// returned. Body: `memory::cursor::bind_to_sender` (memory/owner.h).
extern tolvane::Hook<void(const std::string& workspace_key, const std::string& conversation_id, std::uint64_t seq)>
    bind_to_sender;

// How a write ended.
using WriteResult = tolvane::Result<Written, WriteError>;

// The whole write (blocks): under WRITE_LOCK, with memory on for the signed-in owner, `write_bound`,
// its log lines, the refresh and the transcript notice after a send, and `report::written` when
// the same owner is still signed in at the end. No session or memory off: nothing at all.
void write(const std::string& workspace_key, const std::string& conversation_id, bool closing);

// The write for `owner` with the real extraction and the real service: none when the
// conversation is not bound to that owner or has no log; read failures are step read.
std::optional<WriteResult> write_bound(const std::string& workspace_key, const std::string& conversation_id,
                                       const Owner& owner);

// Given the window's turns: the on-device outcome or the kept facts, or why extraction failed.
using ExtractStep =
    std::function<tolvane::Result<extract::Extracted, extract::ExtractError>(std::span<const prompt::TurnText>)>;
// Posts a submission's facts.
using SendStep = std::function<tolvane::Status(const client::Submission&)>;

// One window read at cursor seq `from`: extract, send and advance the cursor in `cursor_file` as
// the window's case asks. Every advance is a compare-and-set on (`owner`, `from`).
WriteResult write_window(const turns::Window& window, std::uint64_t from, const std::filesystem::path& cursor_file,
                         const Owner& owner, const std::string& conversation_id, const ExtractStep& extract_step,
                         const SendStep& send_step);

// `record_notice`, the transcript notice of sent facts, is declared with the reports
// (memory/report.h).

}  // namespace memory::write
