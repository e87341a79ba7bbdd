// Where the agent programs live: the path of a harness's command-line tool (read from its install
// stamp), and the Node program with the sidecar script. The hooks let tests put doubles in place.
//
// Thread-safety: the hooks may be called and set from any thread. `resolve_harness` and
// `resolve_node_and_sidecar` block on the calling thread (they read install records on disk);
// `resolve_harness_off_runtime` runs `resolve_harness` on a blocking task and waits for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "bindings/bindings.h"
#include "ground/result.h"
#include "lib/hook.h"

namespace sidecar {

// The program path a managed harness's install stamp gives (lossy text), or none: no stamp, an
// unreadable one, a program that is not a file, or a harness that is not managed.
std::optional<std::string> managed_harness_path(const bindings::HarnessMeta& meta);

// The program that runs a harness: "unknown harness: <id>" for an id the harness table lacks;
// an empty path for the in-process harness (no file is read); the program its install stamp names
// otherwise, or "<id> CLI not found. " and the table's install hint when there is no readable
// stamp or its program is not a file. Logs nothing.
extern tolvane::Hook<tolvane::Result<std::filesystem::path>(const std::string& harness)> resolve_harness;

// `resolve_harness` on a blocking task; the path as text. A failed task gives
// "resolve <id> task failed: <error>".
extern tolvane::Hook<tolvane::Result<std::string>(const std::string& harness)> resolve_harness_off_runtime;

struct NodeAndSidecar {
    std::filesystem::path node;    // the shipped Node runtime, or the bare name `node`
    std::filesystem::path script;  // the sidecar script `sidecar.mjs`
};

// The script first (its error unchanged), then the node program (sidecar/process.h).
extern tolvane::Hook<tolvane::Result<NodeAndSidecar>()> resolve_node_and_sidecar;

}  // namespace sidecar
