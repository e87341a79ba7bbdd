// Diagnostic records: the cap on stored texts, the system-prompt key, the data and index line
// formats, headers, body keys and the UI's summaries.
#include "transcript/diagnostic/record.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include "json/json.h"
#include "transcript/record_fields.h"

namespace transcript::diagnostic {

namespace {

using fields::Fields;
using nlohmann::json;

// Defines how diagnostic records look as JSON lines and turns them into the smaller forms used
// elsewhere. Texts are capped without splitting a UTF-8 character, and a record is written as a
// data line under a version, a running number and a tag. From the record a header without its long
// texts is derived for the index, and from the header a summary for the UI. Constant key tables
// drive the reading, writing and display, so a change of format is mostly a change of table. Lines
// are parsed strictly, and write errors come back as failed results.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// A text of exactly `limit` bytes is kept whole. With a limit of 4, "abc" followed by a two-byte
// character is 5 bytes long: `end` starts at 4 on the second byte of that character, steps back to
// 3 on its first byte, and "abc" is kept.
CutText cut_at(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return CutText{std::string(text), false};
    std::size_t end = limit;
    // `text[end]` is the first byte left out: while it continues a character, that character
    // would cross the limit and is dropped whole.
    while (end > 0 && is_continuation(text[end])) --end;
    return CutText{std::string(text.substr(0, end)), true};
}

// The first 16 bytes of the SHA-256 digest, written as 32 lowercase hex digits. Stored records
// carry this key, so changing its length or digits would make prompts already on file count as
// new.
std::string system_prompt_key(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // The size check guards the loop below, which reads 16 bytes. Failure is thrown, not returned,
    // so it passes through `put_system_prompt` as an exception.
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size < 16)
        throw std::runtime_error("SHA-256 is not available");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (std::size_t i = 0; i < 16; ++i) {
        // High half first: a byte 0xAF becomes "af".
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xF];
    }
    return out;
}

// ---- Prompts ----

Prompt prompt_from(const wire::WirePrompt& wire) {
    Prompt p;
    // The prompt text and each layer are capped separately, each with its own flag. A cut layer
    // doesn't set the prompt's `cut`, and the total may exceed the limit.
    auto txt = cut_at(wire.text, TEXT_LIMIT);
    p.txt = std::move(txt.text);
    p.cut = txt.cut;
    p.layers.reserve(wire.layers.size());
    for (const auto& layer : wire.layers) {
        auto body = cut_at(layer.body, TEXT_LIMIT);
        p.layers.push_back(PromptLayer{layer.kind, std::move(body.text), body.cut});
    }
    return p;
}

std::vector<LayerHeader> layer_headers(const Prompt& prompt) {
    std::vector<LayerHeader> out;
    out.reserve(prompt.layers.size());
    // The sizes are those of the stored layers, after any cut, and the order of the layers is
    // kept.
    for (const auto& l : prompt.layers) out.push_back(LayerHeader{l.k, l.txt.size(), l.cut});
    return out;
}

// ---- The tables of keys ----
//
// One table per record, header, nested type and UI summary, in the order of its keys: the reader,
// the line writer and the UI's JSON form all walk it.

namespace {
// Named apart: the file is compiled in one unit with its neighbours.
namespace diagnostic_tables {

using fields::ANY;
using fields::BOOL;
using fields::flag;
using fields::LIST_OF;
using fields::OBJECT;
using fields::optional;
using fields::required;
using fields::TEXT;
using fields::TEXT_LIST;
using fields::U32;
using fields::U64;

// Read and written under the short keys; the UI's summary shows the sidecar's names.
constexpr auto SETTINGS = fields::table<InvocationSettings>(
    "struct InvocationSettings", optional("params", &InvocationSettings::params, ANY),
    optional("mode", &InvocationSettings::mode, TEXT, "permissionMode"),
    optional("sandbox", &InvocationSettings::sandbox, ANY), optional("tools", &InvocationSettings::tools, TEXT_LIST),
    optional("mcp", &InvocationSettings::mcp, TEXT_LIST, "mcpServers"),
    optional("access", &InvocationSettings::access, TEXT));

// Stands before `PROMPT` because that table takes it as a template argument.
constexpr auto PROMPT_LAYER = fields::table<PromptLayer>(
    "struct PromptLayer", required("k", &PromptLayer::k, TEXT), required("txt", &PromptLayer::txt, TEXT),
    flag("cut", &PromptLayer::cut));
// The index form of a layer: the same keys as the layer itself, with a byte count in place of the
// text.
constexpr auto LAYER_HEADER = fields::table<LayerHeader>(
    "struct LayerHeader", required("k", &LayerHeader::k, TEXT), required("bytes", &LayerHeader::bytes, U64),
    flag("cut", &LayerHeader::cut));
constexpr auto PROMPT = fields::table<Prompt>(
    "struct Prompt", required("txt", &Prompt::txt, TEXT),
    required("layers", &Prompt::layers, LIST_OF<OBJECT<PROMPT_LAYER>>), flag("cut", &Prompt::cut));

// Data lines, by their tags `t`.
constexpr auto SYSTEM_PROMPT = fields::table<SystemPrompt>(
    "struct SystemPrompt", required("hash", &SystemPrompt::hash, TEXT), required("txt", &SystemPrompt::txt, TEXT),
    flag("cut", &SystemPrompt::cut));
// The settings' keys lie beside the record's own keys, not in a nested object. A new key in
// `SETTINGS` must therefore not clash with one here, in `INVOCATION_HEADER` or in
// `INVOCATION_META`.
constexpr auto INVOCATION = fields::table<InvocationRecord>(
    "struct InvocationRecord", required("s", &InvocationRecord::s, U64), optional("req", &InvocationRecord::req, U64),
    optional("sys", &InvocationRecord::sys, TEXT), required("prompt", &InvocationRecord::prompt, OBJECT<PROMPT>),
    fields::inline_keys(&InvocationRecord::settings, SETTINGS));
// `in` accepts any JSON value and is kept as JSON; `body_of` turns it into text only when it is
// asked for.
constexpr auto OUTPUT = fields::table<OutputRecord>(
    "struct OutputRecord", required("s", &OutputRecord::s, U64), required("blk", &OutputRecord::blk, TEXT),
    optional("nm", &OutputRecord::nm, TEXT), required("txt", &OutputRecord::txt, TEXT),
    optional("at", &OutputRecord::at, U64), optional("done", &OutputRecord::done, U64), flag("cut", &OutputRecord::cut),
    optional("in", &OutputRecord::in, ANY));
constexpr auto MALFORMED = fields::table<MalformedRecord>(
    "struct MalformedRecord", required("s", &MalformedRecord::s, U64), required("ev", &MalformedRecord::ev, TEXT),
    required("msg", &MalformedRecord::msg, TEXT), required("txt", &MalformedRecord::txt, TEXT),
    flag("cut", &MalformedRecord::cut));
// Tags and tables pair up by position, "inv" with `INVOCATION` for instance, so both lists must
// keep the same order. `DiagnosticEnvelope::readable` walks these tags, while `readable_tag` in
// file.cpp repeats them by hand.
constexpr auto RECORDS = fields::alternatives<DiagnosticRecord>(
    {"sys", "inv", "out", "bad"}, SYSTEM_PROMPT, INVOCATION, OUTPUT, MALFORMED);
// The envelope of a data line read alone, its other keys ignored.
constexpr auto ENVELOPE = fields::table<DiagnosticEnvelope>(
    "a diagnostic record", required("v", &DiagnosticEnvelope::v, U32), required("n", &DiagnosticEnvelope::n, U64),
    required("t", &DiagnosticEnvelope::t, TEXT));
// Used for reading only. `write_data_line` writes `v`, `n` and `t` itself, so a key added here
// must be added there too.
constexpr auto DATA_LINE = fields::table<DiagnosticLine>(
    "a diagnostic record", required("v", &DiagnosticLine::v, U32), required("n", &DiagnosticLine::n, U64),
    fields::tagged("t", &DiagnosticLine::record, RECORDS));

// Index lines, by their tags `t`.
constexpr auto SYSTEM_PROMPT_HEADER = fields::table<SystemPromptHeader>(
    "struct SystemPromptHeader", required("hash", &SystemPromptHeader::hash, TEXT),
    flag("cut", &SystemPromptHeader::cut));
// `bytes` and `cut` concern the prompt text; each layer carries its own pair in `layers`.
constexpr auto INVOCATION_HEADER = fields::table<InvocationHeader>(
    "struct InvocationHeader", required("s", &InvocationHeader::s, U64), optional("req", &InvocationHeader::req, U64),
    optional("sys", &InvocationHeader::sys, TEXT), required("bytes", &InvocationHeader::bytes, U64),
    flag("cut", &InvocationHeader::cut), required("layers", &InvocationHeader::layers, LIST_OF<OBJECT<LAYER_HEADER>>),
    fields::inline_keys(&InvocationHeader::settings, SETTINGS));
// `in` is only a yes or no here, while the data line holds the value. `matches` relies on it to
// find the record for an input key.
constexpr auto OUTPUT_HEADER = fields::table<OutputHeader>(
    "struct OutputHeader", required("s", &OutputHeader::s, U64), required("blk", &OutputHeader::blk, TEXT),
    optional("nm", &OutputHeader::nm, TEXT), required("bytes", &OutputHeader::bytes, U64),
    optional("at", &OutputHeader::at, U64), optional("done", &OutputHeader::done, U64), flag("cut", &OutputHeader::cut),
    flag("in", &OutputHeader::in));
// Has no `cut` key, so a listing can't tell that a malformed text was shortened; that comes with
// the text when it is fetched.
constexpr auto MALFORMED_HEADER = fields::table<MalformedHeader>(
    "struct MalformedHeader", required("s", &MalformedHeader::s, U64), required("ev", &MalformedHeader::ev, TEXT),
    required("msg", &MalformedHeader::msg, TEXT), required("bytes", &MalformedHeader::bytes, U64));
// `of` keeps the tag of the data line, since `t` in the index line is taken by "unk". At opening
// it shows whether the kind has become readable.
constexpr auto OPAQUE = fields::table<Opaque>(
    "struct Opaque", required("v", &Opaque::v, U32), required("of", &Opaque::of, TEXT));
// The same shape as `OPAQUE` but under its own tag, because opening rebuilds for an `Opaque` entry
// of a known kind and must not do so for a damaged one.
constexpr auto DAMAGED = fields::table<Damaged>(
    "struct Damaged", required("v", &Damaged::v, U32), required("of", &Damaged::of, TEXT));
// The first four tags equal those of the data lines; "unk" and "dmg" occur only in the index. Here
// too, tags and tables pair up by position.
constexpr auto HEADERS = fields::alternatives<Header>(
    {"sys", "inv", "out", "bad", "unk", "dmg"}, SYSTEM_PROMPT_HEADER, INVOCATION_HEADER, OUTPUT_HEADER,
    MALFORMED_HEADER, OPAQUE, DAMAGED);
// `off` and `len` give the place of the data line in bytes, line break included, so the entries
// can be checked for gaps and overlaps without reading the data.
constexpr auto INDEX_LINE = fields::table<DiagnosticIndexEntry>(
    "a diagnostic index entry", required("n", &DiagnosticIndexEntry::n, U64),
    required("off", &DiagnosticIndexEntry::off, U64), required("len", &DiagnosticIndexEntry::len, U64),
    fields::tagged("t", &DiagnosticIndexEntry::header, HEADERS));

// The UI's keys of stored texts, by their `kind`.
constexpr auto SYSTEM_PROMPT_KEY = fields::table<BodyKey::SystemPrompt>(
    "struct SystemPrompt", required("hash", &BodyKey::SystemPrompt::hash, TEXT));
constexpr auto PROMPT_KEY = fields::table<BodyKey::Prompt>(
    "struct Prompt", required("seq", &BodyKey::Prompt::seq, U64));
constexpr auto PROMPT_LAYER_KEY = fields::table<BodyKey::PromptLayer>(
    "struct PromptLayer", required("seq", &BodyKey::PromptLayer::seq, U64),
    required("layer", &BodyKey::PromptLayer::layer, TEXT));
constexpr auto OUTPUT_KEY = fields::table<BodyKey::Output>(
    "struct Output", required("seq", &BodyKey::Output::seq, U64), required("block", &BodyKey::Output::block, TEXT));
// The same fields as an output key; only the `kind` tells whether the output's text or the input
// behind it is wanted.
constexpr auto INPUT_KEY = fields::table<BodyKey::Input>(
    "struct Input", required("seq", &BodyKey::Input::seq, U64), required("block", &BodyKey::Input::block, TEXT));
// Names a record by its running number instead of its turn. The UI gets that number from `n` in
// `MALFORMED_META`.
constexpr auto MALFORMED_KEY = fields::table<BodyKey::Malformed>(
    "struct Malformed", required("n", &BodyKey::Malformed::n, U64));
// Tags and tables pair up by position. A `kind` of "prompt_layer" with `seq` 7 and a `layer` asks
// for one layer of the invocation of turn 7.
constexpr auto BODY_KEYS = fields::alternatives<decltype(BodyKey::value)>(
    {"system_prompt", "prompt", "prompt_layer", "output", "input", "malformed"}, SYSTEM_PROMPT_KEY, PROMPT_KEY,
    PROMPT_LAYER_KEY, OUTPUT_KEY, INPUT_KEY, MALFORMED_KEY);

// The UI's summaries: camelCase keys, booleans always shown.
constexpr auto LAYER_META = fields::table<LayerMeta>(
    "struct LayerMeta", required("kind", &LayerMeta::kind, TEXT), required("bytes", &LayerMeta::bytes, U64),
    required("cut", &LayerMeta::cut, BOOL));
// Shows the header's short keys under longer names, `s` as `seq` and `sys` as `systemHash`.
// `SHOWN_OBJECT` is used for the layers so that they too appear in the UI's form.
constexpr auto INVOCATION_META = fields::table<InvocationMeta>(
    "struct InvocationMeta", required("seq", &InvocationMeta::seq, U64),
    optional("requestSeq", &InvocationMeta::request_seq, U64),
    optional("systemHash", &InvocationMeta::system_hash, TEXT),
    required("promptBytes", &InvocationMeta::prompt_bytes, U64),
    required("promptCut", &InvocationMeta::prompt_cut, BOOL),
    required("layers", &InvocationMeta::layers, LIST_OF<fields::SHOWN_OBJECT<LAYER_META>>),
    fields::inline_keys(&InvocationMeta::settings, SETTINGS));
constexpr auto OUTPUT_META = fields::table<OutputMeta>(
    "struct OutputMeta", required("seq", &OutputMeta::seq, U64), required("block", &OutputMeta::block, TEXT),
    optional("name", &OutputMeta::name, TEXT), required("bytes", &OutputMeta::bytes, U64),
    optional("startedAt", &OutputMeta::started_at, U64), optional("endedAt", &OutputMeta::ended_at, U64),
    required("cut", &OutputMeta::cut, BOOL), required("hasInput", &OutputMeta::has_input, BOOL));
// Includes the running number, which the header lacks, because the UI needs it to ask for the
// text.
constexpr auto MALFORMED_META = fields::table<MalformedMeta>(
    "struct MalformedMeta", required("n", &MalformedMeta::n, U64), required("seq", &MalformedMeta::seq, U64),
    required("event", &MalformedMeta::event, TEXT), required("message", &MalformedMeta::message, TEXT),
    required("bytes", &MalformedMeta::bytes, U64));

}  // namespace diagnostic_tables
}  // namespace

tolvane::Result<std::vector<PromptLayer>> read_prompt_layers(const json& v) {
    return fields::read_list<fields::OBJECT<diagnostic_tables::PROMPT_LAYER>>(v);
}

tolvane::Result<std::vector<LayerHeader>> read_layer_headers(const json& v) {
    return fields::read_list<fields::OBJECT<diagnostic_tables::LAYER_HEADER>>(v);
}

tolvane::Result<Prompt> read_prompt(const json& v) { return fields::read_object<diagnostic_tables::PROMPT>(v); }

// ---- Records ----

std::string_view tag_of(const DiagnosticRecord& record) { return diagnostic_tables::RECORDS.tag_of(record); }

namespace {

// Refuses duplicate keys: a line with two `n` keys fails to parse instead of one of them being
// picked silently. Data lines, envelopes and index lines all go through here.
tolvane::Result<json> parse_strict(std::string_view bytes) {
    auto parsed = ::json::parse(bytes, {.duplicates = ::json::Duplicates::refuse});
    if (!parsed) return tolvane::fail(parsed.error().text());
    return std::move(parsed).value();
}

}  // namespace

tolvane::Result<std::string> write_data_line(std::uint64_t n, const DiagnosticRecord& record) {
    try {
        // The keys of `DATA_LINE`, written without copying the record into a line.
        fields::ObjectWriter w;
        // The version is fixed at 1, which `readable` accepts. Record 5 holding a system prompt
        // begins with `v` 1, `n` 5 and `t` "sys", followed by the keys of its own table.
        w.u64("v", 1).u64("n", n).text("t", tag_of(record));
        diagnostic_tables::RECORDS.write(w, record);
        return std::move(w).finish();
    } catch (const std::exception& e) {
        // Exceptions end here as a failed result, so `DiagnosticFile::write` stops before anything
        // is appended.
        return tolvane::fail(e.what());
    }
}

// Reads the complete record, texts included. `scan` calls it only after the envelope was found
// readable, so a failure there means a damaged record, not an unknown kind.
tolvane::Result<DiagnosticLine> read_data_line(std::string_view bytes) {
    auto value = parse_strict(bytes);
    if (!value) return tolvane::fail(value.error());
    return fields::read_object<diagnostic_tables::DATA_LINE>(*value);
}

bool DiagnosticEnvelope::readable() const {
    // A higher version is unreadable whatever its tag: version 1 with "out" can be read, version 2
    // with "out" can't. The limit is repeated in `DiagnosticFile::open` and must be raised in both
    // places.
    if (v >= 2) return false;
    for (std::string_view tag : diagnostic_tables::RECORDS.tags)
        if (tag == t) return true;
    return false;
}

// Asks only for version, number and tag, so a record of an unknown kind or with a damaged body can
// still be numbered and indexed.
tolvane::Result<DiagnosticEnvelope> read_envelope(std::string_view bytes) {
    auto value = parse_strict(bytes);
    if (!value) return tolvane::fail(value.error());
    return fields::read_object<diagnostic_tables::ENVELOPE>(*value);
}

// ---- Headers ----

std::string_view tag_of(const Header& header) { return diagnostic_tables::HEADERS.tag_of(header); }

// Kept apart from `header_of` because `put_invocation` needs the concrete type for its summary.
InvocationHeader invocation_header(const InvocationRecord& r) {
    InvocationHeader h;
    h.s = r.s;
    h.req = r.req;
    h.sys = r.sys;
    // Counts the prompt text alone; the layers' sizes are listed separately.
    h.bytes = r.prompt.txt.size();
    h.cut = r.prompt.cut;
    h.layers = layer_headers(r.prompt);
    h.settings = r.settings;
    return h;
}

// Both `write` and `scan` build their entries with this, so an index made by a rebuild holds the
// same headers as one grown by puts. The visitor needs an overload for each kind of record.
Header header_of(const DiagnosticRecord& record) {
    struct Visit {
        Header operator()(const SystemPrompt& r) const { return SystemPromptHeader{r.hash, r.cut}; }
        Header operator()(const InvocationRecord& r) const { return invocation_header(r); }
        Header operator()(const OutputRecord& r) const {
            // The values go by position, so their order must follow the fields of `OutputHeader`;
            // several are plain numbers that could be swapped without a compile error.
            return OutputHeader{r.s, r.blk, r.nm, r.txt.size(), r.at, r.done, r.cut, r.in.has_value()};
        }
        Header operator()(const MalformedRecord& r) const { return MalformedHeader{r.s, r.ev, r.msg, r.txt.size()}; }
    };
    return std::visit(Visit{}, record);
}

// The callers treat a failure differently: `scan` stops with an error, while `add_entry` gives up
// the index file and keeps the entry in memory.
tolvane::Result<std::string> write_index_line(const DiagnosticIndexEntry& entry) {
    try {
        return fields::object_text<diagnostic_tables::INDEX_LINE>(entry);
    } catch (const std::exception& e) {
        return tolvane::fail(e.what());
    }
}

// A failed line makes `DiagnosticFile::open` mark the index for a rebuild, so nothing is lost by
// being strict here.
tolvane::Result<DiagnosticIndexEntry> read_index_line(std::string_view bytes) {
    auto value = parse_strict(bytes);
    if (!value) return tolvane::fail(value.error());
    return fields::read_object<diagnostic_tables::INDEX_LINE>(*value);
}

// ---- The UI side ----

tolvane::Result<BodyKey> read_body_key(const json& v) {
    Fields f(v, "a body key object");
    const std::string kind = f.required("kind", fields::text);
    // Checked before `kind` is used, so a missing or wrongly typed `kind` gives its own error
    // instead of one about an unknown tag.
    if (!f.ok()) return tolvane::fail(f.error());
    // The same `f` is passed on, so the table for this kind reads its keys from the object already
    // opened.
    auto value = diagnostic_tables::BODY_KEYS.read(kind, f);
    if (!value) return tolvane::fail(value.error());
    return BodyKey{std::move(value).value()};
}

nlohmann::ordered_json to_json(const Body& body) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["text"] = body.text;
    out["cut"] = body.cut;
    return out;
}

// Takes the header by value so that its strings can be moved out. Callers that pass an entry's
// header, as `read_meta` does, hand over a copy and the entry stays intact.
InvocationMeta InvocationMeta::from(InvocationHeader h) {
    InvocationMeta m;
    m.seq = h.s;
    m.request_seq = h.req;
    m.system_hash = std::move(h.sys);
    m.prompt_bytes = h.bytes;
    m.prompt_cut = h.cut;
    m.layers.reserve(h.layers.size());
    for (auto& l : h.layers) m.layers.push_back(LayerMeta{std::move(l.k), l.bytes, l.cut});
    m.settings = std::move(h.settings);
    return m;
}

OutputMeta OutputMeta::from(OutputHeader h) {
    // Filled by position, so the order must match the fields of `OutputMeta`; `h.in` ends up as
    // `has_input`.
    return OutputMeta{h.s, std::move(h.blk), std::move(h.nm), h.bytes, h.at, h.done, h.cut, h.in};
}

// The number is passed separately because it belongs to the index entry, not the header:
// `read_meta` takes it from the entry, `put_malformed` from the answer of `write`.
MalformedMeta MalformedMeta::from(std::uint64_t n, MalformedHeader h) {
    return MalformedMeta{n, h.s, std::move(h.ev), std::move(h.msg), h.bytes};
}

nlohmann::ordered_json to_json(const InvocationMeta& meta) {
    return fields::show_object<diagnostic_tables::INVOCATION_META>(meta);
}

nlohmann::ordered_json to_json(const OutputMeta& meta) {
    return fields::show_object<diagnostic_tables::OUTPUT_META>(meta);
}

nlohmann::ordered_json to_json(const MalformedMeta& meta) {
    return fields::show_object<diagnostic_tables::MALFORMED_META>(meta);
}

// The three lists are always present, as empty arrays when there is nothing to show, and keep the
// order of the records.
nlohmann::ordered_json to_json(const DiagnosticMeta& meta) {
    auto out = nlohmann::ordered_json::object();
    auto invocations = nlohmann::ordered_json::array();
    for (const auto& m : meta.invocations) invocations.push_back(to_json(m));
    auto outputs = nlohmann::ordered_json::array();
    for (const auto& m : meta.outputs) outputs.push_back(to_json(m));
    auto malformed = nlohmann::ordered_json::array();
    for (const auto& m : meta.malformed) malformed.push_back(to_json(m));
    out["invocations"] = std::move(invocations);
    out["outputs"] = std::move(outputs);
    out["malformed"] = std::move(malformed);
    return out;
}

json DiagnosticHeader::to_json() const {
    // Indexed by the position of the alternative held in `meta`, so the names must follow the
    // order of that variant, and a new alternative needs a name here.
    static constexpr std::array<std::string_view, 3> KINDS{"invocation", "output", "malformed"};
    // The summary's keys, then `kind`: a plain object keeps its keys in byte order.
    json out(std::visit([](const auto& m) { return diagnostic::to_json(m); }, meta));
    out["kind"] = std::string(KINDS[meta.index()]);
    return out;
}

}  // namespace transcript::diagnostic
