// Turn events from the sidecar: the decoder of the nine events and the checks of `parse`.
#include "transcript/wire.h"

#include <array>

#include "json/json.h"
#include "transcript/record_fields.h"

namespace transcript::wire {

namespace {

using fields::Fields;
using nlohmann::json;

// Turns one JSON line into a typed turn event, or says why it is none. `WireEvent::parse` first
// looks at the line's `event` name, then lets `decode_event` read the fields through one `Fields`
// reader, and last has `refusal` test rules that need the raw line. `read_payload` picks the keys
// for the name and leaves the error check to its caller. The order of this table is bound to the
// alternatives of `WireEvent::Payload`: index 0 is `turn_open` and index 8 is `output`, so both
// lists must change together.
constexpr std::array<std::string_view, 9> NAMES{"turn_open", "block",       "turn_close", "ask",   "note",
                                                "request",   "replay_done", "invocation", "output"};

bool is_turn_event_name(std::string_view name) {
    // The comparison is exact, so "Block" or "block " is no turn event name.
    for (std::string_view n : NAMES)
        if (n == name) return true;
    return false;
}

// The wire says "thinking" in full; the shorter log spelling is refused here as an unknown
// variant.
tolvane::Result<BlockKind> read_block_kind(const json& v) {
    if (!v.is_string()) return tolvane::fail("invalid type: " + ::json::describe(v) + ", expected a string");
    const auto& s = v.get_ref<const std::string&>();
    if (s == "text") return BlockKind::text;
    if (s == "thinking") return BlockKind::thinking;
    if (s == "tool") return BlockKind::tool;
    return tolvane::fail("unknown variant `" + s + "`, expected one of `text`, `thinking`, `tool`");
}

// Reads all the keys first and asks `f` once at the end, as the other struct readers here do.
// Until `f.ok()` has been checked the values in `t` mean nothing, so they must not be used before
// it.
tolvane::Result<ToolInfo> read_tool_info(const json& v) {
    Fields f(v, "struct ToolInfo");
    ToolInfo t;
    t.name = f.required("name", fields::text);
    t.category = f.optional("category", fields::text);
    t.status = f.required("status", read_tool_status);
    t.input = f.optional("input", fields::any);
    t.error = f.optional("error", fields::text);
    if (!f.ok()) return tolvane::fail(f.error());
    return t;
}

// `kind` and `message` must be there; `status` and `retryAfter` stay empty when the sidecar sent
// none, which keeps "not given" apart from a real 0.
tolvane::Result<WireError> read_wire_error(const json& v) {
    Fields f(v, "struct WireError");
    WireError e;
    e.kind = f.required("kind", fields::text);
    e.status = f.optional("status", fields::u16);
    e.retry_after = f.optional("retryAfter", fields::u64);
    e.message = f.required("message", fields::text);
    if (!f.ok()) return tolvane::fail(f.error());
    return e;
}

tolvane::Result<WireUsage> read_wire_usage(const json& v) {
    Fields f(v, "struct WireUsage");
    WireUsage u;
    u.context_tokens = f.required("contextTokens", fields::u64);
    u.context_window = f.optional("contextWindow", fields::u64);
    u.breakdown = f.optional("breakdown", fields::any);
    if (!f.ok()) return tolvane::fail(f.error());
    return u;
}

// `kept` and `dropped` are optional, so a layer without these counts decodes as well as one with
// them.
tolvane::Result<WireLayer> read_wire_layer(const json& v) {
    Fields f(v, "struct WireLayer");
    WireLayer l;
    l.kind = f.required("kind", fields::text);
    l.body = f.required("body", fields::text);
    l.kept = f.optional("kept", fields::u64);
    l.dropped = f.optional("dropped", fields::u64);
    if (!f.ok()) return tolvane::fail(f.error());
    return l;
}

// Builds the payload even when a field fails: the failure is held in `f`, and the returned value
// may be half filled. The caller has to check `f.ok()` before it uses the result.
WireEvent::Payload read_payload(std::string_view name, Fields& f) {
    if (name == "turn_open") {
        TurnOpenEvent e;
        e.provider = f.required("provider", fields::text);
        e.model = f.optional("model", fields::text);
        e.session_id = f.optional("sessionId", fields::text);
        e.replay = f.defaulted("replay", fields::boolean, false);
        e.timestamp = f.optional("timestamp", fields::u64);
        return e;
    }
    if (name == "block") {
        BlockEvent e;
        e.block = f.required("block", fields::text);
        e.kind = f.required("kind", read_block_kind);
        // The defaults for `text` and `final` hide whether the keys were sent. That is why
        // `refusal` looks for them in the raw line afterwards.
        e.text = f.defaulted("text", fields::text, std::string());
        e.delta = f.defaulted("delta", fields::boolean, false);
        e.parent = f.optional("parent", fields::text);
        e.final = f.defaulted("final", fields::boolean, false);
        e.tool = f.optional("tool", read_tool_info);
        return e;
    }
    if (name == "turn_close") {
        TurnCloseEvent e;
        e.status = f.required("status", read_turn_status);
        e.error = f.optional("error", read_wire_error);
        e.usage = f.optional("usage", read_wire_usage);
        e.uuid = f.optional("uuid", fields::text);
        e.timestamp = f.optional("timestamp", fields::u64);
        return e;
    }
    if (name == "ask") {
        AskEvent e;
        e.request_id = f.optional("requestId", fields::text);
        e.block = f.required("block", fields::text);
        e.kind = f.required("kind", read_gate_kind);
        e.payload = f.optional("payload", fields::any);
        e.resolved = f.optional("resolved", read_resolution);
        e.timestamp = f.optional("timestamp", fields::u64);
        return e;
    }
    if (name == "note") return NoticeEvent{f.required("reason", fields::text)};
    if (name == "request") {
        RequestEvent e;
        e.text = f.required("text", fields::text);
        e.origin = f.optional("origin", read_origin);
        e.reason = f.optional("reason", fields::text);
        e.timestamp = f.optional("timestamp", fields::u64);
        e.replay = f.defaulted("replay", fields::boolean, false);
        e.uuid = f.optional("uuid", fields::text);
        e.attachments = f.list("attachments", read_attachment_record);
        return e;
    }
    if (name == "replay_done") return ReplayDoneEvent{};
    if (name == "invocation") {
        InvocationEvent e;
        e.system = f.optional("system", fields::text);
        e.prompt = f.required("prompt", read_wire_prompt);
        e.params = f.optional("params", fields::any);
        e.permission_mode = f.optional("permissionMode", fields::text);
        e.sandbox = f.optional("sandbox", fields::any);
        e.tools = f.optional("tools", fields::text_list);
        e.mcp_servers = f.optional("mcpServers", fields::text_list);
        e.access = f.optional("access", fields::text);
        return e;
    }
    // The last name needs no test because `decode_event` lets none but the nine names through. A
    // tenth name needs its own branch above, or it would be read as an output.
    OutputEvent e;  // "output"
    e.block = f.required("block", fields::text);
    e.name = f.optional("name", fields::text);
    e.text = f.required("text", fields::text);
    e.started_at = f.optional("startedAt", fields::u64);
    e.ended_at = f.optional("endedAt", fields::u64);
    return e;
}

// The checks that look at the line itself rather than at the decoded values.
std::optional<std::string> refusal(const WireEvent& event, const json& line) {
    // Takes the decoded event and the line together: the event tells which rule applies, the line
    // tells whether a key was really sent. The first broken rule gives the message, and an event
    // of another kind passes with no answer.
    if (const auto* b = std::get_if<BlockEvent>(&event.payload)) {
        if (b->kind == BlockKind::tool && !b->tool) return "a tool block without `tool`";
        // An empty `text` is accepted as long as the key is there; a tool block may go without it.
        if (b->kind != BlockKind::tool && !line.contains("text")) return "a text block without `text`";
        if (!line.contains("final")) return "a block without `final`";
    }
    if (const auto* a = std::get_if<AskEvent>(&event.payload)) {
        // Equal answers mean both or neither: with an id and a resolution it is true == true, with
        // neither false == false, and both are refused. One of the two alone gives true against
        // false and passes.
        if (a->request_id.has_value() == a->resolved.has_value())
            return "an ask needs a `requestId` or a `resolved`, not both";
    }
    return std::nullopt;
}

}  // namespace

// Also declared in the header, so a prompt can be read outside an event. An error in one layer
// fails the whole prompt.
tolvane::Result<WirePrompt> read_wire_prompt(const json& v) {
    Fields f(v, "struct WirePrompt");
    WirePrompt p;
    p.text = f.required("text", fields::text);
    p.layers = f.list("layers", read_wire_layer);
    if (!f.ok()) return tolvane::fail(f.error());
    return p;
}

// Relies on the payload's index being a valid place in `NAMES`, which holds while both have the
// same nine entries in the same order.
std::string_view WireEvent::name() const { return NAMES[payload.index()]; }

// The name is passed apart from the line and checked again here, since this function can be called
// without `parse`. A name outside the nine is an error here, whereas `parse` answers
// `NotATurnEvent`.
tolvane::Result<WireEvent> decode_event(std::string_view name, const json& line) {
    if (!is_turn_event_name(name)) return tolvane::fail("unknown variant `" + std::string(name) + "`");
    Fields f(line, "a turn event object");
    WireEvent event{read_payload(name, f)};
    if (!f.ok()) return tolvane::fail(f.error());
    return event;
}

// Separates two kinds of no: a line that is not an object, has no string `event` or has a foreign
// name is simply not a turn event, while a known name with bad fields is invalid. For example
// `{"event":"note"}` is invalid because `reason` is missing, and `{"event":"hello"}` is not a turn
// event.
WireEvent::Parsed WireEvent::parse(const json& line) {
    if (!line.is_object()) return NotATurnEvent{};
    const auto found = line.find("event");
    if (found == line.end() || !found->is_string()) return NotATurnEvent{};
    const auto& name = found->get_ref<const std::string&>();
    if (!is_turn_event_name(name)) return NotATurnEvent{};
    auto event = decode_event(name, line);
    if (!event) return InvalidEvent{event.error()};
    // Runs after decoding, so a missing or mistyped required field is reported ahead of these
    // rules.
    if (auto why = refusal(*event, line)) return InvalidEvent{std::move(*why)};
    return std::move(event).value();
}

}  // namespace transcript::wire
