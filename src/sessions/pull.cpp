// The Pull's defaults until the Pull is built.
#include "sessions/pull.h"

#include "logging/logging.h"

namespace sessions {
namespace {
constexpr std::string_view PULL_LOG_TARGET = "tolvane_desktop_lib::sessions";
}

tolvane::Hook<void(const tolvane_git::ProjectGit&, const std::filesystem::path&, const std::string&)>
    recover_stranded_pull_stash{
        [](const tolvane_git::ProjectGit&, const std::filesystem::path&, const std::string& name) {
            logging::debug(PULL_LOG_TARGET,
                           "The Pull is not built yet; stranded stash entries of '" + logging::outside_value(name) +
                               "' are left in place");
        }};

tolvane::Hook<tolvane::Result<PullOutcome>(const session_integrity::SessionTarget&, const std::optional<std::string>&)>
    apply_pull{[](const session_integrity::SessionTarget&,
                  const std::optional<std::string>&) -> tolvane::Result<PullOutcome> {
        return tolvane::fail("the Pull is not available in this build");
    }};

}  // namespace sessions
