// Checkpoint commits and the "Drafts" commit: a snapshot of the whole work tree, compared with
// HEAD's tree, committed when it differs.
#include "checkpoint/commit.h"

#include <chrono>
#include <limits>
#include <system_error>

#include "checkpoint/ancestry.h"
#include "checkpoint/files.h"
#include "checkpoint/index_ahead.h"
#include "checkpoint/interrupted_save.h"
#include "checkpoint/main_checked_out.h"
#include "checkpoint/own_branch.h"
#include "checkpoint/repo.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/trees.h"
#include "checkpoint/unfinished_writes.h"
#include "checkpoint/whole_index.h"
#include "logging/logging.h"

namespace checkpoint {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view COMMIT_LOG = "tolvane_desktop_lib::checkpoint";

CreateCheckpointResult no_checkpoint(bool over_budget = false) { return CreateCheckpointResult{std::nullopt, over_budget}; }

// How many walks a checkpoint makes while another git keeps moving its branch under it.
constexpr int MOST_CHECKPOINT_ATTEMPTS = 3;

// `commit_tree`, with `moved` set when the branch no longer named `parent`.
tolvane::Result<std::optional<Checkpoint>> commit_onto(git_repository* repo, const git_commit* parent,
                                                       const git_oid& tree_id,
                                                       const std::vector<std::string>& modified_files,
                                                       const std::string& message, bool& moved);

// HEAD peeled to its commit; none when HEAD is unborn or names no commit.
// HEAD's commit; none while HEAD names no commit yet. A HEAD that could not be read fails with
// libgit2's text, or the system's when descriptors ran short: taken for none, the checkpoint would
// be made with no parent.
tolvane::Result<libgit::Commit> head_commit(git_repository* repo) {
    const auto unreadable = [repo](int rc) -> tolvane::Result<libgit::Commit> {
        if (auto shortage = for_want_of_descriptors(repo, rc)) return tolvane::fail(std::move(*shortage));
        return tolvane::fail(libgit::error_text(rc));
    };
    git_object* raw = nullptr;
    if (int rc = git_revparse_single(&raw, repo, "HEAD"); rc < 0) {
        if (rc == GIT_ENOTFOUND && git_repository_head_unborn(repo) == 1) return libgit::Commit(nullptr);
        return unreadable(rc);
    }
    libgit::Object object(raw);
    git_object* commit = nullptr;
    if (int rc = git_object_peel(&commit, object.get(), GIT_OBJECT_COMMIT); rc < 0) return unreadable(rc);
    return libgit::Commit(reinterpret_cast<git_commit*>(commit));
}

tolvane::Result<libgit::Tree> lookup_tree(git_repository* repo, const git_oid& id) {
    git_tree* raw = nullptr;
    if (int rc = git_tree_lookup(&raw, repo, &id); rc < 0) return tolvane::fail(libgit::error_text(rc));
    return libgit::Tree(raw);
}

std::uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

struct FileList {
    std::vector<CheckpointFile> files;
    std::optional<ChangeCounts> counts;
};

// The parent-to-new comparison, or the caller's files as modified when there is none to make.
FileList file_list(git_repository* repo, const git_commit* parent, const git_tree* tree,
                   const std::vector<std::string>& modified_files) {
    if (parent) {
        // A parent tree that cannot be loaded compares as empty: every file is "added".
        auto parent_tree = tree_of(parent);
        if (auto compared = diff_trees(repo, parent_tree.ok() ? parent_tree->get() : nullptr, tree); compared.ok()) {
            ChangeCounts counts = ChangeCounts::of(*compared);
            return FileList{std::move(compared).value(), counts};
        }
    }
    return FileList{assumed_modified(modified_files), std::nullopt};
}

// The index object of a checkpoint's handle, held past the handle's end (declared before it) and
// then freed on the helper thread (the snapshot has its file parsed ahead there for the next
// handle).
class IndexAfterTheHandle {
public:
    IndexAfterTheHandle() = default;
    IndexAfterTheHandle(const IndexAfterTheHandle&) = delete;
    IndexAfterTheHandle& operator=(const IndexAfterTheHandle&) = delete;
    ~IndexAfterTheHandle() { free_index_later(std::move(index_)); }

    // Once the snapshot has read (and maybe written) the index of `repo`.
    void hold(git_repository* repo) {
        git_index* raw = nullptr;
        if (git_repository_index(&raw, repo) < 0) return;
        index_.reset(raw);
    }

private:
    libgit::Index index_;
};

}  // namespace

tolvane::Result<CreateCheckpointResult> create_checkpoint(const std::string& worktree, const fs::path& gitdir,
                                                          const std::vector<std::string>& modified_files,
                                                          const std::string& message) {
    if (!files::is_folder(worktree)) return no_checkpoint();
    if (auto back = put_back_unfinished_writes(gitdir, worktree); !back) return tolvane::fail(back.error());
    IndexAfterTheHandle index_after;
    auto repo = open_repo(gitdir, worktree);
    if (!repo) {
        if (files::is_folder(worktree)) return tolvane::fail(repo.error());
        logging::debug(COMMIT_LOG, "checkpoint skipped \xE2\x80\x94 worktree torn down before open: " + worktree);
        return no_checkpoint();
    }
    // An index the agent's git split or made sparse that could not be made whole (its live git is
    // writing it) is refused with why, never with libgit2's "unsupported mandatory extension", and
    // left as that git keeps it.
    if (auto whole = make_index_whole(repo->get()); !whole) return tolvane::fail(whole.error());

    // A Save stopped once its write into the folder was whole goes onto `main` first (a checkpoint
    // of the folder only).
    finish_interrupted_save_before_checkpoint(repo->get());
    for (int attempt = 1;; ++attempt) {
        // The parent is read before the walk, so a branch that another writer moves while the walk
        // runs fails libgit2's parent test below instead of silently becoming the parent. Such a
        // writer is a git outside the app (the agent's own `git commit`; the app's writers of the
        // branch hold the work tree's lock): the walk is made again after its commit, whose files
        // the first walk may have met half-way, and the checkpoint goes on top of it.
        auto head = head_commit(repo->get());
        if (!head) return tolvane::fail(head.error());
        libgit::Commit parent = std::move(head).value();

        auto snapshot = snapshot_tree(repo->get());
        if (!snapshot) {
            if (snapshot.error().find(PATH_VANISHED) != std::string::npos) {
                logging::debug(COMMIT_LOG, "checkpoint skipped \xE2\x80\x94 worktree vanished mid-snapshot: " + worktree);
                return no_checkpoint();
            }
            return tolvane::fail(snapshot.error());
        }
        index_after.hold(repo->get());
        if (snapshot->kind == SnapshotOutcome::Kind::over_budget) return no_checkpoint(true);
        if (snapshot->kind == SnapshotOutcome::Kind::cancelled) return no_checkpoint();
        bool moved = false;
        auto committed = commit_onto(repo->get(), parent.get(), snapshot->tree, modified_files, message, moved);
        if (moved && attempt < MOST_CHECKPOINT_ATTEMPTS) {
            logging::info(COMMIT_LOG, "The branch of " + logging::outside_value(worktree) +
                                          " moved while its checkpoint was recorded; recording it again on top");
            continue;
        }
        if (!committed) return tolvane::fail(committed.error());
        return CreateCheckpointResult{std::move(committed).value(), false};
    }
}

tolvane::Result<std::optional<Checkpoint>> commit_tree(git_repository* repo, const git_commit* parent,
                                                       const git_oid& tree_id,
                                                       const std::vector<std::string>& modified_files,
                                                       const std::string& message) {
    bool moved = false;
    return commit_onto(repo, parent, tree_id, modified_files, message, moved);
}

std::string branch_moved(const std::string& ref, const std::string& worktree) {
    constexpr std::string_view HEADS = "refs/heads/";
    const std::string shown = ref.starts_with(HEADS) ? ref.substr(HEADS.size()) : ref;
    return "The branch '" + shown + "' of " + worktree + " " + std::string(BRANCH_MOVED) +
           " (another git committed onto it meanwhile). Nothing was recorded and no file was changed \xE2\x80\x94 "
           "try again once that git is done.";
}

namespace {

tolvane::Result<std::optional<Checkpoint>> commit_onto(git_repository* repo, const git_commit* parent,
                                                       const git_oid& tree_id,
                                                       const std::vector<std::string>& modified_files,
                                                       const std::string& message, bool& moved) {
    if (parent) {
        auto parent_tree = tree_of(parent);
        if (parent_tree.ok() && git_oid_equal(git_tree_id(parent_tree->get()), &tree_id))
            return std::optional<Checkpoint>();
    }

    auto tree = lookup_tree(repo, tree_id);
    if (!tree) return tolvane::fail(tree.error());
    auto sig = signature();
    if (!sig) return tolvane::fail(sig.error());

    FileList list = file_list(repo, parent, tree->get(), modified_files);
    const std::string full_message = with_files_trailer(message, list.files.size());

    auto ref = checkpoint_ref(repo);
    if (!ref) return tolvane::fail(ref.error());
    if (auto own = onto_own_history(repo, *ref); !own) return tolvane::fail(own.error());

    // A checkpoint of the user's folder goes onto `main` (its HEAD names it): a session worktree the
    // agent's git put on `main` keeps its HEAD where its index and files are, as for every move of it.
    if (parent && *ref == "refs/heads/main")
        if (const char* common = git_repository_commondir(repo))
            keep_worktrees_off_main(common, libgit::hex(*git_commit_id(parent)));
    // libgit2 moves the ref only while it still names `parent`: a concurrent mover wins.
    const git_commit* parents[1] = {parent};
    git_oid commit_id{};
    const auto commit = [&] {
        return write_past_removed_object_folders([&] {
            return git_commit_create(&commit_id, repo, ref->c_str(), sig->get(), sig->get(), nullptr,
                                     full_message.c_str(), tree->get(), parent ? 1 : 0, parent ? parents : nullptr);
        });
    };
    if (int rc = write_past_orphaned_locks(repo, commit); rc < 0) {
        // libgit2's "current tip is not the first parent": another writer moved the branch.
        if (rc == GIT_EMODIFIED) {
            moved = true;
            const char* folder = git_repository_workdir(repo);
            std::string shown = folder ? folder : git_repository_path(repo);
            if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
            return tolvane::fail(branch_moved(*ref, shown));
        }
        std::string failure = libgit::error_text(rc);
        // Before it moves the ref, libgit2 checks that the store holds the commit it has just
        // written, and answers one it could not read for want of a descriptor as one that is not
        // there: looked for by hand, a commit the store holds names the shortage.
        if (failure.find("target OID for the reference doesn't exist") != std::string::npos && !git_oid_is_zero(&commit_id))
            if (auto shortage = for_want_of_descriptors(repo, failure, {commit_id})) return tolvane::fail(std::move(*shortage));
        return tolvane::fail(failure);
    }
    if (parent) note_new_commit(repo, *git_commit_id(parent), commit_id);

    Checkpoint checkpoint;
    checkpoint.id = libgit::short_id(commit_id);
    checkpoint.message = message;
    checkpoint.timestamp = now_seconds();
    checkpoint.files = paths_of(list.files);
    if (list.files.size() <= std::numeric_limits<std::uint32_t>::max())
        checkpoint.file_count = static_cast<std::uint32_t>(list.files.size());
    checkpoint.changes = list.counts;
    checkpoint.is_saved = false;
    checkpoint.kind = checkpoint_kind(message);
    return std::optional<Checkpoint>(std::move(checkpoint));
}

}  // namespace

tolvane::Result<std::optional<Checkpoint>> commit_present_state(git_repository* repo, const std::string& message) {
    // The agent's git may have split the index again since the caller last looked.
    if (auto whole = make_index_whole(repo); !whole) return tolvane::fail(whole.error());
    finish_interrupted_save_before_checkpoint(repo);
    git_object* head_raw = nullptr;
    if (int rc = git_revparse_single(&head_raw, repo, "HEAD^{commit}"); rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    libgit::Commit head(reinterpret_cast<git_commit*>(head_raw));

    const CancelFlag never{false};
    auto outcome = snapshot_tree_with(repo, UNLIMITED_SNAPSHOT_BUDGET, SnapshotScope{}, never, Progress{});
    if (!outcome) return tolvane::fail(outcome.error());
    if (outcome->kind == SnapshotOutcome::Kind::over_budget) return tolvane::fail(FOLDER_TOO_LARGE);
    if (outcome->kind == SnapshotOutcome::Kind::cancelled) return tolvane::fail("Snapshot cancelled");
    return commit_tree(repo, head.get(), outcome->tree, {}, message);
}

tolvane::Result<std::optional<git_oid>> draft_commit(const std::string& worktree, const fs::path& gitdir) {
    if (auto back = put_back_unfinished_writes(gitdir, worktree); !back) return tolvane::fail(back.error());
    auto repo = open_repo(gitdir, worktree);
    if (!repo) return tolvane::fail(repo.error());
    if (auto whole = make_index_whole(repo->get()); !whole) return tolvane::fail(whole.error());
    auto snapshot = snapshot_tree(repo->get());
    if (!snapshot) return tolvane::fail(snapshot.error());
    if (snapshot->kind != SnapshotOutcome::Kind::tree) return std::optional<git_oid>();
    const git_oid tree_id = snapshot->tree;

    git_object* head_raw = nullptr;
    if (int rc = git_revparse_single(&head_raw, repo->get(), "HEAD"); rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    libgit::Object head_object(head_raw);
    git_object* commit_raw = nullptr;
    if (int rc = git_object_peel(&commit_raw, head_object.get(), GIT_OBJECT_COMMIT); rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    libgit::Commit head(reinterpret_cast<git_commit*>(commit_raw));
    if (git_oid_equal(git_commit_tree_id(head.get()), &tree_id)) return std::optional<git_oid>(*git_commit_id(head.get()));

    auto tree = lookup_tree(repo->get(), tree_id);
    if (!tree) return tolvane::fail(tree.error());
    auto sig = signature();
    if (!sig) return tolvane::fail(sig.error());
    const git_commit* parents[1] = {head.get()};
    git_oid draft{};
    if (int rc = write_past_removed_object_folders([&] {
            return git_commit_create(&draft, repo->get(), nullptr, sig->get(), sig->get(), nullptr, "Drafts",
                                     tree->get(), 1, parents);
        });
        rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    return std::optional<git_oid>(draft);
}

}  // namespace checkpoint
