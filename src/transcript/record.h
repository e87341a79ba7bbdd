// The records of a conversation's transcript log: the nine record kinds, their small enumerations,
// how a record is written as one compact JSON line and how a line is read back (`parse_line`).
//
// The log file itself (lock, turn index, record numbers, turn-order guard) is the store's; this
// header only knows single lines. Everything here is a plain value or a pure function: safe to use
// from any thread, nothing shared.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ground/result.h"

namespace transcript {

// ---- Enumerations. Each is written as its lowercase JSON string. ----

// Who sent a request: the person, the application by itself (with a `SystemReason`), or a
// queued message.
enum class Origin { user, system, queue };
// What an attachment is; shared with the attachment store and the agent query.
enum class AttachmentKind { file, folder, text, image };
// How an agent turn ended.
enum class TurnStatus { complete, aborted, failed };
// Why the application sent a message by itself.
enum class SystemReason { conflict };
// The kind of a turn in the turn index: one entry per turn-opening record (`rpl` gives `rps`
// when its `done` is false, `rpe` when true).
enum class TurnKind { req, turn, note, rps, rpe };
// State of a tool call. Written "run", also read as "running".
enum class ToolStatus { run, ok, error, denied };
// What a gate asks. Written short ("perm", "ask", "plan"), also read as "permission" and
// "question" (the sidecar's names).
enum class GateKind { perm, ask, plan };

std::string_view text_of(Origin v);
std::string_view text_of(AttachmentKind v);
std::string_view text_of(TurnStatus v);
std::string_view text_of(SystemReason v);
std::string_view text_of(TurnKind v);
std::string_view text_of(ToolStatus v);
std::string_view text_of(GateKind v);
// The name of a turn kind in error texts: "Request", "Agent", "Notice", "ReplayStart", "ReplayEnd".
std::string_view display_name(TurnKind v);

// Reading the enumerations from text: nothing when the text is not one of the accepted names.
std::optional<Origin> origin_from(std::string_view text);
std::optional<AttachmentKind> attachment_kind_from(std::string_view text);
std::optional<TurnStatus> turn_status_from(std::string_view text);
std::optional<SystemReason> system_reason_from(std::string_view text);
std::optional<TurnKind> turn_kind_from(std::string_view text);
std::optional<ToolStatus> tool_status_from(std::string_view text);  // "running" reads as run
std::optional<GateKind> gate_kind_from(std::string_view text);      // long names read too

// Reading the enumerations from a JSON value, with the decoder's messages ("invalid type: ...,
// expected a string", "unknown variant `video`, expected one of `file`, `folder`, ...").
tolvane::Result<Origin> read_origin(const nlohmann::json& v);
tolvane::Result<AttachmentKind> read_attachment_kind(const nlohmann::json& v);
tolvane::Result<TurnStatus> read_turn_status(const nlohmann::json& v);
tolvane::Result<SystemReason> read_system_reason(const nlohmann::json& v);
tolvane::Result<TurnKind> read_turn_kind(const nlohmann::json& v);
tolvane::Result<ToolStatus> read_tool_status(const nlohmann::json& v);
tolvane::Result<GateKind> read_gate_kind(const nlohmann::json& v);

// ---- Nested types ----

// One attachment of a request. `path` is relative to the conversation folder (or absolute).
struct AttachmentRecord {
    std::string id;
    std::string nm;
    AttachmentKind k = AttachmentKind::file;
    std::optional<std::uint64_t> sz;
    std::optional<std::uint32_t> files;
    std::string path;
    bool operator==(const AttachmentRecord&) const = default;
};

// Why a turn failed (copied from the turn event's error).
struct TurnError {
    std::string k;
    std::optional<std::uint16_t> code;
    std::optional<std::uint64_t> retry;  // seconds
    std::string msg;
    bool operator==(const TurnError&) const = default;
};

// Context usage at the end of a turn.
struct Usage {
    std::uint64_t ctx = 0;
    std::optional<std::uint64_t> win;
    std::optional<nlohmann::json> brk;
    bool operator==(const Usage&) const = default;
};

// The answer of a gate. Read from `dec`/`ans` (log) or `decision`/`answers` (wire); giving one
// key under both names is refused ("duplicate field `dec`").
struct Resolution {
    std::string dec;
    std::optional<nlohmann::json> ans;
    bool operator==(const Resolution&) const = default;
};

tolvane::Result<AttachmentRecord> read_attachment_record(const nlohmann::json& v);
tolvane::Result<Resolution> read_resolution(const nlohmann::json& v);

// ---- The nine record kinds ----

// `sess`: the log's header, its first line.
struct SessionRecord {
    std::string cid;
    std::uint64_t at = 0;
    std::string app;
    bool operator==(const SessionRecord&) const = default;
};

// `req`: a message sent to the agent; opens a turn.
struct RequestRecord {
    std::uint64_t s = 0;
    std::string id;
    std::uint64_t at = 0;
    Origin org = Origin::user;
    std::optional<std::string> rsn;
    std::string txt;
    std::optional<std::string> uid;
    std::vector<AttachmentRecord> att;
    bool operator==(const RequestRecord&) const = default;
};

// `turn`: the start of an agent turn.
struct TurnOpenRecord {
    std::uint64_t s = 0;
    std::string id;
    std::uint64_t at = 0;
    std::string pv;
    std::optional<std::string> md;
    std::optional<std::string> psid;
    bool operator==(const TurnOpenRecord&) const = default;
};

// The body of a block line, tagged by `k` ("text", "think", "tool").
struct BlockBody {
    struct Text {
        std::string txt;
        bool operator==(const Text&) const = default;
    };
    struct Thinking {
        std::string txt;
        bool operator==(const Thinking&) const = default;
    };
    struct Tool {
        std::string nm;
        std::optional<std::string> cat;
        ToolStatus st = ToolStatus::run;
        std::optional<nlohmann::json> in;
        std::optional<std::string> err;
        bool operator==(const Tool&) const = default;
    };
    std::variant<Text, Thinking, Tool> value;
    bool operator==(const BlockBody&) const = default;
};

// `blk`: one version of one block of an agent turn.
struct BlockRecord {
    std::uint64_t s = 0;
    std::string id;
    std::uint32_t ver = 0;
    bool fin = false;
    std::optional<std::string> par;
    bool delta = false;
    BlockBody body;
    bool operator==(const BlockRecord&) const = default;
};

// `gate`: an ask of an agent turn; `done` and `res` are set together on a resolved gate.
struct GateRecord {
    std::uint64_t s = 0;
    std::string id;  // "<s>-<blk>"
    std::string blk;
    GateKind k = GateKind::perm;
    std::uint64_t at = 0;
    std::optional<nlohmann::json> pay;
    std::optional<std::uint64_t> done;
    std::optional<Resolution> res;
    bool operator==(const GateRecord&) const = default;
};

// `end`: the end of an agent turn.
struct TurnEndRecord {
    std::uint64_t s = 0;
    std::string id;
    std::uint64_t at = 0;
    TurnStatus st = TurnStatus::complete;
    std::optional<TurnError> err;
    std::optional<Usage> usg;
    std::optional<std::string> uid;
    bool operator==(const TurnEndRecord&) const = default;
};

// `note`: a notice that stands as a turn of its own.
struct NoticeRecord {
    std::uint64_t s = 0;
    std::string id;
    std::uint64_t at = 0;
    std::string rsn;
    std::vector<std::string> facts;
    bool operator==(const NoticeRecord&) const = default;
};

// `ckpt`: a checkpoint taken after an agent turn.
struct CheckpointRecord {
    std::uint64_t s = 0;
    std::string id;
    std::string ckpt;
    bool operator==(const CheckpointRecord&) const = default;
};

// `rpl`: a marker around a replay of the provider's history.
struct ReplayedRecord {
    std::uint64_t s = 0;
    std::uint64_t at = 0;
    bool done = false;
    bool operator==(const ReplayedRecord&) const = default;
};

// One log record; the alternatives are in the order of the kinds' tags.
using Record = std::variant<SessionRecord, RequestRecord, TurnOpenRecord, BlockRecord, GateRecord,
                            TurnEndRecord, NoticeRecord, CheckpointRecord, ReplayedRecord>;

// The tag `t` of a record ("sess", "req", ...).
std::string_view tag_of(const Record& record);
// The record's turn sequence number `s`; nothing for `sess`.
std::optional<std::uint64_t> seq_of(const Record& record);
// The index kind of a turn-opening record (`req`, `turn`, `note`, `rpl`); nothing for the others.
std::optional<TurnKind> turn_kind_of(const Record& record);

// ---- Lines ----

// A known line after decoding: the version read (0 or 1), the record number and the record.
struct Line {
    std::uint64_t v = 1;
    std::uint64_t n = 0;
    Record record;
};

// The outcome of reading one readable line: a known line, or a line of a kind this build does not
// know, of which only the envelope's `n` and `s` are kept.
struct ParsedLine {
    struct Known {
        Line line;
    };
    struct Unknown {
        std::uint64_t n = 0;
        std::optional<std::uint64_t> s;
    };
    std::variant<Known, Unknown> value;

    // The line of a known kind, with `v` 1 (the version read is not carried further); nothing for
    // an unknown line.
    std::optional<Line> known() const&;
    std::optional<Line> known() &&;
    bool is_known() const { return std::holds_alternative<Known>(value); }
    std::uint64_t n() const;
    // `s` of a known record (none for `sess`) or of an unknown line's envelope.
    std::optional<std::uint64_t> s() const;
};

// Why a line could not be read: its JSON or its record's shape is wrong (`Json`, with the reader's
// message), or it was written by a newer build (`Newer`, with the version read, 2 or more).
struct LineError {
    struct Json {
        std::string message;
    };
    struct Newer {
        std::uint64_t version = 0;
    };
    std::variant<Json, Newer> value;

    bool is_newer() const { return std::holds_alternative<Newer>(value); }
    // The version of a newer line; 0 for a JSON error.
    std::uint64_t newer_version() const;
    // The reader's message of a JSON error, or "schema version N is newer than 1".
    std::string text() const;
};

// Reads the bytes of one line (without its line feed). Pure: no logging, no counting. A repeated
// key keeps its last value.
tolvane::Result<ParsedLine, LineError> parse_line(std::string_view bytes);

// Writes a record as one compact JSON line with `v` 1 and the given record number, keys in the
// order of the kind's table, optional keys left out when they hold nothing; no line feed. Fails
// only on a text that is not valid UTF-8 ("cannot write JSON: ...").
tolvane::Result<std::string> write_line(std::uint64_t n, const Record& record);

// ---- Tool inputs in the log ----

// Tool inputs whose compact JSON text is longer than this are stored as a head only.
inline constexpr std::size_t TOOL_INPUT_LIMIT = 262144;

// The `in` to store for a tool input: the input unchanged when its compact text fits
// `TOOL_INPUT_LIMIT`, else {"bytes": whole length, "cut": true, "head": text cut by `cut_at`}.
struct StoredInput {
    nlohmann::json value;
    bool cut = false;
};
StoredInput stored_tool_input(const nlohmann::json& input);

}  // namespace transcript
