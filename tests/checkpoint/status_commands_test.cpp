// The status commands through the dispatcher: the session's pending-baseline mark passed through,
// the read-only diff commands, and `snapshot_folder_to_main` refusing a folder the window has not
// open before anything runs, decoding its scope, recovering after a walk that threw, and failing
// over budget on a folder of 60,000 changed files that an unlimited snapshot takes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "checkpoint/checkpoint.h"
#include "checkpoint/commands.h"
#include "checkpoint/fixture.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/status.h"
#include "tolvane_git/runner.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "support/files.h"
#include "private_folders/private_folders.h"

namespace {
namespace status_commands_test {

namespace fs = std::filesystem;
using namespace checkpoint;
using checkpoint_fixture::Workspace;
using nlohmann::json;
using testing_support::call_command;
using testing_support::write_file;

// Passed where a test calls snapshot_folder_to_main itself rather than through the dispatcher; it
// drops both arguments, as no test here looks at progress.
const Progress NO_PROGRESS = [](std::uint64_t, std::optional<std::uint64_t>) {};

// Each test gets a fresh workspace and a dispatcher holding only the status commands. No window is
// open at the start: a test that needs one calls open_window itself, and the refusal test relies
// on that.
class StatusCommands : public testing::Test {
protected:
    StatusCommands() { register_status_commands(commands); }

    testing_support::CommandAnswer call(const std::string& name, json args) {
        return call_command(commands, name, std::move(args), std::chrono::minutes(5));
    }
    testing_support::CommandAnswer snapshot(json args) { return call("snapshot_folder_to_main", std::move(args)); }
    json folder_args() const { return {{"path", w.folder().string()}}; }

    // Entries of the workspace store's root: one private folder per folder it was asked about.
    std::size_t private_folders() const {
        // A root that cannot be resolved or does not exist yet counts as 0, so the number can be
        // taken before any private folder has been made.
        auto root = private_folders::root();
        std::size_t n = 0;
        if (root.ok() && fs::exists(*root))
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator(*root)) ++n;
        return n;
    }

    Workspace w;
    tolvane::Commands commands;
};

TEST_F(StatusCommands, SessionChangeStatusPassesTheSessionsPendingMarkThrough) {
    // Recorded on main before the session is added, so the later edit shows as "modified" rather
    // than as a new file.
    write_file(w.folder() / "a.txt", "a\n");
    ASSERT_TRUE(snapshot_folder_to_main(w.folder(), w.gitdir(), UNLIMITED_SNAPSHOT_BUDGET, SnapshotScope{},
                                        "Sync folder state", CancelFlag{false}, NO_PROGRESS)
                    .ok());
    const fs::path worktree = w.add_session();
    w.open_window("main", {worktree});
    // The mark is set straight in the app state, which works only after open_window has put "main"
    // and its one session there. The lock is a temporary, released at the end of this statement,
    // before the command runs.
    tolvane::managed::get<tolvane::AppState>().windows.lock()->at("main").sessions[0].baseline_pending = true;
    write_file(worktree / "a.txt", "a, edited\n");

    auto status = call("session_change_status", {{"path", worktree.string()}});
    ASSERT_TRUE(status.ok) << status.value;
    // The session has committed nothing since it was added, so its one uncommitted edit is both
    // the whole draft and the whole session work. The two file diffs below must agree for the same
    // reason.
    const json one = json::array({{{"path", "a.txt"}, {"change_type", "modified"}}});
    EXPECT_EQ(status.value, (json{{"drafts", one}, {"session_work", one}, {"baseline_pending", true}}));

    auto changes = call("get_session_changes_file_diff", {{"path", worktree.string()}, {"filePath", "a.txt"}});
    ASSERT_TRUE(changes.ok) << changes.value;
    auto draft = call("get_session_draft_file_diff", {{"path", worktree.string()}, {"filePath", "a.txt"}});
    ASSERT_TRUE(draft.ok) << draft.value;
    EXPECT_EQ(changes.value, draft.value);
    EXPECT_EQ(changes.value.size(), 2u) << changes.value;

    // With the folder gone the command still succeeds, with both lists empty. The mark stays true
    // because it lives in the app state and not in the worktree.
    fs::remove_all(worktree);
    auto gone = call("session_change_status", {{"path", worktree.string()}});
    ASSERT_TRUE(gone.ok) << gone.value;
    EXPECT_EQ(gone.value, (json{{"drafts", json::array()}, {"session_work", json::array()}, {"baseline_pending", true}}));
    // Git keeps its record of a worktree whose folder was deleted by hand; prune drops it.
    w.git_dir({"worktree", "prune"});
}

TEST_F(StatusCommands, SnapshotRefusesAFolderThatIsNotOpenInTheCallingWindowBeforeAnythingRuns) {
    write_file(w.folder() / "a.txt", "a");
    const std::string tip = w.main_tip();
    const fs::path elsewhere = w.root() / "elsewhere";
    fs::create_directories(elsewhere);
    // Taken before the first refused call, so the later comparison shows that neither refusal
    // added an entry.
    const std::size_t folders = private_folders();

    auto no_window = snapshot(folder_args());
    ASSERT_FALSE(no_window.ok);
    EXPECT_EQ(no_window.value, "Folder not open in this window");

    w.open_window("main");
    // This folder exists on disk, so the refusal comes from the window check and not from a
    // missing path.
    auto other = snapshot({{"path", elsewhere.string()}});
    ASSERT_FALSE(other.ok);
    EXPECT_EQ(other.value, "Folder not open in this window");
    EXPECT_EQ(private_folders(), folders) << "no private repository was made for it";
    EXPECT_EQ(w.main_tip(), tip);

    auto own = snapshot(folder_args());
    ASSERT_TRUE(own.ok) << own.value;
    EXPECT_EQ(own.value, true);
}

TEST_F(StatusCommands, SnapshotDecodesItsScope) {
    w.open_window("main");
    write_file(w.folder() / "a.txt", "a");
    write_file(w.folder() / "b.txt", "b");

    auto warm = snapshot({{"path", w.folder().string()}, {"scope", "warm"}});
    ASSERT_FALSE(warm.ok);
    EXPECT_EQ(warm.value,
              "invalid args `scope` for command `snapshot_folder_to_main`: unknown variant `warm`, expected one of "
              "`cold`, `reconcile`, `paths`");
    // The `paths` variant carries a list, so its bare name is refused although the message above
    // lists it as a known variant.
    auto bare_paths = snapshot({{"path", w.folder().string()}, {"scope", "paths"}});
    ASSERT_FALSE(bare_paths.ok);

    // The nested braces build {"paths": ["a.txt"]}. b.txt is on disk too but not listed, so main
    // must hold a.txt alone.
    auto only_a = snapshot({{"path", w.folder().string()}, {"scope", {{"paths", {"a.txt"}}}}});
    ASSERT_TRUE(only_a.ok) << only_a.value;
    EXPECT_EQ(only_a.value, true);
    EXPECT_EQ(w.git_dir({"ls-tree", "--name-only", "main"}), "a.txt") << "only the listed path restaged";

    auto null_scope = snapshot({{"path", w.folder().string()}, {"scope", nullptr}});
    ASSERT_TRUE(null_scope.ok) << null_scope.value;
    EXPECT_EQ(null_scope.value, true);
    EXPECT_EQ(w.git_dir({"ls-tree", "--name-only", "main"}), "a.txt\nb.txt") << "null means a whole walk";

    // A variant without data is also accepted as an object with a null value. The walk before it
    // took both files, so nothing differs and the answer is false.
    auto reconcile = snapshot({{"path", w.folder().string()}, {"scope", {{"reconcile", nullptr}}}});
    ASSERT_TRUE(reconcile.ok) << reconcile.value;
    EXPECT_EQ(reconcile.value, false);
    // Two sync commits, from the `paths` call and the null scope; the two refused calls and the
    // unchanged reconcile added none.
    EXPECT_EQ(w.git_dir({"log", "--format=%s", "main"}), "Sync folder state\nSync folder state\nInitial commit");
}

TEST_F(StatusCommands, AfterAWalkThatThrewTheNextSnapshotSucceeds) {
    w.open_window("main");
    write_file(w.folder() / "a.txt", "a");
    on_walk_path.set([](std::string_view) { throw std::runtime_error("walk hook failed"); });
    auto failed = snapshot(folder_args());
    // Reset before the first ASSERT, which returns from the test on failure and would leave the
    // throwing hook set for later tests.
    on_walk_path.reset();
    ASSERT_FALSE(failed.ok);
    EXPECT_NE(failed.value.get<std::string>().find("walk hook failed"), std::string::npos) << failed.value;
    // The count of index writes must fall back to zero even when the walk leaves by an exception.
    EXPECT_EQ(tolvane_git::INDEX_WRITES_IN_FLIGHT.load(), 0u);

    auto next = snapshot(folder_args());
    ASSERT_TRUE(next.ok) << next.value;
    EXPECT_EQ(next.value, true);
    EXPECT_EQ(tolvane_git::INDEX_WRITES_IN_FLIGHT.load(), 0u);
}

TEST_F(StatusCommands, AFolderOfSixtyThousandChangedFilesIsTooLargeForTheCommandButNotUnlimited) {
    w.open_window("main");
    // 60 folders of 1,000 files. Each file holds its own number, d * 1000 + f, so d59/f999 holds
    // 59999 and no two files share a blob.
    for (int d = 0; d < 60; ++d)
        for (int f = 0; f < 1000; ++f)
            write_file(w.folder() / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), std::to_string(d * 1000 + f));
    const std::string tip = w.main_tip();

    auto too_large = snapshot(folder_args());
    ASSERT_FALSE(too_large.ok);
    EXPECT_EQ(too_large.value, "Folder too large to snapshot");
    EXPECT_EQ(w.main_tip(), tip);

    // The same untouched folder, now without the command's budget: success here shows that only
    // the budget stopped the call above.
    auto unlimited = snapshot_folder_to_main(w.folder(), w.gitdir(), UNLIMITED_SNAPSHOT_BUDGET, SnapshotScope{},
                                             "Sync folder state", CancelFlag{false}, NO_PROGRESS);
    ASSERT_TRUE(unlimited.ok()) << unlimited.error();
    EXPECT_TRUE(*unlimited);
    // The parent of main is the old tip, so the whole folder went into a single commit.
    EXPECT_EQ(w.git_dir({"rev-parse", "main^"}), tip);
    // An ls-tree line opens with the six-digit mode, 100644 for a plain file. The last file
    // written is the one checked, and a missing entry would give an empty string.
    EXPECT_EQ(w.git_dir({"ls-tree", "-r", "main", "d59/f999"}).substr(0, 6), "100644");
}

}  // namespace status_commands_test
}  // namespace
