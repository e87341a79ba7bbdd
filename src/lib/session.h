// A session: where an agent works on a workspace. A git worktree of the workspace's private
// repository, on a branch of its own, in a folder of its own under the workspace's `sessions`
// folder; the user's folder is never the agent's working folder.
//
// Thread-safety: a plain value; a window's sessions are reached only under the window map's lock.
#pragma once

#include <optional>
#include <string>

#include "lib/conversation.h"

namespace tolvane {

struct Session {
    // "session-" and a version-4 UUID; also the name of the worktree folder.
    std::string id{};
    // The display name: the user's, a numbered default, or a title taken over from the tabs.
    std::string name{};
    // "session/", the slug of the name, "-", and the first six hex digits of the same UUID.
    std::string branch{};
    // The workspace's `sessions` folder joined with `id`, as text.
    std::string worktree_path{};
    // The session's chat tabs.
    Conversations conversations{};
    // The full commit id `refs/heads/main` held right after the worktree was made; absent when
    // reading it failed.
    std::optional<std::string> fork_point{};
    // The folder's snapshot failed at creation and the session forked from the baseline `main`
    // already held.
    bool baseline_pending = false;
};

}  // namespace tolvane
