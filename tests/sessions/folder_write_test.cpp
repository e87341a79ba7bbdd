// Writing a Save into the folder on a real repository: changed paths are written beside their place
// from the object store in home writes of 256 (no git child, which a time limit could cut short),
// deleted paths are removed beneath the folder, each home write is retried on transient errors with
// the Save's pauses and reported once, and the report turns a write's outcome into file-system
// telemetry.
#include <gtest/gtest.h>
#include <git2.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/folder_snapshot.h"
#include "checkpoint/fixture.h"
#include "home_writability/cloud_tree.h"
#include "platform/write_beside.h"
#include "runtime/git.h"
#include "sessions/folder_write.h"
#include "support/analytics_recorder.h"
#include "support/as_nobody.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/odd_folder.h"
#include "support/temp_home.h"

namespace {
namespace folder_write_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using checkpoint_fixture::must_git;
using checkpoint_fixture::visible_state;
using testing_support::HookOverride;
using testing_support::read_file;
using testing_support::write_file;

// One report of a home write, as `report_home_write` received it.
struct Reported {
    std::string operation;
    bool ok = false;
    std::string error;
    std::vector<std::string> paths;
    std::uint32_t attempts = 0;
    std::optional<std::string> last_transient_error;
};

// A workspace whose folder was snapshotted onto `main`, a commit `target` made from it with git,
// the fake git in the runner's place (forwarding to the real one unless told otherwise), and
// every home-write report and pause recorded.
class WriteScene {
public:
    WriteScene() : WriteScene(std::nullopt) {}
    // The user's folder at `folder` when given: a folder of another kind (`CaseFoldingFolder`).
    explicit WriteScene(const std::optional<fs::path>& folder)
        : ws(folder ? checkpoint_fixture::Workspace(*folder) : checkpoint_fixture::Workspace()),
          reports_(sessions::report_home_write,
                   [this](std::string_view operation, const fs::path&, const tolvane::Status& result,
                          const std::vector<std::string>& paths, std::uint32_t attempts,
                          const std::optional<std::string>& last) {
                       reports.push_back(Reported{std::string(operation), result.ok(),
                                                  result.ok() ? std::string() : result.error(), paths, attempts, last});
                   }),
          sleeps_(sessions::home_write_sleep, [this](std::chrono::milliseconds pause) { pauses.push_back(pause); }) {}
    ~WriteScene() { runtime::store_resolved_git(std::nullopt); }

    fs::path folder() const { return ws.folder(); }
    tolvane_git::ProjectGit git() const { return {ws.gitdir(), ws.folder()}; }

    std::string snapshot() {
        checkpoint::CancelFlag never{false};
        auto moved = checkpoint::snapshot_folder_to_main(ws.folder(), ws.gitdir(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                         checkpoint::SnapshotScope{}, "Sync folder state", never,
                                                         [](std::uint64_t, std::optional<std::uint64_t>) {});
        EXPECT_TRUE(moved.ok()) << moved.error();
        return ws.main_tip();
    }

    // A commit on top of `main` whose tree is `main`'s with these files written and removed, made
    // in a session worktree.
    std::string commit_with(const std::map<std::string, std::string>& files, const std::vector<std::string>& removed = {}) {
        const fs::path session = ws.add_session("w-" + std::to_string(++sessions_));
        for (const auto& [path, content] : files) write_file(session / path, content);
        for (const std::string& path : removed) fs::remove_all(session / path);
        return ws.commit_all(session, "target");
    }

    // The pre-write check of `delta` from `main` to `target` (the session worktree plays no part),
    // then the write with what it saw.
    sessions::FolderWriteOutcome write(const std::string& target, const sessions::TreeDelta& delta) {
        auto seen = sessions::check_folder_before_write(git(), ws.root() / "no-session", "x", ws.main_tip(), target,
                                                        delta);
        EXPECT_TRUE(seen.ok()) << seen.error();
        if (!seen.ok()) return {};
        return sessions::apply_tree_delta_to_home(git(), target, delta, *seen);
    }

    // The fake git, with its settings as lines of its config file.
    void use_fake_git(const std::string& settings = "") {
        const fs::path state = ws.root() / "fake-git";
        fs::create_directories(state);
        write_file(state / "config", settings);
        runtime::store_resolved_git(runtime::Resolved{testing_support::tests_dir() / "fakes" / "fake-git", {},
                                                      {{"FAKE_GIT_STATE", state.string()}}});
    }
    // How many times the fake git ran `sub`.
    std::size_t runs_of(const std::string& sub) const {
        const fs::path log = ws.root() / "fake-git" / "calls";
        if (!fs::exists(log)) return 0;
        std::size_t count = 0;
        const std::string calls = read_file(log);
        for (std::size_t at = 0; at < calls.size();) {
            const std::size_t end = calls.find('\n', at);
            const std::string line = calls.substr(at, end - at);
            if (line.substr(line.find(' ') + 1) == sub) ++count;
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return count;
    }

    checkpoint_fixture::Workspace ws;
    std::vector<Reported> reports;
    std::vector<std::chrono::milliseconds> pauses;

private:
    HookOverride<void(std::string_view, const fs::path&, const tolvane::Status&, const std::vector<std::string>&,
                      std::uint32_t, const std::optional<std::string>&)>
        reports_;
    HookOverride<void(std::chrono::milliseconds)> sleeps_;
    int sessions_ = 0;
};

TEST(FolderWrite, SixHundredChangedPathsAreThreeHomeWritesInListedOrderWithNoGitChild) {
    WriteScene scene;
    scene.snapshot();
    std::map<std::string, std::string> files;
    for (int i = 0; i < 600; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "d%d/f%03d.txt", i % 3, i);
        files[name] = "file " + std::to_string(i) + "\n";
    }
    const std::string target = scene.commit_with(files);
    auto delta = sessions::tree_delta_paths(scene.git(), scene.ws.main_tip(), target);
    ASSERT_TRUE(delta.ok()) << delta.error();
    ASSERT_EQ(delta->changed.size(), 600u);
    scene.use_fake_git();

    const sessions::FolderWriteOutcome written = scene.write(target, *delta);

    ASSERT_TRUE(written.complete()) << (written.result.ok() ? "stopped" : written.result.error());
    EXPECT_EQ(scene.runs_of("checkout"), 0u);
    EXPECT_EQ(written.written, delta->changed);
    ASSERT_EQ(scene.reports.size(), 3u);
    std::vector<std::string> in_order;
    for (const Reported& r : scene.reports) {
        EXPECT_EQ(r.operation, "save_delta_write");
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.attempts, 1u);
        in_order.insert(in_order.end(), r.paths.begin(), r.paths.end());
    }
    EXPECT_EQ(scene.reports[0].paths.size(), 256u);
    EXPECT_EQ(scene.reports[1].paths.size(), 256u);
    EXPECT_EQ(scene.reports[2].paths.size(), 88u);
    EXPECT_EQ(in_order, delta->changed);
    for (const auto& [path, content] : files) EXPECT_EQ(read_file(scene.folder() / path), content) << path;
    // Nothing of the write is left beside the files or in the private repository.
    EXPECT_EQ(visible_state(scene.folder()).size(), 600u + 3u);
    EXPECT_FALSE(fs::exists(scene.ws.gitdir() / "save-staging"));
}

// Git reads a pathspec's wildcards and its ":" magic ("!" excludes, so ":!zz" alone means every
// path but "zz"): every path goes out as a literal.
TEST(FolderWrite, APathThatLooksLikeAPatternOrMagicWritesOnlyThatPath) {
    WriteScene scene;
    for (const char* name : {"ab", "a*", "a?", ":!zz"}) write_file(scene.folder() / name, std::string(name) + " before\n");
    scene.snapshot();
    const std::string target = scene.commit_with(
        {{"ab", "ab after\n"}, {"a*", "a* after\n"}, {"a?", "a? after\n"}, {":!zz", ":!zz after\n"}});

    // Only the names with wildcard characters or magic are asked for.
    const sessions::FolderWriteOutcome written = scene.write(target, sessions::TreeDelta{{":!zz", "a*", "a?"}, {}});

    ASSERT_TRUE(written.complete());
    EXPECT_EQ(read_file(scene.folder() / "a*"), "a* after\n");
    EXPECT_EQ(read_file(scene.folder() / "a?"), "a? after\n");
    EXPECT_EQ(read_file(scene.folder() / ":!zz"), ":!zz after\n");
    EXPECT_EQ(read_file(scene.folder() / "ab"), "ab before\n");
}

TEST(FolderWrite, RemovalsNeedNoCheckoutAndWhatIsAlreadyGoneIsNoError) {
    WriteScene scene;
    write_file(scene.folder() / "plain.txt", "plain\n");
    write_file(scene.folder() / "already-gone.txt", "gone\n");
    write_file(scene.folder() / "d" / "x", "x\n");
    write_file(scene.folder() / "keep.txt", "keep\n");
    scene.snapshot();
    const std::string target = scene.commit_with({}, {"plain.txt", "already-gone.txt", "d"});
    auto delta = sessions::tree_delta_paths(scene.git(), scene.ws.main_tip(), target);
    ASSERT_TRUE(delta.ok()) << delta.error();
    ASSERT_TRUE(delta->changed.empty());
    auto seen = sessions::check_folder_before_write(scene.git(), scene.ws.root() / "no-session", "x",
                                                    scene.ws.main_tip(), target, *delta);
    ASSERT_TRUE(seen.ok()) << seen.error();
    // Meanwhile the file went away and the folder `d` became a file.
    fs::remove(scene.folder() / "already-gone.txt");
    fs::remove_all(scene.folder() / "d");
    write_file(scene.folder() / "d", "a file where the folder was\n");
    scene.use_fake_git();

    const sessions::FolderWriteOutcome written = sessions::apply_tree_delta_to_home(scene.git(), target, *delta, *seen);

    ASSERT_TRUE(written.complete()) << (written.result.ok() ? "stopped" : written.result.error());
    EXPECT_EQ(scene.runs_of("checkout"), 0u);
    EXPECT_EQ(visible_state(scene.folder()), (std::map<std::string, std::string>{
                                                 {"d", "a file where the folder was\n"},
                                                 {"keep.txt", "keep\n"}}));
    ASSERT_EQ(scene.reports.size(), 3u);
    EXPECT_EQ(scene.reports[0].paths, std::vector<std::string>{"already-gone.txt"});
}

TEST(FolderWrite, ARemovalRefusedEveryTimeIsTriedFourTimesAndEndsTheWrite) {
    WriteScene scene;
    write_file(scene.folder() / "locked.txt", "locked\n");
    write_file(scene.folder() / "later.txt", "later\n");
    scene.snapshot();
    int removals = 0;
    HookOverride<sessions::RemoveDeletedPath> refuse(
        sessions::remove_deleted_path, [&](const fs::path&, std::string_view, const sessions::Removal&) {
            ++removals;
            return sessions::BeneathResult{sessions::BeneathOutcome::Failed, EPERM, "Operation not permitted"};
        });

    const sessions::FolderWriteOutcome written =
        scene.write(scene.ws.main_tip(), sessions::TreeDelta{{}, {"locked.txt", "later.txt"}});

    ASSERT_FALSE(written.result.ok());
    EXPECT_EQ(written.result.error(), "Failed to remove locked.txt on Save: Operation not permitted");
    EXPECT_TRUE(written.removed.empty());
    EXPECT_EQ(removals, 4);  // the later path was never attempted
    EXPECT_EQ(scene.pauses, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms}));
    ASSERT_EQ(scene.reports.size(), 1u);
    EXPECT_EQ(scene.reports[0].attempts, 4u);
    EXPECT_EQ(scene.reports[0].paths, std::vector<std::string>{"locked.txt"});
    EXPECT_EQ(scene.reports[0].last_transient_error,
              std::optional<std::string>("Failed to remove locked.txt on Save: Operation not permitted"));
    EXPECT_TRUE(fs::exists(scene.folder() / "later.txt"));
}

// A write into the folder that fails (made to fail at the rename here) is tried again only when
// its error is transient; the write goes on where it stopped, and one that fails for good names
// the path and leaves it as it was.
TEST(FolderWrite, AFailedWriteIsTriedAgainOnlyWhenItIsTransient) {
    struct Case {
        std::string name;
        std::string error;
        int failures;  // how many renames fail before the rest go through
        bool ok;
        std::uint32_t attempts;
        std::vector<std::chrono::milliseconds> pauses;
    };
    const Case cases[] = {
        {"class other: final at once", "Is a directory", 100, false, 1, {}},
        {"an I/O error once: written at the second attempt", "Input/output error", 1, true, 2, {250ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteScene scene;
        write_file(scene.folder() / "a.txt", "before\n");
        write_file(scene.folder() / "b.txt", "before\n");
        scene.snapshot();
        const std::string target = scene.commit_with({{"a.txt", "after\n"}, {"b.txt", "after\n"}});
        int failures = 0;
        HookOverride<tolvane::Status(std::string_view, const std::function<tolvane::Status()>&)> failing(
            sessions::place_written_entry,
            [&](std::string_view path, const std::function<tolvane::Status()>& place) -> tolvane::Status {
                if (path == "b.txt" && failures < c.failures) {
                    ++failures;
                    return tolvane::fail(c.error);
                }
                return place();
            });

        const sessions::FolderWriteOutcome written = scene.write(target, sessions::TreeDelta{{"a.txt", "b.txt"}, {}});

        EXPECT_EQ(written.complete(), c.ok);
        EXPECT_EQ(scene.pauses, c.pauses);
        ASSERT_EQ(scene.reports.size(), 1u);
        EXPECT_EQ(scene.reports[0].attempts, c.attempts);
        EXPECT_EQ(read_file(scene.folder() / "a.txt"), "after\n");
        if (c.ok) {
            EXPECT_EQ(read_file(scene.folder() / "b.txt"), "after\n");
            EXPECT_EQ(written.written, (std::vector<std::string>{"a.txt", "b.txt"}));
            ASSERT_TRUE(scene.reports[0].last_transient_error.has_value());
            EXPECT_EQ(*scene.reports[0].last_transient_error, "Failed to write b.txt on Save: Input/output error");
        } else {
            EXPECT_EQ(written.result.error(), "Failed to write b.txt on Save: Is a directory");
            EXPECT_EQ(written.written, std::vector<std::string>{"a.txt"});
            EXPECT_EQ(scene.reports[0].last_transient_error, std::nullopt);
            EXPECT_EQ(read_file(scene.folder() / "b.txt"), "before\n");
        }
        EXPECT_EQ(visible_state(scene.folder()).size(), 2u);
    }
}

// ---- the report ---------------------------------------------------------------------------------

class FolderWriteReport : public ::testing::Test {
protected:
    void SetUp() override { recorder_.start(); }

    std::vector<nlohmann::json> properties_of(const std::string& event) const {
        std::vector<nlohmann::json> out;
        for (const analytics::Event& e : recorder_.named(event)) out.push_back(e.properties);
        return out;
    }

    testing_support::TempHome home_;
    testing_support::AnalyticsRecorder recorder_;
};

TEST_F(FolderWriteReport, SuccessFailureAndOtherErrorsReportAsThePartSays) {
    const fs::path plain = home_.root() / "plain";
    fs::create_directories(plain);
    const std::vector<std::string> paths{"a.txt"};
    // A clean success, and a failure that is no file-system error: nothing.
    sessions::report_home_write("save_delta_write", plain, tolvane::Status{}, paths, 1, std::nullopt);
    sessions::report_home_write("save_delta_write", plain, tolvane::fail("fatal: bad object"), paths, 1, std::nullopt);
    // A success after a retried I/O error: a recovery with its attempts.
    sessions::report_home_write("save_delta_write", plain, tolvane::Status{}, paths, 2,
                                std::string("read: Input/output error"));
    // A refused write outside cloud drives: "failed".
    sessions::report_home_write("save_delta_write", plain, tolvane::fail("open: Permission denied"), paths, 1,
                                std::nullopt);

    const auto recovered = properties_of("workspace_fs_recovered");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].at("operation"), "save_delta_write");
    EXPECT_EQ(recovered[0].at("attempts"), 2);
    EXPECT_EQ(recovered[0].at("errno_class"), "EIO");
    const auto failed = properties_of("workspace_fs_error");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].at("outcome"), "failed");
    EXPECT_EQ(failed[0].at("errno_class"), "EACCES");
    EXPECT_EQ(failed[0].at("cloud_kind"), "none");
}

constexpr const char* CHILD_CLOUD_HOME = "TOLVANE_FOLDER_WRITE_TEST_CLOUD_HOME";

// In a Dropbox folder, a failed write into a folder that refuses writes is "readonly_dir", one
// into a writable folder "failed". Root writes anywhere, so the reports are made as nobody.
TEST_F(FolderWriteReport, AFailedWriteIntoAReadOnlyCloudFolderIsReadonlyDir) {
    if (const char* cloud_home = std::getenv(CHILD_CLOUD_HOME)) {
        const fs::path folder(cloud_home);
        sessions::report_home_write("save_delta_write", folder, tolvane::fail("open: Permission denied"),
                                    {"ro/a.txt"}, 1, std::nullopt);
        sessions::report_home_write("save_delta_write", folder, tolvane::fail("open: Input/output error"),
                                    {"open/b.txt"}, 4, std::string("open: Input/output error"));
        for (const nlohmann::json& p : properties_of("workspace_fs_error"))
            std::cout << "OUTCOME[" << p.at("errno_class").get<std::string>() << "|"
                      << p.at("outcome").get<std::string>() << "|" << p.at("cloud_kind").get<std::string>() << "]"
                      << std::endl;
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a case as nobody";
    home_writability_testing::CloudTree dropbox("Dropbox");
    dropbox.folder("ro", 0555);
    dropbox.folder("open", 0777);
    ::chmod(dropbox.root().c_str(), 0755);

    auto run = testing_support::rerun_as_nobody(
        "FolderWriteReport.AFailedWriteIntoAReadOnlyCloudFolderIsReadonlyDir",
        {{CHILD_CLOUD_HOME, dropbox.home().string()}});
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(run->status.success()) << run->out << run->err;
    EXPECT_NE(run->out.find("OUTCOME[EACCES|readonly_dir|dropbox]"), std::string::npos) << run->out;
    EXPECT_NE(run->out.find("OUTCOME[EIO|failed|dropbox]"), std::string::npos) << run->out;
}

// The folder a new file's copy goes into, reached (here made) by the write, is removed before the
// copy is written there, as a user moving or removing it at that moment would: the write stops at
// the path and names it, instead of failing with the system's "No such file or directory", and no
// file of the folder is lost.
TEST(FolderWrite, AFolderGoneFromItsPlaceBeforeTheCopyIsWrittenStopsTheWriteAtThePath) {
    WriteScene scene;
    write_file(scene.folder() / "t", "a file the tree turns into a folder\n");
    write_file(scene.folder() / "keep.txt", "keep\n");
    scene.snapshot();
    const fs::path session = scene.ws.add_session("w-gone");
    fs::remove(session / "t");
    write_file(session / "a" / "new.txt", "new\n");
    write_file(session / "t" / "x", "x\n");
    const std::string target = scene.ws.commit_all(session, "target");
    auto delta = sessions::tree_delta_paths(scene.git(), scene.ws.main_tip(), target);
    ASSERT_TRUE(delta.ok()) << delta.error();
    auto seen = sessions::check_folder_before_write(scene.git(), scene.ws.root() / "no-session", "x",
                                                    scene.ws.main_tip(), target, *delta);
    ASSERT_TRUE(seen.ok()) << seen.error();
    git_libgit2_init();
    git_repository* repo = nullptr;
    ASSERT_EQ(git_repository_open(&repo, scene.ws.gitdir().c_str()), 0);
    // The stage's spare folder on another file system than the folder's, so the copy is made in the
    // folder it goes into, as on a folder of its own disk.
    const fs::path spare = fs::path("/dev/shm") / ("tolvane-spare-" + std::to_string(::getpid()));
    fs::remove_all(spare);
    sessions::TreeWriteTarget where{scene.folder(), spare / "stage", "Update", false, nullptr};
    // Told of the file `t` taken away for the folder `t`, after `a` was made for a/new.txt and
    // before any copy is written: `a` goes.
    where.before_placing = [&](const std::vector<sessions::PlacedEntry>& entries) -> tolvane::Status {
        if (entries.size() == 1 && entries[0].path == "t" && entries[0].removal) fs::remove(scene.folder() / "a");
        return {};
    };

    const sessions::FolderWriteOutcome written = sessions::write_tree_delta(repo, target, *delta, *seen, where);
    git_repository_free(repo);
    git_libgit2_shutdown();
    fs::remove_all(spare);

    EXPECT_TRUE(written.result.ok()) << written.result.error();
    EXPECT_EQ(written.changed_meanwhile, std::vector<std::string>{"a/new.txt"});
    // The file `t` went as the tree asks; the folder made in its place stays empty.
    EXPECT_EQ(visible_state(scene.folder()), (std::map<std::string, std::string>{{"keep.txt", "keep\n"}, {"t/", ""}}));
}

// The other road: the folder a copy goes into stood when the copy was written there, and the user
// removes it right before the copy is put in place, taking the copy along: the step that puts it
// in place finds it gone (through FUSE the folder itself stays, holding the open copy under a
// hidden name, so it still stands at its path). That removal is an edit of the path: the write
// stops there and names it, instead of failing with the system's "No such file or directory".
TEST(FolderWrite, ACopysFolderTheUserRemovesBeforeItIsPutInPlaceStopsTheWriteAtThePath) {
    testing_support::TempDir parent;
    std::string why;
    // On a folder without unnamed files the copy is named beside its entry, in the folder removed.
    const auto exfat = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    ASSERT_TRUE(exfat) << why;
    const struct {
        const char* name;
        std::optional<fs::path> folder;
    } places[] = {{"a folder of the temporary disk", std::nullopt},
                  {"a folder that folds case (exFAT through FUSE)", exfat->root() / "folder"}};
    for (const auto& place : places) {
        SCOPED_TRACE(place.name);
        WriteScene scene(place.folder);
        write_file(scene.folder() / "t", "a file the tree turns into a folder\n");
        write_file(scene.folder() / "keep.txt", "keep\n");
        scene.snapshot();
        const fs::path session = scene.ws.add_session("w-took");
        fs::remove(session / "t");
        write_file(session / "t" / "x", "x\n");
        const std::string target = scene.ws.commit_all(session, "target");
        auto delta = sessions::tree_delta_paths(scene.git(), scene.ws.main_tip(), target);
        ASSERT_TRUE(delta.ok()) << delta.error();
        bool removed = false;
        HookOverride<tolvane::Status(std::string_view, const std::function<tolvane::Status()>&)> user(
            sessions::place_written_entry,
            [&](std::string_view path, const std::function<tolvane::Status()>& place) -> tolvane::Status {
                if (path == "t/x" && !removed) {
                    removed = true;
                    // As `rm -rf t` does: through FUSE the copy, held open, is only renamed to a
                    // hidden name, and the folder stays holding that.
                    std::error_code ec;
                    fs::remove_all(scene.folder() / "t", ec);
                }
                return place();
            });

        const sessions::FolderWriteOutcome written = scene.write(target, *delta);

        ASSERT_TRUE(removed) << "t/x was never put in place";
        EXPECT_TRUE(written.result.ok()) << written.result.error();
        EXPECT_EQ(written.changed_meanwhile, std::vector<std::string>{"t/x"});
        EXPECT_FALSE(fs::exists(scene.folder() / "t" / "x")) << "the write undid the user's removal";
        EXPECT_EQ(read_file(scene.folder() / "keep.txt"), "keep\n");
    }
}

}  // namespace folder_write_test
}  // namespace
