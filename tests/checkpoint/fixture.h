// A folder with its private repository made the way the app makes it (bare, `main` with an empty
// "Initial commit", reflogs on), in a temporary HOME with a current account and an application
// state, git's global configuration pointed at an empty file of the test's own; session worktrees
// added with git as session creation will add them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/command_call.h"
#include "support/temp_home.h"

namespace checkpoint_fixture {

namespace fs = std::filesystem;

// One run of `git` (argv after "git"): exit success and the trimmed standard output.
struct GitRun {
    bool ok = false;
    std::string out;
    std::string err;
};
GitRun git(const std::vector<std::string>& args, const fs::path& cwd = {});
// `git` that must succeed (a gtest failure otherwise); its output.
std::string must_git(const std::vector<std::string>& args, const fs::path& cwd = {});

// An index file's bytes and times as they stand, to be put back later exactly (a second road run
// from the same index file as the first).
struct SavedIndex {
    std::string bytes;
    std::int64_t accessed_s = 0, accessed_ns = 0, modified_s = 0, modified_ns = 0;
};
SavedIndex save_index(const fs::path& file);
void put_back_index(const fs::path& file, const SavedIndex& saved);

// Everything below `root` except `.git`: files as their content (and " mode <bits>" when
// `with_modes`), links as "-> <target>", folders as "<path>/". Compared before and after an
// operation that must change nothing.
std::map<std::string, std::string> visible_state(const fs::path& root, bool with_modes = false);

// A file of `size` bytes with no allocated blocks.
void sparse_file(const fs::path& path, std::uintmax_t size);

class Workspace {
public:
    Workspace();
    // The user's folder at `folder` (made when missing): a folder on another kind of file system
    // (`testing_support::CaseFoldingFolder`); the private repository stays in the temporary HOME.
    explicit Workspace(const fs::path& folder);
    ~Workspace();

    const fs::path& folder() const { return folder_; }  // the user's folder
    const fs::path& gitdir() const { return gitdir_; }  // its private repository
    const fs::path& root() const { return home_.root(); }
    const testing_support::TempHome& home() const { return home_; }

    // `git --git-dir <gitdir> args…`.
    std::string git_dir(const std::vector<std::string>& args) const;
    // A session worktree `sessions/session-<uuid>` on a new branch `session/<slug>` from `main`;
    // answers its folder.
    fs::path add_session(const std::string& slug = "x-abc123");
    // `main`'s tip id.
    std::string main_tip() const;
    // Commits everything in `worktree` with git (`add -A`, `commit -m message`); the new id.
    std::string commit_all(const fs::path& worktree, const std::string& message) const;
    // Commits everything in the user's folder onto `main` with git, as a folder snapshot would; the
    // new id.
    std::string commit_folder(const std::string& message) const;
    // A window `label` with this folder and the given sessions, put into the application state
    // (each named by its folder, on the branch its HEAD names now).
    void open_window(const std::string& label, const std::vector<fs::path>& sessions = {}) const;
    // `git fsck` of the private repository reports nothing wrong (checked at teardown too).
    void expect_fsck_clean() const;

private:
    testing_support::TempHome home_;
    std::unique_ptr<testing_support::ScopedEnv> global_;
    std::unique_ptr<testing_support::ScopedEnv> no_system_;
    fs::path folder_;
    fs::path gitdir_;
};

}  // namespace checkpoint_fixture
