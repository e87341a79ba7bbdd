// The program: `tolvane` starts the core; `tolvane call`, `tolvane listen` and `tolvane fetch` are
// the command-line clients of a running core's bridge.
#pragma once

namespace tolvane {

// Answers the process exit status.
int run(int argc, char** argv);

}  // namespace tolvane
