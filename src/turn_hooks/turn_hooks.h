// The transcript hooks the sidecar and the chat commands call: every sidecar line that is not the
// reader's own goes through `on_event` (recorded, then handed back for the window), the core
// records on its side the user's messages, stops and failed sends, and a sidecar's end closes
// the turns it was running.
//
// Thread-safety: every function may be called from any thread; work on open writers is
// serialised by the transcript state's `writers` lock (see open_transcripts/open_transcripts.h for
// the lock order). None of them fails its caller: problems end in a log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/hook.h"
#include "tasks/tasks.h"
#include "transcript/record.h"

namespace open_transcripts { struct OpenWriter; }

namespace turn_hooks {

// One sidecar line (parsed, its text, the generation of the process that wrote it); answers the
// text to forward to the window, or nothing. `value` may be edited in place.
std::optional<std::string> on_event(const nlohmann::json& value, const std::string& text, std::uint64_t generation);

// Arms the held-text flush timer of a writer whose open turn holds text (caller holds `writers`).
void schedule_flush(open_transcripts::OpenWriter& open, const std::string& conversation_id);

// The sidecar of `generation` ended: closes the turns it was running as aborted with an
// "interrupted" notice and tells their windows. Answers how many turns it closed. When the app
// ended that sidecar for not reading (`sidecar::ended_for_not_reading`), every send handed to it
// whose turn never opened gets a failed turn with the write's time-out text
// ("Failed to send to sidecar: timed out"), as the sends whose writes timed out did; the sends
// handed to a sidecar that ended otherwise are forgotten.
std::size_t on_sidecar_exit(std::uint64_t generation);

// How many open turns the sidecar of `generation` began.
std::size_t open_turns_of(std::uint64_t generation);

// A chat send whose request is recorded awaits its turn from now on, until the sidecar opens it
// (its `turn_open`) or the send records a failure (`record_send_failure`). Called before its line
// can reach a sidecar.
void await_turn(const std::string& label, const std::string& conversation_id, const std::string& query_id,
                const std::string& provider);

// The awaited send's line went through to the sidecar of `generation` (its write answered). When
// the app has already ended that sidecar for not reading, the failed turn is recorded at once.
void handed_over(const std::string& conversation_id, const std::string& query_id, std::uint64_t generation);

// Records the user's message; answers its turn's sequence number, or nothing when not recorded.
std::optional<std::uint64_t> record_request(const std::string& label, const std::string& conversation_id,
                                            const std::string& query_id, const std::string& text,
                                            std::optional<transcript::SystemReason> reason,
                                            std::vector<transcript::AttachmentRecord> attachments);

// Records a send that failed after its request was recorded: a turn that opens and fails.
void record_send_failure(const std::string& label, const std::string& conversation_id,
                         const std::string& query_id, const std::string& provider, const std::string& error);

// Records a user's stop as a "cancelled" notice while a turn is open; nothing otherwise.
void record_cancel(const std::string& label, const std::string& conversation_id, const std::string& query_id);

// Seam for tests: starts the flush timer task `fn` after `delay_ms` (default: tasks::after).
extern tolvane::Hook<void(std::uint64_t delay_ms, tasks::Task fn)> start_flush_timer;

}  // namespace turn_hooks
