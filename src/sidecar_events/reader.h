// The sidecar's output readers: one task reads its event lines and dispatches each to the log,
// analytics, the app-tool relay, the transcript hooks, a waiting request or a window; another
// reads its error output. When the output ends, the first runs the end-of-output steps (the
// sidecar's open turns closed, the slot emptied when it still holds this sidecar, the windows
// told, the exit reported). A component above those it dispatches to; the sidecar's start
// (`start_sidecar_process`, spawn.h) starts the readers. The ids of an event line are the
// sidecar's own (sidecar/event_ids.h).
//
// Thread-safety: `start_readers` may be called from any thread (the sidecar slot's lock held by
// the caller; the readers take that lock only when the output has ended, never while reading).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace sidecar_events {

// Takes ownership of the read ends of a sidecar's standard output and standard error, which
// `spawn_sidecar` has just started with this generation, and starts the two reader tasks. The
// start time of the sidecar (for its uptime) is taken now.
//
// `exit_fd`, when given, is the process's exit watch (`process::Child::exit_watch`), also taken
// over: once the process has ended, each output is read to what the process wrote and then ends as
// at end of file if it has not closed within `exit_grace` (a process it started, such as a tool
// server, may hold it open, or keep writing to it, for ever). Without one, an output ends only
// when its pipe closes.
//
// One output line holds at most 257 MiB (a little above the transcript's longest record); a
// longer one is read to its line feed and dropped with the warning "[sidecar] an output line of N
// bytes is longer than 269484032 bytes; dropped", never holding more than that cap in memory.
// One error line keeps at most 256 KiB, the rest up to its line feed being read and dropped; the
// kept line and its log line end with "…[cut N bytes]" when anything of it was left out. Log lines
// made of the sidecar's text (its stderr lines, `log` lines) stay within the log's 64 KiB cap on
// one message, the same marker telling how many bytes of the text they leave out.
void start_readers(int stdout_fd, int stderr_fd, std::uint64_t generation, int exit_fd = -1);

// How long the output of a sidecar that has ended may stay open before the readers go on without
// it (2 s); the end-of-output steps wait as long for the error output. Settable so tests need not
// wait that long.
std::chrono::milliseconds exit_grace();
void set_exit_grace(std::chrono::milliseconds grace);

// The longest output line the stdout reader takes (257 MiB); settable so tests need not write
// that much (0 puts it back). A reader takes the cap in force when it starts.
std::size_t output_line_cap();
void set_output_line_cap(std::size_t bytes);

// Binds the harness session id of a `turn_open` line to the conversation its id names (under the
// window map's lock, through `Conversation::bind_session`; the provider is the line's, else
// "claude"). True when the conversation's record changed; the caller then saves the window list.
bool bind_reported_session(const nlohmann::json& line, const std::string& session_id);

// Applies a `tab_name` line's generated title to the conversation its id names; when that changed
// anything, saves the window list and tells the window (`conversation-renamed`, `session-renamed`).
void on_generated_title(const nlohmann::json& line);

}  // namespace sidecar_events
