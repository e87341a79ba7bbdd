// Adoption of the UI's old storage keys: on the first start of a build with the machine state
// file, the update bookkeeping and the last usage check move from the UI's own storage into the
// `update` block of `install.json`, once per machine (`legacyKeysAdopted`).
//
// Thread-safety: any thread; goes through `machine::update`, so it must not be called with
// `machine::LOCK` held.
#pragma once

#include <map>
#include <string>

namespace machine {

// Moves `pending_update_version` (with `pending_update_from_version` and `pending_update_channel`)
// into `staged`, and `last_update_check_at`, `last_runtime_update_check_at` and
// `message-usage-check-at` into the three times where they read as unsigned decimals; other keys
// are ignored. Once adopted, later calls change nothing but still rewrite the file and send
// `install-changed`. Answers nothing: a failure is logged ("install: the old keys were not kept:
// <error>") and the flag stays unset.
void adopt_legacy_keys(const std::map<std::string, std::string>& keys);

}  // namespace machine
