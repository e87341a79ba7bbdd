// The merge preview: before a Save or an Update the window asks what merging the session and the
// folder's `main` would do. `compute_merge_preview` answers whether the folder moved on since the
// session took it in (`behind`), whether the merge would finish without the user (`clean`) and,
// per conflicted path, its shape and whether a Save or an Update settles it by itself (binary and
// modify/delete conflicts keep the session's version). It runs the same trial merge a Save runs
// ("merge-tree --write-tree -z"), which writes objects only: no ref, branch, index or work tree
// changes. The folder's revision and whether the session already holds it are read from the
// object store, and the git programs (`rev-parse`, `merge-base`) asked only when the store cannot
// tell, so that a failure is named in git's words. `compute_drafts_merge_preview` first records the session worktree's unsaved edits as a
// "Drafts" commit no ref names, under the worktree's lock, and previews that commit.
//
// Thread-safety: every function may be called from any thread; both previews block on git and the
// object store, so they run on pool threads. `compute_merge_preview` takes no lock;
// `compute_drafts_merge_preview` holds the worktree's lock (the gitdir's main lock for a folder
// outside the session folders) while the drafts commit is written, and releases it before the
// merge preview starts.
//
// Errors: "Couldn't read the folder's revision: <git>", "Couldn't compare the session with the
// folder: <git>", the trial merge's texts unchanged, the content reads' texts unchanged
// ("Failed to open the project repository: ...", "Failed to read the merged tree ...", "Failed to
// open the object database: ..."), "Couldn't read the previewed conflict content: <failure>" when
// the reading task ends abnormally; drafts: `draft_commit`'s text, "Folder too large to snapshot"
// over the snapshot budget, or the lock work's failure text.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ground/result.h"
#include "sessions/conflicts.h"

namespace tolvane_git {
struct ProjectGit;
}

namespace sessions {

struct PreviewConflict {
    std::string path;  // git's bytes
    bool settled = false;  // binary and modify/delete
    ConflictShape shape = ConflictShape::Text;
    bool operator==(const PreviewConflict&) const = default;
};

struct MergePreview {
    std::string target;  // main's tip when the preview ran (HEAD of the private repository)
    std::vector<PreviewConflict> conflicts;  // ascending byte order, each path once
    bool behind = false;
    bool clean = false;
    bool operator==(const MergePreview&) const = default;
};

// {"behind","clean","conflicts":[{"path","settled","shape"}],"target"}, keys in that order; a
// path that is not well-formed UTF-8 is shown with U+FFFD.
nlohmann::json to_json(const MergePreview& preview);

// One conflict as the preview lists it: a shape of none ("cannot tell") is a text conflict that is
// not settled.
PreviewConflict preview_conflict(const std::string& path, const std::optional<ConflictShape>& shape);

// Previews merging `revision` (a branch name or a full commit id) into `main`. `git` is the
// workspace's private repository with the workspace folder as work tree.
tolvane::Result<MergePreview> compute_merge_preview(const tolvane_git::ProjectGit& git, const std::string& revision);

// Records `worktree` as a drafts commit (`checkpoint::draft_commit`) under the lock
// `with_index_lock` chooses, then previews that commit's full id.
tolvane::Result<MergePreview> compute_drafts_merge_preview(const tolvane_git::ProjectGit& git,
                                                           const std::string& worktree);

}  // namespace sessions
