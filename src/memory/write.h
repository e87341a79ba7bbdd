// Memory writes: sending a conversation's turns after its memory cursor to the memory service.
// Only the entry point the transcript hooks call is declared so far, as a hook whose default does
// nothing: it moves no cursor, so no turn is skipped once the real write exists.
//
// Thread-safety: the hook may be called and set from any thread; it returns at once (the write
// runs in a task of its own).
#pragma once

#include <string>

#include "lib/hook.h"

namespace memory::write {

// Starts the background write of the conversation's new turns. `closing` is true when the
// conversation's transcript writer is being retired, false from the memory timer.
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void(const std::string& workspace_key, const std::string& conversation_id,
                          bool closing)>
    write_new_turns;

}  // namespace memory::write
