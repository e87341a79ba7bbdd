// Whether a checkpoint of a session worktree goes onto the session's own history.
#include "checkpoint/own_branch.h"

#include <filesystem>
#include <optional>

#include "checkpoint/setup.h"
#include "libgit/libgit.h"

namespace checkpoint {
namespace {

// Joined to the branch a window records, to make a full ref name for an exact comparison.
constexpr std::string_view BRANCHES = "refs/heads/";
constexpr std::string_view SESSION_BRANCHES = "refs/heads/session/";

// The worktree's folder as libgit2 names it, without the separator it ends with.
std::string worktree_folder(git_repository* repo) {
    const char* workdir = git_repository_workdir(repo);
    // A repository without a work tree gives null here, which becomes an empty folder name. The
    // loop below keeps a lone "/" whole.
    std::string folder = workdir ? workdir : "";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

}  // namespace

std::string outside_own_history(const std::string& name, std::string_view reason) {
    return "'" + name + "' is working outside its own history (" + std::string(reason) + "); Tolvane left it alone";
}

tolvane::Status onto_own_history(git_repository* repo, const std::string& ref) {
    if (git_repository_is_worktree(repo) != 1 || ref == "HEAD") return {};
    const std::string folder = worktree_folder(repo);
    // The final slash has to be gone by now: filename() of a path ending in "/" is empty, and the
    // fallback name below would be too.
    const std::optional<SessionNaming> session = session_naming_for(folder);
    // With branch "a" recorded, only "refs/heads/a" passes; with none recorded,
    // "refs/heads/session/b" passes and "refs/heads/main" fails.
    const bool own = session && !session->branch.empty() ? ref == std::string(BRANCHES) + session->branch
                                                         : ref.starts_with(SESSION_BRANCHES);
    if (own) return {};
    const std::string name = session ? session->name : std::filesystem::path(folder).filename().string();
    return tolvane::fail(outside_own_history(name, REASON_UNCOMMITTED));
}

}  // namespace checkpoint
