// The sidecar's output readers: one task reads its event lines and dispatches each to the log,
// analytics, the app-tool relay, the transcript hooks, a waiting request or a window; another
// reads its error output. When the output ends, the first runs the end-of-output steps (the
// sidecar's open turns closed, the slot emptied when it still holds this sidecar, the windows
// told, the exit reported).
//
// Thread-safety: `start_readers` may be called from any thread (the sidecar slot's lock held by
// the caller; the readers take that lock only when the output has ended, never while reading).
// The id readings are pure.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace sidecar {

// Takes ownership of the read ends of a sidecar's standard output and standard error, which
// `spawn_sidecar` has just started with this generation, and starts the two reader tasks. The
// start time of the sidecar (for its uptime) is taken now.
void start_readers(int stdout_fd, int stderr_fd, std::uint64_t generation);

// The window label of an event line: the text of its `id` before the first "__" (the whole id
// when it holds none); none when `id` is missing or not a string. An id starting with "__"
// gives the empty label, which names no window.
std::optional<std::string> extract_window_label(const nlohmann::json& line);

// The conversation id of an event line: the second "__"-separated part of its `id` (split into at
// most three parts) when it is a UUID in any standard text form, exactly as written; else none.
std::optional<std::string> extract_conversation_id(const nlohmann::json& line);

// Binds the harness session id of a `turn_open` line to the conversation its id names (under the
// window map's lock, through `Conversation::bind_session`; the provider is the line's, else
// "claude"). True when the conversation's record changed; the caller then saves the window list.
bool bind_reported_session(const nlohmann::json& line, const std::string& session_id);

// Applies a `tab_name` line's generated title to the conversation its id names; when that changed
// anything, saves the window list and tells the window (`conversation-renamed`, `session-renamed`).
void on_generated_title(const nlohmann::json& line);

}  // namespace sidecar
