// Starting the sidecar: the process and its two output readers (reader.h). The body of the sidecar
// slot's start hook (`sidecar::spawn_sidecar`, sidecar/sidecar.h), which is defined here, above
// the components the readers dispatch to.
//
// Thread-safety: may be called from any thread; the caller holds the sidecar slot's lock.
#pragma once

#include "ground/result.h"
#include "sidecar/sidecar.h"

namespace sidecar_events {

// Starts the node program on the sidecar script with all three pipes, the core's environment with
// PATH set to the search path, and no working folder of its own; then its two output readers.
// Takes a generation only once the process and its pipes exist. The default body of
// `sidecar::spawn_sidecar`.
tolvane::Result<sidecar::SidecarHandle> start_sidecar_process();

}  // namespace sidecar_events
