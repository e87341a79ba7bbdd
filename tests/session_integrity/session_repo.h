// A session of a real private repository for the integrity tests: the workspace of
// `checkpoint_fixture::Workspace` with one session worktree on `session/x-abc123`, a git identity
// for the test's own commits, and the session target the run takes. Header only, so the test
// files that share it add no source of their own to their batch.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "sessions/integrity/report.h"
#include "support/files.h"

namespace integrity_fixture {

namespace fs = std::filesystem;

inline constexpr const char* SESSION_BRANCH = "session/x-abc123";

class SessionRepo {
public:
    SessionRepo();

    checkpoint_fixture::Workspace& workspace() { return workspace_; }
    const checkpoint_fixture::Workspace& workspace() const { return workspace_; }
    const fs::path& worktree() const { return worktree_; }
    // The target of the session, named `name`.
    sessions::integrity::SessionTarget target(const std::string& name = "S") const;

    // git in the worktree, which must succeed; its trimmed output.
    std::string git(const std::vector<std::string>& args) const;
    // git in the worktree that may fail.
    checkpoint_fixture::GitRun try_git(const std::vector<std::string>& args) const;
    // Writes the file (relative to `root`, the worktree by default), adds and commits it there;
    // the new HEAD.
    std::string commit_file(const std::string& path, const std::string& content, const std::string& message,
                            const fs::path& root = {}) const;
    // The session branch's tip.
    std::string tip() const;
    // What HEAD names: "refs/heads/..." or "detached".
    std::string head_ref() const;
    // Leaves the worktree in a merge stopped on a conflict in `a.txt`: the session holds "ours",
    // the branch `other` "theirs" and a second commit adding `b.txt`. Answers the session's tip.
    std::string start_conflicted_merge() const;

private:
    checkpoint_fixture::Workspace workspace_;
    fs::path worktree_;
};

inline SessionRepo::SessionRepo() {
    // The test's own commits need an identity; the app's git children bring their own.
    testing_support::write_file(workspace_.root() / "gitconfig",
                                "[user]\n\tname = Test\n\temail = test@example.invalid\n");
    worktree_ = workspace_.add_session("x-abc123");
}

inline sessions::integrity::SessionTarget SessionRepo::target(const std::string& name) const {
    return sessions::integrity::SessionTarget{workspace_.gitdir(), workspace_.folder().string(), SESSION_BRANCH,
                                            worktree_.string(), name};
}

inline std::string SessionRepo::git(const std::vector<std::string>& args) const {
    return checkpoint_fixture::must_git(args, worktree_);
}

inline checkpoint_fixture::GitRun SessionRepo::try_git(const std::vector<std::string>& args) const {
    return checkpoint_fixture::git(args, worktree_);
}

inline std::string SessionRepo::commit_file(const std::string& path, const std::string& content,
                                            const std::string& message, const fs::path& root) const {
    const fs::path where = root.empty() ? worktree_ : root;
    testing_support::write_file(where / path, content);
    checkpoint_fixture::must_git({"add", "--", path}, where);
    checkpoint_fixture::must_git({"commit", "-q", "-m", message}, where);
    return checkpoint_fixture::must_git({"rev-parse", "HEAD"}, where);
}

inline std::string SessionRepo::tip() const {
    return workspace_.git_dir({"rev-parse", std::string("refs/heads/") + SESSION_BRANCH});
}

inline std::string SessionRepo::head_ref() const {
    const auto symbolic = try_git({"symbolic-ref", "-q", "HEAD"});
    return symbolic.ok ? symbolic.out : "detached";
}

inline std::string SessionRepo::start_conflicted_merge() const {
    commit_file("a.txt", "base\n", "base");
    git({"checkout", "-q", "-b", "other"});
    commit_file("a.txt", "theirs\n", "theirs");
    commit_file("b.txt", "more\n", "more");
    git({"checkout", "-q", SESSION_BRANCH});
    const std::string ours = commit_file("a.txt", "ours\n", "ours");
    EXPECT_FALSE(try_git({"merge", "-q", "other"}).ok);
    return ours;
}

}  // namespace integrity_fixture
