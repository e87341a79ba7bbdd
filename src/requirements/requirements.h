// The command `ensure_harness`: brings a managed agent CLI to the version the runtime manifest
// names (runtime/reconcile.h), reporting progress on the caller's channel.
//
// Thread-safety: the command runs on a task thread; any number may run at once.
#pragma once

#include "ground/result.h"
#include "platform/calls.h"
#include "runtime/reconcile.h"

namespace tolvane {
class Commands;
}

namespace requirements {

// Reconciles the harness `tool` with the install kind "harness"; the mode is update_only when
// `update_only`, else repair when `repair`, else normal. Answers reconcile's result and texts.
tolvane::Result<bool> ensure_harness(const std::string& tool, platform::Channel on_event, bool update_only,
                                     bool repair, bool started);

// Registers `ensure_harness`: arguments `tool` (text), `onEvent` (channel), `updateOnly`, `repair`
// and `started` (optional booleans, absent = false); answers the JSON boolean or the error text.
void register_commands(tolvane::Commands& commands);

}  // namespace requirements
