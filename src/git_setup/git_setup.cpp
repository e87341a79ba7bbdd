// Git set-up's default until the git runner is built.
#include "git_setup/git_setup.h"

#include "logging/logging.h"

namespace git_setup {

tolvane::Hook<void()> start{[] {
    logging::debug("tolvane_desktop_lib::git_setup", "git setup: not built yet; no git program is resolved");
}};

}  // namespace git_setup
