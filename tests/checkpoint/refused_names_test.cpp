// Names git refuses to record (`.git` as Windows and its short names read it, a `.gitmodules` that
// is a link): the one path is left out of the snapshot with a warning naming it and the rest of the
// folder is recorded, on every road; names that only look alike are recorded as git records them.
// The private repository passes `git fsck --strict` afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "checkpoint/commit.h"
#include "checkpoint/fixture.h"
#include "ground/utf8.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {
namespace refused_names {

namespace fs = std::filesystem;
using namespace checkpoint;
using namespace snapshot_helpers;
using checkpoint_fixture::must_git;
using checkpoint_fixture::Workspace;
using testing_support::LogCapture;
using testing_support::write_file;

using Strings = std::vector<std::string>;

std::string left_out_warning(const fs::path& worktree, const std::string& path) {
    return "checkpoint snapshot left out a file whose name git cannot record in \"" + worktree.string() + "\": " + utf8::debug_quoted(path);
}

struct NameCase {
    std::string path;
    bool link;             // a link to "target" rather than a file
    bool refused;          // git (2.39, core.protectNTFS on as it is by default) refuses to add it
    bool walked = true;    // libgit2's walk of the folder meets it: a `.git` in another case is passed
                           // over there as the repository's own folder, without a word
};

// The names, checked against git itself below.
const NameCase NAMES[] = {
    {"GIT~1", false, true},
    {".GIT", false, true, false},
    {"sub/.Git/x", false, true, false},
    {"git~1/a", false, true},
    {".git./a", false, true},
    {".git ", false, true},
    {"git~1 ", false, true},
    {"GiT~1.", false, true},
    {".git..", false, true},
    {"sub/GIT~1", false, true},
    {"sub/.git ", false, true},
    {".git::$INDEX_ALLOCATION", false, true},
    {".gitmodules", true, true},
    {".GITMODULES", true, true},
    {"gitmod~1", true, true},
    {"d/.gitmodules", true, true},
    {".gitmodules ", true, true},
    // A backslash is a plain byte to libgit2, a folder's end to git's Windows rules.
    {"a\\.git", false, true},
    {"x\\GIT~1", false, true},
    {"w\\.gitmodules", true, true},
    // Alike, and recorded.
    {".github/x", false, false},
    {"gitfoo", false, false},
    {"GIT~1x", false, false},
    {"GIT~2", false, false},
    {"git~1x", false, false},
    {"git~10", false, false},
    {".gitx", false, false},
    {".gitmodulesx", false, false},
    {".gitmodules.x", true, false},
    {"sub.gitmodules", true, false},
    {".gitmodules", false, false},
    {"a\\b", false, false},
    {"a:b", false, false},
    {"con", false, false},
};

void make(const fs::path& root, const NameCase& c) {
    const fs::path at = root / c.path;
    fs::create_directories(at.parent_path());
    fs::remove(at);  // a session forked from `main` holds the names `main` recorded
    if (c.link)
        fs::create_symlink("target", at);
    else
        write_file(at, "odd\n");
}

Strings sorted(Strings paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

// What git itself makes of `folder`: `add -A` in a repository of its own, and the paths it lists.
checkpoint_fixture::GitRun git_add_all(const fs::path& scratch, const fs::path& folder) {
    must_git({"init", "-q", "--bare", scratch.string()});
    auto added = checkpoint_fixture::git({"--git-dir", scratch.string(), "--work-tree", folder.string(), "add", "-A"});
    if (!added.ok) return added;
    return checkpoint_fixture::git({"--git-dir", scratch.string(), "write-tree"});
}

TEST(SnapshotRefusedNames, TheTableAgreesWithGit) {
    for (const NameCase& c : NAMES) {
        SCOPED_TRACE(c.path);
        testing_support::TempDir dir;
        const fs::path folder = dir.path() / "folder";
        write_file(folder / "a.txt", "a\n");
        make(folder, c);
        const auto made = git_add_all(dir.path() / "scratch", folder);
        EXPECT_EQ(!made.ok, c.refused) << made.err;
    }
}

// The tree's paths, unquoted (git quotes a name holding a backslash in its plain listing).
Strings paths_in(const Workspace& w, const std::string& tree) {
    const std::string listed = w.git_dir({"ls-tree", "-r", "-z", "--name-only", tree});
    Strings out;
    for (std::size_t start = 0; start < listed.size();) {
        std::size_t end = listed.find('\0', start);
        if (end == std::string::npos) end = listed.size();
        out.push_back(listed.substr(start, end - start));
        start = end + 1;
    }
    return sorted(out);
}

std::string tree_of_main(const Workspace& w) { return w.git_dir({"rev-parse", "main^{tree}"}); }

void expect_fsck_strict_clean(const Workspace& w) {
    auto run = checkpoint_fixture::git({"--git-dir", w.gitdir().string(), "fsck", "--strict", "--no-dangling", "--no-progress"});
    EXPECT_TRUE(run.ok) << run.out << run.err;
    EXPECT_EQ(run.err.find("error"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
}

tolvane::Result<bool> snapshot(const Workspace& w, const SnapshotScope& scope) {
    const CancelFlag never{false};
    return snapshot_folder_to_main(w.folder(), w.gitdir(), UNLIMITED_SNAPSHOT_BUDGET, scope, "Sync folder state", never,
                                   [](std::uint64_t, std::optional<std::uint64_t>) {});
}

TEST(SnapshotRefusedNames, ANameGitRefusesIsLeftOutWithAWarningAndTheRestIsRecordedOnEveryRoad) {
    for (const NameCase& c : NAMES) {
        SCOPED_TRACE(c.path);
        Workspace w;
        write_file(w.folder() / "a.txt", "a\n");
        write_file(w.folder() / "src" / "b.txt", "b\n");
        make(w.folder(), c);
        Strings expected{"a.txt", "src/b.txt"};
        if (!c.refused) expected.push_back(c.path);
        expected = sorted(expected);

        // The folder's whole walk, as session creation and the Save take it.
        {
            LogCapture logs;
            auto snapped = snapshot(w, SnapshotScope{});
            ASSERT_TRUE(snapped.ok()) << snapped.error();
            EXPECT_EQ(paths_in(w, tree_of_main(w)), expected);
            EXPECT_EQ(logs.contains(left_out_warning(w.folder(), c.path)), c.refused && c.walked)
                << ::testing::PrintToString(logs.messages());
        }
        // What git records of a name it takes, we record alike.
        if (!c.refused) {
            testing_support::TempDir scratch;
            const auto made = git_add_all(scratch.path() / "git", w.folder());
            ASSERT_TRUE(made.ok) << made.err;
            EXPECT_EQ(tree_of_main(w), made.out);
        }
        // The reconcile and the listed paths, after an edit beside it.
        write_file(w.folder() / "a.txt", "a again\n");
        {
            LogCapture logs;
            auto snapped = snapshot(w, reconcile_scope());
            ASSERT_TRUE(snapped.ok()) << snapped.error();
            EXPECT_EQ(paths_in(w, tree_of_main(w)), expected);
            EXPECT_EQ(w.git_dir({"show", "main:a.txt"}), "a again");
            EXPECT_EQ(logs.contains(left_out_warning(w.folder(), c.path)), c.refused && c.walked)
                << ::testing::PrintToString(logs.messages());
        }
        write_file(w.folder() / "src" / "b.txt", "b again\n");
        {
            LogCapture logs;
            auto snapped = snapshot(w, paths_scope({c.path, "src/b.txt"}));
            ASSERT_TRUE(snapped.ok()) << snapped.error();
            EXPECT_EQ(paths_in(w, tree_of_main(w)), expected);
            EXPECT_EQ(w.git_dir({"show", "main:src/b.txt"}), "b again");
            EXPECT_EQ(logs.contains(left_out_warning(w.folder(), c.path)), c.refused)
                << ::testing::PrintToString(logs.messages());
        }
        // A turn's checkpoint of a session holding the name.
        const fs::path session = w.add_session();
        make(session, c);
        write_file(session / "a.txt", "a from the agent\n");
        {
            LogCapture logs;
            auto made = create_checkpoint(session.string(), w.gitdir(), {}, "Changes");
            ASSERT_TRUE(made.ok()) << made.error();
            ASSERT_TRUE(made->checkpoint.has_value());
            EXPECT_EQ(paths_in(w, must_git({"rev-parse", "HEAD^{tree}"}, session)), expected);
            EXPECT_EQ(must_git({"show", "HEAD:a.txt"}, session), "a from the agent");
            EXPECT_EQ(logs.contains(left_out_warning(session, c.path)), c.refused && c.walked)
                << ::testing::PrintToString(logs.messages());
        }
        expect_fsck_strict_clean(w);
    }
}

}  // namespace refused_names
}  // namespace
