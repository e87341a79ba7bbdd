// The ground floor of every checkpoint operation: one libgit2 repository handle for one work tree
// (a registered session worktree's own repository, or the bare private repository with the user's
// folder set as this handle's work tree), the commit identity, the process-wide lock of libgit2
// index writes, and the small lookups of refs and baselines.
//
// Thread-safety: every function blocks and runs on pool threads. A handle belongs to the operation
// (and thread) that opened it. INDEX_LOCK is a plain mutex: a holder that throws releases it like
// any other (no failed mark survives), and the guard lowers tolvane_git::INDEX_WRITES_IN_FLIGHT on every way
// out. Lock order: the git runner's path lock, then the folder-snapshot lock, then INDEX_LOCK.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "libgit/libgit.h"

namespace checkpoint {

// Opens the repository of `gitdir` for `worktree` (a path text). A gitdir without `HEAD` is
// created under INDEX_LOCK (bare, head `main`, reflogs on, one empty "Initial commit"), with a
// warning: `tolvane_git::ensure_initialized` is the normal creator. Every open makes sure the
// repository stores files as they are (`private_folders::STORE_AS_IS_ATTRIBUTES` in `info/attributes`,
// `core.autocrlf` false and no `core.eol` in its config), writing only what differs; a failure to
// write is a warning. The first open of a repository in a run removes the lock files (index, HEAD,
// packed refs, refs) made before this run started that no live process may own (one holding it
// open, or a live git working in that repository: `tolvane_git/lock_owners.h`), which a run killed
// in the middle of a write left and which would refuse every later write, with a warning each
// (`tolvane_git::sweep_locks_of_earlier_runs`). Errors: "Failed to open
// Tolvane repo: …", "Failed to create gitdir: …", "Failed to create Tolvane repo: …", "Failed to
// set workdir: …", "Failed to create initial commit: …", "Failed to open session worktree: …",
// "Session worktree is not a registered worktree of its project gitdir: <worktree>".
tolvane::Result<libgit::Repository> open_repo(const std::filesystem::path& gitdir, const std::string& worktree);

// "Tolvane Desktop" with the configured no-reply address, now.
tolvane::Result<libgit::Signature> signature();

// Holds INDEX_LOCK and one count of tolvane_git::INDEX_WRITES_IN_FLIGHT; dropping it lowers the count and then
// releases the lock.
class IndexWriteGuard {
public:
    explicit IndexWriteGuard(std::unique_lock<std::mutex> held);
    IndexWriteGuard(IndexWriteGuard&& other) noexcept;
    IndexWriteGuard& operator=(IndexWriteGuard&&) = delete;
    IndexWriteGuard(const IndexWriteGuard&) = delete;
    ~IndexWriteGuard();

private:
    std::unique_lock<std::mutex> held_;
    bool counted_ = true;
};
// Waits for INDEX_LOCK as long as needed; never fails.
IndexWriteGuard lock_index();

// `git_index_write`, and again when it failed on the index's lock (GIT_ELOCKED) and that lock
// was orphaned and swept (`tolvane_git::sweep_lock_if_orphaned`: a killed process left it), or no
// process owned it any more when the sweep looked: a git that let it go meanwhile (`git commit -a`
// renames it over the index as it ends) has written the index the write then replaces. Four writes
// at most. Every libgit2 index write of the app goes through it. libgit2's code; a lock left for a
// process that may own it adds to libgit2's last error "; <lock> is held by <name> (pid <pid>),
// which is still running: Tolvane left it in place, try again once it has finished".
int write_index(git_index* index);

// Called each time a write of `write_index` met the index's lock, before the sweep looks at it.
// Tests let the git holding it end here; the default does nothing.
extern tolvane::Hook<void()> on_index_lock_met;

// `write` (a libgit2 call that writes loose objects), and again, a few times at most, while it
// fails because the folder of a loose object was taken away between libgit2 making it and
// renaming the object's finished file into it: the end of git's repack (the app's upkeep, run
// while turns may end) removes every object folder its packing left empty. libgit2's code.
int write_past_removed_object_folders(const std::function<int()>& write);

// `write` (a libgit2 write of a ref, HEAD or the packed refs), and once more when it failed on a
// lock (GIT_ELOCKED, whose file libgit2 does not name) and an orphaned lock of the repository was
// swept (`tolvane_git::sweep_orphaned_locks`). libgit2's code; when it still fails on a lock and a
// lock was left for a process that may own it, libgit2's last error names that lock and its holder
// as `write_index` does.
int write_past_orphaned_locks(git_repository* repo, const std::function<int()>& write);

// `refs/heads/main`'s tip and its tree; none when missing, symbolic or unreadable, except that a
// read that failed for want of descriptors fails with its text (`for_want_of_descriptors`).
struct MainHead {
    git_oid id{};
    libgit::Tree tree;
};
tolvane::Result<std::optional<MainHead>> main_head(git_repository* repo);
// When a read of `repo` that failed with `failure` (libgit2's text) did for want of descriptors,
// the text to fail with: `failure` when it ends with the system's text. libgit2 answers an object in
// a pack it could not open as one it cannot find: such an object is looked for again by hand (loose,
// in the packs' indexes and pack files, in alternate stores), and the text is the system's for what
// could not be opened then, or `failure` and ": Too many open files" when the store holds it after
// all; one the store lacks is no shortage. An index libgit2 says "no longer exists" that stands
// and opens now (or fails to for want of a descriptor) was one it could not open: `failure` and
// ": Too many open files". Any other failure is one when the process cannot open a
// descriptor just after. Such a failure says nothing about the store, and an answer given as if the
// read had found nothing would be wrong. `repo` may be null: then no object is looked for.
std::optional<std::string> for_want_of_descriptors(git_repository* repo, std::string failure);
// The same for libgit2's failure `rc`, its text taken from libgit2's last error.
std::optional<std::string> for_want_of_descriptors(git_repository* repo, int rc);
// The same for a failure of libgit2's check that the store holds `ids` (its tree write answers an
// object it could not read, a pack it could not open, as "invalid object specified"): each is looked
// for again by hand, and the text to fail with is `failure` and ": Too many open files" when the
// store holds them all after all, or the system's text of a look that lacked a descriptor itself.
// None when one is missing (the store lacks it) or `ids` is empty.
std::optional<std::string> for_want_of_descriptors(git_repository* repo, std::string failure, const std::vector<git_oid>& ids);


// Errors: "Couldn't resolve <rev>: <libgit2>", "<rev> doesn't name a tree: <libgit2>".
tolvane::Result<libgit::Tree> revparse_tree(git_repository* repo, const std::string& revision);

// The full name of the ref HEAD resolves to ("HEAD" when detached). Error: "Repository HEAD is
// not on a branch".
tolvane::Result<std::string> checkpoint_ref(git_repository* repo);

// Any revision text (a unique id prefix included). Error: "Checkpoint '<id>' not found".
tolvane::Result<git_oid> resolve_short_id(git_repository* repo, const std::string& id);

// The commit an id text names: `resolve_short_id`, then the commit (libgit2's text when the id
// names a tree or a file rather than a commit).
tolvane::Result<libgit::Commit> checkpoint_commit(git_repository* repo, const std::string& id);

// The tree of a commit, given as the commit or by its id. Error: libgit2's text.
tolvane::Result<libgit::Tree> tree_of(const git_commit* commit);
tolvane::Result<libgit::Tree> tree_of(git_repository* repo, const git_oid& commit);
// The first parent's tree of `commit`: none when it has no parent, or its parent's tree cannot be
// read, unless for want of descriptors, which fails with the system's text (every file of the
// commit would pass for added).
tolvane::Result<libgit::Tree> first_parent_tree(git_repository* repo, const git_commit* commit);

// The fork point when it parses as an id and is `head` or an ancestor of it; else none. An
// ancestry that could not be read for want of descriptors fails with its text: the commits below a
// refused fork point would pass for the session's.
tolvane::Result<std::optional<git_oid>> valid_fork_point(git_repository* repo, const git_oid& head,
                                                         const std::optional<std::string>& fork_point);
// The valid fork point for HEAD, else `fallback`. A HEAD or an ancestry that could not be read for
// want of descriptors fails with its text.
tolvane::Result<std::optional<git_oid>> work_baseline(git_repository* repo, const std::optional<std::string>& fork_point,
                                                      std::optional<git_oid> fallback);

// Where HEAD and `main` last agreed: `main`'s tree and the merge base. None when HEAD is unborn or
// the empty baseline, or (with a warning) when `main` is missing or shares no history. A read that
// failed for want of descriptors fails with its text: none would answer the session as having
// nothing to save.
struct SavedBaseline {
    libgit::Tree main_tree;
    git_oid merge_base{};
};
tolvane::Result<std::optional<SavedBaseline>> saved_baseline(git_repository* repo);

// No parents and an empty tree; false when the tree cannot be loaded.
bool is_empty_baseline_commit(const git_commit* commit);
// Whether `main` of `gitdir` names a commit that is not the empty baseline (false on any failure).
bool main_has_real_baseline(const std::filesystem::path& gitdir);

// The skip-worktree bit (0x4000 of the extended flags): the entry stands for a file the work
// tree does not hold.
bool is_hidden(const git_index_entry& entry);

// Whether the work tree of `repo` keeps files' executable bits: its file system keeps permission
// bits (not FAT's or exFAT's, where every file reads as the mount says) and `core.filemode` is not
// set false. Where it does not, the bit is no part of what a file holds, as for git with
// core.filemode off. False for a bare repository.
bool keeps_executable_bits(git_repository* repo);

// `entry` given the file status `st` describes (git's 32-bit fields, cut as git cuts them), so
// that a snapshot trusts the entry without reading the file again.
void with_file_status(git_index_entry& entry, const struct stat& st);

}  // namespace checkpoint
