// Transcript log records: enumerations, readers of the shared nested types, the line writer and
// `parse_line`.
#include "transcript/record.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "json/json.h"
#include "transcript/diagnostic/record.h"
#include "transcript/record_fields.h"

namespace transcript {

namespace {

// One enumeration's written names (in declaration order) and extra names it is also read from.
template <class E, std::size_t N>
struct Names {
    // The position in this array is the enumerator's numeric value, so the names must stand in
    // declaration order and number exactly N. `TurnStatus::failed` is 2 and reads `written[2]`,
    // "failed"; swapping two names would silently change what existing lines mean.
    std::array<std::string_view, N> written;
    // These names are accepted by `from` but not produced by `text`, so a value read under one is
    // written back under its main name.
    std::vector<std::pair<std::string_view, E>> also = {};

    // The cast is not range-checked: `v` has to be a declared enumerator. The views point at
    // string literals, so they stay valid for the whole run.
    std::string_view text(E v) const { return written[static_cast<std::size_t>(v)]; }
    // Matching is exact and case-sensitive. The main names are tried first, then the extra ones,
    // so a name listed in both places would resolve to the main entry.
    std::optional<E> from(std::string_view t) const {
        for (std::size_t i = 0; i < N; ++i)
            if (written[i] == t) return static_cast<E>(i);
        for (const auto& [name, v] : also)
            if (name == t) return v;
        return std::nullopt;
    }
    // Builds the list for the error text, extra names last: `GATE_KIND` gives `perm`, `ask`,
    // `plan`, `permission`, `question`. The second loop puts a comma before each name, which
    // relies on N being at least 1.
    std::string expected() const {
        std::string out;
        for (std::size_t i = 0; i < N; ++i) {
            out += i == 0 ? "`" : ", `";
            out += written[i];
            out += "`";
        }
        for (const auto& a : also) {
            out += ", `";
            out += a.first;
            out += "`";
        }
        return out;
    }
    tolvane::Result<E> read(const nlohmann::json& v) const {
        // The type is tested first because `get_ref` throws on a value that is not a string, while
        // callers expect a failed result.
        if (!v.is_string()) return tolvane::fail("invalid type: " + ::json::describe(v) + ", expected a string");
        const auto& s = v.get_ref<const std::string&>();
        if (auto e = from(s)) return *e;
        return tolvane::fail("unknown variant `" + s + "`, expected one of " + expected());
    }
};

const Names<Origin, 3> ORIGIN{{"user", "system", "queue"}};
const Names<AttachmentKind, 4> ATTACHMENT_KIND{{"file", "folder", "text", "image"}};
const Names<TurnStatus, 3> TURN_STATUS{{"complete", "aborted", "failed"}};
const Names<SystemReason, 1> SYSTEM_REASON{{"conflict"}};
const Names<TurnKind, 5> TURN_KIND{{"req", "turn", "note", "rps", "rpe"}};
// "running" and "run" both give `ToolStatus::run`, so a record read with the long form is written
// again with "run".
const Names<ToolStatus, 4> TOOL_STATUS{{"run", "ok", "error", "denied"}, {{"running", ToolStatus::run}}};
const Names<GateKind, 3> GATE_KIND{{"perm", "ask", "plan"},
                                   {{"permission", GateKind::perm}, {"question", GateKind::ask}}};

}  // namespace

std::string_view text_of(Origin v) { return ORIGIN.text(v); }
std::string_view text_of(AttachmentKind v) { return ATTACHMENT_KIND.text(v); }
std::string_view text_of(TurnStatus v) { return TURN_STATUS.text(v); }
std::string_view text_of(SystemReason v) { return SYSTEM_REASON.text(v); }
std::string_view text_of(TurnKind v) { return TURN_KIND.text(v); }
std::string_view text_of(ToolStatus v) { return TOOL_STATUS.text(v); }
std::string_view text_of(GateKind v) { return GATE_KIND.text(v); }

// A second table indexed by the enumerator's value, parallel to `TURN_KIND`: a new turn kind needs
// an entry at the same position in both.
std::string_view display_name(TurnKind v) {
    static constexpr std::array<std::string_view, 5> NAMES{"Request", "Agent", "Notice", "ReplayStart",
                                                           "ReplayEnd"};
    return NAMES[static_cast<std::size_t>(v)];
}

std::optional<Origin> origin_from(std::string_view t) { return ORIGIN.from(t); }
std::optional<AttachmentKind> attachment_kind_from(std::string_view t) { return ATTACHMENT_KIND.from(t); }
std::optional<TurnStatus> turn_status_from(std::string_view t) { return TURN_STATUS.from(t); }
std::optional<SystemReason> system_reason_from(std::string_view t) { return SYSTEM_REASON.from(t); }
std::optional<TurnKind> turn_kind_from(std::string_view t) { return TURN_KIND.from(t); }
std::optional<ToolStatus> tool_status_from(std::string_view t) { return TOOL_STATUS.from(t); }
std::optional<GateKind> gate_kind_from(std::string_view t) { return GATE_KIND.from(t); }

tolvane::Result<Origin> read_origin(const nlohmann::json& v) { return ORIGIN.read(v); }
tolvane::Result<AttachmentKind> read_attachment_kind(const nlohmann::json& v) { return ATTACHMENT_KIND.read(v); }
tolvane::Result<TurnStatus> read_turn_status(const nlohmann::json& v) { return TURN_STATUS.read(v); }
tolvane::Result<SystemReason> read_system_reason(const nlohmann::json& v) { return SYSTEM_REASON.read(v); }
tolvane::Result<TurnKind> read_turn_kind(const nlohmann::json& v) { return TURN_KIND.read(v); }
tolvane::Result<ToolStatus> read_tool_status(const nlohmann::json& v) { return TOOL_STATUS.read(v); }
tolvane::Result<GateKind> read_gate_kind(const nlohmann::json& v) { return GATE_KIND.read(v); }

// ---- The tables of keys ----
//
// One table per record and nested type, in the order of the line's keys: the reader and the
// writer both walk it.

namespace {
// Named apart: the file is compiled in one unit with its neighbours.
namespace log_tables {

using fields::Fields;
using fields::required;
using fields::optional;
using fields::flag;
using fields::list;
using fields::TEXT;
using fields::U64;
using fields::U32;
using fields::U16;
using fields::BOOL;
using fields::ANY;
using nlohmann::json;

// These bind an enumeration to its reader, so a bad value inside a record fails with the same
// message as a direct call of that reader.
constexpr auto ATTACHMENT_KIND_V = fields::enumeration<AttachmentKind>(read_attachment_kind);
constexpr auto ORIGIN_V = fields::enumeration<Origin>(read_origin);
constexpr auto TOOL_STATUS_V = fields::enumeration<ToolStatus>(read_tool_status);
constexpr auto GATE_KIND_V = fields::enumeration<GateKind>(read_gate_kind);
constexpr auto TURN_STATUS_V = fields::enumeration<TurnStatus>(read_turn_status);

constexpr auto ATTACHMENT = fields::table<AttachmentRecord>(
    "struct AttachmentRecord", required("id", &AttachmentRecord::id, TEXT), required("nm", &AttachmentRecord::nm, TEXT),
    required("k", &AttachmentRecord::k, ATTACHMENT_KIND_V), optional("sz", &AttachmentRecord::sz, U64),
    optional("files", &AttachmentRecord::files, U32), required("path", &AttachmentRecord::path, TEXT));

// The codec has to suit the member's type: `code` is a 16-bit member and takes `U16`, while
// `retry` is 64-bit and takes `U64`.
constexpr auto TURN_ERROR = fields::table<TurnError>(
    "struct TurnError", required("k", &TurnError::k, TEXT), optional("code", &TurnError::code, U16),
    optional("retry", &TurnError::retry, U64), required("msg", &TurnError::msg, TEXT));

constexpr auto USAGE = fields::table<Usage>(
    "struct Usage", required("ctx", &Usage::ctx, U64), optional("win", &Usage::win, U64),
    optional("brk", &Usage::brk, ANY));

// Read by `read_resolution`, which also takes the sidecar's long names.
constexpr auto RESOLUTION = fields::table<Resolution>(
    "struct Resolution", required("dec", &Resolution::dec, TEXT), optional("ans", &Resolution::ans, ANY));

// A key read under a short and a long name: giving both is a repeated key.
void refuse_both_names(Fields& f, std::string_view short_name, std::string_view long_name) {
    // The failure is recorded in `f` rather than returned, so the caller has to check `f.ok()`
    // later. The short name is reported whichever key came first in the object.
    if (f.has(short_name) && f.has(long_name)) f.fail_with("duplicate field `" + std::string(short_name) + "`");
}

}  // namespace log_tables
}  // namespace

tolvane::Result<AttachmentRecord> read_attachment_record(const nlohmann::json& v) {
    return fields::read_object<log_tables::ATTACHMENT>(v);
}

// Only the type's description comes from the `RESOLUTION` table; the keys are read by hand here to
// allow both spellings. A key added to the table would be written but not read until it is added
// here too.
tolvane::Result<Resolution> read_resolution(const nlohmann::json& v) {
    using log_tables::refuse_both_names;
    fields::Fields f(v, log_tables::RESOLUTION.what);
    refuse_both_names(f, "dec", "decision");
    refuse_both_names(f, "ans", "answers");
    Resolution r;
    // With neither name present the short one is asked for, so a missing decision is a failure of
    // `dec`. `ans` may be missing altogether.
    r.dec = f.has("decision") ? f.required("decision", fields::text) : f.required("dec", fields::text);
    r.ans = f.has("answers") ? f.optional("answers", fields::any) : f.optional("ans", fields::any);
    // The reads above leave their failures in `f`, so `r` means nothing until this check has
    // passed.
    if (!f.ok()) return tolvane::fail(f.error());
    return r;
}

namespace {
namespace log_tables {

// Joins the reader that takes both spellings with a writer driven by the table. A gate read with
// `decision` and `answers` is therefore written with `dec` and `ans`.
constexpr fields::Codec<Resolution> RESOLUTION_V{read_resolution, fields::object_text<RESOLUTION>, nullptr};

constexpr auto TEXT_BODY = fields::table<BlockBody::Text>("struct Text", required("txt", &BlockBody::Text::txt, TEXT));
// Has the same single key as the text body, so only the tag `k` tells the two apart.
constexpr auto THINKING_BODY = fields::table<BlockBody::Thinking>(
    "struct Thinking", required("txt", &BlockBody::Thinking::txt, TEXT));
constexpr auto TOOL_BODY = fields::table<BlockBody::Tool>(
    "struct Tool", required("nm", &BlockBody::Tool::nm, TEXT), optional("cat", &BlockBody::Tool::cat, TEXT),
    required("st", &BlockBody::Tool::st, TOOL_STATUS_V), optional("in", &BlockBody::Tool::in, ANY),
    optional("err", &BlockBody::Tool::err, TEXT));
// Tags, tables and the variant's alternatives are matched by position: "think" is second, as is
// `BlockBody::Thinking`. Reordering one means reordering all three.
constexpr auto BODY_KINDS = fields::alternatives<decltype(BlockBody::value)>(
    {"text", "think", "tool"}, TEXT_BODY, THINKING_BODY, TOOL_BODY);
constexpr auto BODY = fields::table<BlockBody>("struct BlockBody", fields::tagged("k", &BlockBody::value, BODY_KINDS));

// The only record table without `s`, which is why `seq_of` treats this type separately.
constexpr auto SESSION = fields::table<SessionRecord>(
    "struct SessionRecord", required("cid", &SessionRecord::cid, TEXT), required("at", &SessionRecord::at, U64),
    required("app", &SessionRecord::app, TEXT));
// `rsn` is read as plain text, not through `read_system_reason`, so a reason outside
// `SystemReason` does not make the line unreadable.
constexpr auto REQUEST = fields::table<RequestRecord>(
    "struct RequestRecord", required("s", &RequestRecord::s, U64), required("id", &RequestRecord::id, TEXT),
    required("at", &RequestRecord::at, U64), required("org", &RequestRecord::org, ORIGIN_V),
    optional("rsn", &RequestRecord::rsn, TEXT), required("txt", &RequestRecord::txt, TEXT),
    optional("uid", &RequestRecord::uid, TEXT), list("att", &RequestRecord::att, fields::OBJECT<ATTACHMENT>));
constexpr auto TURN_OPEN = fields::table<TurnOpenRecord>(
    "struct TurnOpenRecord", required("s", &TurnOpenRecord::s, U64), required("id", &TurnOpenRecord::id, TEXT),
    required("at", &TurnOpenRecord::at, U64), required("pv", &TurnOpenRecord::pv, TEXT),
    optional("md", &TurnOpenRecord::md, TEXT), optional("psid", &TurnOpenRecord::psid, TEXT));
// The body's keys lie beside the block's own keys in one object, for example
// "ver":2,"fin":true,"k":"text","txt":"hi". A new key here must differ from those of the three
// bodies and from the envelope's `v`, `n` and `t`.
constexpr auto BLOCK = fields::table<BlockRecord>(
    "struct BlockRecord", required("s", &BlockRecord::s, U64), required("id", &BlockRecord::id, TEXT),
    required("ver", &BlockRecord::ver, U32), required("fin", &BlockRecord::fin, BOOL),
    optional("par", &BlockRecord::par, TEXT), flag("delta", &BlockRecord::delta),
    fields::inline_keys(&BlockRecord::body, BODY));
// `done` and `res` are separate optional keys to the table, so setting them together is up to
// whoever fills the record.
constexpr auto GATE = fields::table<GateRecord>(
    "struct GateRecord", required("s", &GateRecord::s, U64), required("id", &GateRecord::id, TEXT),
    required("blk", &GateRecord::blk, TEXT), required("k", &GateRecord::k, GATE_KIND_V),
    required("at", &GateRecord::at, U64), optional("pay", &GateRecord::pay, ANY),
    optional("done", &GateRecord::done, U64), optional("res", &GateRecord::res, RESOLUTION_V));
// `st` is a `TurnStatus` here but a `ToolStatus` in a tool body: "denied" is accepted there and
// refused here.
constexpr auto TURN_END = fields::table<TurnEndRecord>(
    "struct TurnEndRecord", required("s", &TurnEndRecord::s, U64), required("id", &TurnEndRecord::id, TEXT),
    required("at", &TurnEndRecord::at, U64), required("st", &TurnEndRecord::st, TURN_STATUS_V),
    optional("err", &TurnEndRecord::err, fields::OBJECT<TURN_ERROR>),
    optional("usg", &TurnEndRecord::usg, fields::OBJECT<USAGE>), optional("uid", &TurnEndRecord::uid, TEXT));
constexpr auto NOTICE = fields::table<NoticeRecord>(
    "struct NoticeRecord", required("s", &NoticeRecord::s, U64), required("id", &NoticeRecord::id, TEXT),
    required("at", &NoticeRecord::at, U64), required("rsn", &NoticeRecord::rsn, TEXT),
    list("facts", &NoticeRecord::facts, TEXT));
constexpr auto CHECKPOINT = fields::table<CheckpointRecord>(
    "struct CheckpointRecord", required("s", &CheckpointRecord::s, U64), required("id", &CheckpointRecord::id, TEXT),
    required("ckpt", &CheckpointRecord::ckpt, TEXT));
// `done` is a boolean here, while in a gate record the same key holds a number.
constexpr auto REPLAYED = fields::table<ReplayedRecord>(
    "struct ReplayedRecord", required("s", &ReplayedRecord::s, U64), required("at", &ReplayedRecord::at, U64),
    required("done", &ReplayedRecord::done, BOOL));

// The kinds by their tags `t`, in the order of the record's alternatives.
constexpr auto RECORDS = fields::alternatives<Record>(
    {"sess", "req", "turn", "blk", "gate", "end", "note", "ckpt", "rpl"}, SESSION, REQUEST, TURN_OPEN, BLOCK, GATE,
    TURN_END, NOTICE, CHECKPOINT, REPLAYED);

}  // namespace log_tables
}  // namespace

// ---- Record kinds ----

std::string_view tag_of(const Record& record) { return log_tables::RECORDS.tag_of(record); }

std::optional<std::uint64_t> seq_of(const Record& record) {
    return std::visit(
        [](const auto& r) -> std::optional<std::uint64_t> {
            // The test must be `if constexpr`: `SessionRecord` has no member `s`, and an ordinary
            // `if` would still compile the other branch for it. A new record type without `s`
            // stops the build here until it is handled.
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>, SessionRecord>) {
                return std::nullopt;
            } else {
                return r.s;
            }
        },
        record);
}

// Blocks, gates, turn ends, checkpoints and the session header fall through to nothing. A new
// turn-opening kind has to be added by hand, since the compiler does not point out a missing case
// here.
std::optional<TurnKind> turn_kind_of(const Record& record) {
    if (std::holds_alternative<RequestRecord>(record)) return TurnKind::req;
    if (std::holds_alternative<TurnOpenRecord>(record)) return TurnKind::turn;
    if (std::holds_alternative<NoticeRecord>(record)) return TurnKind::note;
    if (const auto* r = std::get_if<ReplayedRecord>(&record)) return r->done ? TurnKind::rpe : TurnKind::rps;
    return std::nullopt;
}

namespace {

// Walks the tags of `RECORDS` itself, so a kind added to that table is recognised without a change
// here.
bool known_tag(std::string_view t) {
    for (std::string_view k : log_tables::RECORDS.tags)
        if (k == t) return true;
    return false;
}

// The part of a line that can be read without knowing its kind. `s` is optional because a session
// line has none.
struct Envelope {
    std::uint64_t v = 0;
    std::uint64_t n = 0;
    std::string t;
    std::optional<std::uint64_t> s;
};

// Reads from the same object that holds the record's keys, so its `s` and the record's `s` are one
// key.
constexpr auto ENVELOPE = fields::table<Envelope>(
    "struct Envelope", fields::required("v", &Envelope::v, fields::U64),
    fields::required("n", &Envelope::n, fields::U64), fields::required("t", &Envelope::t, fields::TEXT),
    fields::optional("s", &Envelope::s, fields::U64));

// Takes an object, or an array with the fields by position: [1,42,"xyz",7] gives `v` 1, `n` 42,
// `t` "xyz" and `s` 7.
tolvane::Result<Envelope> read_envelope(const nlohmann::json& value) {
    if (value.is_array()) {
        Envelope e;
        // The length is checked before any indexing, because `operator[]` on a constant JSON array
        // does not check its bounds.
        if (value.size() < 3 || value.size() > 4)
            return tolvane::fail("invalid length " + std::to_string(value.size()) +
                                 ", expected an envelope of 3 or 4 elements");
        auto v = fields::u64(value[0]);
        if (!v) return tolvane::fail(v.error());
        auto n = fields::u64(value[1]);
        if (!n) return tolvane::fail(n.error());
        auto t = fields::text(value[2]);
        if (!t) return tolvane::fail(t.error());
        e.v = *v;
        e.n = *n;
        e.t = std::move(t).value();
        // A null fourth element counts as absent, the same as an array of three.
        if (value.size() == 4 && !value[3].is_null()) {
            auto s = fields::u64(value[3]);
            if (!s) return tolvane::fail(s.error());
            e.s = *s;
        }
        return e;
    }
    return fields::read_object<ENVELOPE>(value);
}

LineError json_error(std::string message) { return LineError{LineError::Json{std::move(message)}}; }

}  // namespace

// ---- Lines ----

std::optional<Line> ParsedLine::known() const& {
    const auto* k = std::get_if<Known>(&value);
    if (!k) return std::nullopt;
    Line line = k->line;
    // `parse_line` lets version 0 through as well, so the number is set here to what `write_line`
    // would write.
    line.v = 1;
    return line;
}

// Called on a temporary or moved object, this moves the record out instead of copying it; the
// `ParsedLine` should not be read for its record afterwards.
std::optional<Line> ParsedLine::known() && {
    auto* k = std::get_if<Known>(&value);
    if (!k) return std::nullopt;
    Line line = std::move(k->line);
    line.v = 1;
    return line;
}

std::uint64_t ParsedLine::n() const {
    if (const auto* k = std::get_if<Known>(&value)) return k->line.n;
    // With only two alternatives, a line that is not `Known` must be `Unknown`, so this `get`
    // cannot throw here.
    return std::get<Unknown>(value).n;
}

std::optional<std::uint64_t> ParsedLine::s() const {
    if (const auto* k = std::get_if<Known>(&value)) return seq_of(k->line.record);
    return std::get<Unknown>(value).s;
}

// 0 can stand for "not newer" because `parse_line` builds `Newer` only from versions of 2 and up.
std::uint64_t LineError::newer_version() const {
    const auto* n = std::get_if<Newer>(&value);
    return n ? n->version : 0;
}

std::string LineError::text() const {
    if (const auto* n = std::get_if<Newer>(&value))
        return "schema version " + std::to_string(n->version) + " is newer than 1";
    return std::get<Json>(value).message;
}

tolvane::Result<ParsedLine, LineError> parse_line(std::string_view bytes) {
    // Keeping the last value applies to one key repeated under the same name. `dec` beside
    // `decision` are two different keys, and `read_resolution` still refuses them.
    auto parsed = ::json::parse(bytes, {.duplicates = ::json::Duplicates::keep_last});
    if (!parsed) return tolvane::Err<LineError>{json_error(parsed.error().text())};
    const nlohmann::json& value = *parsed;
    auto envelope = read_envelope(value);
    if (!envelope) return tolvane::Err<LineError>{json_error(envelope.error())};
    // Tested before the tag and the record, so a newer line is reported as newer even if its
    // record has a shape these tables would reject. Its envelope must still be readable.
    if (envelope->v >= 2) return tolvane::Err<LineError>{LineError{LineError::Newer{envelope->v}}};
    // Comes before the object check so that unknown kinds may use the array form: [1,42,"xyz",7]
    // becomes `Unknown` with `n` 42 and `s` 7, while [1,42,"req",7] fails just below.
    if (!known_tag(envelope->t)) return ParsedLine{ParsedLine::Unknown{envelope->n, envelope->s}};
    if (!value.is_object())
        return tolvane::Err<LineError>{json_error("invalid type: sequence, expected a record object")};
    fields::Fields f(value, "a record object");
    // The tag has passed `known_tag`, so a failure here concerns the record's fields, not its
    // kind.
    auto record = log_tables::RECORDS.read(envelope->t, f);
    if (!record) return tolvane::Err<LineError>{json_error(record.error())};
    return ParsedLine{ParsedLine::Known{Line{envelope->v, envelope->n, std::move(record).value()}}};
}

tolvane::Result<std::string> write_line(std::uint64_t n, const Record& record) {
    try {
        fields::ObjectWriter w;
        // The envelope goes first and the record's keys follow in the same object, such as
        // {"v":1,"n":42,"t":"rpl","s":7,"at":100,"done":false}. The tag comes from the table that
        // `parse_line` uses to choose the reader.
        w.u64("v", 1).u64("n", n).text("t", tag_of(record));
        log_tables::RECORDS.write(w, record);
        return std::move(w).finish();
    } catch (const std::exception& e) {
        // Turns an exception thrown while writing into a failed result, so callers have one way to
        // handle errors.
        return tolvane::fail(e.what());
    }
}

StoredInput stored_tool_input(const nlohmann::json& input) {
    // Compact output with non-ASCII characters left unescaped, so the size counts UTF-8 bytes. The
    // `replace` handler puts U+FFFD in place of invalid bytes, where the default handler would
    // throw.
    std::string text = input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The limit is inclusive: 262144 bytes are kept whole, 262145 are cut. The original value is
    // returned, not the text dumped for measuring.
    if (text.size() <= TOOL_INPUT_LIMIT) return StoredInput{input, false};
    auto head = diagnostic::cut_at(text, TOOL_INPUT_LIMIT);
    nlohmann::json cut = nlohmann::json::object();
    // This is the length of the whole text before cutting, so a reader can tell how much is
    // missing from `head`.
    cut["bytes"] = static_cast<std::uint64_t>(text.size());
    cut["cut"] = true;
    // The head is stored as a string because cut JSON text no longer parses. Its quotes are
    // escaped again on writing, so the stored form can exceed the limit.
    cut["head"] = std::move(head.text);
    return StoredInput{std::move(cut), true};
}

}  // namespace transcript
