// Git availability. The managed-git install is not wired yet: with no program resolved, a git
// call fails as it does when no install was started.
#include "git_setup/git_setup.h"

#include "logging/logging.h"
#include "runtime/git.h"

namespace git_setup {

tolvane::Hook<void()> start{[] {
    logging::debug("tolvane_desktop_lib::git_setup", "git setup: not built yet; no git program is resolved");
}};

tolvane::Status wait_for_git() {
    if (!runtime::GIT_RESOLUTION_RAN.load()) return {};
    if (runtime::resolved_git()) return {};
    return tolvane::fail(GIT_UNAVAILABLE);
}

}  // namespace git_setup
