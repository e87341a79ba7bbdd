// What a session still has to save and what it changed since it started, and the line diff of one
// file of either list, each measured against a fresh snapshot of the worktree.
#include "checkpoint/status.h"

#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "checkpoint/files.h"
#include "checkpoint/line_diff.h"
#include "checkpoint/repo.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/trees.h"
#include "checkpoint/unfinished_writes.h"
#include "ground/utf8.h"
#include "logging/logging.h"

namespace checkpoint {
namespace {

constexpr const char* LOG_TARGET = "tolvane_desktop_lib::checkpoint";

// The raw tree is wrapped only after a successful lookup, so the returned handle owns it and a
// failure leaves nothing to free.
tolvane::Result<libgit::Tree> tree_by_id(git_repository* repo, const git_oid& id) {
    git_tree* raw = nullptr;
    if (int rc = git_tree_lookup(&raw, repo, &id); rc < 0) return tolvane::fail(libgit::error_text(rc));
    return libgit::Tree(raw);
}

// The status walk as a tree; none when the worktree went away during it.
tolvane::Result<std::optional<libgit::Tree>> status_snapshot(git_repository* repo, const std::string& worktree) {
    // Three answers leave here: a tree, an empty optional when the worktree vanished, or an error.
    // Callers must test the result first and the optional second.
    auto outcome = snapshot_tree(repo);
    if (!outcome) {
        // A vanished worktree is told from a real failure only by PATH_VANISHED standing somewhere
        // in the error text, so rewording that text would turn a closed session into a reported
        // error.
        if (outcome.error().find(PATH_VANISHED) != std::string::npos) {
            logging::debug(LOG_TARGET, "session_change_status skipped \u2014 worktree vanished mid-snapshot: " + worktree);
            return std::optional<libgit::Tree>{};
        }
        return tolvane::fail(outcome.error());
    }
    // Must come before `outcome->tree` is read: every kind other than `tree` is answered as a
    // folder too large.
    if (outcome->kind != SnapshotOutcome::Kind::tree) {
        logging::warn(LOG_TARGET, "session_change_status: snapshot over budget for " + utf8::debug_quoted(worktree));
        return tolvane::fail(FOLDER_TOO_LARGE);
    }
    auto tree = tree_by_id(repo, outcome->tree);
    if (!tree) return tolvane::fail(tree.error());
    return std::optional<libgit::Tree>(std::move(tree).value());
}

// The files of `changed` whose change `main` (tree `main_tree`) still lacks against `snapshot`:
// each file's names as `main` knows them are compared between `main` and the snapshot, and a
// file stays when any of them still differs there.
tolvane::Result<std::vector<CheckpointFile>> changes_the_workspace_lacks(git_repository* repo, SavedBase& base,
                                                                         const git_tree* main_tree,
                                                                         const git_tree* snapshot,
                                                                         const std::vector<CheckpointFile>& changed) {
    // Runs parallel to `changed`: entry i holds the names of file i, one or two of them, and the
    // flags built below rely on that order. `all_names` is the same names flattened, so that one
    // tree comparison serves all the files.
    std::vector<std::vector<std::string>> names_of_file;
    std::vector<std::string> all_names;
    for (const CheckpointFile& file : changed) {
        std::vector<std::string> names;
        auto name = base.name_in_main(repo, main_tree, snapshot, file.path);
        if (!name) return tolvane::fail(name.error());
        names.push_back(std::move(name).value());
        // A rename counts under both names. If the session renamed a.txt to b.txt and `main` has
        // since gained the same b.txt but still has a.txt, the old name differs and the file stays
        // listed.
        if (file.previous_path) {
            auto previous = base.name_in_main(repo, main_tree, snapshot, *file.previous_path);
            if (!previous) return tolvane::fail(previous.error());
            names.push_back(std::move(previous).value());
        }
        all_names.insert(all_names.end(), names.begin(), names.end());
        names_of_file.push_back(std::move(names));
    }
    // An empty list of paths compares the whole trees, which is how `drafts_in` uses this call. It
    // never gets here with an empty `changed`, because it returns earlier in that case.
    auto still_differ = changed_files_at_paths(repo, main_tree, snapshot, all_names);
    if (!still_differ) return tolvane::fail(still_differ.error());
    const std::set<std::string> differing = every_name(*still_differ);
    std::vector<bool> keep;
    keep.reserve(changed.size());
    for (const auto& names : names_of_file) {
        bool any = false;
        for (const std::string& name : names) any = any || differing.count(name) > 0;
        keep.push_back(any);
    }
    return keep_by_flags(changed, keep);
}

// A session file diff's handle and its fresh snapshot of the worktree; no tree when the worktree
// went away during the walk.
struct SnapshotView {
    // Members are destroyed in reverse order, so the tree is freed before the repository it was
    // read from. Keep `repo` declared first.
    libgit::Repository repo;
    std::optional<libgit::Tree> tree;
};
tolvane::Result<SnapshotView> snapshot_view(const std::filesystem::path& gitdir, const std::string& worktree) {
    libgit::init();
    // Done before the snapshot, so that the tree records the worktree as it stands after the
    // put-back. A failure ends the call instead of measuring the folder as it is.
    if (auto back = put_back_unfinished_writes(gitdir, worktree); !back) return tolvane::fail(back.error());
    auto repo = open_repo(gitdir, worktree);
    if (!repo) return tolvane::fail(repo.error());
    auto snapshot = worktree_snapshot(repo->get());
    if (!snapshot) return tolvane::fail(snapshot.error());
    return SnapshotView{std::move(repo).value(), std::move(snapshot).value()};
}

}  // namespace

nlohmann::ordered_json json_of(const SessionChangeStatus& status) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["drafts"] = json_of(status.drafts);
    out["session_work"] = json_of(status.session_work);
    out["baseline_pending"] = status.baseline_pending;
    return out;
}

// Two steps: list what differs between the merge base and the snapshot, then drop what `main`
// already has. Example: the session changed a and b, and `main` has since received the same a;
// `changed` is {a, b} and `files` is {b}.
tolvane::Result<std::optional<Drafts>> drafts_in(git_repository* repo, const git_tree* snapshot) {
    auto found = saved_baseline(repo);
    if (!found) return tolvane::fail(found.error());
    // Having no saved baseline is a normal state, not an error, and callers must handle the empty
    // optional.
    if (!*found) return std::optional<Drafts>{};
    std::optional<SavedBaseline>& saved = *found;
    auto base = saved_base(repo, saved->merge_base);
    if (!base) return tolvane::fail(base.error());
    auto changed = changed_files_at_paths(repo, base->tree(), snapshot, {});
    if (!changed) return tolvane::fail(changed.error());
    Drafts drafts;
    drafts.base = saved->merge_base;
    drafts.changed = std::move(changed).value();
    // `main` unmoved since the merge base: everything the session changed is still missing there.
    if (drafts.changed.empty() || git_oid_equal(git_tree_id(base->tree()), git_tree_id(saved->main_tree.get()))) {
        // Copied, not moved, because `session_change_status` may still take `changed` as the
        // session's work. The test above compares tree ids, so a `main` that gained commits but
        // has the same content also ends here.
        drafts.files = drafts.changed;
        return std::optional<Drafts>(std::move(drafts));
    }
    auto lacking = changes_the_workspace_lacks(repo, *base, saved->main_tree.get(), snapshot, drafts.changed);
    if (!lacking) return tolvane::fail(lacking.error());
    drafts.files = std::move(lacking).value();
    return std::optional<Drafts>(std::move(drafts));
}

tolvane::Result<SessionChangeStatus> session_change_status(const std::string& worktree,
                                                           const std::filesystem::path& gitdir,
                                                           const std::optional<std::string>& fork_point) {
    libgit::init();
    // Checked before anything is put back or opened, so a session whose folder is gone gets the
    // empty status and no error.
    if (!files::is_folder(worktree)) return SessionChangeStatus{};
    if (auto back = put_back_unfinished_writes(gitdir, worktree); !back) return tolvane::fail(back.error());
    auto repo = open_repo(gitdir, worktree);
    if (!repo) {
        // The folder can disappear after the first check. If it still stands, the failure to open
        // is real and is reported; otherwise it is treated like a missing worktree.
        if (files::is_folder(worktree)) return tolvane::fail(repo.error());
        logging::debug(LOG_TARGET, "session_change_status skipped \u2014 worktree torn down before open: " + worktree);
        return SessionChangeStatus{};
    }
    auto snapshot = status_snapshot(repo->get(), worktree);
    if (!snapshot) return tolvane::fail(snapshot.error());
    if (!*snapshot) return SessionChangeStatus{};
    // Borrowed from `snapshot`, which has to stay alive and unmoved until the last comparison
    // below.
    const git_tree* tree = (*snapshot)->get();

    auto drafts = drafts_in(repo->get(), tree);
    if (!drafts) return tolvane::fail(drafts.error());
    SessionChangeStatus status;
    std::optional<git_oid> fallback;
    if (*drafts) {
        // The merge base is kept as the fallback start, and only `files` is moved out, which
        // leaves `changed` intact for the shortcut below.
        fallback = (*drafts)->base;
        status.drafts = std::move((*drafts)->files);
    }
    auto found_start = work_baseline(repo->get(), fork_point, fallback);
    if (!found_start) return tolvane::fail(found_start.error());
    if (const std::optional<git_oid>& start = *found_start) {
        // `fallback` is set only when `drafts` holds a value, so testing it first is what allows
        // `(*drafts)->changed` to be read.
        if (fallback && git_oid_equal(&*start, &*fallback)) {
            // Measured from the merge base, as the drafts were: the same comparison of the same
            // two trees, already made.
            status.session_work = std::move((*drafts)->changed);
            return status;
        }
        // The start is another commit than the merge base, or there are no drafts, so the two
        // lists can differ: work is measured from `start`, drafts from the merge base.
        auto work = diff_baseline_to_tree(repo->get(), *start, tree);
        if (!work) return tolvane::fail(work.error());
        status.session_work = std::move(work).value();
    }
    return status;
}

tolvane::Result<std::vector<DiffLine>> get_session_changes_file_diff(const std::filesystem::path& gitdir,
                                                                     const std::string& worktree,
                                                                     const std::optional<std::string>& fork_point,
                                                                     const std::string& file_path) {
    auto view = snapshot_view(gitdir, worktree);
    if (!view) return tolvane::fail(view.error());
    if (!view->tree) return std::vector<DiffLine>{};
    git_repository* repo = view->repo.get();
    const git_tree* now = view->tree->get();

    std::optional<git_oid> fallback;
    // Only the merge base is needed here, so the baseline is read directly and the comparisons of
    // `drafts_in` are skipped. The fallback has to be chosen as in `session_change_status`, or the
    // diff would start from another commit than the list it belongs to.
    auto saved = saved_baseline(repo);
    if (!saved) return tolvane::fail(saved.error());
    if (*saved) fallback = (*saved)->merge_base;
    auto found_start = work_baseline(repo, fork_point, fallback);
    if (!found_start) return tolvane::fail(found_start.error());
    const std::optional<git_oid>& start = *found_start;
    if (!start) return std::vector<DiffLine>{};
    auto before = tree_of(repo, *start);
    if (!before) return tolvane::fail(before.error());

    const MaybeEntry old_entry = entry_at(before->get(), file_path);
    const MaybeEntry new_entry = entry_at(now, file_path);
    // A path found on one side only goes on to the diff as an added or a deleted file; one found
    // on neither has no lines to show.
    if (!old_entry && !new_entry) return std::vector<DiffLine>{};
    // Equal blob ids mean equal bytes, so a change of mode alone gives an empty diff.
    if (old_entry && new_entry && git_oid_equal(&old_entry->id, &new_entry->id)) return std::vector<DiffLine>{};
    return diff_paths_between_trees(repo, before->get(), file_path, now, file_path);
}

tolvane::Result<std::vector<DiffLine>> get_session_draft_file_diff(const std::filesystem::path& gitdir,
                                                                   const std::string& worktree,
                                                                   const std::string& file_path) {
    auto view = snapshot_view(gitdir, worktree);
    if (!view) return tolvane::fail(view.error());
    if (!view->tree) return std::vector<DiffLine>{};
    git_repository* repo = view->repo.get();
    const git_tree* now = view->tree->get();

    // The list is worked out again from this snapshot, both to confirm that the file is still a
    // draft and to learn its earlier name.
    auto drafts = drafts_in(repo, now);
    if (!drafts) return tolvane::fail(drafts.error());
    if (!*drafts) return std::vector<DiffLine>{};
    // Points into `(*drafts)->files`, so that vector must not be moved or changed while `draft` is
    // in use.
    const CheckpointFile* draft = nullptr;
    for (const CheckpointFile& file : (*drafts)->files) {
        if (file.path == file_path) {
            draft = &file;
            break;
        }
    }
    // Also the answer for a file the session changed but `main` already has, since `files` leaves
    // it out.
    if (!draft) return std::vector<DiffLine>{};
    // For a.txt renamed to b.txt, the base is read at a.txt and the snapshot at b.txt. Using b.txt
    // for both would show the whole file as added.
    const std::string old_path = draft->previous_path.value_or(file_path);
    // The old side is the merge base and not the current `main`, so edits made on `main` since
    // then don't appear as lines the session removed.
    auto base = tree_of(repo, (*drafts)->base);
    if (!base) return tolvane::fail(base.error());
    return diff_paths_between_trees(repo, base->get(), old_path, now, file_path);
}

}  // namespace checkpoint
