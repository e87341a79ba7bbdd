// The Pull and the restore of a stranded pre-pull stash.
#include "sessions/pull.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "analytics/analytics.h"
#include "home_changes/home_changes.h"
#include "logging/logging.h"
#include "sessions/integrity/run.h"
#include "sessions/conflicts.h"
#include "sessions/folder_paths.h"
#include "sessions/ignored_files.h"
#include "sessions/merge_state.h"
#include "sessions/git_output.h"
#include "sessions/merge_write.h"
#include "tolvane_git/locks.h"

namespace sessions {
namespace {

constexpr std::string_view PULL_LOG_TARGET = "tolvane_desktop_lib::sessions";
constexpr std::string_view PULL_PHASE = "updating";

std::string pull_true_false(bool value) { return value ? "true" : "false"; }

// Whether anything stands at the path now (read without following its last name). Only a plain
// "not there" counts as absent: an entry that cannot be examined is taken to exist.
bool entry_exists(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return true;
    return errno != ENOENT && errno != ENOTDIR;
}

bool is_file_or_link(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return S_ISREG(info.st_mode) || S_ISLNK(info.st_mode);
}

// The newest stash entry's untracked paths, and the paths its tracked part changes, that nothing
// stands at before the pop: the only names a failed pop can have made. None when the entry cannot
// be listed (then nothing is removed).
std::optional<std::vector<std::string>> untracked_paths_absent_before_pop(const tolvane_git::ProjectGit& git,
                                                                          const std::filesystem::path& worktree) {
    auto untracked =
        git.run_in_worktree(worktree, {"stash", "show", "--only-untracked", "--name-only", "-z", "stash@{0}"});
    if (!untracked) return std::nullopt;
    auto tracked = git.run_in_worktree(worktree, {"stash", "show", "--name-only", "--no-renames", "-z", "stash@{0}"});
    std::vector<std::string> absent;
    for (const std::string* listed : {&*untracked, tracked ? &*tracked : nullptr}) {
        if (!listed) continue;
        for (std::string& path : detail::non_empty_nul_fields(*listed))
            if (!entry_exists(worktree / path) && std::find(absent.begin(), absent.end(), path) == absent.end())
                absent.push_back(std::move(path));
    }
    return absent;
}

// The tracked paths the worktree or the index no longer hold as HEAD does (unmerged ones included).
std::vector<std::string> paths_off_head(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree) {
    std::vector<std::string> paths = unmerged_paths(git, worktree);
    const tolvane_git::Args listings[] = {{"diff", "--name-only", "--no-renames", "-z", "HEAD"},
                                          {"diff", "--name-only", "--no-renames", "-z", "--cached"}};
    for (const tolvane_git::Args& args : listings) {
        auto listed = git.run_in_worktree(worktree, args);
        if (!listed) continue;
        for (std::string& path : detail::non_empty_nul_fields(*listed))
            if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
    }
    return paths;
}

void warn_left_behind(const std::string& path, const std::string& name, const std::string& error) {
    logging::warn(PULL_LOG_TARGET, "Left '" + logging::outside_value(path) + "' behind after '" +
                                       logging::outside_value(name) +
                                       "'s failed stash pop; the next recovery attempt will skip: " +
                                       logging::outside_value(error));
}

std::string removal_refusal(const BeneathResult& removed) {
    switch (removed.outcome) {
        case BeneathOutcome::RefusedPath: return "the path is not one Tolvane removes from a session";
        case BeneathOutcome::ParentIsLink: return "a folder on its path is a symbolic link";
        case BeneathOutcome::ParentNotFolder: return "a folder on its path is not a folder";
        case BeneathOutcome::FinalIsFolder: return "it is a folder";
        default: return removed.error;
    }
}

// After a failed pop and the hard reset: removes the files and links the pop made at paths where
// nothing stood before it, each reached beneath the worktree without following a link.
void remove_untracked_left_by_a_failed_pop(const std::filesystem::path& worktree, const std::string& name,
                                           const std::vector<std::string>& absent_before) {
    for (const std::string& path : absent_before) {
        if (!is_safe_tree_path(path)) {
            warn_left_behind(path, name, "the path is not one Tolvane removes from a session");
            continue;
        }
        if (!is_file_or_link(worktree / path)) continue;
        const BeneathResult removed = remove_beneath(worktree, path);
        if (removed.ok() || removed.outcome == BeneathOutcome::Missing) continue;
        warn_left_behind(path, name, removal_refusal(removed));
    }
}

void report_stranded_stash(std::size_t entries, bool recovered, bool worktree_clean) {
    nlohmann::json properties{{"entries", entries}, {"recovered", recovered}, {"worktree_clean", worktree_clean}};
    analytics::submit(analytics::command::Capture{"session_stranded_pull_stash", std::move(properties)});
}

// Pops the newest entry into the clean worktree; after a failed pop the worktree goes back to HEAD
// without losing a file that stood there before. True when the pop succeeded.
bool pop_stranded_stash(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                        const std::string& name) {
    const auto absent_before = untracked_paths_absent_before_pop(git, worktree);
    auto popped = git.run_in_worktree(worktree, {"stash", "pop"});
    if (popped) {
        logging::warn(PULL_LOG_TARGET, "Restored unsaved work '" + logging::outside_value(name) +
                                           "' had left behind in a stash from an earlier failed Update");
        return true;
    }
    logging::warn(PULL_LOG_TARGET, "Could not restore '" + logging::outside_value(name) +
                                       "'s stranded unsaved work; the stash entry is kept intact: " +
                                       logging::outside_value(popped.error()));
    // Back to HEAD without a git child writing the worktree (one the time limit ended would leave a
    // file cut short for the next commit of unsaved edits to take): HEAD's version of every tracked
    // path the pop changed, written whole, then the index.
    for (const auto& [path, why] : put_heads_version_back(git, worktree, paths_off_head(git, worktree)))
        if (!absent_before ||
            std::find(absent_before->begin(), absent_before->end(), path) == absent_before->end())
            warn_left_behind(path, name, why);
    (void)git.run_in_worktree(worktree, {"reset", "--quiet"});
    if (absent_before) remove_untracked_left_by_a_failed_pop(worktree, name, *absent_before);
    return false;
}

std::string pull_failure(const std::string& name, const std::string& error) {
    return "Couldn't pull folder changes into '" + name + "': " + error;
}

std::string pull_undo_failure(const std::string& name, const std::string& error) {
    return "Couldn't pull folder changes into '" + name + "', and couldn't undo the attempt: " + error +
           ". Your work is safe — close and reopen the session, then try again.";
}

// The merge of the folder's state, written into the session without git writing it, and its
// answer: Pulled, the text conflicts (nothing written), or a failure after which the session is
// as it was (or says it could not be put back).
tolvane::Result<PullOutcome> merge_the_folder_in(const tolvane_git::ProjectGit& git,
                                                 const std::filesystem::path& worktree, const std::string& name,
                                                 const std::string& target, const std::string& head_before) {
    auto merged = merge_into_session(git, worktree, target, head_before, std::string(PULL_MERGE_MESSAGE));
    if (merged) {
        if (auto* conflicts = std::get_if<session_merge::Conflicts>(&*merged))
            return PullOutcome{pull_outcome::Conflicts{std::move(conflicts->files)}};
        return PullOutcome{pull_outcome::Pulled{}};
    }
    const SessionMergeFailure& failure = merged.error();
    switch (failure.kind) {
        case SessionMergeFailure::Kind::would_replace:
            return tolvane::fail(pull_failure(name, "the update would replace files in the session that Tolvane has "
                                                    "no copy of: " +
                                                        merge_listed_paths(failure.paths) +
                                                        ". Nothing was changed — move them aside, or add them to the "
                                                        "session, and try again."));
        case SessionMergeFailure::Kind::changed_meanwhile:
            if (!failure.undone) break;
            // Updating again changes nothing until that program lets go of them.
            if (failure.only_held_for_writing())
                return tolvane::fail(pull_failure(name, held_for_writing_text(failure.paths, "Update again")));
            return tolvane::fail(pull_failure(
                name, merge_listed_paths(failure.paths) +
                          " changed in the session while the update was writing, so Tolvane put the update back and "
                          "kept " +
                          (failure.paths.size() == 1 ? "that change" : "those changes") +
                          ". Update again to bring in the folder's changes."));
        case SessionMergeFailure::Kind::failed:
            if (failure.undone) return tolvane::fail(pull_failure(name, failure.error));
            break;
    }
    const std::string error = failure.kind == SessionMergeFailure::Kind::failed
                                  ? failure.error
                                  : merge_listed_paths(failure.paths) + " changed while the update was writing";
    return tolvane::fail(pull_undo_failure(name, error));
}

// Steps 3 to 14, under the worktree's lock.
tolvane::Result<PullOutcome> pull_locked(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                         const std::string& name, const std::optional<std::string>& reviewed_target) {
    auto target = home_changes::resolve_home_target(git);
    if (!target) return tolvane::fail(std::move(target).error());
    if (reviewed_target && *reviewed_target != *target) {
        logging::info(PULL_LOG_TARGET, "Update for '" + logging::outside_value(name) +
                                           "' refused: Home has moved past the reviewed revision");
        return PullOutcome{pull_outcome::HomeMoved{}};
    }
    clear_stale_merge_state(git, worktree, name);
    if (auto back = undo_interrupted_merge_write(git, worktree, name); !back) return tolvane::fail(back.error());
    recover_stranded_pull_stash(git, worktree, name);
    if (git.run_in_worktree(worktree, {"merge-base", "--is-ancestor", *target, "HEAD"}))
        return PullOutcome{pull_outcome::Pulled{}};
    auto committed = commit_uncommitted_edits(git, worktree, name, std::string(PULL_PHASE));
    if (!committed) return tolvane::fail(std::move(committed).error());
    const auto head_before = current_head(git, worktree);
    if (!head_before) return tolvane::fail("Failed to read the HEAD of '" + name + "' before updating");
    if (auto kept = refuse_pull_over_ignored_files(git, worktree, name, *head_before, *target); !kept)
        return tolvane::fail(std::move(kept).error());
    return merge_the_folder_in(git, worktree, name, *target, *head_before);
}

}  // namespace

void restore_stranded_pull_stash(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                 const std::string& name) {
    auto subjects = stash_subjects(git, worktree);
    if (!subjects) {
        logging::warn(PULL_LOG_TARGET, "Could not list '" + logging::outside_value(name) +
                                           "'s stash entries: " + logging::outside_value(subjects.error()));
        return;
    }
    std::size_t count = 0;
    for (const std::string& subject : *subjects)
        if (subject.find(PRE_PULL_STASH_MARKER) != std::string::npos) ++count;
    if (count == 0) return;
    auto status = git.run_in_worktree(worktree, {"status", "--porcelain"});
    const bool clean = status && status->empty();
    const bool ours = subjects->front().find(PRE_PULL_STASH_MARKER) != std::string::npos;
    bool recovered = false;
    if (ours && clean) {
        recovered = pop_stranded_stash(git, worktree, name);
    } else {
        logging::warn(PULL_LOG_TARGET, "Session '" + logging::outside_value(name) + "' carries " +
                                           std::to_string(count) + " stranded stash entr" +
                                           (count == 1 ? "y" : "ies") +
                                           " from an earlier failed Update, left untouched (worktree clean: " +
                                           pull_true_false(clean) + ", newest entry ours: " + pull_true_false(ours) +
                                           ")");
    }
    report_stranded_stash(count, recovered, clean);
}

tolvane::Result<PullOutcome> pull_session(const sessions::integrity::SessionTarget& target,
                                          const std::optional<std::string>& reviewed_target) {
    const auto report = sessions::integrity::verify_session_integrity(target, std::nullopt, false, true);
    if (auto refusal = sessions::integrity::refusal_for_pull(report, target.name)) return tolvane::fail(*refusal);
    const tolvane_git::ProjectGit git{target.gitdir, target.home};
    const std::filesystem::path worktree(target.worktree);
    tolvane_git::PathLockGuard guard(tolvane_git::worktree_index_lock(worktree));
    return pull_locked(git, worktree, target.name, reviewed_target);
}

tolvane::Hook<void(const tolvane_git::ProjectGit&, const std::filesystem::path&, const std::string&)>
    recover_stranded_pull_stash{restore_stranded_pull_stash};

tolvane::Hook<tolvane::Result<PullOutcome>(const sessions::integrity::SessionTarget&, const std::optional<std::string>&)>
    apply_pull{pull_session};

nlohmann::ordered_json pull_result_json(const PullOutcome& outcome) {
    std::optional<std::vector<ConflictFile>> files;
    if (const auto* conflicts = std::get_if<pull_outcome::Conflicts>(&outcome)) files = conflicts->files;
    nlohmann::ordered_json out;
    out["conflict"] = conflict_json(files);
    out["home_moved"] = std::holds_alternative<pull_outcome::HomeMoved>(outcome);
    return out;
}

}  // namespace sessions
