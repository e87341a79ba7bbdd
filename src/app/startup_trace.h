// The start-up record: the names of the steps start-up and the setup hook went through, in the
// order they ran, so tests (and a debugging session) can see what happened and in which order.
//
// Thread-safety: every function may be called from any thread; the record has its own lock.
#pragma once

#include <string>
#include <vector>

namespace tolvane {

void record_startup_step(std::string name);
// Every step recorded since the process started (or since the last clear), in order.
std::vector<std::string> startup_trace();
// Forgets the record (tests that start several times in one process).
void clear_startup_trace();

}  // namespace tolvane
