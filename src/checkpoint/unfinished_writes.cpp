// The seam through which the sessions component puts back its interrupted writes.
#include "checkpoint/unfinished_writes.h"

#include <system_error>

#include "lib/write_atomic.h"
#include "tolvane_git/locks.h"

namespace checkpoint {

namespace fs = std::filesystem;

tolvane::Hook<tolvane::Status(const fs::path&, const std::string&)> put_back_unfinished_writes{
    [](const fs::path&, const std::string&) { return tolvane::Status(); }};

tolvane::Hook<bool(const std::string&)> unfinished_write_noted{[](const std::string&) { return false; }};

void put_back_if_noted(const fs::path& gitdir, const std::string& worktree) {
    if (!unfinished_write_noted(worktree)) return;
    // A write still at work notes the same way: under the work tree's lock it has ended, and what
    // its note names is the put-back's to judge.
    tolvane_git::PathLockGuard guard(tolvane_git::worktree_index_lock(worktree));
    // A failure is logged by the put-back; whatever commits the session next stops on it.
    (void)put_back_unfinished_writes(gitdir, worktree);
}

void put_back_all_unfinished_writes(const fs::path& workspaces_root) {
    std::error_code ec;
    for (fs::directory_iterator workspace(workspaces_root, ec), end; !ec && workspace != end; workspace.increment(ec)) {
        const fs::path gitdir = workspace->path() / "git";
        std::error_code listing;
        for (fs::directory_iterator own(gitdir / "worktrees", listing), none; !listing && own != none;
             own.increment(listing)) {
            // "<worktree>/.git", as git writes it for a linked work tree.
            auto text = tolvane::read_or_none(own->path() / "gitdir", 4096);
            if (!text) continue;
            while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
            const fs::path dot_git(*text);
            if (!dot_git.is_absolute() || dot_git.filename() != ".git") continue;
            put_back_if_noted(gitdir, dot_git.parent_path().string());
        }
    }
}

}  // namespace checkpoint
