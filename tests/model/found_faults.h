// The faults the model trials found, each kept as the shortest sequence that showed it (a table
// row: its name, the kind of folder, the operations one a line, the draws that must land, the way
// the app is driven). Each runs as a CTest test of its
// own (`tolvane_model_trials --found <name>`) and must hold since its mend.
//
// Thread-safety: constant data.
#pragma once

#include <string>
#include <vector>

#include "model/sequence.h"

namespace model_trials {

struct FoundFault {
    std::string name;      // the test's name, e.g. "pull_killed_then_turn"
    FolderKind kind;       // the kind of folder it ran on
    std::string what;      // what went wrong, and what was mended
    std::string sequence;  // the operations, one a line (sequence.h's text)
    // The draws that show the fault, each of which must land ("<step> kill <hook>", "<step> during
    // <hook>", "after" for a moment by time, "<step> down": `Outcome::landed`): a row whose draw no
    // longer lands shows nothing.
    std::vector<std::string> draws;
    // In-process, or through the trials' build of the program (a fault found there).
    Mode mode = Mode::in_process;
};

const std::vector<FoundFault>& found_faults();
const FoundFault* find_found_fault(const std::string& name);

}  // namespace model_trials
