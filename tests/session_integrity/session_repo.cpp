// The integrity tests' session on a real private repository.
#include "session_integrity/session_repo.h"

#include <gtest/gtest.h>

#include "support/files.h"

namespace integrity_fixture {

SessionRepo::SessionRepo() {
    // The test's own commits need an identity; the app's git children bring their own.
    testing_support::write_file(workspace_.root() / "gitconfig",
                                "[user]\n\tname = Test\n\temail = test@example.invalid\n");
    // The name has to agree with the end of SESSION_BRANCH, the constant by which the other
    // methods address the branch.
    worktree_ = workspace_.add_session("x-abc123");
}

session_integrity::SessionTarget SessionRepo::target(const std::string& name) const {
    return session_integrity::SessionTarget{workspace_.gitdir(), workspace_.folder().string(), SESSION_BRANCH,
                                            worktree_.string(), name};
}

std::string SessionRepo::git(const std::vector<std::string>& args) const {
    return checkpoint_fixture::must_git(args, worktree_);
}

checkpoint_fixture::GitRun SessionRepo::try_git(const std::vector<std::string>& args) const {
    return checkpoint_fixture::git(args, worktree_);
}

// Each step must succeed, and git refuses a commit without changes, so the content has to differ
// from what is already committed at that path.
std::string SessionRepo::commit_file(const std::string& path, const std::string& content, const std::string& message,
                                     const fs::path& root) const {
    const fs::path where = root.empty() ? worktree_ : root;
    testing_support::write_file(where / path, content);
    checkpoint_fixture::must_git({"add", "--", path}, where);
    checkpoint_fixture::must_git({"commit", "-q", "-m", message}, where);
    return checkpoint_fixture::must_git({"rev-parse", "HEAD"}, where);
}

std::string SessionRepo::tip() const {
    // Asks for the branch by its full ref name, so the answer does not depend on where HEAD is.
    return workspace_.git_dir({"rev-parse", std::string("refs/heads/") + SESSION_BRANCH});
}

std::string SessionRepo::head_ref() const {
    // On a detached HEAD this command fails quietly, which is an expected answer here, hence
    // try_git.
    const auto symbolic = try_git({"symbolic-ref", "-q", "HEAD"});
    return symbolic.ok ? symbolic.out : "detached";
}

std::string SessionRepo::start_conflicted_merge() const {
    commit_file("a.txt", "base\n", "base");
    // Branches off after the base commit, so both sides change the same line of `a.txt` from a
    // common ancestor and the merge must conflict.
    git({"checkout", "-q", "-b", "other"});
    commit_file("a.txt", "theirs\n", "theirs");
    commit_file("b.txt", "more\n", "more");
    git({"checkout", "-q", SESSION_BRANCH});
    const std::string ours = commit_file("a.txt", "ours\n", "ours");
    // A conflicted merge makes no commit, so `ours` is still the session's tip afterwards.
    EXPECT_FALSE(try_git({"merge", "-q", "other"}).ok);
    return ours;
}

}  // namespace integrity_fixture
