// The UI's update bookkeeping: the two commands that read and patch the `update` block of
// `install.json`, and the patch rules they use.
//
// Thread-safety: `patched` and `merge` are pure. The commands are synchronous (main thread); they
// go through `machine::get` and `machine::update`, so every write sends `install-changed` under
// `machine::LOCK`.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "ground/result.h"
#include "machine/machine.h"

namespace tolvane {
class Commands;
}

namespace machine {

// The block with the patch merged in and read back by the file's rules; fails with
// "install patch refused: <reader's message>".
tolvane::Result<UpdateState> patched(const UpdateState& block, const nlohmann::json& patch);

// The handler of `update_install_state {patch}`: patches the stored block through the locked
// read-modify-write. A refused patch still rewrites the file with the block unchanged and sends
// `install-changed` once, then fails with the refusal; so the UI always hears the stored block.
tolvane::Result<UpdateState> update_install_state(const nlohmann::json& patch);

// Registers `get_install_state` (the stored block; {} when the file is newer or unreadable) and
// `update_install_state`.
void register_commands(tolvane::Commands& commands);

}  // namespace machine
