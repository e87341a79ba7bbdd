// The transcript side of replaying a provider's history into a conversation: whether its log
// needs a replay (clearing a replay that was cut short), marking a log as replayed when there is
// nothing to replay, and telling the window that the replay is over.
//
// Thread-safety: every function may be called from any thread. `needs_replay` and
// `mark_replayed` route first (taking and releasing the window map) and then hold the transcript
// state's `writers` lock for their whole work on the writer; `emit_replay_done` takes no lock.
#pragma once

#include <string>

#include "ground/result.h"

namespace turn_hooks {

// Whether the provider's history must be replayed into the conversation. A log held by another
// copy fails with the user-message marker and the in-use text; any other trouble with the log is
// logged and answered true, since the replay is then the only way to show the chat. Route errors
// come back as their text.
tolvane::Result<bool> needs_replay(const std::string& label, const std::string& conversation_id);

// Appends the "replay done" marker unless it is already the log's latest replay marker, so a
// conversation without a provider session is not asked about again. Fails with the route's text,
// the in-use text, an open error or the append's error text.
tolvane::Status mark_replayed(const std::string& label, const std::string& conversation_id);

// Sends `{"event":"replay_done","id":"<label>__<conversation>__hist"}` to the window.
void emit_replay_done(const std::string& label, const std::string& conversation_id);

// "<label>__<conversation>__hist": the id of a replay request and of its `replay_done`.
std::string replay_id(const std::string& label, const std::string& conversation_id);

}  // namespace turn_hooks
