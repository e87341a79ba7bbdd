// What the History learns of each commit, remembered in the process so that the next listing of
// the same session reads none of it again. The History is listed after every turn, and each time
// it read every row's commit and tree afresh: with a long session that was most of its cost.
//
// Both memories are keyed by commit ids alone, and a commit's content (message, time, parents,
// tree) is fixed by its id, so a remembered answer is the answer a fresh read gives:
// - a commit's row facts: what the History row takes from the commit;
// - a row's saved judgement: whether `main` holds the row's content is decided by the row's commit,
//   `main`'s tip commit (which fixes `main`'s tree) and the merge base the judgement used; all
//   three are part of the key, so a moved `main`, a rewritten branch or a new checkpoint is judged
//   afresh. A judgement that failed is never remembered.
// A reference is never remembered: every listing reads the branch and `main` afresh.
//
// Thread-safety: every function may be called from any thread (a mutex guards each memory).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "libgit/libgit.h"

namespace checkpoint {

// What a History row takes from its commit.
struct RowFacts {
    git_oid tree{};
    unsigned parent_count = 0;
    git_oid first_parent{};                  // meaningful when `parent_count` > 0
    std::uint64_t timestamp = 0;             // committer time, 0 when before the epoch
    std::string body;                        // the message without its files trailer and trailing white space
    std::optional<std::uint32_t> file_count;  // the trailer's count
    bool hidden = false;                     // a machine-only commit or the empty first commit: no row
};

// A commit's committer time, 0 when before the epoch.
std::uint64_t commit_time(const git_commit* commit);

// The facts of `commit`, read once and then remembered; libgit2's error code when it cannot be read.
int row_facts(RowFacts& out, git_repository* repo, const git_oid& commit);
// The facts of a commit libgit2 has read (what `row_facts` gives, read the slow way).
RowFacts row_facts_of(const git_commit* commit);
// The facts of a commit with parents as git writes it, taken from its bytes (the fast way, which
// `row_facts` tries first); none for any other object, or one that cannot be read.
std::optional<RowFacts> facts_of_written_commit(git_repository* repo, const git_oid& commit);

// The remembered saved judgement of `row` against `main`'s tip with the merge base `base`.
std::optional<bool> recalled_judgement(const git_oid& row, const git_oid& main, const git_oid& base);
void remember_judgement(const git_oid& row, const git_oid& main, const git_oid& base, bool saved);
// Whether a judgement of `row` against `main`'s tip is remembered, with whatever merge base.
bool judged_before(const git_oid& row, const git_oid& main);

// Forgets everything (for tests and benchmarks that compare the remembered with the fresh).
void forget_history_memory();

}  // namespace checkpoint
