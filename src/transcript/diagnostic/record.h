// The shapes of a conversation's diagnostic file: its records (system prompts, invocations with
// their prompts and layers, tool outputs, refused event lines), the data and index line formats,
// the headers kept in the index, the system-prompt key, the cap on stored texts (`cut_at`), and
// the camelCase summaries and keys the UI sees.
//
// The file itself (opening, consistency, lookups) is the diagnostic file's component. Everything
// here is a plain value or a pure function: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ground/result.h"
#include "transcript/wire.h"

namespace transcript::diagnostic {

// ---- Cutting and the system-prompt key ----

// Every text stored in the diagnostic file, and every tool input head in the log, holds at most
// this many bytes.
inline constexpr std::size_t TEXT_LIMIT = 262144;

struct CutText {
    std::string text;
    bool cut = false;
};
// The text whole when it fits `limit` bytes; otherwise its longest prefix of at most `limit`
// bytes that ends on a UTF-8 character boundary, marked cut.
CutText cut_at(std::string_view text, std::size_t limit);

// The key of a system prompt: the first 16 bytes of the SHA-256 of the whole text, as 32
// lower-case hexadecimal digits.
std::string system_prompt_key(std::string_view text);

// ---- Prompts (one definition for the invocation event and the stored record) ----

// One stored layer of a prompt.
struct PromptLayer {
    std::string k;
    std::string txt;
    bool cut = false;
    bool operator==(const PromptLayer&) const = default;
};

// The stored prompt of an invocation.
struct Prompt {
    std::string txt;
    std::vector<PromptLayer> layers;
    bool cut = false;
    bool operator==(const Prompt&) const = default;
};

// The summary of one stored layer.
struct LayerHeader {
    std::string k;
    std::uint64_t bytes = 0;
    bool cut = false;
    bool operator==(const LayerHeader&) const = default;
};

// A wire prompt as stored: every text cut at `TEXT_LIMIT`; `kept` and `dropped` are not kept.
Prompt prompt_from(const wire::WirePrompt& wire);
// One header per stored layer, in order.
std::vector<LayerHeader> layer_headers(const Prompt& prompt);

tolvane::Result<Prompt> read_prompt(const nlohmann::json& v);
tolvane::Result<std::vector<PromptLayer>> read_prompt_layers(const nlohmann::json& v);
tolvane::Result<std::vector<LayerHeader>> read_layer_headers(const nlohmann::json& v);

// ---- Records ----

// What the harness was given besides its prompts, kept as the sidecar sent it: the same in the
// stored record, its index header and the UI's summary.
struct InvocationSettings {
    std::optional<nlohmann::json> params;
    std::optional<std::string> mode;  // the UI's `permissionMode`
    std::optional<nlohmann::json> sandbox;
    std::optional<std::vector<std::string>> tools;
    std::optional<std::vector<std::string>> mcp;  // the UI's `mcpServers`
    std::optional<std::string> access;
    bool operator==(const InvocationSettings&) const = default;
};

// "sys": one system prompt under its key.
struct SystemPrompt {
    std::string hash;
    std::string txt;
    bool cut = false;
    bool operator==(const SystemPrompt&) const = default;
};

// "inv": one model invocation of a turn.
struct InvocationRecord {
    std::uint64_t s = 0;
    std::optional<std::uint64_t> req;
    std::optional<std::string> sys;
    Prompt prompt;
    InvocationSettings settings;
    bool operator==(const InvocationRecord&) const = default;
};

// "out": the output of one tool block; `in` is the whole input, kept only when the log holds a
// head of it.
struct OutputRecord {
    std::uint64_t s = 0;
    std::string blk;
    std::optional<std::string> nm;
    std::string txt;
    std::optional<std::uint64_t> at;
    std::optional<std::uint64_t> done;
    bool cut = false;
    std::optional<nlohmann::json> in;
    bool operator==(const OutputRecord&) const = default;
};

// "bad": one sidecar event line that failed validation.
struct MalformedRecord {
    std::uint64_t s = 0;
    std::string ev;
    std::string msg;
    std::string txt;
    bool cut = false;
    bool operator==(const MalformedRecord&) const = default;
};

using DiagnosticRecord = std::variant<SystemPrompt, InvocationRecord, OutputRecord, MalformedRecord>;

// "sys", "inv", "out" or "bad".
std::string_view tag_of(const DiagnosticRecord& record);

// ---- Data lines ----

// One line of "diagnostic.jsonl": envelope `v` (always written 1), `n`, then the record's keys.
struct DiagnosticLine {
    std::uint32_t v = 1;
    std::uint64_t n = 0;
    DiagnosticRecord record;
};

// The compact line of a record (no line feed). Fails only on a text that is not valid UTF-8.
tolvane::Result<std::string> write_data_line(std::uint64_t n, const DiagnosticRecord& record);
// Reads a whole data line; a repeated key, a missing required key or a wrong type is refused
// with a message naming the key.
tolvane::Result<DiagnosticLine> read_data_line(std::string_view bytes);

// The envelope of a data line read alone; other keys are ignored.
struct DiagnosticEnvelope {
    std::uint32_t v = 0;
    std::uint64_t n = 0;
    std::string t;
    // A kind and version this build reads: `v` below 2 and `t` one of the four tags.
    bool readable() const;
};
tolvane::Result<DiagnosticEnvelope> read_envelope(std::string_view bytes);

// ---- Headers and index lines ----

struct SystemPromptHeader {
    std::string hash;
    bool cut = false;
    bool operator==(const SystemPromptHeader&) const = default;
};

struct InvocationHeader {
    std::uint64_t s = 0;
    std::optional<std::uint64_t> req;
    std::optional<std::string> sys;
    std::uint64_t bytes = 0;
    bool cut = false;
    std::vector<LayerHeader> layers;
    InvocationSettings settings;
    bool operator==(const InvocationHeader&) const = default;
};

struct OutputHeader {
    std::uint64_t s = 0;
    std::string blk;
    std::optional<std::string> nm;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> at;
    std::optional<std::uint64_t> done;
    bool cut = false;
    bool in = false;  // the record holds the tool's input
    bool operator==(const OutputHeader&) const = default;
};

struct MalformedHeader {
    std::uint64_t s = 0;
    std::string ev;
    std::string msg;
    std::uint64_t bytes = 0;
    bool operator==(const MalformedHeader&) const = default;
};

// A data line of a kind or version this build does not read ("unk").
struct Opaque {
    std::uint32_t v = 0;
    std::string of;
    bool operator==(const Opaque&) const = default;
};

// A data line of a readable kind and version whose record does not parse ("dmg").
struct Damaged {
    std::uint32_t v = 0;
    std::string of;
    bool operator==(const Damaged&) const = default;
};

// Index tags: "sys", "inv", "out", "bad", "unk", "dmg".
using Header = std::variant<SystemPromptHeader, InvocationHeader, OutputHeader, MalformedHeader,
                            Opaque, Damaged>;

std::string_view tag_of(const Header& header);

// A record's values without its texts (each text's stored length instead).
Header header_of(const DiagnosticRecord& record);
InvocationHeader invocation_header(const InvocationRecord& record);

// One line of "diagnostic.idx": `n`, `off`, `len` (line feed included), then the header.
struct DiagnosticIndexEntry {
    std::uint64_t n = 0;
    std::uint64_t off = 0;
    std::uint64_t len = 0;
    Header header;
    bool operator==(const DiagnosticIndexEntry&) const = default;
};

tolvane::Result<std::string> write_index_line(const DiagnosticIndexEntry& entry);
// A missing `t`, an unknown `t`, a missing required key, a repeated key or a wrong type makes
// the line unreadable.
tolvane::Result<DiagnosticIndexEntry> read_index_line(std::string_view bytes);

// ---- The UI side ----

// The key by which the UI names one stored text.
struct BodyKey {
    struct SystemPrompt {
        std::string hash;
    };
    struct Prompt {
        std::uint64_t seq = 0;
    };
    struct PromptLayer {
        std::uint64_t seq = 0;
        std::string layer;
    };
    struct Output {
        std::uint64_t seq = 0;
        std::string block;
    };
    struct Input {
        std::uint64_t seq = 0;
        std::string block;
    };
    struct Malformed {
        std::uint64_t n = 0;
    };
    std::variant<SystemPrompt, Prompt, PromptLayer, Output, Input, Malformed> value;
};
// Reads a `key` argument; the message names what is missing or wrong.
tolvane::Result<BodyKey> read_body_key(const nlohmann::json& v);

// A stored text as the UI receives it (`cut` always written).
struct Body {
    std::string text;
    bool cut = false;
};
nlohmann::ordered_json to_json(const Body& body);

struct LayerMeta {
    std::string kind;
    std::uint64_t bytes = 0;
    bool cut = false;
};

struct InvocationMeta {
    std::uint64_t seq = 0;
    std::optional<std::uint64_t> request_seq;
    std::optional<std::string> system_hash;
    std::uint64_t prompt_bytes = 0;
    bool prompt_cut = false;
    std::vector<LayerMeta> layers;
    InvocationSettings settings;

    // The summary of an index entry; consumes it.
    static InvocationMeta from(InvocationHeader header);
};

struct OutputMeta {
    std::uint64_t seq = 0;
    std::string block;
    std::optional<std::string> name;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> started_at;
    std::optional<std::uint64_t> ended_at;
    bool cut = false;
    bool has_input = false;

    static OutputMeta from(OutputHeader header);
};

struct MalformedMeta {
    std::uint64_t n = 0;
    std::uint64_t seq = 0;
    std::string event;
    std::string message;
    std::uint64_t bytes = 0;

    // `n` is the record's running number from its line envelope.
    static MalformedMeta from(std::uint64_t n, MalformedHeader header);
};

struct DiagnosticMeta {
    std::vector<InvocationMeta> invocations;
    std::vector<OutputMeta> outputs;
    std::vector<MalformedMeta> malformed;
};

// camelCase objects, keys in the order of the summaries' tables.
nlohmann::ordered_json to_json(const InvocationMeta& meta);
nlohmann::ordered_json to_json(const OutputMeta& meta);
nlohmann::ordered_json to_json(const MalformedMeta& meta);
nlohmann::ordered_json to_json(const DiagnosticMeta& meta);

// The summary of one record pushed to the window: `kind` ("invocation", "output", "malformed")
// and the summary's keys, as a JSON object value (keys in byte order, `kind` included).
struct DiagnosticHeader {
    std::variant<InvocationMeta, OutputMeta, MalformedMeta> meta;
    nlohmann::json to_json() const;
};

}  // namespace transcript::diagnostic
