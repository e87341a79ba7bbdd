// The replies of memory extractions sent through the sidecar: each `memory_facts` or
// `memory_facts_error` line completes the extraction waiting under its `id`.
//
// Thread-safety: the hook may be called and set from any thread (the sidecar's output reader
// calls it, one line at a time).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "lib/hook.h"

namespace memory::extract {

// Hands one reply line to the extraction waiting for its `id`; a reply nobody waits for is logged
// at info level and dropped, a line without an `event` string or an `id` at warn.
// Default (until memory extraction is built, nobody can wait): logs the line that says so and
// drops the reply.
extern tolvane::Hook<void(const nlohmann::json& reply)> on_reply;

}  // namespace memory::extract
