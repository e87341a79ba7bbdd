// Sending command lines to the sidecar, starting one when none runs: the senders hold the slot's
// fair lock to hand over (a start, the `set_preferences` a new sidecar is told first, the
// `set_bin` lines of provider paths it has not been told, then the caller's lines, all queued for
// the sidecar's one stdin writer in that order), so the lines of two senders never interleave and
// two senders that find no sidecar start exactly one. No sender holds the lock while a pipe is
// full; `send_with_provider_bins_then` holds no thread at all until the lines are through.
//
// Thread-safety: every function may be called from any thread; the senders block (the slot's
// lock, a start, the wait for the write), so they run on pool threads, never on the main thread.
// The sidecar state is reached through the managed-state accessor and held.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "ground/result.h"
#include "sidecar/stdin_writer.h"

namespace sidecar {

// Starts a sidecar when none runs (and tells it the preferences), tells it each listed provider
// path (provider id, CLI path) it has not been told yet with one `set_bin` line, then writes the
// lines of `commands` in order. A value that cannot be written fails before anything is locked,
// started or written; a failed write fails with "Failed to send to sidecar: <error>" and empties
// the slot.
tolvane::Status send_with_provider_bins(const std::vector<std::pair<std::string, std::string>>& provider_paths,
                                        const std::vector<nlohmann::json>& commands);

// `send_with_provider_bins` that does not wait: `done` gets the answer once the lines went
// through (or why not), on the writer's thread or this one; it must not block. `proceed`, when
// given, runs with the slot's lock held and again just before the lines' first byte: when it
// fails, its text is the answer and nothing more is started or written. The chat send passes its
// stop check here, so a query stopped while its send was on the way is never written. `queued`,
// when given, learns the generation of the sidecar the lines are queued for, with the slot's lock
// held and before any of them is written (it must neither block nor take a lock); `done` runs
// after it.
void send_with_provider_bins_then(const std::vector<std::pair<std::string, std::string>>& provider_paths,
                                  const std::vector<nlohmann::json>& commands, std::function<tolvane::Status()> proceed,
                                  Written done, std::function<void(std::uint64_t generation)> queued = {});

// `send_with_provider_bins` with no provider paths.
tolvane::Status send_commands(const std::vector<nlohmann::json>& commands);

// The CLI path of a provider's harness (`claude` -> `claude-code`, `openai` -> `codex`, ...; an
// unknown id is served by the `claude` row): the empty text for the harness built into the
// sidecar, or the resolution's error text. Reads install stamps on a blocking task; callers put
// the answer into the provider paths of their send.
tolvane::Result<std::string> resolve_provider_bin(const std::string& provider);

}  // namespace sidecar
