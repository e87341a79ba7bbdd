// Stopping a chat turn: the abort line for a conversation's latest query, written only to a
// running sidecar, and the "cancelled" note in its transcript. A stop can come while that query's
// send is still on its way (waiting for a checkpoint, say); the sends in flight are kept here, so
// such a send learns of the stop under the sidecar slot's lock and writes nothing instead of
// running a turn the user already stopped.
//
// Thread-safety: every function may be called from any thread. `stop_turn` blocks on the sidecar
// slot's lock, so it runs on pool threads. The in-flight record has its own lock, held only for a
// map step; the window map's lock or the slot's may be held around it, never the reverse.
#pragma once

#include <string>

#include "ground/result.h"

namespace tolvane {
class Commands;
}

namespace stop_turn {

// Stops the turn of the conversation's latest send in window `label`: a "cancelled" note when a
// turn is open in the transcript, then an `abort` line for its query id when a sidecar runs (none
// is started; a write failure is dropped). A send of that query still in flight is marked
// aborted. Errors: "Window state not found", "Conversation <id> no longer exists".
tolvane::Status stop_turn(const std::string& label, const std::string& conversation_id);

// The sends in flight. A send registers its query id once it has one and ends it on every path;
// a stop in between marks it aborted.
void send_started(const std::string& conversation_id, const std::string& query_id);
void send_ended(const std::string& conversation_id, const std::string& query_id);
// Whether a stop named this query while its send was in flight.
bool abort_requested(const std::string& conversation_id, const std::string& query_id);

// The registration of a send in flight for the life of the object.
class InFlight {
public:
    InFlight(std::string conversation_id, std::string query_id);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    bool aborted() const { return abort_requested(conversation_id_, query_id_); }

private:
    std::string conversation_id_;
    std::string query_id_;
};

// Registers the command `stop_generation`.
void register_commands(tolvane::Commands& commands);

}  // namespace stop_turn
