// The transcript store: one conversation's open transcript (its log with the turn index and its
// diagnostic file), where transcripts live, and the store's error with its display texts.
//
// Opening a store takes the log's exclusive lock, so at most one store per conversation is open on
// the machine at a time; a second open, in this process or in another copy of the application,
// fails with the in-use text after up to 200 ms of retries. Files are created 0666 and folders
// 0777 before the umask: privacy comes from the 0700 application data root they live under.
//
// A store's files may be closed while it is not needed (`close_files`: three descriptors and the
// log's lock given back) and are opened again, as `open` opens them, by the next operation that
// reads or writes them; while they are closed, `log`, `diagnostic` and `log_state` must not be
// used (`open_files` first). Nothing is written by closing or reopening: the log and its index are
// read again from the disk, so appends go on after whatever the log holds then.
//
// Thread-safety: a store is used by one thread at a time (an open writer's store under the
// transcript state's lock, a store opened for one read by that read alone). The free functions
// are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ground/result.h"
#include "transcript/decode.h"
#include "transcript/diagnostic/file.h"
#include "transcript/logfile.h"
#include "transcript/record.h"

namespace transcript {

// The schema version this build writes and reads.
inline constexpr std::uint64_t SCHEMA_VERSION = 1;

// The store's error; callers pass it on as its `text()`.
struct TranscriptError {
    struct Io {
        IoError error;
    };
    struct Json {
        std::string message;
    };
    struct InvalidId {};
    struct NewerSchema {
        std::filesystem::path path;
        std::uint64_t v = 0;
        std::uint64_t supported = SCHEMA_VERSION;
    };
    struct NotALog {
        std::filesystem::path path;
    };
    struct LogFull {
        std::filesystem::path path;
    };
    struct TurnOrder {
        std::filesystem::path path;
        std::uint64_t s = 0;
        std::uint64_t highest = 0;
    };
    struct WrongConversation {
        std::filesystem::path path;
        std::string found;
        std::string expected;
    };
    struct MissingTurn {
        std::filesystem::path path;
        std::string tag;
        std::uint64_t s = 0;
        std::uint64_t highest = 0;
        std::optional<TurnKind> found;
    };
    struct InUse {};
    std::variant<Io, Json, InvalidId, NewerSchema, NotALog, LogFull, TurnOrder, WrongConversation,
                 MissingTurn, InUse>
        value;

    // "io: ...", "json: ...", "invalid conversation id or project hash",
    // "<path>: schema version 2 is newer than 1", "<path>: not a transcript log",
    // "<path>: the log is full", "<path>: turn S is not after turn H",
    // "<path>: the header names conversation X, not Y",
    // "<path>: blk record for turn 7, which the log does not hold (last turn 9, held Some(Request))",
    // "This chat is in use by another copy of Tolvane. Quit the other copy, then try again."
    std::string text() const;
};

// The in-use text.
inline constexpr std::string_view IN_USE_TEXT =
    "This chat is in use by another copy of Tolvane. Quit the other copy, then try again.";

// The `TranscriptError` for a log's error. `expected_id` is the conversation asked for; it only
// matters for `WrongConversation`.
TranscriptError log_error(LogError error, const std::filesystem::path& log_path,
                          std::string_view expected_id);

// A single plain file name: one ordinary path component (a trailing slash allowed), no NUL, no
// colon, no backslash.
bool valid_id(std::string_view text);
// <root>/<workspace key>/conversations/<conversation id>/transcript; nothing on disk is touched.
tolvane::Result<std::filesystem::path, TranscriptError> transcript_dir(
    const std::filesystem::path& workspaces_root, std::string_view workspace_key,
    std::string_view conversation_id);
// Whether `log.jsonl` exists in the transcript folder; opens, creates and locks nothing.
tolvane::Result<bool, TranscriptError> has_log(const std::filesystem::path& workspaces_root,
                                               std::string_view workspace_key,
                                               std::string_view conversation_id);

// What the damage reports tell about a log; read from memory only.
struct LogState {
    std::optional<std::uint64_t> first_seq;
    std::optional<std::uint64_t> last_seq;
    std::string created_by_version;
    std::uint64_t turn_count = 0;  // `req`, `turn` and `note` entries; replay markers not counted
    std::uint32_t corrupt_lines = 0;
    std::uint32_t unknown_lines = 0;
    ReplayState replay_state = ReplayState::none;
};

// Decoded turns, read through an open writer or a bare store alike.
class ReadSlices {
public:
    virtual ~ReadSlices() = default;
    // The last `limit` turns below `before` (all turns when absent); a limit of 0 reads one.
    virtual tolvane::Result<Slice, TranscriptError> read_slice(std::optional<std::uint64_t> before,
                                                               std::uint32_t limit) = 0;
};

class TranscriptStore : public ReadSlices {
public:
    // Creates the transcript folder, opens and locks the log (a new log's header gets `app_version`
    // and `now`), then opens the diagnostic file. Fails as a whole: nothing stays open or locked.
    static tolvane::Result<TranscriptStore, TranscriptError> open(
        const std::filesystem::path& workspaces_root, std::string_view workspace_key,
        std::string_view conversation_id, std::string_view app_version, std::uint64_t now);

    TranscriptStore(TranscriptStore&&) = default;
    TranscriptStore& operator=(TranscriptStore&&) = default;

    // Whether the log (with its lock) and the diagnostic file are open.
    bool files_open() const { return log_.has_value(); }
    // Closes the diagnostic file, then the log, which releases its lock.
    void close_files();
    // Opens the files again when they are closed (creating the folder and, should it have gone, a
    // new log, as `open` does); fails as `open` does, leaving them closed. Notes the use either way.
    tolvane::Result<void, TranscriptError> open_files();
    // A number that grows with every `open_files`: which store was used last.
    std::uint64_t last_use() const { return last_use_; }

    // Appends one record; answers its line's offset in `log.jsonl`.
    tolvane::Result<std::uint64_t, TranscriptError> append(const Record& record);
    // A slice decoded with `open_turn` as the turn the caller holds open. An index that no longer
    // describes the log is rebuilt once and the slice read again.
    tolvane::Result<Slice, TranscriptError> read_slice(std::optional<std::uint64_t> before,
                                                       std::uint32_t limit,
                                                       std::optional<std::uint64_t> open_turn);
    // A bare store holds no turn open.
    tolvane::Result<Slice, TranscriptError> read_slice(std::optional<std::uint64_t> before,
                                                       std::uint32_t limit) override;
    LogState log_state() const;

    const std::filesystem::path& log_path() const { return log_path_; }
    const std::filesystem::path& conversation_folder() const { return conversation_folder_; }
    // Only while the files are open.
    LogFile& log() { return *log_; }
    const LogFile& log() const { return *log_; }
    diagnostic::DiagnosticFile& diagnostic() { return *diagnostic_; }

private:
    struct Identity {
        std::string conversation_id;
        std::string app_version;
        std::uint64_t opened_at = 0;  // the header's `at` of a log made new
    };
    TranscriptStore(std::filesystem::path log_path, std::filesystem::path conversation_folder, Identity identity)
        : log_path_(std::move(log_path)),
          conversation_folder_(std::move(conversation_folder)),
          identity_(std::move(identity)) {}

    TranscriptError error_of(LogError error) const { return log_error(std::move(error), log_path_, ""); }

    std::filesystem::path log_path_;
    std::filesystem::path conversation_folder_;
    Identity identity_;
    std::optional<LogFile> log_;
    std::optional<diagnostic::DiagnosticFile> diagnostic_;
    std::uint64_t last_use_ = 0;
};

}  // namespace transcript
