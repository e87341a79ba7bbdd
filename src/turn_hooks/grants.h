// Always-allowed grants on the transcript side: the permission mode each turn runs under (no ask
// is answered by itself in a turn without a recorded mode, or one that runs in "plan"), answering
// a new ask from a remembered grant, answering the asks already waiting in the workspace when the
// user allows a key for good, and delivering those answers to the sidecar, putting an ask back
// to wait (and telling its window) when the delivery fails.
//
// Thread-safety: `open_turn` and `answer_waiting` run on an open writer whose `writers` lock the
// caller holds. Every other function is called with no transcript lock and no window-map lock
// held; each takes what it needs itself, never the window map and `writers` together, and none
// waits for the sidecar: deliveries run in tasks of their own.
#pragma once

#include <string>
#include <vector>

#include "transcript/record.h"

namespace tolvane {
struct AppState;
}

namespace open_transcripts { struct OpenWriter; struct Route; }

namespace turn_hooks::grants {

// One permission ask answered "allow" by the core, ready to be shown and delivered.
struct Answered {
    // As resolved: `done` set, `res` holding "allow" and no answers.
    transcript::GateRecord gate;
    // The window that shows the conversation (the writer's window).
    std::string label;
    std::string conversation_id;
    std::string request_id;
};

// Remembers the permission mode a send runs under, keyed by its query id, for the turn that
// opens with that id. Failures are only logged; the turn then runs without a mode.
void keep_send_mode(const std::string& label, const std::string& conversation_id,
                    const std::string& query_id, const std::string& mode);

// A turn opened under `turn_id`: its send's recorded mode (none when none) becomes `send_mode`.
void open_turn(open_transcripts::OpenWriter& open, const std::string& turn_id);

// Whether grants apply to the conversation: its current mode is known and is not "plan". Any
// failure answers false, without a log line.
bool apply(const std::string& label, const std::string& conversation_id);

// Answers a new ask "allow" from a grant the window remembers, when grants apply; true when it
// did (the delivery then runs in a task of its own).
bool answer_new_card(const std::string& label, const std::string& conversation_id,
                     const std::string& request_id, const std::string& grant_key);

// An accepted plan: the turn goes on in "default", so later asks may be answered from grants. A
// turn without a mode keeps none.
void leave_plan(const open_transcripts::Route& route, const std::string& label);

// The user allowed `key` for good: every window on the route's folder remembers it, and every
// waiting ask with that key in the workspace's open conversations (where grants apply) is
// answered, shown as answered and delivered.
void allow_always(tolvane::AppState& app, const open_transcripts::Route& route, const std::string& key);

// Resolves the writer's waiting permission asks whose grant key is `key` (ascending request id),
// when grants apply to it. The first failed append stops this writer; the rest stay waiting.
std::vector<Answered> answer_waiting(open_transcripts::OpenWriter& open, const std::string& key);

// Delivers an automatic "allow" in a task of its own and returns at once; when the delivery
// fails the gate waits again and the window gets the card without "resolved".
void send(const std::string& label, const std::string& conversation_id, const std::string& request_id,
          const transcript::GateRecord& gate);

// The ask card for the window: the gate as an `ask` event, with "resolved" when it reports an
// answer.
void emit_card(const Answered& answered, bool resolved);

}  // namespace turn_hooks::grants
