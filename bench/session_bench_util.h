// What the session benchmarks share: git with a fixed identity, and the user's folder committed
// onto `main` with a session worktree of it, as the app makes them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "private_folders/private_folders.h"
#include "process/process.h"

namespace bench::sessions {

// No automatic gc: a detached repack would change the store under the benchmark.
inline bool git(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv{"git", "-c", "gc.auto=0", "-c", "user.name=Bench", "-c",
                                  "user.email=bench@example.invalid"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = process::run(process::Options{.argv = argv});
    if (!run || !run->status.success()) return false;
    if (out) *out = run->out;
    return true;
}

// `folder` (its files already written) committed onto `main` of the private repository at
// `gitdir`, and a session worktree of that commit. Answers the worktree, or empty on failure.
inline std::filesystem::path commit_with_session(const std::filesystem::path& folder,
                                                 const std::filesystem::path& gitdir) {
    const std::vector<std::string> on_folder{"--git-dir", gitdir.string(), "--work-tree", folder.string()};
    auto with = [&](std::vector<std::string> args) {
        std::vector<std::string> all = on_folder;
        all.insert(all.end(), args.begin(), args.end());
        return all;
    };
    if (!git(with({"add", "-A"})) || !git(with({"commit", "-q", "-m", "Sync folder state"}))) return {};
    auto sessions = private_folders::sessions_dir(folder.native());
    if (!sessions) return {};
    const std::filesystem::path worktree = *sessions / "session-00000000-0000-4000-8000-000000000000";
    if (!git({"--git-dir", gitdir.string(), "worktree", "add", "-q", "-b", "session/bench-abc123", worktree.string(),
              "main"}))
        return {};
    return worktree;
}

}  // namespace bench::sessions
