// A user's folder snapshotted onto `main` of its private repository and one session forked from it,
// for the tests that change both sides and then Save, Pull or preview: the folder is snapshotted as
// the app snapshots it, the session's turns are committed with git. Header only, so the test files
// that share it add no source of their own to their batch.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "checkpoint/fixture.h"
#include "checkpoint/folder_snapshot.h"
#include "sessions/folder_write.h"
#include "sessions/integrity/report.h"
#include "sessions/save.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "tolvane_git/runner.h"

namespace session_fixture {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

inline constexpr const char* SESSION_BRANCH = "session/x-abc123";

class FolderAndSession {
public:
    // The folder holds `files` (links made by the caller before `fork`).
    explicit FolderAndSession(const Files& files) : FolderAndSession(files, fs::path()) {}
    // The folder at `folder` (on another kind of file system), the private repository as above.
    FolderAndSession(const Files& files, const fs::path& folder) : ws(folder) {
        for (const auto& [path, content] : files) testing_support::write_file(ws.folder() / path, content);
    }
    // The folder onto `main`, then the session from it.
    void fork() {
        snapshot();
        worktree = ws.add_session("x-abc123");
    }
    // The folder's present state onto `main`, as the app's snapshot takes it.
    void snapshot() const {
        checkpoint::CancelFlag never{false};
        auto snapped = checkpoint::snapshot_folder_to_main(
            ws.folder(), ws.gitdir(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, checkpoint::SnapshotScope{},
            "Sync folder state", never, [](std::uint64_t, std::optional<std::uint64_t>) {});
        ASSERT_TRUE(snapped.ok()) << snapped.error();
    }
    // Everything in the session committed as a turn; the new head.
    std::string turn() const { return ws.commit_all(worktree, "turn"); }

    sessions::integrity::SessionTarget target() const {
        return {ws.gitdir(), ws.folder().string(), SESSION_BRANCH, worktree.string(), "Fix"};
    }
    tolvane_git::ProjectGit folder_git() const { return {ws.gitdir(), ws.folder()}; }
    // git in the session worktree, which must succeed; its trimmed output.
    std::string session_git(const std::vector<std::string>& args) const {
        return checkpoint_fixture::must_git(args, worktree);
    }

    checkpoint_fixture::Workspace ws;
    fs::path worktree;
};

// The Save of `scene`'s session (the session kept), the user's `edit` run once as the Save puts
// `path` in place: a user editing the folder while the Save writes into it. `edited` says whether
// the Save came to `path`.
inline auto save_while_the_user_edits(const FolderAndSession& scene, std::string_view path,
                                      const std::function<void()>& edit, bool& edited) {
    edited = false;
    testing_support::HookOverride<tolvane::Status(std::string_view, const std::function<tolvane::Status()>&)> editor(
        sessions::place_written_entry, [&](std::string_view placed, const std::function<tolvane::Status()>& place) {
            if (placed == path && !edited) {
                edited = true;
                edit();
            }
            return place();
        });
    return sessions::apply_save(scene.target(), false, false);
}

// A session's target handed to a child test process: its gitdir, home, worktree and branch, a line
// each. `read_target_lines` takes them back, with the name "Fix" that `target()` gives.
inline std::string target_lines(const sessions::integrity::SessionTarget& target) {
    return target.gitdir.string() + "\n" + target.home + "\n" + target.worktree + "\n" + target.branch + "\n";
}
inline sessions::integrity::SessionTarget read_target_lines(std::istream& lines) {
    sessions::integrity::SessionTarget target;
    std::string gitdir;
    std::getline(lines, gitdir);
    target.gitdir = gitdir;
    std::getline(lines, target.home);
    std::getline(lines, target.worktree);
    std::getline(lines, target.branch);
    target.name = "Fix";
    return target;
}

// A repository of its own at `folder`, as `git clone` leaves one: `lib.c` committed in it.
inline void nested_repository(const fs::path& folder) {
    fs::create_directories(folder);
    checkpoint_fixture::must_git({"init", "-q"}, folder);
    testing_support::write_file(folder / "lib.c", "int lib;\n");
    checkpoint_fixture::must_git({"add", "lib.c"}, folder);
    checkpoint_fixture::must_git(
        {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "nested"}, folder);
}

}  // namespace session_fixture
