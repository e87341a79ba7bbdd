// The Save stopped once its write into the folder was whole, finished before the next commit onto
// `main`.
#include "checkpoint/interrupted_save.h"

#include <mutex>
#include <string>
#include <string_view>

#include "checkpoint/folder_snapshot.h"
#include "checkpoint/index_refresh.h"
#include "checkpoint/main_checked_out.h"
#include "checkpoint/repo.h"
#include "libgit/libgit.h"
#include "logging/logging.h"

namespace checkpoint {
namespace {

constexpr std::string_view FINISH_LOG_TARGET = "tolvane_desktop_lib::checkpoint";
constexpr const char* FINISHED_BRANCH = "refs/heads/main";

bool written_merge_is_recorded(git_repository* repo) {
    git_oid id{};
    return git_reference_name_to_id(&id, repo, WRITTEN_MERGE_REF) == 0;
}

// `finish_interrupted_save` under SNAPSHOT_MAIN_LOCK, taken only when the ref stands.
void finish_under_the_snapshot_lock(git_repository* repo, const std::filesystem::path& worktree) {
    if (!written_merge_is_recorded(repo)) return;
    std::lock_guard<std::mutex> one_at_a_time(SNAPSHOT_MAIN_LOCK);
    finish_interrupted_save(repo, worktree);
}

void remove_written_merge_ref(git_repository* repo) {
    const int rc = write_past_orphaned_locks(repo, [&] { return git_reference_remove(repo, WRITTEN_MERGE_REF); });
    if (rc < 0 && rc != GIT_ENOTFOUND)
        logging::warn(FINISH_LOG_TARGET, "Couldn't remove " + std::string(WRITTEN_MERGE_REF) + ": " +
                                      logging::outside_value(libgit::error_text(rc)));
}

// After a refused compare-and-swap the index holds the merge while `main` names another commit: a
// snapshot of just the paths where the folder and `main` differ would then commit the merge's
// version of every other path over that commit's. The index is made what `main` names; the written
// files then differ from their entries, and the next whole snapshot takes them in.
void index_back_to_what_main_names(git_repository* repo, const std::filesystem::path& worktree) {
    git_oid main{};
    if (git_reference_name_to_id(&main, repo, FINISHED_BRANCH) < 0) return;
    if (auto refreshed = refresh_index_to(repo, libgit::hex(main), worktree, {}); !refreshed)
        logging::warn(FINISH_LOG_TARGET, "Couldn't make the index of " + logging::outside_value(worktree.string()) +
                                      " what main names: " + logging::outside_value(refreshed.error()));
}

}  // namespace

void finish_interrupted_save(git_repository* repo, const std::filesystem::path& worktree) {
    git_oid merge{};
    if (int rc = git_reference_name_to_id(&merge, repo, WRITTEN_MERGE_REF); rc < 0) {
        if (rc != GIT_ENOTFOUND)
            logging::warn(FINISH_LOG_TARGET, "Couldn't read " + std::string(WRITTEN_MERGE_REF) + ": " +
                                          logging::outside_value(libgit::error_text(rc)));
        return;
    }
    const std::string merge_hex = libgit::hex(merge);
    const std::string folder = logging::outside_value(worktree.string());
    git_commit* raw = nullptr;
    if (int rc = git_commit_lookup(&raw, repo, &merge); rc < 0) {
        logging::warn(FINISH_LOG_TARGET, "Couldn't read the merge " + logging::outside_value(merge_hex) +
                                      " a Save wrote into " + folder + ": " +
                                      logging::outside_value(libgit::error_text(rc)));
        return;
    }
    const libgit::Commit commit(raw);
    git_oid main{};
    if (int rc = git_reference_name_to_id(&main, repo, FINISHED_BRANCH); rc < 0) {
        logging::warn(FINISH_LOG_TARGET, "Couldn't read main to finish the Save written into " + folder + ": " +
                                      logging::outside_value(libgit::error_text(rc)));
        return;
    }
    const git_oid* base = git_commit_parentcount(commit.get()) > 0 ? git_commit_parent_id(commit.get(), 0) : nullptr;
    if (!base || !git_oid_equal(&main, base)) {
        // `main` names the merge already (the Save stopped after it moved it), or another commit
        // moved it since: the merge is no longer one to put onto it.
        logging::info(FINISH_LOG_TARGET, "Dropped the record of the Save's merge " + logging::outside_value(merge_hex) +
                                      " written into " + folder + ": main names " +
                                      logging::outside_value(libgit::hex(main)) + " now");
        remove_written_merge_ref(repo);
        return;
    }
    if (auto refreshed = refresh_index_to(repo, merge_hex, worktree, {}); !refreshed) {
        logging::warn(FINISH_LOG_TARGET, "Couldn't finish the Save written into " + folder +
                                      ": the index could not be made its merge's: " +
                                      logging::outside_value(refreshed.error()));
        return;
    }
    if (const char* common = git_repository_commondir(repo)) keep_worktrees_off_main(common, libgit::hex(*base));
    git_reference* moved = nullptr;
    const int rc = write_past_orphaned_locks(repo, [&] {
        return git_reference_create_matching(&moved, repo, FINISHED_BRANCH, &merge, 1, base,
                                             "finish the Save whose write was whole");
    });
    if (rc < 0) {
        logging::warn(FINISH_LOG_TARGET, "Couldn't move main onto the Save's merge " + logging::outside_value(merge_hex) +
                                      " written into " + folder + ": " +
                                      logging::outside_value(libgit::error_text(rc)));
        index_back_to_what_main_names(repo, worktree);
        return;
    }
    git_reference_free(moved);
    remove_written_merge_ref(repo);
    logging::info(FINISH_LOG_TARGET, "Finished the Save whose write into " + folder + " was whole: main moved onto " +
                                  logging::outside_value(merge_hex));
}

void finish_interrupted_save_before_checkpoint(git_repository* repo) {
    // A session worktree's handle has the session's worktree for its work tree, never the folder
    // the Save wrote, whatever branch its HEAD names.
    if (git_repository_is_worktree(repo) == 1 || !written_merge_is_recorded(repo)) return;
    auto ref = checkpoint_ref(repo);
    if (!ref || *ref != FINISHED_BRANCH) return;
    const char* workdir = git_repository_workdir(repo);
    if (!workdir) return;
    finish_under_the_snapshot_lock(repo, std::filesystem::path(workdir));
}

void finish_interrupted_save_of(const std::filesystem::path& gitdir, const std::filesystem::path& folder) {
    auto repo = open_repo(gitdir, folder.native());
    if (!repo) {
        logging::warn(FINISH_LOG_TARGET, "Couldn't open the repository of " + logging::outside_value(folder.string()) +
                                      " to finish a Save written into it: " + logging::outside_value(repo.error()));
        return;
    }
    finish_under_the_snapshot_lock(repo->get(), folder);
}

}  // namespace checkpoint
