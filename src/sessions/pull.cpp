// The Pull and the restore of a stranded pre-pull stash.
#include "sessions/pull.h"

#include <nlohmann/json.hpp>

#include "logging/logging.h"

namespace sessions {

void restore_stranded_pull_stash(const tolvane_git::ProjectGit&, const std::filesystem::path&, const std::string&) {}

tolvane::Result<PullOutcome> pull_session(const session_integrity::SessionTarget&,
                                          const std::optional<std::string>&) {
    return tolvane::fail("the Pull is not available in this build");
}

tolvane::Hook<void(const tolvane_git::ProjectGit&, const std::filesystem::path&, const std::string&)>
    recover_stranded_pull_stash{restore_stranded_pull_stash};

tolvane::Hook<tolvane::Result<PullOutcome>(const session_integrity::SessionTarget&, const std::optional<std::string>&)>
    apply_pull{pull_session};

nlohmann::ordered_json pull_result_json(const PullOutcome& outcome) {
    nlohmann::ordered_json out;
    out["conflict"] = nullptr;
    out["home_moved"] = std::holds_alternative<pull_outcome::HomeMoved>(outcome);
    return out;
}

}  // namespace sessions
