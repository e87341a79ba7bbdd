// Memory writes: sending a conversation's turns after its memory cursor to the memory service.
// Only the entry points the transcript hooks and the chat send call are declared so far, as hooks
// whose defaults do nothing: they move and bind no cursor, so no turn is skipped or misattributed
// once the real write exists.
//
// Thread-safety: the hooks may be called and set from any thread; `write_new_turns` returns at
// once (the write runs in a task of its own), `bind_to_sender` may block on the file.
#pragma once

#include <cstdint>
#include <string>

#include "lib/hook.h"

namespace memory::write {

// Starts the background write of the conversation's new turns. `closing` is true when the
// conversation's transcript writer is being retired, false from the memory timer.
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void(const std::string& workspace_key, const std::string& conversation_id,
                          bool closing)>
    write_new_turns;

// Binds the conversation's memory cursor (`memory.json`) to the signed-in sender at request
// `seq`, so facts of that request on are written for that account; a failure is logged, not
// returned. Body: `memory::cursor::bind_to_sender` (memory/owner.h).
extern tolvane::Hook<void(const std::string& workspace_key, const std::string& conversation_id, std::uint64_t seq)>
    bind_to_sender;

}  // namespace memory::write
