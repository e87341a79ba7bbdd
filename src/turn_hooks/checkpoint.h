// Checkpoint after a turn: when an agent turn that worked with tools closes, the conversation's
// working folder is committed in the background, a `ckpt` record links the turn to the commit, and
// the window hears of it in a "checkpoint" session-event. The checkpoints of one conversation run
// strictly one after another; a new chat message can wait for the last one to be written.
//
// Thread-safety: `checkpoint_turn` is called under the transcript state's `writers` lock and never
// waits (it finds the folder's private repository there, by path look-ups only, so the task keeps
// the repository of the account the turn closed in). The checkpoint task takes that lock only for its append (`with_conversation`).
// `await_checkpoint` holds the lock only to look up the pending checkpoint and waits outside it.
#pragma once

#include <cstdint>
#include <string>

#include "ground/result.h"
#include "transcript/writer.h"

namespace open_transcripts { struct OpenWriter; }

namespace turn_hooks {

// Starts the checkpoint task of a closed turn that used a tool other than the memory tool and was
// not replayed; any other turn is left alone. `folder` is the conversation's working folder.
// Called with the `writers` lock held (`open` is borrowed from the locked map).
void checkpoint_turn(open_transcripts::OpenWriter& open, const std::string& conversation_id,
                     const std::string& folder, const transcript::ClosedTurn& turn);

// Returns once the conversation's last checkpoint task has ended; at once when it has none or no
// open writer. Blocks: call it on a pool thread.
void await_checkpoint(const std::string& conversation_id);

// Appends the `ckpt` record of turn `seq` to the conversation's open writer. Errors: "The
// conversation is closed" when no writer is open, else the transcript error's text.
tolvane::Status with_conversation(const std::string& conversation_id, std::uint64_t seq,
                                  const std::string& checkpoint_id);

}  // namespace turn_hooks
