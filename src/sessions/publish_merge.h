// The tree-level merge behind a Save and a merge preview, and the settling of its conflicts.
//
// `compute_publish_merge` runs git's "merge-tree --write-tree -z" (git 2.38 or newer): git writes
// the merged tree, conflict markers included, into the object store and prints its id, the
// unmerged entries of the conflicted paths and its informational messages. No work tree, index or
// ref changes. The rest of this header reads that result: the conflicted paths, whether git
// reported a conflict without an entry, which conflicts only one side kept, and the settling of
// every conflict that cannot be merged as text by keeping the session's version (the publish merge
// names `main` first and the session second, so the session is stage 3, "theirs"). Text conflicts
// are never settled here; the caller gathers them as `ConflictFile` records (sessions/conflicts.h).
//
// Paths are git's bytes, unchanged, from end to end.
//
// Thread-safety: every function may be called from any thread and takes no lock. The Save calls
// `compute_publish_merge` while it holds the main-branch and worktree locks; the preview calls it
// without locks. `compute_publish_merge` blocks on git and `write_settled_tree` on the object
// store: both belong on pool threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "sessions/conflicts.h"
#include "sessions/merge_state.h"
#include "tolvane_git/runner.h"

namespace sessions {

// One informational message of a merge: the paths it names and git's short description of it
// ("CONFLICT (contents)", "Auto-merging", ...).
struct MessageConflict {
    std::vector<std::string> paths{};
    std::string description{};
    bool operator==(const MessageConflict&) const = default;
};

// The result of git's tree-level merge.
struct PublishMerge {
    std::string tree{};                               // 40 or 64 hexadecimal digits, as git printed them
    std::vector<UnmergedEntry> records{};             // conflicted entries in git's order; empty when clean
    std::vector<MessageConflict> message_conflicts{};  // the informational section, parsed
    std::string messages{};                           // its non-empty fields joined with " | " (for logs)
    bool clean = false;                               // git exited with status 0
    // The paths at which git's merged tree held an entry with no object (mode 0 or the null id), in
    // the order met: git 2.39 writes one for a file it moves aside ("<path>~<side>") from a folder
    // the other side renamed, and the file is in no tree of the merge. `tree` is git's without them.
    std::vector<std::string> lost{};

    // The paths of `records`, ascending byte-wise, each once.
    std::vector<std::string> conflicted_paths() const;
    // False when clean. True when no record came back, or when a message whose description
    // begins with "CONFLICT" names a path that has no record (or names no path at all).
    bool has_conflict_without_records() const;
    // True when git reports a file on one side standing where the other side has a folder
    // ("CONFLICT (file/directory)"): git moved one of them aside to a name of its own
    // ("<path>~<side>"), which no user or agent made, so no settling or text resolution of the
    // recorded entries can complete such a merge. True too when one conflicted path lies beneath
    // another (a side's folder carried into a folder the other side renamed, where a file of its
    // name stands: git reports only where the files went, and has no entry to show beneath it).
    // True too when git lost an entry (`lost`).
    bool has_file_against_folder() const;
    bool operator==(const PublishMerge&) const = default;
};

// Reads git's "-z" message section: a count N (white space around it ignored, one optional "+",
// decimal digits fitting 64 bits), N paths (unchanged), the description (unchanged), the message.
// An empty count field, a count that is not such a number, or a description that would lie past
// the last field ends the reading; the messages read until then are kept (a final message whose
// text is missing included). Never fails.
std::vector<MessageConflict> parse_message_conflicts(const std::vector<std::string>& fields);

// Runs "merge-tree", "--write-tree", "-z", `ours`, `theirs` once through
// `tolvane_git::git_reporting` with the handle's gitdir and work tree. A non-zero exit is a
// conflicted merge, not a failure, as long as the first field is a tree id. git writes its objects
// into a folder of the merge's own in the store's objects folder ("tmp_objdir-merge-*", removed on
// the way out; one a killed merge left is removed by the next merge, or by git's prune); they enter
// the store only once read, blobs first and each tree after the trees beneath it, and a tree that
// held an entry with no object is written again without it (`lost`), so no tree the store holds
// names the null id or mode 0. The merged objects stand in the store when the answer comes.
// Errors: "Failed to open the project repository: <libgit2>" (or ": no object store"); "Failed to
// make the merge's object folder: <reason>"; the runner's text unchanged (git unavailable, start
// failure, time-out); "git merge-tree failed: " followed by git's error output (or, when that is
// empty, its standard output), trimmed, when no tree id comes first (a revision that does not
// exist, a git without "--write-tree"); "Failed to read the merged objects: <libgit2>", "Failed to
// read the merged tree: <libgit2>", "Failed to write the merged tree again: <libgit2>", "Failed to
// keep the merged object <id>: <reason>" when they cannot enter the store, the reason "it was removed
// from the merge's object folder meanwhile" where another program took one from there before it
// entered the store (a plain `git prune` takes every "tmp_" folder of the store, held or not): the
// merge then answers no tree, rather than one naming an object the store lacks.
// Called with the merge's object folder once git's merge ended, before what it wrote enters the
// store; does nothing. Tests set it to do what another program would there (the agent's `git prune`).
extern tolvane::Hook<void(const std::filesystem::path& folder)> merge_objects_written;

tolvane::Result<PublishMerge> compute_publish_merge(const tolvane_git::ProjectGit& git, const std::string& ours,
                                                    const std::string& theirs);

// What the settled tree holds at one settled path.
namespace settlement {
// The session's version: the stage-3 entry's mode (octal text as git wrote it) and blob id.
struct Keep {
    std::string mode{};
    std::string oid{};
    bool operator==(const Keep&) const = default;
};
// The session has no file there: the path is absent from the settled tree.
struct Remove {
    bool operator==(const Remove&) const = default;
};
}  // namespace settlement
using Settlement = std::variant<settlement::Keep, settlement::Remove>;

struct SettledPath {
    std::string path{};
    Settlement settlement{};
    // A name git moved one side of a conflict of two kinds of entry to ("<path>~<side>"): removed
    // from the merge, and named to nobody, as the path itself is settled.
    bool moved_aside = false;
    bool operator==(const SettledPath&) const = default;
};

// Both lists follow `conflicted_paths()`.
struct SettlingOutcome {
    std::vector<SettledPath> settled{};   // binary and modify/delete conflicts, the session's version kept
    std::vector<std::string> unsettled{};  // text conflicts, and paths whose merged content cannot be judged
    bool operator==(const SettlingOutcome&) const = default;
};

// Asks `conflict_shape` for each conflicted path: `Binary` and `ModifyDelete` are settled (`Keep`
// with the path's first record of the session's stage, 3 when the session is "theirs" as in a
// Save, 2 when it is "ours" as in a Pull; else `Remove`) and logged at info level "Auto-resolved an
// unmergeable conflict in <path> by keeping the session's version"; `Text` and no answer are left
// for the user. A conflict of two kinds of entry at one path ("CONFLICT (distinct modes)": a file
// and a link, say), which git records with one side moved aside to "<path>~<side>", is settled at
// the path with the session's version from either name, and the moved-aside name is removed
// (`moved_aside`). Pure apart from the log line.
SettlingOutcome settle_publish_conflicts(const PublishMerge& merge, const StageMasks& masks,
                                         const std::map<std::string, ConflictBlob>& blobs,
                                         const std::map<std::string, bool>& side_binaries,
                                         SessionSide session = SessionSide::Theirs);

// The merged tree `tree_id` with every settled path set to the session's version (`Keep`: an entry
// of that mode and blob replaces what the tree held; `Remove`: the path is taken out when present),
// built in an in-memory index and written to `gitdir`'s object store; answers the new tree's id,
// full lower-case hexadecimal. Writes no ref, no index file and no work tree.
// Errors: "Failed to open the project repository: <libgit2>"; libgit2's text alone when the tree
// id does not parse, the tree is missing, the in-memory index cannot be made or a settled id does
// not parse; "Failed to read the merged tree into an index: <libgit2>"; "Unreadable file mode
// <mode> for <path>: <reason>" (reason "it is empty", "'<c>' is not an octal digit" or "it is too
// large"); "Failed to settle <path>: <libgit2>"; "Failed to settle the deletion of <path>:
// <libgit2>"; "Failed to write the settled merge tree: <libgit2>".
tolvane::Result<std::string> write_settled_tree(const std::filesystem::path& gitdir, const std::string& tree_id,
                                                const std::vector<SettledPath>& settled);

}  // namespace sessions
