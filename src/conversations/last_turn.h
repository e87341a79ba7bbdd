// The last turn of a conversation that counts, and how it ended: what a tab shows (finished,
// failed, waiting for the user) and what the UI compares with the read mark. The readers find it in
// the conversation's transcript, reading only as many of the newest turns as they need.
//
// Thread-safety: `last_turn` and `last_outcome_slice` are pure apart from the reader they are
// given. `read_last_turns` and `last_seq` read through the transcript hooks' reader, which holds
// the transcript state's lock for each read and does file work: call them from pool threads, with
// no lock held (never the window map's: copy the views out, release it, then fill them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

namespace tolvane {
struct ConversationInit;
struct SessionInfo;
}  // namespace tolvane

namespace transcript {
struct Turn;
struct Slice;
struct TranscriptError;
class ReadSlices;
}  // namespace transcript

namespace conversations {

enum class TurnOutcome { settled, failed, permission, question, plan };

// "settled", "failed", "permission", "question", "plan".
std::string_view turn_outcome_text(TurnOutcome outcome);

struct LastTurn {
    std::uint64_t seq = 0;
    TurnOutcome outcome = TurnOutcome::settled;
    bool operator==(const LastTurn&) const = default;
};

// {"seq":…,"outcome":"…"}
nlohmann::ordered_json to_json(const LastTurn& turn);

// The turn with the greatest `seq` among those that count (the later one in the list among
// equals) and its outcome; nothing when none counts. A "memory_saved" notice never counts, and a
// streaming agent turn counts only while it waits on an ask, so a turn still being answered shows
// as its request.
std::optional<LastTurn> last_turn(const std::vector<transcript::Turn>& turns);

// Reads the newest 1, 2, 3, … turns (each read afresh from the end) until the slice holds a turn
// that counts or reaches the start of the transcript, and answers the last slice read.
tolvane::Result<transcript::Slice, transcript::TranscriptError> last_outcome_slice(transcript::ReadSlices& slices);

// `last_outcome_slice` with the error as its display text: the step handed to the hooks' reader.
tolvane::Result<transcript::Slice> read_last_slice(transcript::ReadSlices& slices);

// Fills the last turn of each view from the transcripts of the workspace `folder`; with no folder
// nothing is touched. A conversation without a log gets none; on a read error the view keeps what
// it had and a warning is logged. The three forms: plain views; the views of each session; the
// window's own views followed by those of each session.
void read_last_turns(const std::optional<std::filesystem::path>& folder,
                     std::vector<tolvane::ConversationInit>& views);
void read_last_turns(const std::optional<std::filesystem::path>& folder,
                     std::vector<tolvane::SessionInfo>& sessions);
void read_last_turns(const std::optional<std::filesystem::path>& folder,
                     std::vector<tolvane::ConversationInit>& own, std::vector<tolvane::SessionInfo>& sessions);

// The `seq` of the conversation's last turn that counts; nothing when it has no log, no counting
// turn, or the read failed (logged). Seeds the read mark of conversations rebuilt from saved state.
std::optional<std::uint64_t> last_seq(const std::filesystem::path& folder, const std::string& conversation_id);

}  // namespace conversations
