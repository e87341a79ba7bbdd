// Finding a folder's private repository, the checkpoint commands of set-up, and the per-turn
// checkpoint.
#include "checkpoint/setup.h"

#include "checkpoint/commands.h"
#include "lib/commands.h"

namespace checkpoint {

tolvane::Result<CreateCheckpointResult> take_checkpoint(const std::string&, const std::vector<std::string>&,
                                                        const std::string&) {
    return tolvane::fail("checkpoint commits are not available yet");
}

void register_setup_commands(tolvane::Commands&) {}

}  // namespace checkpoint
