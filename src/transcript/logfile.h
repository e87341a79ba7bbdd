// A conversation's transcript log, `log.jsonl`, with its turn index `log.idx`.
//
// `LogFile` owns both files while the conversation's store is open: it holds the log's exclusive
// lock, checks the header, verifies and completes the index, numbers the records, checks the
// place of every record it appends (turns strictly increase; blocks, gates, ends and checkpoints
// name an indexed agent turn), and answers which byte range holds the last turns. It tolerates
// damage: a torn last line is cut, lines that do not parse are counted and skipped, and lines of
// kinds this build does not know are counted, kept and respected in the numbering. A line of a
// newer schema stops every read that meets it, and is never rewritten.
//
// Thread-safety: none in memory. A log belongs to one store, used by one thread at a time; the
// file lock keeps every other open of the log (this process included) out while it lives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ground/result.h"
#include "transcript/index.h"
#include "transcript/jsonl.h"
#include "transcript/record.h"

namespace transcript {

// One line of `log.idx`: a turn-opening record of the log and the offset of its line.
struct TurnIndexEntry {
    TurnKind t = TurnKind::req;
    std::uint64_t s = 0;
    std::uint64_t n = 0;
    std::uint64_t off = 0;
    bool operator==(const TurnIndexEntry&) const = default;
};

// {"t":..,"s":..,"n":..,"off":..}, compact.
std::string write_index_entry(const TurnIndexEntry& entry);
// One JSON object with nothing but white space after it.
tolvane::Result<TurnIndexEntry> read_index_entry(std::string_view bytes);

// Whether a replay of the provider's history started and ended, from the last replay marker.
enum class ReplayState { none, cut_short, done };

// The error of every log operation; the store names the log's path when it shows one.
struct LogError {
    struct Io {
        IoError error;
    };
    struct Json {
        std::string message;
    };
    struct NewerSchema {
        std::uint64_t v = 0;
    };
    struct NotALog {};
    struct WrongConversation {
        std::string cid;  // the header's
    };
    struct LogFull {};
    struct TurnOrder {
        std::uint64_t s = 0;
        std::uint64_t highest = 0;
    };
    struct MissingTurn {
        std::string tag;  // the refused record's kind tag
        std::uint64_t s = 0;
        std::uint64_t highest = 0;
        std::optional<TurnKind> found;  // the kind of the index entry with that `s`
    };
    struct InUse {};
    std::variant<Io, Json, NewerSchema, NotALog, WrongConversation, LogFull, TurnOrder, MissingTurn,
                 InUse>
        value;
};

// The byte range holding the last turns before a point.
struct SliceBounds {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;  // none: the end of the log
    std::vector<std::uint64_t> seqs;   // `s` of every index entry in the range
    bool has_more = false;             // a turn lies before the range
};

class LogFile {
public:
    // Opens (creating) and locks `log.jsonl` at `path`; a new or empty log gets its header
    // {cid, at, app}. Busy gives `InUse`. On any error nothing stays open.
    static tolvane::Result<LogFile, LogError> open(const std::filesystem::path& path,
                                                   std::string_view conversation_id,
                                                   std::string_view app_version, std::uint64_t at);

    // Checks the record's place, numbers it, writes it and indexes a turn-opening record.
    // Answers the line's offset.
    tolvane::Result<std::uint64_t, LogError> append(const Record& record);
    tolvane::Result<ParsedLine, LogError> read_line_at(std::uint64_t offset);
    // The readable lines of the range (unknown kinds included); lines that do not parse are
    // counted in `corrupt_lines` and left out.
    tolvane::Result<std::vector<ParsedLine>, LogError> read_between(std::uint64_t from,
                                                                    std::optional<std::uint64_t> to);
    std::optional<SliceBounds> slice_bounds(std::optional<std::uint64_t> before,
                                            std::uint32_t limit) const;
    // True when an index entry sits at `offset` and `line` is the turn-opening record it names.
    bool names_line(std::uint64_t offset, const ParsedLine* line) const;
    // True when a line after the header is of a newer schema or of a kind this build does not know.
    tolvane::Result<bool, LogError> holds_unreadable_records();
    // Back to the header alone; the next record gets `n` 1.
    tolvane::Result<void, LogError> clear();
    // Logs "[transcript] <path>: an index entry does not name its line; rebuilt" and indexes the
    // whole log again; on failure the former state is put back and the index lives in memory only.
    tolvane::Result<void, LogError> rebuild(const std::filesystem::path& path);

    const std::vector<TurnIndexEntry>& entries() const { return entries_; }
    const std::string& app() const { return app_; }
    std::uint64_t next_n() const { return next_n_; }
    std::uint64_t unknown_seq() const { return unknown_seq_; }
    std::uint32_t corrupt_lines() const { return corrupt_lines_; }
    std::uint32_t unknown_lines() const { return unknown_lines_; }
    // The greater of the last entry's `s` and `unknown_seq`; a new turn takes one more.
    std::uint64_t highest_turn() const;
    // The kind of the last `rps` or `rpe` entry, if any.
    std::optional<TurnKind> last_replay_marker() const;
    ReplayState replay_state() const;
    JsonlFile& file() { return file_; }

private:
    LogFile(JsonlFile file, IndexFile index, std::string app)
        : index_(std::move(index)), app_(std::move(app)), file_(std::move(file)) {}

    tolvane::Result<void, LogError> scan(const std::filesystem::path& path, std::uint64_t from);
    tolvane::Result<void, LogError> check_place(const Record& record) const;
    void index_turn(TurnKind kind, std::uint64_t s, std::uint64_t n, std::uint64_t off);
    // Loads the index file's entries; at the first entry that is not sound, none are kept.
    void load_index();

    IndexFile index_;
    std::vector<TurnIndexEntry> entries_;
    std::string app_;
    JsonlFile file_;
    std::uint64_t next_n_ = 0;
    std::uint64_t unknown_seq_ = 0;
    std::uint32_t corrupt_lines_ = 0;
    std::uint32_t unknown_lines_ = 0;
};

}  // namespace transcript
