// The Pull (an "Update" in the user's words): bringing the folder's newer state, `refs/heads/main`
// of the private repository, into a session. Only the two operations the integrity checks call are
// declared so far, as hooks with honest defaults; the Pull itself replaces them.
//
// Thread-safety: the hooks may be called and set from any thread. Both block on git, so they are
// called on pool threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/hook.h"
#include "lib/result.h"
#include "session_integrity/report.h"
#include "tolvane_git/runner.h"

namespace sessions {

// One conflicted text file as the UI receives it.
struct ConflictFile {
    std::string path{};          // relative to the worktree
    std::string conflicted{};    // the content as the merge left it, markers included
    std::string session_side{};  // "ours" (the session merged into) or "theirs" (merged in)
    std::string target{};        // the commit id of `main` the merge used
    bool operator==(const ConflictFile&) const = default;
};

// The result of a Pull that did not fail.
namespace pull_outcome {
// The session now holds the target: merged now, or it already contained it.
struct Pulled {
    bool operator==(const Pulled&) const = default;
};
// The folder moved past the revision the user reviewed; nothing was done.
struct HomeMoved {
    bool operator==(const HomeMoved&) const = default;
};
// Text conflicts the user must resolve; the merge was undone.
struct Conflicts {
    std::vector<ConflictFile> files{};
    bool operator==(const Conflicts&) const = default;
};
}  // namespace pull_outcome
using PullOutcome = std::variant<pull_outcome::Pulled, pull_outcome::HomeMoved, pull_outcome::Conflicts>;

// The marker in the subject of a stash entry that a Pull made of the session's unsaved edits.
inline constexpr std::string_view PRE_PULL_STASH_MARKER = "tolvane: pre-pull drafts";

// Restores the newest stranded pre-pull stash entry of `worktree` into a clean worktree, or leaves
// the entries in place and logs why; the caller holds the worktree's lock. Reports nothing back.
// Default: does nothing and says so at debug level (the Pull is not built).
extern tolvane::Hook<void(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                          const std::string& name)>
    recover_stranded_pull_stash;

// The Pull of the session `target`, with the revision the user reviewed when there is one; takes
// the worktree's lock itself and runs the repository-only integrity run first.
// Default: fails with "the Pull is not available in this build".
extern tolvane::Hook<tolvane::Result<PullOutcome>(const session_integrity::SessionTarget& target,
                                                  const std::optional<std::string>& reviewed_target)>
    apply_pull;

}  // namespace sessions
