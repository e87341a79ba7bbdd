// The replies of the activity requests sent through the sidecar: each `activity_why` or
// `activity_why_error` line completes the request waiting for its entry.
//
// Thread-safety: the hook may be called and set from any thread (the sidecar's output reader
// calls it, one line at a time).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "activity_capture/entry.h"
#include "lib/hook.h"

namespace activity_capture::call {

// One changed file of an entry as a model call sees it: its path as the entry lists it, its diff
// cut by `entry::call_diff` (absent for files without a text diff, and when no requests will be
// asked) and its change kind ("added", "changed", "deleted", "renamed" through `entry::kind_name`).
struct PromptFile {
    std::string path;
    std::optional<std::string> diff{};
    entry::Change::Kind change = entry::Change::Kind::changed;
    bool operator==(const PromptFile&) const = default;
};

// Hands one reply line to the request waiting for its `entryId`; a reply nobody waits for is
// logged at info level and dropped, a line without an `event` string or an `entryId` at warn.
// Default (until activity requests are built, nobody can wait): logs the line that says so and
// drops the reply.
extern tolvane::Hook<void(const nlohmann::json& reply)> on_reply;

}  // namespace activity_capture::call
