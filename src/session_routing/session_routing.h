// Session routing: where a window's conversation lives (the window's folder or one of its session
// worktrees), and the ids a chat send and a stop put on their sidecar lines. Pure functions over
// one window's in-memory record: no file is read, no git runs, nothing waits.
//
// Thread-safety: the caller holds the window map's lock around each call (find the window's
// `WindowState` by label, call, release); the functions keep no state of their own.
#pragma once

#include <optional>
#include <string>

#include "ground/result.h"
#include "lib/window_state.h"

namespace session_routing {

// Everything a chat send needs to address the agent.
struct SendTarget {
    std::string conversation_id;
    std::string provider;
    std::string working_dir;
    std::string query_id;
    // The harness's own session id stored for `provider`, to resume; none on a first chat.
    std::optional<std::string> provider_session_id;
};

// The working folder of the conversation. Only open tabs count, the window's own before each
// session's in list order. Fails with "No working directory set. Open a workspace first." for a
// tab of the window's own folder while the window has none, and "Conversation <id> no longer
// exists" when no open tab has the id.
tolvane::Result<std::string> context_dir_for_conversation(const tolvane::WindowState& window,
                                                          const std::string& conversation_id);

// Query ids read "<label>__<conversation id>__q_<count>": the sidecar's events for the query
// route back to the window and conversation by their first two parts.

// The send's target: the working folder as above, the provider (`provider` when given, an empty
// text included; else the conversation's setup; else "claude"), the next query id and the
// harness session stored under that provider. Advances the conversation's `query_count` by one
// on success only; a failure changes nothing.
tolvane::Result<SendTarget> resolve_send_target(tolvane::WindowState& window, const std::string& label,
                                                const std::string& conversation_id,
                                                const std::optional<std::string>& provider);

// The id a stop must name: the conversation's latest query id of this run (`__q_0` when none was
// sent). Any record counts, open tab or not. Fails with "Conversation <id> no longer exists".
tolvane::Result<std::string> resolve_abort_target(const tolvane::WindowState& window, const std::string& label,
                                                  const std::string& conversation_id);

}  // namespace session_routing
