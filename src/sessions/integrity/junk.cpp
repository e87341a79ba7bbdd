// Metadata untracking: `main` first, then the session's branch, each by one compare-and-swap commit.
#include "sessions/integrity/junk.h"

#include <exception>
#include <string_view>
#include <utility>

#include "checkpoint/index_refresh.h"
#include "checkpoint/interrupted_save.h"
#include "checkpoint/main_checked_out.h"
#include "checkpoint/repo.h"
#include "libgit/libgit.h"
#include "logging/logging.h"
#include "tolvane_git/locks.h"
#include "tolvane_ignore/tolvane_ignore.h"

namespace sessions::integrity::junk {
namespace {

// Stops tracking OS metadata files by committing a copy of a branch's tree without them, leaving
// the files on disk alone. Control runs from `untrack` to `migrate_tree`, which lists the tracked
// metadata, takes the branch's lock and hands over to `rewrite_branch`; that builds the tree,
// commits it, moves the ref and brings the index into line. The ref may move only while it still
// stands at the commit that was read, and a failed index refresh moves it back. An absent
// `worktree` means `main` and the user's folder throughout, a present one means a session's
// branch.
constexpr std::string_view JUNK_LOG_TARGET = "tolvane_desktop_lib::session_integrity::junk";
constexpr std::string_view UNTRACK_COMMIT_MESSAGE = "Untrack folder metadata";

std::string shown(std::string_view text) { return logging::outside_value(text); }

// The branch's lock: the session worktree's, or the private repository's main-branch lock.
tolvane_git::PathLock branch_lock(const std::filesystem::path& gitdir,
                                  const std::optional<std::filesystem::path>& worktree) {
    // Both kinds of branch go through the same steps, so the lock has to follow the same
    // `worktree` test as the index refresh: whichever index is rewritten later is the one guarded
    // here.
    return worktree ? tolvane_git::worktree_index_lock(*worktree) : tolvane_git::main_txn_lock(gitdir);
}

// `tree_without_paths` with an exception turned into a failure of its own, logged apart.
std::optional<std::string> build_clean_tree(const std::filesystem::path& gitdir, const std::string& branch,
                                            const std::string& tip, const std::vector<std::string>& paths) {
    // Nothing has been committed or moved yet at this point, so a failure of either sort can end
    // as "no tree" and the branch stays as it was.
    try {
        auto tree = tree_without_paths(gitdir, tip, paths);
        if (tree) return std::move(*tree);
        logging::warn(JUNK_LOG_TARGET,
                      "Couldn't build " + shown(branch) + "'s metadata-free tree: " + shown(tree.error()));
    } catch (const std::exception& e) {
        logging::warn(JUNK_LOG_TARGET, "Building " + shown(branch) + "'s metadata-free tree panicked: " + e.what());
    } catch (...) {
        logging::warn(JUNK_LOG_TARGET, "Building " + shown(branch) + "'s metadata-free tree panicked: unknown failure");
    }
    return std::nullopt;
}

// The folder's index made the new commit's tree, every entry that stays keeping its file status
// (no file changed on disk), so the next snapshot reads nothing again; a plain read-tree dropped
// every entry's status and the next snapshot hashed the whole folder.
tolvane::Status refresh_folder_index(const tolvane_git::ProjectGit& git, const std::string& commit) {
    // An exception has to become a failed status here: if it escaped, `refresh_index` would never
    // reach its undo, and the branch would stay on the new commit with an index that still lists
    // the removed paths.
    try {
        return checkpoint::refresh_index_to(git.gitdir, git.worktree, commit, {});
    } catch (const std::exception& e) {
        return tolvane::fail(std::string(e.what()));
    }
}

// After the branch moved: the index made to match the new commit, or the move undone.
bool refresh_index(const tolvane_git::ProjectGit& git, const std::string& branch, const std::string& ref,
                   const std::string& tip, const std::string& commit,
                   const std::optional<std::filesystem::path>& worktree) {
    tolvane::Status refreshed{};
    if (worktree) {
        // A reset without `--hard` rewrites only the index from HEAD, so the metadata files stay
        // in the worktree and merely become untracked. It would also drop anything staged, which
        // is why `rewrite_branch` tests for staged changes first.
        if (auto reset = git.run_in_worktree(*worktree, {"reset", "--quiet"}); !reset)
            refreshed = tolvane::fail(std::move(reset).error());
    } else {
        refreshed = refresh_folder_index(git, commit);
    }
    if (refreshed) return true;
    logging::warn(JUNK_LOG_TARGET, "Couldn't refresh " + shown(branch) +
                                       "'s index after untracking its metadata; undoing: " + shown(refreshed.error()));
    // The second argument is the commit `main` stands at just before the move: the new commit
    // here, the old tip on the way forward.
    if (!worktree) checkpoint::keep_worktrees_off_main(git.gitdir, commit);
    // The arguments are swapped against the forward move: back to `tip`, and only if the ref still
    // holds `commit`. Had something else moved the branch on in between, git refuses and the newer
    // position is kept. The result is false either way, so the migration is not counted.
    if (auto undone = git.run({"update-ref", ref, tip, commit}); !undone)
        logging::error(JUNK_LOG_TARGET, "Couldn't move " + shown(branch) +
                                            " back after a failed index refresh: " + shown(undone.error()));
    return false;
}

// Steps under the branch's lock: the staged-changes test, the tree, the commit, the move, the index.
bool rewrite_branch(const tolvane_git::ProjectGit& git, const std::filesystem::path& gitdir,
                    const std::string& branch, const std::string& ref, const std::string& tip,
                    const std::vector<std::string>& paths, const std::optional<std::filesystem::path>& worktree) {
    // `diff --quiet` ends non-zero when the index differs from HEAD, and a failure of git itself
    // lands here too, so the branch is rewritten only when the index is known to match. No such
    // test is made for `main`.
    if (worktree && !git.run_in_worktree(*worktree, {"diff", "--cached", "--quiet", "HEAD", "--"})) {
        logging::info(JUNK_LOG_TARGET,
                      "Deferring " + shown(branch) + "'s metadata migration: its index holds staged changes");
        return false;
    }
    const auto tree = build_clean_tree(gitdir, branch, tip, paths);
    if (!tree) return false;
    // This only creates a commit object with the old tip as its single parent. No ref names it
    // until `update-ref` succeeds, so stopping before then leaves the branch untouched.
    auto commit = git.run({"commit-tree", *tree, "-p", tip, "-m", std::string(UNTRACK_COMMIT_MESSAGE)});
    if (!commit) {
        logging::warn(JUNK_LOG_TARGET,
                      "Couldn't commit " + shown(branch) + "'s metadata-free tree: " + shown(commit.error()));
        return false;
    }
    // The hook runs in the gap between reading the tip and moving the ref, the one place where a
    // competing move of the branch matters.
    before_ref_move(branch);
    // A session worktree the agent's git put on `main` keeps its HEAD where its index and files are,
    // as for every move of `main`.
    if (!worktree) checkpoint::keep_worktrees_off_main(gitdir, tip);
    // The last argument is the value the ref must still have. If the tip was read as A and the new
    // commit is B, but the branch has since gone to C, git refuses because C is not A, and C's
    // work is not lost under B.
    if (auto moved = git.run({"update-ref", ref, *commit, tip}); !moved) {
        logging::warn(JUNK_LOG_TARGET,
                      "Couldn't advance " + shown(branch) + " onto the metadata-free tree: " + shown(moved.error()));
        return false;
    }
    return refresh_index(git, branch, ref, tip, *commit, worktree);
}

}  // namespace

tolvane::Hook<void(const std::string& branch)> before_ref_move{[](const std::string&) {}};

tolvane::Result<std::vector<std::string>> tracked_junk(const tolvane_git::ProjectGit& git,
                                                       const std::string& revision) {
    // `-z` ends each path with a NUL and turns off git's quoting, so names with newlines or
    // non-ASCII bytes arrive as their real bytes and can be passed on to the index lookup
    // unchanged.
    auto listing = git.run({"ls-tree", "-r", "--name-only", "-z", revision});
    if (!listing) return tolvane::fail("couldn't list " + revision + "'s tracked files: " + listing.error());
    std::vector<std::string> junk;
    std::string_view rest(*listing);
    // For "a\0bc\0" the first round finds the NUL at 1, tests "a" and leaves "bc\0"; the second
    // finds it at 2, tests "bc" and leaves nothing.
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        const std::string_view piece = rest.substr(0, end);
        if (!piece.empty() && tolvane_ignore::is_junk_path(std::filesystem::path(piece))) junk.emplace_back(piece);
        // A last piece without its NUL has been tested by now. Without this exit `npos + 1` would
        // wrap to 0, nothing would be removed and the loop would never end.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return junk;
}

bool session_tracks_junk(const tolvane_git::ProjectGit& git, const std::string& branch) {
    // A listing that fails counts as "no", so callers may use this for a hint but not as proof
    // that the branch is clean.
    auto junk = tracked_junk(git, "refs/heads/" + branch);
    return junk && !junk->empty();
}

// Works on an index held in memory, filled from the tip's tree, so neither the folder's nor a
// session's index file is touched. `tip` must be a full hex commit id, since it is parsed as an id
// and not resolved as a ref name.
tolvane::Result<std::string> tree_without_paths(const std::filesystem::path& gitdir, const std::string& tip,
                                                const std::vector<std::string>& paths) {
    libgit::init();
    git_repository* raw_repo = nullptr;
    if (const int code = git_repository_open_bare(&raw_repo, gitdir.c_str()); code < 0)
        return tolvane::fail("Failed to open the project repository: " + libgit::error_text(code));
    const libgit::Repository repo(raw_repo);

    git_oid tip_id{};
    if (const int code = git_oid_fromstr(&tip_id, tip.c_str()); code < 0)
        return tolvane::fail(libgit::error_text(code));
    git_commit* raw_commit = nullptr;
    if (const int code = git_commit_lookup(&raw_commit, repo.get(), &tip_id); code < 0)
        return tolvane::fail("Failed to read the tree to migrate: " + libgit::error_text(code));
    const libgit::Commit commit(raw_commit);
    git_tree* raw_tree = nullptr;
    if (const int code = git_commit_tree(&raw_tree, commit.get()); code < 0)
        return tolvane::fail("Failed to read the tree to migrate: " + libgit::error_text(code));
    const libgit::Tree tree(raw_tree);

    git_index* raw_index = nullptr;
    if (const int code = git_index_new(&raw_index); code < 0) return tolvane::fail(libgit::error_text(code));
    const libgit::Index index(raw_index);
    if (const int code = git_index_read_tree(index.get(), tree.get()); code < 0)
        return tolvane::fail("Failed to read the tree into an index: " + libgit::error_text(code));
    for (const std::string& path : paths) {
        // Removing a path the index lacks is an error in libgit2, so an absent or repeated path is
        // skipped instead of failing the whole tree.
        if (!git_index_get_bypath(index.get(), path.c_str(), 0)) continue;
        if (const int code = git_index_remove(index.get(), path.c_str(), 0); code < 0)
            return tolvane::fail("Failed to untrack " + path + ": " + libgit::error_text(code));
    }
    git_oid written{};
    // The in-memory index belongs to no repository, so the one to receive the tree objects has to
    // be named.
    if (const int code = checkpoint::write_past_removed_object_folders(
            [&] { return git_index_write_tree_to(&written, index.get(), repo.get()); });
        code < 0)
        return tolvane::fail("Failed to write the migrated tree: " + libgit::error_text(code));
    return libgit::hex(written);
}

Migration migrate_tree(const tolvane_git::ProjectGit& git, const std::filesystem::path& gitdir,
                       const std::string& branch, const std::optional<std::filesystem::path>& worktree) {
    const std::string ref = "refs/heads/" + branch;
    // The first look happens without the lock, so a branch with nothing to untrack never waits for
    // it.
    auto tip = git.run({"rev-parse", ref});
    if (!tip) return {};
    auto paths = tracked_junk(git, *tip);
    if (!paths) {
        logging::warn(JUNK_LOG_TARGET, "Skipping " + shown(branch) + "'s metadata migration: " + shown(paths.error()));
        return {};
    }
    if (paths->empty()) return {};

    tolvane_git::PathLockGuard held(branch_lock(gitdir, worktree));
    if (!worktree) {
        // A Save stopped once its write into the folder was whole goes onto `main` first: untracked
        // onto the base, `main` no longer stood under its merge, and the folder, which holds the
        // merge, was recorded as the user's edits of the base.
        checkpoint::finish_interrupted_save_of(gitdir, git.worktree);
        // The tip was read before the lock was held, and finishing a save may itself have moved
        // `main`, so the tip and its paths are taken again together. A session branch gets no
        // second reading: if it moved, the compare in `update-ref` fails and nothing changes.
        auto now = git.run({"rev-parse", ref});
        if (!now) return {};
        if (*now != *tip) {
            tip = std::move(now);
            paths = tracked_junk(git, *tip);
            if (!paths || paths->empty()) return {};
        }
    }
    if (!rewrite_branch(git, gitdir, branch, ref, *tip, *paths, worktree)) return {};
    logging::info(JUNK_LOG_TARGET,
                  "Untracked " + std::to_string(paths->size()) + " OS-metadata file(s) on " + shown(branch));
    return {true, paths->size()};
}

// The session's branch is migrated only once `main` has been listed and found free of metadata;
// until then the session is left alone and at most an advisory is recorded.
void untrack(CheckContext& context) {
    const std::filesystem::path& gitdir = context.target.gitdir;
    const std::string& branch = context.target.branch;
    std::vector<std::string> parts;
    std::optional<std::string> advisory;

    if (const Migration folder = migrate_tree(context.git, gitdir, "main", std::nullopt); folder.healed)
        parts.push_back(std::to_string(folder.count) + " from your folder");
    // Listing `main` afresh, rather than going by the migration's result, tells "nothing to do"
    // apart from "failed", which both come back as not healed.
    auto folder_junk = tracked_junk(context.git, "refs/heads/main");
    if (!folder_junk) {
        logging::warn(JUNK_LOG_TARGET, "Couldn't check your folder for tracked metadata: " + shown(folder_junk.error()));
        if (session_tracks_junk(context.git, branch))
            advisory = "the session's tracked metadata will be untracked once your folder can be checked";
    } else if (!folder_junk->empty()) {
        if (session_tracks_junk(context.git, branch))
            advisory = "the session's tracked metadata will be untracked once your folder's is";
    } else if (const Migration session =
                   migrate_tree(context.git, gitdir, branch, std::filesystem::path(context.target.worktree));
               session.healed) {
        parts.push_back(std::to_string(session.count) + " from the session");
    }

    // The advisory is recorded only when nothing was untracked; otherwise the counts are the
    // detail.
    if (parts.empty()) {
        context.report.record(JUNK_UNTRACKING, IntegrityOutcome::noop, std::move(advisory));
        return;
    }
    std::string detail = "untracked ";
    // With 3 files from the folder and 2 from the session this gives "untracked 3 from your
    // folder, 2 from the session".
    for (std::size_t i = 0; i < parts.size(); ++i) detail += (i ? ", " : "") + parts[i];
    context.report.record(JUNK_UNTRACKING, IntegrityOutcome::healed, std::move(detail));
}

}  // namespace sessions::integrity::junk
