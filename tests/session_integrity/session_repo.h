// A session of a real private repository for the integrity tests: the workspace of
// `checkpoint_fixture::Workspace` with one session worktree on `session/x-abc123`, a git identity
// for the test's own commits, and the session target the run takes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "session_integrity/report.h"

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
    session_integrity::SessionTarget target(const std::string& name = "S") const;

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

}  // namespace integrity_fixture
