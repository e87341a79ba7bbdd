// The sidecar's turn events as the transcript layer reads them: the nine events that make up a
// turn, their payloads, and `WireEvent::parse`, which tells a turn event from any other line and
// checks it.
//
// Thread-safety: plain values and a pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "transcript/record.h"

namespace transcript::wire {

// The kind of a block on the wire (the log writes thinking as "think").
enum class BlockKind { text, thinking, tool };

// The tool call of a tool block.
struct ToolInfo {
    std::string name;
    std::optional<std::string> category;
    ToolStatus status = ToolStatus::run;
    std::optional<nlohmann::json> input;
    std::optional<std::string> error;
};

// Why a turn failed, as the sidecar reports it.
struct WireError {
    std::string kind;
    std::optional<std::uint16_t> status;       // wire key `status`
    std::optional<std::uint64_t> retry_after;  // wire key `retryAfter`, seconds
    std::string message;
};

// Context use at the end of a turn.
struct WireUsage {
    std::uint64_t context_tokens = 0;              // `contextTokens`
    std::optional<std::uint64_t> context_window;   // `contextWindow`
    std::optional<nlohmann::json> breakdown;
};

// `turn_open`: an agent turn begins.
struct TurnOpenEvent {
    std::string provider;
    std::optional<std::string> model;
    std::optional<std::string> session_id;  // `sessionId`
    bool replay = false;
    std::optional<std::uint64_t> timestamp;
};

// `block`: text, thinking or a tool call of the open turn, or a change to one.
struct BlockEvent {
    std::string block;
    BlockKind kind = BlockKind::text;
    std::string text;
    bool delta = false;
    std::optional<std::string> parent;
    bool final = false;
    std::optional<ToolInfo> tool;
};

// `turn_close`: the open turn ends.
struct TurnCloseEvent {
    TurnStatus status = TurnStatus::complete;
    std::optional<WireError> error;
    std::optional<WireUsage> usage;
    std::optional<std::string> uuid;
    std::optional<std::uint64_t> timestamp;
};

// `ask`: a gate that waits for the user (with `request_id`) or arrives settled (with `resolved`).
// A parsed ask carries exactly one of the two; `parse` refuses both or neither.
struct AskEvent {
    std::optional<std::string> request_id;  // wire key `requestId`
    std::string block;
    GateKind kind = GateKind::perm;
    std::optional<nlohmann::json> payload;
    std::optional<Resolution> resolved;
    std::optional<std::uint64_t> timestamp;
};

// `note`: a notice in the conversation ("compacted", "mode_unavailable", "cancelled", ...).
struct NoticeEvent {
    std::string reason;
};

// `request`: a user or system request; the sidecar sends them only when replaying.
struct RequestEvent {
    std::string text;
    std::optional<Origin> origin;
    std::optional<std::string> reason;
    std::optional<std::uint64_t> timestamp;
    bool replay = false;
    std::optional<std::string> uuid;
    std::vector<AttachmentRecord> attachments;
};

// `replay_done`: the end of a replayed history. No fields.
struct ReplayDoneEvent {};

// One context layer of an invocation's prompt.
struct WireLayer {
    std::string kind;
    std::string body;
    std::optional<std::uint64_t> kept;
    std::optional<std::uint64_t> dropped;
};

// An invocation's prompt: the request text and its layers, in the sidecar's order.
struct WirePrompt {
    std::string text;
    std::vector<WireLayer> layers;
};

// `invocation`: what the harness was given for the open turn.
struct InvocationEvent {
    std::optional<std::string> system;
    WirePrompt prompt;
    std::optional<nlohmann::json> params;
    std::optional<std::string> permission_mode;  // `permissionMode`
    std::optional<nlohmann::json> sandbox;
    std::optional<std::vector<std::string>> tools;
    std::optional<std::vector<std::string>> mcp_servers;  // `mcpServers`
    std::optional<std::string> access;
};

// `output`: the output of a tool call of the open turn.
struct OutputEvent {
    std::string block;
    std::optional<std::string> name;
    std::string text;
    std::optional<std::uint64_t> started_at;  // `startedAt`
    std::optional<std::uint64_t> ended_at;    // `endedAt`
};

struct WireEvent;

// The answers of `WireEvent::parse`.
struct NotATurnEvent {};
struct InvalidEvent {
    std::string message;
};

// One turn event; the alternatives are in the order of the nine names.
struct WireEvent {
    using Payload = std::variant<TurnOpenEvent, BlockEvent, TurnCloseEvent, AskEvent, NoticeEvent,
                                 RequestEvent, ReplayDoneEvent, InvocationEvent, OutputEvent>;
    Payload payload;

    // The event's wire name ("turn_open", "block", ...).
    std::string_view name() const;

    // What a sidecar line is: not a turn event (its `event` is none of the nine names), an
    // invalid turn event with a message, or the event. The value is only read, never changed.
    using Parsed = std::variant<NotATurnEvent, InvalidEvent, WireEvent>;
    static Parsed parse(const nlohmann::json& line);
};

// Decodes a turn event's fields without the checks of `parse` that look at the raw line (the
// `text`/`final`/`tool` presence tests and the ask's one-of rule). Fails with "missing field `x`"
// or the decoder's description of a wrong type or value.
tolvane::Result<WireEvent> decode_event(std::string_view name, const nlohmann::json& line);

// Reads an invocation's `prompt` value.
tolvane::Result<WirePrompt> read_wire_prompt(const nlohmann::json& v);

}  // namespace transcript::wire
