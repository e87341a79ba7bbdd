// The local model server: the endpoint that serves each model source, and for the on-device
// source one `llama-server` child on 127.0.0.1, started on demand, reused while it lives, stopped
// after 15 idle minutes, and killed at exit.
//
// Thread-safety: every function may be called from any thread but blocks (the slot's lock, a
// process start, up to 120 health probes), so callers run it on pool threads.
//
// Error texts of `ensure_local_server_in` / `serve_local_endpoint`:
//   "The on-device model isn't downloaded yet."                      (no "loading" sent)
//   "The on-device model runtime (llama-server) isn't installed yet."
//   "pick port: <system text>"
//   "spawn llama-server: <system text>"
//   "llama-server did not become healthy in time"                   (the process is killed)
//   the agents folder's, or the self-hosted configuration's, own text
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ground/result.h"
#include "tolvane_model/slot.h"
#include "tolvane_model/tolvane_model.h"

namespace tolvane_model {

// The endpoint of `source`. `TOLVANE_LOCAL_OPENAI_BASE_URL`, when not blank, answers for every
// source as set and starts nothing. Sends "ready" on success; "loading" before a new process.
tolvane::Result<std::string> ensure_local_server_in(LocalServerState& state, Source source);
// The same on the registered state: the body of the hook `ensure_local_server`. Without a
// registered state the on-device source fails with "the local model server is not set up".
tolvane::Result<std::string> serve_local_endpoint(Source source);

// The program and its library folder: `TOLVANE_LLAMA_SERVER_BIN` (with
// `TOLVANE_LLAMA_SERVER_LIBDIR`, else the program's folder), else the managed install.
struct LlamaServerProgram {
    std::filesystem::path program;
    std::optional<std::filesystem::path> library_dir;
};
tolvane::Result<LlamaServerProgram> resolve_llama_server();

// Kills `llama-server` processes an earlier run left behind: only our own uid's, whose command
// line carries "-m" with a file directly in `models_folder` and "--host" "127.0.0.1". Answers how
// many were signalled; a process list that cannot be read is logged and reaps nothing.
int reap_orphan_servers(const std::filesystem::path& models_folder);

// One pass of the idle reaper at `now`: a held server whose process ended, or that was last used
// `idle_limit` or more ago, is dropped (killed) and "stopped" is sent. Answers whether it stopped one.
bool reap_idle_pass(LocalServerState& state, std::chrono::steady_clock::time_point now);

// Whether a server is held and its process still runs (waits for a start under way).
bool server_running(LocalServerState& state);

}  // namespace tolvane_model
