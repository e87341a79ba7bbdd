// The record of how far the copy of an older layout has come (`legacy_layout::Progress`), kept as
// `legacyCopy` in `install.json` under the machine lock: the steps done, and the account that
// claimed the older account data.
//
// Thread-safety: any thread. Both functions call `machine::get` and then take `machine::LOCK`, so
// they must not be called with that lock held.
#pragma once

#include <string>

#include "legacy_layout/progress.h"

namespace machine {

// Records the step as done in `install.json` (sends `install-changed`); a failure is logged as
// "legacy layout: the <Step> copy runs again on the next start: <error>".
void mark_copied(legacy_layout::Step step);

// Where the older account data stands for `account`, claiming it for that account when nobody
// has; a failed claim is logged ("legacy layout: the earlier data is not claimed: <error>") and
// answers NotThisAccount.
legacy_layout::DataCopy data_copy(const std::string& account);

}  // namespace machine
