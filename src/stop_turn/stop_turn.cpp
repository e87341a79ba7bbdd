// Stopping a chat turn, and the record of sends in flight that a stop can still catch.
#include "stop_turn/stop_turn.h"

#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "session_routing/session_routing.h"
#include "sidecar/preferences_notice.h"
#include "sidecar/sidecar.h"
#include "tasks/sync.h"
#include "turn_hooks/turn_hooks.h"

namespace stop_turn {
namespace {

// Conversation id to its sends in flight: query id to whether a stop named it.
using InFlightSends = std::map<std::string, std::map<std::string, bool>>;

tasks::Guarded<InFlightSends>& in_flight() {
    static tasks::Guarded<InFlightSends> sends;
    return sends;
}

// Marks the send of `query_id` aborted when it is still in flight; a send already handed over
// (or never started) is left to the abort line.
void mark_aborted(const std::string& conversation_id, const std::string& query_id) {
    auto sends = in_flight().lock();
    auto conversation = sends->find(conversation_id);
    if (conversation == sends->end()) return;
    auto send = conversation->second.find(query_id);
    if (send != conversation->second.end()) send->second = true;
}

// The query id a stop names, found under the window map's lock.
tolvane::Result<std::string> abort_target(const std::string& label, const std::string& conversation_id) {
    const auto app = tolvane::managed::try_hold<tolvane::AppState>();
    if (!app) return tolvane::fail("Window state not found");
    auto windows = app->windows.lock();
    auto window = windows->find(label);
    if (window == windows->end()) return tolvane::fail("Window state not found");
    return session_routing::resolve_abort_target(window->second, label, conversation_id);
}

nlohmann::json abort_command(const std::string& query_id) {
    return nlohmann::json{{"cmd", "abort"}, {"id", query_id}};
}

}  // namespace

void send_started(const std::string& conversation_id, const std::string& query_id) {
    auto sends = in_flight().lock();
    (*sends)[conversation_id][query_id] = false;
}

void send_ended(const std::string& conversation_id, const std::string& query_id) {
    auto sends = in_flight().lock();
    auto conversation = sends->find(conversation_id);
    if (conversation == sends->end()) return;
    conversation->second.erase(query_id);
    if (conversation->second.empty()) sends->erase(conversation);
}

bool abort_requested(const std::string& conversation_id, const std::string& query_id) {
    auto sends = in_flight().lock();
    auto conversation = sends->find(conversation_id);
    if (conversation == sends->end()) return false;
    auto send = conversation->second.find(query_id);
    return send != conversation->second.end() && send->second;
}

InFlight::InFlight(std::string conversation_id, std::string query_id)
    : conversation_id_(std::move(conversation_id)), query_id_(std::move(query_id)) {
    send_started(conversation_id_, query_id_);
}

InFlight::~InFlight() { send_ended(conversation_id_, query_id_); }

tolvane::Status stop_turn(const std::string& label, const std::string& conversation_id) {
    auto target = abort_target(label, conversation_id);
    if (!target) return tolvane::fail(target.error());
    const std::string& query_id = *target;
    if (logging::enabled(logging::Level::info))
        logging::info(logging::ROOT, "[session-routing] abort query=" + query_id);

    // Marked before the abort is offered: a send that has not written its query yet finds the
    // mark under the slot's lock, which this abort then waits for.
    mark_aborted(conversation_id, query_id);
    // The note comes first, while the turn the stop ends is still open: a sidecar that ends the
    // aborted turn at once could otherwise close it before the note is recorded, and the stop
    // would leave no trace in the transcript.
    turn_hooks::record_cancel(label, conversation_id, query_id);
    // The stop goes on whatever the sidecar answered: nothing running means nothing to abort. The
    // state is held across the wait for the slot's lock, which the end of the process may outlast.
    if (const auto sidecar_state = tolvane::managed::try_hold<sidecar::SidecarState>())
        (void)sidecar::send_if_running(sidecar_state->slot, {abort_command(query_id)});
    return {};
}

void register_commands(tolvane::Commands& commands) {
    commands.add("stop_generation", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto conversation_id = inv.required<std::string>("conversationId");
        auto stopped = stop_turn(inv.window(), conversation_id);
        if (!stopped) return tolvane::Err{nlohmann::json(stopped.error())};
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace stop_turn
