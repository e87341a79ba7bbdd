// The restore's libgit2 comparisons with the work tree, while files in it may change. libgit2
// hashes a file whose status differs from its index entry's with the size its walk measured: one
// that grew since reads past that size and fails the whole comparison ("error reading file for
// hashing"), one removed since fails to open (not found). Both are edits made while the restore
// looked (a log written to, a file saved or removed by the user or the agent), not a fault of the
// folder: the comparison runs again, up to four times in all; a file that changes under every one of
// those hashes (a log written to without pause) is then taken as its index entry holds it (flagged
// assume-valid in memory, which libgit2 neither hashes nor reports, once per such file, the flag
// taken off before this returns) and named in `held`. The restore never takes such a file for
// one it may write over unlooked: a path it replaces or takes away is checked against what it
// recorded right before (restore.h), so a file still changing stops the restore with its name.
//
// Thread-safety: as the restore's (restore.h): one repository handle, on the caller's thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ground/result.h"
#include "libgit/libgit.h"

namespace checkpoint {

// One comparison with the work tree: libgit2's call with these options (its progress callback and
// payload are this component's), answering libgit2's code.
using WorkTreeComparison = std::function<int(git_diff** out, const git_diff_options& options)>;

// `compare` run over `index` (the handle's own, as libgit2 compares the work tree with it) until it
// answers, as the header says. Errors: libgit2's text of the last failure; the paths held are
// added to `held` (libgit2's bytes) whether or not it answers.
tolvane::Result<libgit::Diff> compare_while_files_change(git_repository* repo, git_index* index,
                                                         git_diff_options options, const WorkTreeComparison& compare,
                                                         std::vector<std::string>& held);

}  // namespace checkpoint
