// The checkpoint seam's default and the per-folder switch.
#include "checkpoint/checkpoint.h"

#include <nlohmann/json.hpp>

#include "lib/app_state.h"
#include "lib/managed.h"

namespace checkpoint {

std::atomic<std::uint64_t> INDEX_WRITES_IN_FLIGHT{0};

nlohmann::json to_json(const ChangeCounts& counts) {
    return nlohmann::json{{"created", counts.created}, {"modified", counts.modified}, {"deleted", counts.deleted}};
}

tolvane::Hook<tolvane::Result<CreateCheckpointResult>(const std::string&, const std::vector<std::string>&,
                                                      const std::string&)>
    checkpoint_changes{[](const std::string&, const std::vector<std::string>&,
                          const std::string&) -> tolvane::Result<CreateCheckpointResult> {
        return tolvane::fail(NOT_AVAILABLE);
    }};

bool is_checkpointing_skipped(const std::string& folder) {
    auto* app = tolvane::managed::try_get<tolvane::AppState>();
    if (!app) return false;
    return app->checkpoints_skipped.with([&](const std::set<std::string>& skipped) { return skipped.count(folder) > 0; });
}

}  // namespace checkpoint
