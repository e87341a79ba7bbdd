// The Save and the Pull where a slow disk or a racing editor meets their writes, with real git:
// a folder of 24 photos of 9 MiB that git cannot write within a shortened time limit (the slow
// disk), and a git wrapper that edits the folder at the Save's first write (an editor saving at
// that moment). Every file of the folder or the session stays whole, old or new; an edit the user
// makes meanwhile is never overwritten; the next Save finishes the work.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/folder_snapshot.h"
#include "runtime/git.h"
#include "sessions/pull.h"
#include "sessions/save.h"
#include "sessions/folder_and_session.h"
#include "support/files.h"
#include "support/photos.h"
#include "support/hook_override.h"
#include "tolvane_git/runner.h"

namespace {
namespace write_faults_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using checkpoint_fixture::must_git;
using checkpoint_fixture::visible_state;
using testing_support::read_file;
using testing_support::write_file;

constexpr int PHOTOS = 24;
using testing_support::photos::photo;
using testing_support::photos::photo_path;

// The time limit of every git child while it lives.
class ShortGitLimit {
public:
    explicit ShortGitLimit(std::chrono::milliseconds limit) { tolvane_git::set_git_time_limit(limit); }
    ~ShortGitLimit() { tolvane_git::set_git_time_limit(std::nullopt); }
    ShortGitLimit(const ShortGitLimit&) = delete;
    ShortGitLimit& operator=(const ShortGitLimit&) = delete;
};

// A folder snapshotted onto `main` and one session forked from it.
class Scene : public session_fixture::FolderAndSession {
public:
    explicit Scene(const std::function<void(const fs::path&)>& fill) : FolderAndSession({}) {
        fill(ws.folder());
        fork();
    }
    ~Scene() { runtime::store_resolved_git(std::nullopt); }

    // Every lock file of the private repository (the session's own folder in it included).
    std::vector<std::string> locks() const {
        std::vector<std::string> found;
        for (auto it = fs::recursive_directory_iterator(ws.gitdir()); it != fs::recursive_directory_iterator(); ++it)
            if (it->path().extension() == ".lock") found.push_back(it->path().lexically_relative(ws.gitdir()).string());
        return found;
    }

    // Puts a wrapper around the real git that runs `shell` once, the first time the Save names the
    // publishing ref (just before it writes the folder), then goes on as git.
    void edit_at_the_first_write(const std::string& shell) const {
        const fs::path wrapper = ws.root() / "editing-git";
        const fs::path once = ws.root() / "edit-once";
        write_file(once, "");
        write_file(wrapper, "#!/bin/sh\n"
                            "case \" $* \" in\n"
                            "  *\" update-ref refs/tolvane/publishing \"*)\n"
                            "    if [ -e '" + once.string() + "' ]; then rm -f '" + once.string() + "'; cd '" +
                                ws.folder().string() + "' && " + shell + "; fi ;;\n"
                            "esac\n"
                            "exec /usr/bin/git \"$@\"\n");
        fs::permissions(wrapper, fs::perms::owner_all);
        runtime::store_resolved_git(runtime::Resolved{wrapper, {}, {}});
    }
};

// Each photo of `root` is whole: version `before` or version `after`, nothing else.
void expect_whole_photos(const fs::path& root, int before, int after, const std::string& where) {
    testing_support::photos::expect_whole_photos(root, PHOTOS, before, after, where);
}

bool executable(const fs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

// ---- a slow disk ----------------------------------------------------------------------------

// The photos take git longer than the limit to write: the Save's write must not be the part that
// is cut. Whatever the Save answers, every photo is whole, no lock stays behind, and the next
// Save writes every new photo.
TEST(SlowDisk, ASaveUnderTheGitTimeLimitLeavesEveryFileWholeAndTheNextSaveFinishes) {
    Scene scene([](const fs::path& folder) {
        for (int n = 0; n < PHOTOS; ++n) write_file(folder / photo_path(n), photo(n, 0));
    });
    for (int n = 0; n < PHOTOS; ++n) write_file(scene.worktree / photo_path(n), photo(n, 1));
    scene.ws.commit_all(scene.worktree, "new photos");

    std::optional<std::string> failure;
    {
        ShortGitLimit slow_disk(250ms);
        auto outcome = sessions::apply_save(scene.target(), false, false);
        if (!outcome.ok()) failure = outcome.error();
    }
    expect_whole_photos(scene.ws.folder(), 0, 1, "after the Save");
    if (failure) {
        EXPECT_EQ(failure->find("try Publish again"), std::string::npos) << *failure;
        EXPECT_EQ(scene.ws.git_dir({"log", "-1", "--format=%s", "refs/heads/main"}), "Sync folder state");
    }
    EXPECT_EQ(scene.locks(), std::vector<std::string>{});

    auto again = sessions::apply_save(scene.target(), false, false);
    ASSERT_TRUE(again.ok()) << again.error();
    ASSERT_TRUE(std::holds_alternative<sessions::save_outcome::Saved>(*again));
    expect_whole_photos(scene.ws.folder(), 1, 1, "after the next Save");
    EXPECT_EQ(scene.ws.git_dir({"for-each-ref", "refs/tolvane/publishing"}), "");
}

// A Pull whose merge is cut by the time limit: the session is exactly as before it (HEAD, index,
// files) or holds the whole merge, and the next Save never publishes a photo cut short over the
// user's newer one.
TEST(SlowDisk, APullUnderTheGitTimeLimitLeavesTheSessionWholeAndTheSaveKeepsTheUsersPhotos) {
    Scene scene([](const fs::path& folder) {
        for (int n = 0; n < PHOTOS; ++n) write_file(folder / photo_path(n), photo(n, 0));
    });
    write_file(scene.worktree / "notes.txt", "the session's notes\n");
    const std::string session_head = scene.ws.commit_all(scene.worktree, "notes");
    for (int n = 0; n < PHOTOS; ++n) write_file(scene.ws.folder() / photo_path(n), photo(n, 1));
    scene.snapshot();
    const std::string target = scene.ws.main_tip();

    tolvane::Result<sessions::PullOutcome> pulled = tolvane::fail(std::string("not run"));
    {
        ShortGitLimit slow_disk(250ms);
        pulled = sessions::pull_session(scene.target(), std::nullopt);
    }
    expect_whole_photos(scene.worktree, 0, 1, "after the Pull");
    const std::string head = must_git({"rev-parse", "HEAD"}, scene.worktree);
    if (pulled.ok()) {
        ASSERT_TRUE(std::holds_alternative<sessions::pull_outcome::Pulled>(*pulled));
        EXPECT_EQ(must_git({"rev-parse", "HEAD^2"}, scene.worktree), target);
        expect_whole_photos(scene.worktree, 1, 1, "after the Pull that went through");
    } else {
        EXPECT_EQ(head, session_head) << pulled.error();
        expect_whole_photos(scene.worktree, 0, 0, "after the Pull that failed");
    }
    EXPECT_EQ(must_git({"status", "--porcelain"}, scene.worktree), "");
    EXPECT_EQ(scene.locks(), std::vector<std::string>{});

    auto saved = sessions::apply_save(scene.target(), false, false);
    ASSERT_TRUE(saved.ok()) << saved.error();
    expect_whole_photos(scene.ws.folder(), 1, 1, "the folder after the Save");
    EXPECT_EQ(read_file(scene.ws.folder() / "notes.txt"), "the session's notes\n");
}

// ---- an editor saving while the Save writes ---------------------------------------------------

struct EditCase {
    const char* name;
    const char* shell;                             // run in the folder at the Save's first write
    std::function<void(const fs::path&)> at_snapshot;  // run in the folder right after the Save's snapshot
    std::string a_txt;                              // what a.txt must hold afterwards
    bool a_executable;
    std::optional<std::string> d_txt;              // what d.txt must hold afterwards
    std::string refusal;                           // the Save's answer
};

// The session changes a.txt, adds b.txt and deletes d.txt. What the user does to a.txt and d.txt
// after the Save's snapshot is never undone: the Save leaves those paths as the user has them,
// says which, and `main` stays at the snapshot.
TEST(EditorSavingDuringASave, AnEditMadeAfterTheSnapshotIsKeptAndNamed) {
    const auto changed_while_writing = [](const std::string& paths, const char* them, const std::string& next) {
        return "Couldn't save session 'Fix': " + paths +
               " changed in your folder while the Save was writing, so Tolvane left " + them + " as you have " +
               them + " and stopped. Nothing in your folder was changed. Your session is unchanged — " + next;
    };
    const std::string together = "Save again to bring your edits and the session's work together.";
    const EditCase cases[] = {
        {"new text in a.txt and d.txt", "printf 'the user, at the write\\n' > a.txt && "
                                        "printf 'the user keeps d\\n' > d.txt",
         nullptr, "the user, at the write\n", false, "the user keeps d\n",
         changed_while_writing("a.txt, d.txt", "them",
                               "the next Save keeps the session's deletion of d.txt; copy your version elsewhere first "
                               "if you want to keep it. Save again to bring your other edits and the session's work "
                               "together.")},
        {"chmod +x a.txt at the write", "chmod +x a.txt", nullptr, "one\n", true, "gone soon\n",
         changed_while_writing("a.txt", "it", together)},
        {"chmod +x a.txt after the snapshot", "",
         [](const fs::path& folder) {
             fs::permissions(folder / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
         },
         "one\n", true, "gone soon\n",
         "Couldn't save session 'Fix': saving would replace or delete files in your folder that Tolvane has no copy "
         "of: a.txt. Nothing was written — move those files aside, or wait until they stop changing, and try Save "
         "again."},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene([](const fs::path& folder) {
            write_file(folder / "a.txt", "one\n");
            write_file(folder / "d.txt", "gone soon\n");
            write_file(folder / "keep.txt", "kept\n");
        });
        write_file(scene.worktree / "a.txt", "one, changed by the session\n");
        write_file(scene.worktree / "b.txt", "new in the session\n");
        fs::remove(scene.worktree / "d.txt");
        scene.ws.commit_all(scene.worktree, "turn");
        if (*c.shell) scene.edit_at_the_first_write(c.shell);
        std::optional<testing_support::HookOverride<void(const sessions::integrity::SessionTarget&)>> at_snapshot;
        if (c.at_snapshot)
            at_snapshot.emplace(sessions::after_save_snapshot,
                                [&](const sessions::integrity::SessionTarget&) { c.at_snapshot(scene.ws.folder()); });

        auto outcome = sessions::apply_save(scene.target(), false, false);

        ASSERT_FALSE(outcome.ok()) << "the Save answered as if it went through";
        EXPECT_EQ(outcome.error(), c.refusal);
        EXPECT_EQ(read_file(scene.ws.folder() / "a.txt"), c.a_txt);
        EXPECT_EQ(executable(scene.ws.folder() / "a.txt"), c.a_executable);
        ASSERT_EQ(fs::exists(scene.ws.folder() / "d.txt"), c.d_txt.has_value());
        if (c.d_txt) {
            EXPECT_EQ(read_file(scene.ws.folder() / "d.txt"), *c.d_txt);
        }
        EXPECT_EQ(read_file(scene.ws.folder() / "keep.txt"), "kept\n");
        EXPECT_EQ(scene.ws.git_dir({"log", "-1", "--format=%s", "refs/heads/main"}), "Sync folder state");
        EXPECT_EQ(scene.ws.git_dir({"for-each-ref", "refs/tolvane/publishing"}), "");
    }
}

}  // namespace write_faults_test
}  // namespace
