// The install state commands: the `update` block as the UI reads and patches it.
#include "machine/install_state.h"

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "json/json.h"

namespace machine {

tolvane::Result<UpdateState> patched(const UpdateState& block, const nlohmann::json& patch) {
    nlohmann::json value = update_to_json(block);
    json::merge_patch(value, patch);
    auto read = update_from_json(value);
    if (!read) return tolvane::fail("install patch refused: " + read.error());
    return read;
}

tolvane::Result<UpdateState> update_install_state(const nlohmann::json& patch) {
    auto written = update([&](Install& install) {
        if (auto next = patched(install.update, patch)) install.update = std::move(next).value();
    });
    if (!written) return tolvane::fail(written.error());
    // Patching the stored block once more answers it as stored (a patch applied twice changes
    // nothing more), or the refusal of a patch that left it unchanged.
    return patched(written->update, patch);
}

void register_commands(tolvane::Commands& commands) {
    commands.add("get_install_state", [](tolvane::Invocation&) -> tolvane::CommandResult {
        return nlohmann::json(update_to_json(get().update));
    });
    commands.add("update_install_state", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const nlohmann::json patch = inv.required<nlohmann::json>("patch");
        auto block = update_install_state(patch);
        if (!block) return tolvane::Err{nlohmann::json(block.error())};
        return nlohmann::json(update_to_json(*block));
    });
}

}  // namespace machine
