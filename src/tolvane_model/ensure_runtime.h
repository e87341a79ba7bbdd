// The command `ensure_tolvane_runtime`: brings the local model server "llama-server" to the version
// the runtime manifest names (runtime/reconcile.h, install kind "runtime", normal mode, no
// analytics of its own), reporting progress on the caller's channel.
//
// Thread-safety: the command runs on a task thread; any number may run at once.
#pragma once

#include "ground/result.h"
#include "platform/calls.h"

namespace tolvane {
class Commands;
}

namespace tolvane_model {

inline constexpr const char* LOCAL_SERVER_TOOL = "llama-server";

// Reconciles "llama-server"; true only when an install ran and succeeded, else false or the text.
tolvane::Result<bool> ensure_tolvane_runtime(platform::Channel on_event);

// Registers `ensure_tolvane_runtime`: argument `onEvent` (channel); answers the JSON boolean.
void register_ensure_commands(tolvane::Commands& commands);

}  // namespace tolvane_model
