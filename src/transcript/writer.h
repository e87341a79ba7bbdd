// The transcript writer: the one component that writes a conversation's transcript while the
// application runs. It owns the conversation's open store (and with it the log's exclusive lock),
// turns each sidecar turn event into log records or diagnostic entries, holds the streaming text
// of text and thinking blocks and writes it in bounded pieces, closes turns, records notices and
// checkpoints, and tells whether a provider's history must be replayed.
//
// Time is never read here: every call that needs it takes `now` (milliseconds since the Unix
// epoch), and the caller sets the sidecar generations `source` and `newest` before each event, so
// every timing rule (2,048 bytes, 750 ms) and every generation rule is testable without sleeping.
//
// A text block's record that would be longer than a transcript line holds (`record_cap`) is never
// held for a repeat that cannot succeed: its text is cut to the longest start that fits, ended with
// "…[cut N bytes]" (N the bytes of the record's text left out), or, when even an empty text would
// not fit, the record is dropped. Either way the start of what was left out goes to the diagnostic
// file as a "bad" entry of event "block", and the turn goes on and closes. The warnings read
// "[transcript] text of block <id> in turn <s> cut to fit a transcript line of <cap> bytes: <kept>
// of its <bytes> bytes kept" and "[transcript] record of block <id> in turn <s> dropped: it would
// not fit a transcript line of <cap> bytes even without its text".
//
// A turn that cannot be closed when the next turn or request comes (its held text, an ask's
// expiry or its end record refused) is given up, with the error "[transcript] turn <s> could not
// be closed as <label>; it is given up without its end record: <error>": it leaves the writer (and
// its waiting asks with it) without an end record, so the new turn or request is still recorded
// and no later block lands in the old turn.
//
// A writer whose conversation is idle (no turn open, no ask waiting, no replay under way) may have
// its store's files closed (`close_files`): it keeps everything else it knows, and the next call
// that reads or writes the transcript opens them again first (and fails as opening fails, the
// in-use text included, when another copy took the log meanwhile).
//
// Thread-safety: none. A writer is single-threaded state; the transcript hooks call it under
// their lock around the open writers, the flush timer's `flush_held` included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ground/result.h"
#include "transcript/diagnostic/record.h"
#include "transcript/record.h"
#include "transcript/transcript.h"
#include "transcript/wire.h"

namespace transcript {

// Held text is written once this many bytes wait...
inline constexpr std::size_t HELD_BYTES = 2048;
// ...or once the oldest of them has waited this long (milliseconds).
inline constexpr std::uint64_t HELD_MS = 750;

// One block of the open turn. Tool blocks keep one too, only for their version.
struct BlockState {
    enum class Kind { text, thinking, tool };
    std::string text;                   // the whole text so far
    std::optional<std::string> parent;  // from the block's first event
    std::size_t written = 0;            // bytes of `text` already in the log
    std::uint64_t held_since = 0;       // when the unwritten text began to wait
    std::uint32_t version = 0;          // `blk` records written; the last one's `ver`
    bool replaced = false;              // the text no longer continues what was written
    bool last_final = false;            // the last record had `fin` true
    Kind kind = Kind::text;
};

// The agent turn that is open.
struct OpenTurn {
    std::string provider;
    std::uint64_t seq = 0;
    std::map<std::string, BlockState> blocks;
    // The whole input of each tool block whose recorded input is only a head; it reaches the
    // diagnostic file with the block's output, or when the turn closes.
    std::map<std::string, nlohmann::json> cut_inputs;
    std::uint64_t source = 0;  // the generation that opened the turn
    std::uint64_t started_at = 0;
    bool replay = false;
    bool used_tools = false;  // a tool other than the memory tool was recorded
};

// What each closing of a turn leaves for the hooks (checkpoint and memory write).
struct ClosedTurn {
    std::uint64_t seq = 0;
    bool used_tools = false;
    bool replay = false;
    bool operator==(const ClosedTurn&) const = default;
};

// The answer of `apply` (and `fail_send`) when it did not fail.
struct Outcome {
    enum class Kind { recorded, replay_finished, not_recorded };
    Kind kind = Kind::not_recorded;
    std::uint64_t seq = 0;  // the turn the event belongs to; only for `recorded`

    static Outcome recorded(std::uint64_t s) { return {Kind::recorded, s}; }
    static Outcome replay_finished() { return {Kind::replay_finished, 0}; }
    static Outcome not_recorded() { return {Kind::not_recorded, 0}; }
    bool operator==(const Outcome&) const = default;
};

// The description of a record the log refused for a turn it does not hold, for a crash report.
struct PlacementReport {
    std::string message;  // "transcript write refused: <kind> with no turn"
    std::uint64_t seq = 0;
    nlohmann::json extras;  // the twelve named extra values
};

// Why a turn was closed; shows only in the closing log line.
enum class CloseCause { agent, send_failed, next_turn, interrupt, chat_closed };
std::string_view text_of(CloseCause cause);

class Writer final : public ReadSlices {
public:
    // Opens the conversation's store; `now` becomes the header's `at` of a new log.
    static tolvane::Result<Writer, TranscriptError> open(const std::filesystem::path& workspaces_root,
                                                         const std::string& workspace_key,
                                                         const std::string& conversation_id,
                                                         std::string app_version,
                                                         std::uint64_t now);

    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&&) noexcept = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() override = default;

    // Takes one turn event in: appends its records, or puts it into the diagnostic file.
    tolvane::Result<Outcome, TranscriptError> apply(wire::WireEvent event, std::uint64_t now);

    // Answers a waiting ask: writes its gate again with `done` and `res`. None when no ask waits
    // under that request id.
    tolvane::Result<std::optional<GateRecord>, TranscriptError> resolve(
        const std::string& request_id, const std::string& decision,
        std::optional<nlohmann::json> answers, std::uint64_t now);
    // Puts an ask back to wait (its answer did not reach the sidecar), when its turn is open.
    void reopen(const std::string& request_id, GateRecord gate);

    // Keeps an invalid turn event in the diagnostic file.
    tolvane::Result<void, TranscriptError> record_malformed(const std::string& event_name,
                                                            const std::string& error_text,
                                                            const std::string& line_text);

    // Writes held text of the open turn's text and thinking blocks (all but `leave_out`; with
    // `only_due`, only blocks that waited 750 ms). Called only while a turn is open.
    tolvane::Result<void, TranscriptError> flush_held(std::uint64_t seq, bool final,
                                                      const std::optional<std::string>& leave_out,
                                                      bool only_due, std::uint64_t now);
    // Closes the open turn: final records for held text, "expired" for waiting asks, the `end`
    // record, the closing log line, cut inputs to the diagnostic file. None with no open turn.
    // The caller pushes the answer onto `closed`.
    tolvane::Result<std::optional<ClosedTurn>, TranscriptError> close_open(
        TurnStatus status, std::optional<TurnError> error, std::optional<Usage> usage,
        std::optional<std::string> uuid, std::uint64_t at, CloseCause cause);
    // Ends an open turn as aborted because `label` ("a turn opens", "a request arrives"); a turn
    // that cannot be closed is given up instead (above), so the answer is never an error.
    tolvane::Result<void, TranscriptError> end_open_before(std::string_view label, std::uint64_t now);
    // The sidecar of `generation` ended: closes the turn it opened and notes "interrupted".
    // Answers (closed turn's `s`, notice's `s`), or none when no such turn is open.
    tolvane::Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>, TranscriptError> interrupt(
        std::uint64_t now, std::uint64_t generation);
    // A send failed: closes the open turn as failed with the error.
    tolvane::Result<Outcome, TranscriptError> fail_send(const wire::WireError& error, std::uint64_t now);
    // Appends a notice as a turn of its own; answers its `s`. Leaves an open turn open.
    tolvane::Result<std::uint64_t, TranscriptError> append_notice_with(const std::string& reason,
                                                                      std::vector<std::string> facts,
                                                                      std::uint64_t at);
    // `append_notice_with` for a notice of this run's own, never part of a replayed history (the
    // memory's record of saved facts): a replay cut short before it is closed first, as before a
    // live request, so the next history load keeps the notice instead of clearing it with the
    // half-finished replay. A replayed turn still open is a replay under way: it is left alone.
    tolvane::Result<std::uint64_t, TranscriptError> append_live_notice(const std::string& reason,
                                                                      std::vector<std::string> facts,
                                                                      std::uint64_t at);
    // Links a turn to its checkpoint. A refusal for a turn the log does not hold is reported
    // and answered as success.
    tolvane::Result<void, TranscriptError> record_checkpoint(std::uint64_t seq, const std::string& checkpoint_id);
    // Whether the provider's history must be replayed; clears a log whose replay was cut short
    // with nothing readable after it.
    tolvane::Result<bool, TranscriptError> needs_replay();

    // Describes a `MissingTurn` refusal for a crash report; none for any other error.
    std::optional<PlacementReport> placement_report(const TranscriptError& error,
                                                    std::string_view event_label) const;
    // Logs the report and sends it once per turn and writer.
    void report(const PlacementReport& report);

    // Decoded turns through the store, with the open turn as the one that may stream.
    tolvane::Result<Slice, TranscriptError> read_slice(std::optional<std::uint64_t> before,
                                                       std::uint32_t limit) override;

    // Set by the hooks before each event: the generation of the event's sidecar, and the newest
    // generation seen for this conversation.
    std::uint64_t source = 0;
    std::uint64_t newest = 0;
    // The longest line this writer makes of a text block's record: the file's own cap, lower only
    // in tests (so a cut is tested without 256 MiB texts).
    std::uint64_t record_cap = MAX_RECORD_BYTES;
    // Taken and emptied by the hooks after each call.
    std::vector<ClosedTurn> closed;
    std::vector<diagnostic::DiagnosticHeader> new_diagnostics;

    // Nothing but the log can tell about the conversation: no turn open, no ask waiting, no
    // replay under way. Only then may the files be closed.
    bool idle() const { return !open_ && waiting_.empty() && !replay_open_; }
    bool files_open() const { return store_.files_open(); }
    // Closes the store's files (releasing the log's lock) when the writer is idle; else nothing.
    void close_files() {
        if (idle()) store_.close_files();
    }

    const std::optional<OpenTurn>& open_turn() const { return open_; }
    const std::map<std::string, GateRecord>& waiting() const { return waiting_; }
    bool answered(const std::string& request_id) const { return answered_.contains(request_id); }
    std::uint32_t cleared_since_open() const { return cleared_since_open_; }
    bool replay_open() const { return replay_open_; }
    const std::string& conversation_id() const { return conversation_id_; }
    TranscriptStore& store() { return store_; }
    const TranscriptStore& store() const { return store_; }

private:
    Writer(TranscriptStore store, std::string conversation_id, std::string app_version);

    std::uint64_t highest_turn() const;
    std::uint64_t next_seq() const { return highest_turn() + 1; }
    std::optional<TurnKind> last_replay_marker() const;
    TranscriptError log_failure(LogError error) const;

    tolvane::Result<Outcome, TranscriptError> apply_turn_open(wire::TurnOpenEvent event, std::uint64_t now);
    tolvane::Result<Outcome, TranscriptError> apply_block(wire::BlockEvent event, std::uint64_t now);
    tolvane::Result<Outcome, TranscriptError> apply_turn_close(wire::TurnCloseEvent event, std::uint64_t now);
    tolvane::Result<Outcome, TranscriptError> apply_ask(wire::AskEvent event, std::uint64_t now);
    tolvane::Result<Outcome, TranscriptError> apply_request(wire::RequestEvent event, std::uint64_t now);
    tolvane::Result<Outcome, TranscriptError> apply_replay_done(std::uint64_t now);
    tolvane::Result<Outcome, TranscriptError> apply_invocation(wire::InvocationEvent event);
    tolvane::Result<Outcome, TranscriptError> apply_output(wire::OutputEvent event);

    tolvane::Result<void, TranscriptError> tool_block(wire::BlockEvent event, std::uint64_t now);
    tolvane::Result<void, TranscriptError> text_block(std::uint64_t seq, wire::BlockEvent event,
                                                      std::uint64_t now);
    BlockRecord flush_text(const std::string& id, BlockState& block, std::uint64_t seq, bool final);
    tolvane::Result<void, TranscriptError> write_held(const std::string& id, BlockState& block,
                                                      std::uint64_t seq, bool final,
                                                      std::string_view label);
    // How a held block's record fits `record_cap`: whole (neither set), with the first `kept`
    // bytes of its text, or not at all. A cut or a drop is noted in the diagnostic file and logged.
    struct Fit {
        std::optional<std::size_t> kept;
        bool dropped = false;
    };
    Fit fit_to_cap(BlockRecord& record);
    void note_cut_text(const BlockRecord& record, std::string_view left_out, std::uint64_t text_bytes,
                       bool dropped);
    // Takes the open turn out of the writer once its `end` record is written (or given up):
    // keeps its cut tool inputs in the diagnostic file; answers what the hooks are told.
    ClosedTurn finish_open();

    // Live requests and turns after a replay that was cut short first close that replay.
    tolvane::Result<void, TranscriptError> close_cut_short_replay(std::uint64_t now);
    tolvane::Result<void, TranscriptError> start_replay(std::uint64_t now);
    // Appends through the log directly, errors mapped with the log's path.
    tolvane::Result<std::uint64_t, TranscriptError> append_log(const Record& record);
    // Appends and reports a `MissingTurn` refusal under `label`.
    tolvane::Result<std::uint64_t, TranscriptError> append_placed(const Record& record,
                                                                 std::string_view label);

    TranscriptStore store_;
    std::string conversation_id_;
    std::string app_version_;
    std::optional<OpenTurn> open_;
    std::set<std::uint64_t> reported_;
    std::map<std::string, GateRecord> waiting_;
    // Request ids resolved in this writer, so an answer given twice is still delivered.
    std::set<std::string> answered_;
    std::uint32_t cleared_since_open_ = 0;
    bool replay_open_ = false;
};

}  // namespace transcript
