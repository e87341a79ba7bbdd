// The transcript side of a provider history replay.
#include "turn_hooks/replay.h"

#include <nlohmann/json.hpp>

#include "lib/error_origin.h"
#include "logging/logging.h"
#include "open_transcripts/open_transcripts.h"
#include "transcript/wire.h"

namespace turn_hooks {

// The transcript's records and store.
using transcript::IN_USE_TEXT;
namespace wire = transcript::wire;

// The open writers and what every hook shares.
using open_transcripts::OpenWriter;
using open_transcripts::emit;
using open_transcripts::now_ms;
using open_transcripts::route;
using open_transcripts::with_entry;
using open_transcripts::with_route;

namespace {

constexpr const char* REPLAY_TARGET = "tolvane_desktop_lib::transcript";

void log_unreadable(const std::string& text) {
    logging::error(REPLAY_TARGET, "[transcript] store not readable, replaying the provider history: " + text);
}

}  // namespace

std::string replay_id(const std::string& label, const std::string& conversation_id) {
    return label + "__" + conversation_id + "__hist";
}

tolvane::Result<bool> needs_replay(const std::string& label, const std::string& conversation_id) {
    auto r = route(label, conversation_id);
    if (!r) return tolvane::fail(r.error());
    auto answer = with_entry(*r, label, [](OpenWriter& open) { return open.writer.needs_replay(); });
    if (!answer) {
        if (answer.error().held) return tolvane::fail(std::string(error_origin::USER_MESSAGE_MARKER) + std::string(IN_USE_TEXT));
        log_unreadable(answer.error().text);
        return true;
    }
    if (!*answer) {
        log_unreadable(answer->error().text());
        return true;
    }
    return answer->value();
}

tolvane::Status mark_replayed(const std::string& label, const std::string& conversation_id) {
    auto r = route(label, conversation_id);
    if (!r) return tolvane::fail(r.error());
    const std::uint64_t now = now_ms();
    // The writer's own `replay_done` step is exactly this: the end marker unless the log's latest
    // marker already is one, and no replay left open.
    auto answer = with_route(*r, label, [now](OpenWriter& open) {
        // A core-made event: a line of a replaced sidecar must not make the writer drop it.
        open.writer.source = open.writer.newest;
        return open.writer.apply(wire::WireEvent{wire::ReplayDoneEvent{}}, now);
    });
    if (!answer) return tolvane::fail(answer.error());
    if (!*answer) return tolvane::fail(answer->error().text());
    return {};
}

void emit_replay_done(const std::string& label, const std::string& conversation_id) {
    nlohmann::json payload = nlohmann::json::object();
    payload["event"] = "replay_done";
    payload["id"] = replay_id(label, conversation_id);
    emit(label, payload);
}

}  // namespace turn_hooks
