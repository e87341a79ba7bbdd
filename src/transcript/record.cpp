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
    std::array<std::string_view, N> written;
    std::vector<std::pair<std::string_view, E>> also = {};

    std::string_view text(E v) const { return written[static_cast<std::size_t>(v)]; }
    std::optional<E> from(std::string_view t) const {
        for (std::size_t i = 0; i < N; ++i)
            if (written[i] == t) return static_cast<E>(i);
        for (const auto& [name, v] : also)
            if (name == t) return v;
        return std::nullopt;
    }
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

// ---- Nested types ----

namespace {

using fields::Fields;
using nlohmann::json;

// A key read under a short and a long name: giving both is a repeated key.
void refuse_both_names(Fields& f, std::string_view short_name, std::string_view long_name) {
    if (f.has(short_name) && f.has(long_name)) f.fail_with("duplicate field `" + std::string(short_name) + "`");
}

tolvane::Result<TurnError> read_turn_error(const json& v) {
    Fields f(v, "struct TurnError");
    TurnError e;
    e.k = f.required("k", fields::text);
    e.code = f.optional("code", fields::u16);
    e.retry = f.optional("retry", fields::u64);
    e.msg = f.required("msg", fields::text);
    if (!f.ok()) return tolvane::fail(f.error());
    return e;
}

tolvane::Result<Usage> read_usage(const json& v) {
    Fields f(v, "struct Usage");
    Usage u;
    u.ctx = f.required("ctx", fields::u64);
    u.win = f.optional("win", fields::u64);
    u.brk = f.optional("brk", fields::any);
    if (!f.ok()) return tolvane::fail(f.error());
    return u;
}

}  // namespace

tolvane::Result<AttachmentRecord> read_attachment_record(const json& v) {
    Fields f(v, "struct AttachmentRecord");
    AttachmentRecord a;
    a.id = f.required("id", fields::text);
    a.nm = f.required("nm", fields::text);
    a.k = f.required("k", read_attachment_kind);
    a.sz = f.optional("sz", fields::u64);
    a.files = f.optional("files", fields::u32);
    a.path = f.required("path", fields::text);
    if (!f.ok()) return tolvane::fail(f.error());
    return a;
}

tolvane::Result<Resolution> read_resolution(const json& v) {
    Fields f(v, "struct Resolution");
    refuse_both_names(f, "dec", "decision");
    refuse_both_names(f, "ans", "answers");
    Resolution r;
    r.dec = f.has("decision") ? f.required("decision", fields::text) : f.required("dec", fields::text);
    r.ans = f.has("answers") ? f.optional("answers", fields::any) : f.optional("ans", fields::any);
    if (!f.ok()) return tolvane::fail(f.error());
    return r;
}

// ---- Record kinds ----

std::string_view tag_of(const Record& record) {
    static constexpr std::array<std::string_view, 9> TAGS{"sess", "req", "turn", "blk", "gate",
                                                          "end",  "note", "ckpt", "rpl"};
    return TAGS[record.index()];
}

std::optional<std::uint64_t> seq_of(const Record& record) {
    return std::visit(
        [](const auto& r) -> std::optional<std::uint64_t> {
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>, SessionRecord>) {
                return std::nullopt;
            } else {
                return r.s;
            }
        },
        record);
}

std::optional<TurnKind> turn_kind_of(const Record& record) {
    if (std::holds_alternative<RequestRecord>(record)) return TurnKind::req;
    if (std::holds_alternative<TurnOpenRecord>(record)) return TurnKind::turn;
    if (std::holds_alternative<NoticeRecord>(record)) return TurnKind::note;
    if (const auto* r = std::get_if<ReplayedRecord>(&record)) return r->done ? TurnKind::rpe : TurnKind::rps;
    return std::nullopt;
}

namespace {

tolvane::Result<BlockBody> read_block_body(Fields& f) {
    static const std::vector<std::string_view> KINDS{"text", "think", "tool"};
    const std::string k = f.required("k", fields::text);
    if (!f.ok()) return tolvane::fail(f.error());
    BlockBody body;
    if (k == "text") {
        body.value = BlockBody::Text{f.required("txt", fields::text)};
    } else if (k == "think") {
        body.value = BlockBody::Thinking{f.required("txt", fields::text)};
    } else if (k == "tool") {
        BlockBody::Tool t;
        t.nm = f.required("nm", fields::text);
        t.cat = f.optional("cat", fields::text);
        t.st = f.required("st", read_tool_status);
        t.in = f.optional("in", fields::any);
        t.err = f.optional("err", fields::text);
        body.value = std::move(t);
    } else {
        return tolvane::fail("unknown variant `" + k + "`, expected one of `text`, `think`, `tool`");
    }
    if (!f.ok()) return tolvane::fail(f.error());
    return body;
}

tolvane::Result<Record> read_record(std::string_view t, const json& v) {
    Fields f(v, "a record object");
    Record out;
    if (t == "sess") {
        SessionRecord r;
        r.cid = f.required("cid", fields::text);
        r.at = f.required("at", fields::u64);
        r.app = f.required("app", fields::text);
        out = std::move(r);
    } else if (t == "req") {
        RequestRecord r;
        r.s = f.required("s", fields::u64);
        r.id = f.required("id", fields::text);
        r.at = f.required("at", fields::u64);
        r.org = f.required("org", read_origin);
        r.rsn = f.optional("rsn", fields::text);
        r.txt = f.required("txt", fields::text);
        r.uid = f.optional("uid", fields::text);
        r.att = f.list("att", read_attachment_record);
        out = std::move(r);
    } else if (t == "turn") {
        TurnOpenRecord r;
        r.s = f.required("s", fields::u64);
        r.id = f.required("id", fields::text);
        r.at = f.required("at", fields::u64);
        r.pv = f.required("pv", fields::text);
        r.md = f.optional("md", fields::text);
        r.psid = f.optional("psid", fields::text);
        out = std::move(r);
    } else if (t == "blk") {
        BlockRecord r;
        r.s = f.required("s", fields::u64);
        r.id = f.required("id", fields::text);
        r.ver = f.required("ver", fields::u32);
        r.fin = f.required("fin", fields::boolean);
        r.par = f.optional("par", fields::text);
        r.delta = f.defaulted("delta", fields::boolean, false);
        if (!f.ok()) return tolvane::fail(f.error());
        auto body = read_block_body(f);
        if (!body) return tolvane::fail(body.error());
        r.body = std::move(body).value();
        out = std::move(r);
    } else if (t == "gate") {
        GateRecord r;
        r.s = f.required("s", fields::u64);
        r.id = f.required("id", fields::text);
        r.blk = f.required("blk", fields::text);
        r.k = f.required("k", read_gate_kind);
        r.at = f.required("at", fields::u64);
        r.pay = f.optional("pay", fields::any);
        r.done = f.optional("done", fields::u64);
        r.res = f.optional("res", read_resolution);
        out = std::move(r);
    } else if (t == "end") {
        TurnEndRecord r;
        r.s = f.required("s", fields::u64);
        r.id = f.required("id", fields::text);
        r.at = f.required("at", fields::u64);
        r.st = f.required("st", read_turn_status);
        r.err = f.optional("err", read_turn_error);
        r.usg = f.optional("usg", read_usage);
        r.uid = f.optional("uid", fields::text);
        out = std::move(r);
    } else if (t == "note") {
        NoticeRecord r;
        r.s = f.required("s", fields::u64);
        r.id = f.required("id", fields::text);
        r.at = f.required("at", fields::u64);
        r.rsn = f.required("rsn", fields::text);
        r.facts = f.list("facts", fields::text);
        out = std::move(r);
    } else if (t == "ckpt") {
        CheckpointRecord r;
        r.s = f.required("s", fields::u64);
        r.id = f.required("id", fields::text);
        r.ckpt = f.required("ckpt", fields::text);
        out = std::move(r);
    } else {  // "rpl"
        ReplayedRecord r;
        r.s = f.required("s", fields::u64);
        r.at = f.required("at", fields::u64);
        r.done = f.required("done", fields::boolean);
        out = std::move(r);
    }
    if (!f.ok()) return tolvane::fail(f.error());
    return out;
}

bool known_tag(std::string_view t) {
    for (std::string_view k : {"sess", "req", "turn", "blk", "gate", "end", "note", "ckpt", "rpl"})
        if (k == t) return true;
    return false;
}

struct Envelope {
    std::uint64_t v = 0;
    std::uint64_t n = 0;
    std::string t;
    std::optional<std::uint64_t> s;
};

tolvane::Result<Envelope> read_envelope(const json& value) {
    Envelope e;
    if (value.is_array()) {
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
        if (value.size() == 4 && !value[3].is_null()) {
            auto s = fields::u64(value[3]);
            if (!s) return tolvane::fail(s.error());
            e.s = *s;
        }
        return e;
    }
    Fields f(value, "struct Envelope");
    e.v = f.required("v", fields::u64);
    e.n = f.required("n", fields::u64);
    e.t = f.required("t", fields::text);
    e.s = f.optional("s", fields::u64);
    if (!f.ok()) return tolvane::fail(f.error());
    return e;
}

LineError json_error(std::string message) { return LineError{LineError::Json{std::move(message)}}; }

}  // namespace

// ---- Lines ----

std::optional<Line> ParsedLine::known() const& {
    const auto* k = std::get_if<Known>(&value);
    if (!k) return std::nullopt;
    Line line = k->line;
    line.v = 1;
    return line;
}

std::optional<Line> ParsedLine::known() && {
    auto* k = std::get_if<Known>(&value);
    if (!k) return std::nullopt;
    Line line = std::move(k->line);
    line.v = 1;
    return line;
}

std::uint64_t ParsedLine::n() const {
    if (const auto* k = std::get_if<Known>(&value)) return k->line.n;
    return std::get<Unknown>(value).n;
}

std::optional<std::uint64_t> ParsedLine::s() const {
    if (const auto* k = std::get_if<Known>(&value)) return seq_of(k->line.record);
    return std::get<Unknown>(value).s;
}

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
    auto parsed = ::json::parse(bytes, {.duplicates = ::json::Duplicates::keep_last});
    if (!parsed) return tolvane::Err<LineError>{json_error(parsed.error().text())};
    const json& value = *parsed;
    auto envelope = read_envelope(value);
    if (!envelope) return tolvane::Err<LineError>{json_error(envelope.error())};
    if (envelope->v >= 2) return tolvane::Err<LineError>{LineError{LineError::Newer{envelope->v}}};
    if (!known_tag(envelope->t)) return ParsedLine{ParsedLine::Unknown{envelope->n, envelope->s}};
    if (!value.is_object())
        return tolvane::Err<LineError>{json_error("invalid type: sequence, expected a record object")};
    auto record = read_record(envelope->t, value);
    if (!record) return tolvane::Err<LineError>{json_error(record.error())};
    return ParsedLine{ParsedLine::Known{Line{envelope->v, envelope->n, std::move(record).value()}}};
}

namespace {

using fields::ObjectWriter;

void write_attachment(ObjectWriter& w, const AttachmentRecord& a);

std::string attachments_text(const std::vector<AttachmentRecord>& att) {
    std::string out = "[";
    for (std::size_t i = 0; i < att.size(); ++i) {
        if (i) out += ',';
        ObjectWriter w;
        write_attachment(w, att[i]);
        out += std::move(w).finish();
    }
    out += ']';
    return out;
}

void write_attachment(ObjectWriter& w, const AttachmentRecord& a) {
    w.text("id", a.id).text("nm", a.nm).text("k", text_of(a.k)).u64("sz", a.sz).u64("files", a.files).text("path", a.path);
}

std::string turn_error_text(const TurnError& e) {
    ObjectWriter w;
    w.text("k", e.k).u64("code", e.code).u64("retry", e.retry).text("msg", e.msg);
    return std::move(w).finish();
}

std::string usage_text(const Usage& u) {
    ObjectWriter w;
    w.u64("ctx", u.ctx).u64("win", u.win).value("brk", u.brk);
    return std::move(w).finish();
}

std::string resolution_text(const Resolution& r) {
    ObjectWriter w;
    w.text("dec", r.dec).value("ans", r.ans);
    return std::move(w).finish();
}

struct RecordWriter {
    ObjectWriter& w;

    void operator()(const SessionRecord& r) { w.text("cid", r.cid).u64("at", r.at).text("app", r.app); }
    void operator()(const RequestRecord& r) {
        w.u64("s", r.s).text("id", r.id).u64("at", r.at).text("org", text_of(r.org)).text("rsn", r.rsn);
        w.text("txt", r.txt).text("uid", r.uid);
        if (!r.att.empty()) w.raw("att", attachments_text(r.att));
    }
    void operator()(const TurnOpenRecord& r) {
        w.u64("s", r.s).text("id", r.id).u64("at", r.at).text("pv", r.pv).text("md", r.md).text("psid", r.psid);
    }
    void operator()(const BlockRecord& r) {
        w.u64("s", r.s).text("id", r.id).u64("ver", r.ver).boolean("fin", r.fin).text("par", r.par).flag("delta", r.delta);
        if (const auto* t = std::get_if<BlockBody::Text>(&r.body.value)) {
            w.text("k", "text").text("txt", t->txt);
        } else if (const auto* th = std::get_if<BlockBody::Thinking>(&r.body.value)) {
            w.text("k", "think").text("txt", th->txt);
        } else {
            const auto& tool = std::get<BlockBody::Tool>(r.body.value);
            w.text("k", "tool").text("nm", tool.nm).text("cat", tool.cat).text("st", text_of(tool.st));
            w.value("in", tool.in).text("err", tool.err);
        }
    }
    void operator()(const GateRecord& r) {
        w.u64("s", r.s).text("id", r.id).text("blk", r.blk).text("k", text_of(r.k)).u64("at", r.at);
        w.value("pay", r.pay).u64("done", r.done);
        if (r.res) w.raw("res", resolution_text(*r.res));
    }
    void operator()(const TurnEndRecord& r) {
        w.u64("s", r.s).text("id", r.id).u64("at", r.at).text("st", text_of(r.st));
        if (r.err) w.raw("err", turn_error_text(*r.err));
        if (r.usg) w.raw("usg", usage_text(*r.usg));
        w.text("uid", r.uid);
    }
    void operator()(const NoticeRecord& r) {
        w.u64("s", r.s).text("id", r.id).u64("at", r.at).text("rsn", r.rsn);
        if (!r.facts.empty()) w.text_list("facts", r.facts);
    }
    void operator()(const CheckpointRecord& r) { w.u64("s", r.s).text("id", r.id).text("ckpt", r.ckpt); }
    void operator()(const ReplayedRecord& r) { w.u64("s", r.s).u64("at", r.at).boolean("done", r.done); }
};

}  // namespace

tolvane::Result<std::string> write_line(std::uint64_t n, const Record& record) {
    try {
        ObjectWriter w;
        w.u64("v", 1).u64("n", n).text("t", tag_of(record));
        std::visit(RecordWriter{w}, record);
        return std::move(w).finish();
    } catch (const std::exception& e) {
        return tolvane::fail(e.what());
    }
}

StoredInput stored_tool_input(const nlohmann::json& input) {
    std::string text = input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() <= TOOL_INPUT_LIMIT) return StoredInput{input, false};
    auto head = diagnostic::cut_at(text, TOOL_INPUT_LIMIT);
    nlohmann::json cut = nlohmann::json::object();
    cut["bytes"] = static_cast<std::uint64_t>(text.size());
    cut["cut"] = true;
    cut["head"] = std::move(head.text);
    return StoredInput{std::move(cut), true};
}

}  // namespace transcript
