// Where the agent programs live: the path of a harness's command-line tool, and the Node program
// with the sidecar script. The sidecar process and the agent runtime own the real answers; until
// they are built these hooks fail honestly, so a caller reports a missing tool rather than
// running something that is not there.
//
// Thread-safety: the hooks may be called and set from any thread. `resolve_harness` and
// `resolve_node_and_sidecar` block on the calling thread (they read install records on disk);
// `resolve_harness_off_runtime` runs `resolve_harness` on a blocking task and waits for it.
#pragma once

#include <filesystem>
#include <string>

#include "lib/hook.h"
#include "lib/result.h"

namespace sidecar {

// The program that runs a harness: "unknown harness: <id>" for an id the harness table lacks;
// an empty path for the in-process harness; the managed install's path otherwise.
// Default: a managed harness fails with "<id> CLI not found. " and the table's install hint,
// since no managed install is known yet.
extern tolvane::Hook<tolvane::Result<std::filesystem::path>(const std::string& harness)> resolve_harness;

// `resolve_harness` on a blocking task; the path as text. A failed task gives
// "resolve <id> task failed: <error>".
extern tolvane::Hook<tolvane::Result<std::string>(const std::string& harness)> resolve_harness_off_runtime;

struct NodeAndSidecar {
    std::filesystem::path node;    // the shipped Node runtime, or the bare name `node`
    std::filesystem::path script;  // the sidecar script `sidecar.mjs`
};

// Default: fails with "Node.js sidecar not found: the sidecar script is not built yet".
extern tolvane::Hook<tolvane::Result<NodeAndSidecar>()> resolve_node_and_sidecar;

}  // namespace sidecar
