// The launch claim: lets exactly one web view per process report the launch, so the UI's
// "app_launched" event counts a launch once however many windows load or reload their page.
//
// Thread-safety: `claim_app_launch` is one atomic exchange; any thread, any number of callers.
#pragma once

namespace tolvane {
class Commands;
}

namespace launch_claim {

// True for the first call of the process, false for every later one. The claim is never given
// back: not when windows close, the account switches or the UI reloads.
bool claim_app_launch();

// Registers `claim_app_launch`.
void register_commands(tolvane::Commands& commands);

}  // namespace launch_claim
