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
using fields::ObjectWriter;
using nlohmann::json;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

CutText cut_at(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return CutText{std::string(text), false};
    std::size_t end = limit;
    // `text[end]` is the first byte left out: while it continues a character, that character
    // would cross the limit and is dropped whole.
    while (end > 0 && is_continuation(text[end])) --end;
    return CutText{std::string(text.substr(0, end)), true};
}

std::string system_prompt_key(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size < 16)
        throw std::runtime_error("SHA-256 is not available");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (std::size_t i = 0; i < 16; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xF];
    }
    return out;
}

// ---- Prompts ----

Prompt prompt_from(const wire::WirePrompt& wire) {
    Prompt p;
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
    for (const auto& l : prompt.layers) out.push_back(LayerHeader{l.k, l.txt.size(), l.cut});
    return out;
}

namespace {

tolvane::Result<PromptLayer> read_prompt_layer(const json& v) {
    Fields f(v, "struct PromptLayer");
    PromptLayer l;
    l.k = f.required("k", fields::text);
    l.txt = f.required("txt", fields::text);
    l.cut = f.defaulted("cut", fields::boolean, false);
    if (!f.ok()) return tolvane::fail(f.error());
    return l;
}

tolvane::Result<LayerHeader> read_layer_header(const json& v) {
    Fields f(v, "struct LayerHeader");
    LayerHeader h;
    h.k = f.required("k", fields::text);
    h.bytes = f.required("bytes", fields::u64);
    h.cut = f.defaulted("cut", fields::boolean, false);
    if (!f.ok()) return tolvane::fail(f.error());
    return h;
}

template <class T, class Read>
tolvane::Result<std::vector<T>> read_list(const json& v, Read read) {
    if (!v.is_array()) return tolvane::fail("invalid type: " + ::json::describe(v) + ", expected a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        auto r = read(item);
        if (!r) return tolvane::fail(r.error());
        out.push_back(std::move(r).value());
    }
    return out;
}

}  // namespace

tolvane::Result<std::vector<PromptLayer>> read_prompt_layers(const json& v) {
    return read_list<PromptLayer>(v, read_prompt_layer);
}

tolvane::Result<std::vector<LayerHeader>> read_layer_headers(const json& v) {
    return read_list<LayerHeader>(v, read_layer_header);
}

tolvane::Result<Prompt> read_prompt(const json& v) {
    Fields f(v, "struct Prompt");
    Prompt p;
    p.txt = f.required("txt", fields::text);
    p.layers = f.required("layers", read_prompt_layers);
    p.cut = f.defaulted("cut", fields::boolean, false);
    if (!f.ok()) return tolvane::fail(f.error());
    return p;
}

// ---- Records ----

std::string_view tag_of(const DiagnosticRecord& record) {
    static constexpr std::array<std::string_view, 4> TAGS{"sys", "inv", "out", "bad"};
    return TAGS[record.index()];
}

namespace {

std::string prompt_text(const Prompt& p) {
    ObjectWriter w;
    w.text("txt", p.txt);
    std::string layers = "[";
    for (std::size_t i = 0; i < p.layers.size(); ++i) {
        if (i) layers += ',';
        ObjectWriter l;
        l.text("k", p.layers[i].k).text("txt", p.layers[i].txt).flag("cut", p.layers[i].cut);
        layers += std::move(l).finish();
    }
    layers += ']';
    w.raw("layers", layers).flag("cut", p.cut);
    return std::move(w).finish();
}

void write_optional_list(ObjectWriter& w, std::string_view key, const std::optional<std::vector<std::string>>& v) {
    if (v) w.text_list(key, *v);
}

struct DataWriter {
    ObjectWriter& w;
    void operator()(const SystemPrompt& r) { w.text("hash", r.hash).text("txt", r.txt).flag("cut", r.cut); }
    void operator()(const InvocationRecord& r) {
        w.u64("s", r.s).u64("req", r.req).text("sys", r.sys).raw("prompt", prompt_text(r.prompt));
        w.value("params", r.params).text("mode", r.mode).value("sandbox", r.sandbox);
        write_optional_list(w, "tools", r.tools);
        write_optional_list(w, "mcp", r.mcp);
        w.text("access", r.access);
    }
    void operator()(const OutputRecord& r) {
        w.u64("s", r.s).text("blk", r.blk).text("nm", r.nm).text("txt", r.txt).u64("at", r.at).u64("done", r.done);
        w.flag("cut", r.cut).value("in", r.in);
    }
    void operator()(const MalformedRecord& r) {
        w.u64("s", r.s).text("ev", r.ev).text("msg", r.msg).text("txt", r.txt).flag("cut", r.cut);
    }
};

tolvane::Result<DiagnosticRecord> read_record(std::string_view t, Fields& f) {
    DiagnosticRecord out;
    if (t == "sys") {
        SystemPrompt r;
        r.hash = f.required("hash", fields::text);
        r.txt = f.required("txt", fields::text);
        r.cut = f.defaulted("cut", fields::boolean, false);
        out = std::move(r);
    } else if (t == "inv") {
        InvocationRecord r;
        r.s = f.required("s", fields::u64);
        r.req = f.optional("req", fields::u64);
        r.sys = f.optional("sys", fields::text);
        r.prompt = f.required("prompt", read_prompt);
        r.params = f.optional("params", fields::any);
        r.mode = f.optional("mode", fields::text);
        r.sandbox = f.optional("sandbox", fields::any);
        r.tools = f.optional("tools", fields::text_list);
        r.mcp = f.optional("mcp", fields::text_list);
        r.access = f.optional("access", fields::text);
        out = std::move(r);
    } else if (t == "out") {
        OutputRecord r;
        r.s = f.required("s", fields::u64);
        r.blk = f.required("blk", fields::text);
        r.nm = f.optional("nm", fields::text);
        r.txt = f.required("txt", fields::text);
        r.at = f.optional("at", fields::u64);
        r.done = f.optional("done", fields::u64);
        r.cut = f.defaulted("cut", fields::boolean, false);
        r.in = f.optional("in", fields::any);
        out = std::move(r);
    } else if (t == "bad") {
        MalformedRecord r;
        r.s = f.required("s", fields::u64);
        r.ev = f.required("ev", fields::text);
        r.msg = f.required("msg", fields::text);
        r.txt = f.required("txt", fields::text);
        r.cut = f.defaulted("cut", fields::boolean, false);
        out = std::move(r);
    } else {
        return tolvane::fail("unknown variant `" + std::string(t) + "`, expected one of `sys`, `inv`, `out`, `bad`");
    }
    if (!f.ok()) return tolvane::fail(f.error());
    return out;
}

tolvane::Result<json> parse_strict(std::string_view bytes) {
    auto parsed = ::json::parse(bytes, {.duplicates = ::json::Duplicates::refuse});
    if (!parsed) return tolvane::fail(parsed.error().text());
    return std::move(parsed).value();
}

}  // namespace

tolvane::Result<std::string> write_data_line(std::uint64_t n, const DiagnosticRecord& record) {
    try {
        ObjectWriter w;
        w.u64("v", 1).u64("n", n).text("t", tag_of(record));
        std::visit(DataWriter{w}, record);
        return std::move(w).finish();
    } catch (const std::exception& e) {
        return tolvane::fail(e.what());
    }
}

tolvane::Result<DiagnosticLine> read_data_line(std::string_view bytes) {
    auto value = parse_strict(bytes);
    if (!value) return tolvane::fail(value.error());
    Fields f(*value, "a diagnostic record");
    DiagnosticLine line;
    line.v = f.required("v", fields::u32);
    line.n = f.required("n", fields::u64);
    const std::string t = f.required("t", fields::text);
    if (!f.ok()) return tolvane::fail(f.error());
    auto record = read_record(t, f);
    if (!record) return tolvane::fail(record.error());
    line.record = std::move(record).value();
    return line;
}

bool DiagnosticEnvelope::readable() const {
    return v < 2 && (t == "sys" || t == "inv" || t == "out" || t == "bad");
}

tolvane::Result<DiagnosticEnvelope> read_envelope(std::string_view bytes) {
    auto value = parse_strict(bytes);
    if (!value) return tolvane::fail(value.error());
    Fields f(*value, "a diagnostic record");
    DiagnosticEnvelope e;
    e.v = f.required("v", fields::u32);
    e.n = f.required("n", fields::u64);
    e.t = f.required("t", fields::text);
    if (!f.ok()) return tolvane::fail(f.error());
    return e;
}

// ---- Headers ----

std::string_view tag_of(const Header& header) {
    static constexpr std::array<std::string_view, 6> TAGS{"sys", "inv", "out", "bad", "unk", "dmg"};
    return TAGS[header.index()];
}

InvocationHeader invocation_header(const InvocationRecord& r) {
    InvocationHeader h;
    h.s = r.s;
    h.req = r.req;
    h.sys = r.sys;
    h.bytes = r.prompt.txt.size();
    h.cut = r.prompt.cut;
    h.layers = layer_headers(r.prompt);
    h.params = r.params;
    h.mode = r.mode;
    h.sandbox = r.sandbox;
    h.tools = r.tools;
    h.mcp = r.mcp;
    h.access = r.access;
    return h;
}

Header header_of(const DiagnosticRecord& record) {
    struct Visit {
        Header operator()(const SystemPrompt& r) const { return SystemPromptHeader{r.hash, r.cut}; }
        Header operator()(const InvocationRecord& r) const { return invocation_header(r); }
        Header operator()(const OutputRecord& r) const {
            return OutputHeader{r.s, r.blk, r.nm, r.txt.size(), r.at, r.done, r.cut, r.in.has_value()};
        }
        Header operator()(const MalformedRecord& r) const { return MalformedHeader{r.s, r.ev, r.msg, r.txt.size()}; }
    };
    return std::visit(Visit{}, record);
}

namespace {

std::string layer_headers_text(const std::vector<LayerHeader>& layers) {
    std::string out = "[";
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (i) out += ',';
        ObjectWriter w;
        w.text("k", layers[i].k).u64("bytes", layers[i].bytes).flag("cut", layers[i].cut);
        out += std::move(w).finish();
    }
    out += ']';
    return out;
}

struct HeaderWriter {
    ObjectWriter& w;
    void operator()(const SystemPromptHeader& h) { w.text("hash", h.hash).flag("cut", h.cut); }
    void operator()(const InvocationHeader& h) {
        w.u64("s", h.s).u64("req", h.req).text("sys", h.sys).u64("bytes", h.bytes).flag("cut", h.cut);
        w.raw("layers", layer_headers_text(h.layers));
        w.value("params", h.params).text("mode", h.mode).value("sandbox", h.sandbox);
        write_optional_list(w, "tools", h.tools);
        write_optional_list(w, "mcp", h.mcp);
        w.text("access", h.access);
    }
    void operator()(const OutputHeader& h) {
        w.u64("s", h.s).text("blk", h.blk).text("nm", h.nm).u64("bytes", h.bytes).u64("at", h.at);
        w.u64("done", h.done).flag("cut", h.cut).flag("in", h.in);
    }
    void operator()(const MalformedHeader& h) {
        w.u64("s", h.s).text("ev", h.ev).text("msg", h.msg).u64("bytes", h.bytes);
    }
    void operator()(const Opaque& h) { w.u64("v", h.v).text("of", h.of); }
    void operator()(const Damaged& h) { w.u64("v", h.v).text("of", h.of); }
};

tolvane::Result<Header> read_header(std::string_view t, Fields& f) {
    Header out;
    if (t == "sys") {
        SystemPromptHeader h;
        h.hash = f.required("hash", fields::text);
        h.cut = f.defaulted("cut", fields::boolean, false);
        out = std::move(h);
    } else if (t == "inv") {
        InvocationHeader h;
        h.s = f.required("s", fields::u64);
        h.req = f.optional("req", fields::u64);
        h.sys = f.optional("sys", fields::text);
        h.bytes = f.required("bytes", fields::u64);
        h.cut = f.defaulted("cut", fields::boolean, false);
        h.layers = f.required("layers", read_layer_headers);
        h.params = f.optional("params", fields::any);
        h.mode = f.optional("mode", fields::text);
        h.sandbox = f.optional("sandbox", fields::any);
        h.tools = f.optional("tools", fields::text_list);
        h.mcp = f.optional("mcp", fields::text_list);
        h.access = f.optional("access", fields::text);
        out = std::move(h);
    } else if (t == "out") {
        OutputHeader h;
        h.s = f.required("s", fields::u64);
        h.blk = f.required("blk", fields::text);
        h.nm = f.optional("nm", fields::text);
        h.bytes = f.required("bytes", fields::u64);
        h.at = f.optional("at", fields::u64);
        h.done = f.optional("done", fields::u64);
        h.cut = f.defaulted("cut", fields::boolean, false);
        h.in = f.defaulted("in", fields::boolean, false);
        out = std::move(h);
    } else if (t == "bad") {
        MalformedHeader h;
        h.s = f.required("s", fields::u64);
        h.ev = f.required("ev", fields::text);
        h.msg = f.required("msg", fields::text);
        h.bytes = f.required("bytes", fields::u64);
        out = std::move(h);
    } else if (t == "unk" || t == "dmg") {
        const std::uint32_t v = f.required("v", fields::u32);
        std::string of = f.required("of", fields::text);
        if (t == "unk") out = Opaque{v, std::move(of)};
        else out = Damaged{v, std::move(of)};
    } else {
        return tolvane::fail("unknown variant `" + std::string(t) +
                             "`, expected one of `sys`, `inv`, `out`, `bad`, `unk`, `dmg`");
    }
    if (!f.ok()) return tolvane::fail(f.error());
    return out;
}

}  // namespace

tolvane::Result<std::string> write_index_line(const DiagnosticIndexEntry& entry) {
    try {
        ObjectWriter w;
        w.u64("n", entry.n).u64("off", entry.off).u64("len", entry.len).text("t", tag_of(entry.header));
        std::visit(HeaderWriter{w}, entry.header);
        return std::move(w).finish();
    } catch (const std::exception& e) {
        return tolvane::fail(e.what());
    }
}

tolvane::Result<DiagnosticIndexEntry> read_index_line(std::string_view bytes) {
    auto value = parse_strict(bytes);
    if (!value) return tolvane::fail(value.error());
    Fields f(*value, "a diagnostic index entry");
    DiagnosticIndexEntry e;
    e.n = f.required("n", fields::u64);
    e.off = f.required("off", fields::u64);
    e.len = f.required("len", fields::u64);
    const std::string t = f.required("t", fields::text);
    if (!f.ok()) return tolvane::fail(f.error());
    auto header = read_header(t, f);
    if (!header) return tolvane::fail(header.error());
    e.header = std::move(header).value();
    return e;
}

// ---- The UI side ----

tolvane::Result<BodyKey> read_body_key(const json& v) {
    Fields f(v, "a body key object");
    const std::string kind = f.required("kind", fields::text);
    if (!f.ok()) return tolvane::fail(f.error());
    BodyKey key;
    if (kind == "system_prompt") {
        key.value = BodyKey::SystemPrompt{f.required("hash", fields::text)};
    } else if (kind == "prompt") {
        key.value = BodyKey::Prompt{f.required("seq", fields::u64)};
    } else if (kind == "prompt_layer") {
        BodyKey::PromptLayer k;
        k.seq = f.required("seq", fields::u64);
        k.layer = f.required("layer", fields::text);
        key.value = std::move(k);
    } else if (kind == "output" || kind == "input") {
        const std::uint64_t seq = f.required("seq", fields::u64);
        std::string block = f.required("block", fields::text);
        if (kind == "output") key.value = BodyKey::Output{seq, std::move(block)};
        else key.value = BodyKey::Input{seq, std::move(block)};
    } else if (kind == "malformed") {
        key.value = BodyKey::Malformed{f.required("n", fields::u64)};
    } else {
        return tolvane::fail("unknown variant `" + kind +
                             "`, expected one of `system_prompt`, `prompt`, `prompt_layer`, `output`, `input`, "
                             "`malformed`");
    }
    if (!f.ok()) return tolvane::fail(f.error());
    return key;
}

nlohmann::ordered_json to_json(const Body& body) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["text"] = body.text;
    out["cut"] = body.cut;
    return out;
}

InvocationMeta InvocationMeta::from(InvocationHeader h) {
    InvocationMeta m;
    m.seq = h.s;
    m.request_seq = h.req;
    m.system_hash = std::move(h.sys);
    m.prompt_bytes = h.bytes;
    m.prompt_cut = h.cut;
    m.layers.reserve(h.layers.size());
    for (auto& l : h.layers) m.layers.push_back(LayerMeta{std::move(l.k), l.bytes, l.cut});
    m.params = std::move(h.params);
    m.permission_mode = std::move(h.mode);
    m.sandbox = std::move(h.sandbox);
    m.tools = std::move(h.tools);
    m.mcp_servers = std::move(h.mcp);
    m.access = std::move(h.access);
    return m;
}

OutputMeta OutputMeta::from(OutputHeader h) {
    return OutputMeta{h.s, std::move(h.blk), std::move(h.nm), h.bytes, h.at, h.done, h.cut, h.in};
}

MalformedMeta MalformedMeta::from(std::uint64_t n, MalformedHeader h) {
    return MalformedMeta{n, h.s, std::move(h.ev), std::move(h.msg), h.bytes};
}

namespace {

// Adds a summary's keys to an object of either key order.
template <class J>
void put_invocation(J& out, const InvocationMeta& m) {
    out["seq"] = m.seq;
    if (m.request_seq) out["requestSeq"] = *m.request_seq;
    if (m.system_hash) out["systemHash"] = *m.system_hash;
    out["promptBytes"] = m.prompt_bytes;
    out["promptCut"] = m.prompt_cut;
    J layers = J::array();
    for (const auto& l : m.layers) {
        J layer = J::object();
        layer["kind"] = l.kind;
        layer["bytes"] = l.bytes;
        layer["cut"] = l.cut;
        layers.push_back(std::move(layer));
    }
    out["layers"] = std::move(layers);
    if (m.params) out["params"] = J(*m.params);
    if (m.permission_mode) out["permissionMode"] = *m.permission_mode;
    if (m.sandbox) out["sandbox"] = J(*m.sandbox);
    if (m.tools) out["tools"] = *m.tools;
    if (m.mcp_servers) out["mcpServers"] = *m.mcp_servers;
    if (m.access) out["access"] = *m.access;
}

template <class J>
void put_output(J& out, const OutputMeta& m) {
    out["seq"] = m.seq;
    out["block"] = m.block;
    if (m.name) out["name"] = *m.name;
    out["bytes"] = m.bytes;
    if (m.started_at) out["startedAt"] = *m.started_at;
    if (m.ended_at) out["endedAt"] = *m.ended_at;
    out["cut"] = m.cut;
    out["hasInput"] = m.has_input;
}

template <class J>
void put_malformed(J& out, const MalformedMeta& m) {
    out["n"] = m.n;
    out["seq"] = m.seq;
    out["event"] = m.event;
    out["message"] = m.message;
    out["bytes"] = m.bytes;
}

}  // namespace

nlohmann::ordered_json to_json(const InvocationMeta& meta) {
    auto out = nlohmann::ordered_json::object();
    put_invocation(out, meta);
    return out;
}

nlohmann::ordered_json to_json(const OutputMeta& meta) {
    auto out = nlohmann::ordered_json::object();
    put_output(out, meta);
    return out;
}

nlohmann::ordered_json to_json(const MalformedMeta& meta) {
    auto out = nlohmann::ordered_json::object();
    put_malformed(out, meta);
    return out;
}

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
    json out = json::object();
    if (const auto* m = std::get_if<InvocationMeta>(&meta)) {
        out["kind"] = "invocation";
        put_invocation(out, *m);
    } else if (const auto* o = std::get_if<OutputMeta>(&meta)) {
        out["kind"] = "output";
        put_output(out, *o);
    } else {
        out["kind"] = "malformed";
        put_malformed(out, std::get<MalformedMeta>(meta));
    }
    return out;
}

}  // namespace transcript::diagnostic
