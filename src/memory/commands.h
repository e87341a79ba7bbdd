// The memory command of the UI: `extract_memories` extracts facts about the user from turns the
// caller gives (`conversationId`, `turns`) the way the memory writer does, and answers what would
// be learned without sending it to the memory service or touching any memory cursor.
//
// Answers: {"outcome":"onDevice"}, or {"outcome":"facts","promptVersion":…,"facts":[{"text":…,
// "category":…}…],"proposed":n}; errors: the dispatcher's argument texts ("command
// extract_memories missing required key turns", "invalid args `turns` for command
// `extract_memories`: …") and the extraction's texts (memory/extract.h), none of them logged.
//
// Thread-safety: `register_commands` runs once at start-up, on the main thread; the command runs
// as a task on a pool thread and may run several times at once.
//
// - `extract_memories` (`src/memory/commands`, asynchronous): the turns are read by
//   `prompt::turns_from_json` under the dispatcher's argument error; the answer is `Extracted` with
//   `outcome` first; no cursor or service write.
#pragma once

namespace tolvane {
class Commands;
}

namespace memory {

// extract_memories.
void register_commands(tolvane::Commands& commands);

}  // namespace memory
