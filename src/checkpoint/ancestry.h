// The two ancestry questions every change status and History asks of a session's tip, remembered
// in the process: the merge base of the tip and `main`, and whether the tip descends from the
// session's fork point. libgit2 answers each by walking the session's commits down to `main`,
// reading every commit object, so a fresh answer costs more with every turn of a long session
// (about 10 ms per thousand commits, each time, as every call opens the repository afresh).
//
// A commit's ancestry never changes (its id is a hash of its parents' ids), so an answer kept
// under the repository and the two commit ids stays true. And a commit of one parent inherits
// its parent's answer, which is what every checkpoint is: a new tip's answer comes from its
// parent's in one commit look-up, or, when the checkpoint tells of it (`note_new_commit`), with
// none. The rules, for a commit `c` whose only parent is `p`:
// - `c` descends from `f` exactly when `p` is `f` or descends from it;
// - when the merge base of `p` and `m` is one commit `b` other than `p`, the merge base of `c` and
//   `m` is `b` too (were `c` an ancestor of `m`, `p` would be one, and `p` itself the base).
// Only a single merge base is kept, so where histories cross (several bases) every answer is
// libgit2's own, as before. An answer libgit2 failed to give is never kept.
//
// Thread-safety: every function may be called from any thread (one mutex guards the memory).
#pragma once

#include "libgit/libgit.h"

namespace checkpoint {

// `git_merge_base(out, repo, &head, &main)`, remembered: the same return code and base.
int merge_base_of(git_oid* out, git_repository* repo, const git_oid& head, const git_oid& main);

// `git_graph_descendant_of(repo, &commit, &ancestor)`, remembered: 1, 0 or libgit2's error code.
int descends_from(git_repository* repo, const git_oid& commit, const git_oid& ancestor);

// Tells of a commit just made on `parent` alone, so the answers `parent` has pass to `child`.
void note_new_commit(git_repository* repo, const git_oid& parent, const git_oid& child);

// Forgets every answer (for tests that compare the remembered with the fresh).
void forget_ancestry();

}  // namespace checkpoint
