// The memory trigger: a conversation's new turns go to the memory component 600,000 ms after its
// last turn closed; every further closed turn pushes that moment back. A conversation has at most
// one running timer: `memory_due` set on its open writer means one runs and will find the later
// time when it wakes. A chat that closes has its new turns written at once (the body of the
// writers' `chat_closed`, open_transcripts/open_transcripts.h).
//
// Thread-safety: `schedule_write` is called under the transcript state's `writers` lock and never
// waits. The timer takes that lock only after each sleep and calls the memory write after
// releasing it. The delay may be changed from any thread (tests scale it down).
#pragma once

#include <chrono>
#include <string>

namespace open_transcripts { struct OpenWriter; }

namespace turn_hooks {

inline constexpr std::chrono::milliseconds MEMORY_DELAY{600000};

// Moves the conversation's memory write to the delay from now, starting its timer when none runs.
void schedule_write(open_transcripts::OpenWriter& open, const std::string& conversation_id);

// The delay `schedule_write` uses; MEMORY_DELAY unless a test set another.
std::chrono::milliseconds memory_delay();
// Sets the delay (tests); a negative value restores MEMORY_DELAY.
void set_memory_delay(std::chrono::milliseconds delay);

}  // namespace turn_hooks
