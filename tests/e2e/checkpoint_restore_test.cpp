// Restoring through the built program: a folder the calling window does not show is refused
// before any repository is made for it; the user's folder on a disk that folds case comes back
// whole after the user renamed a file and a folder in case only; and an edit made while a large restore writes, in the
// user's folder and in a session, is never written over. The edit's moment is caught without a
// clock: a watcher waits until the restore has put the first of 3,000 files in place, stops the
// program there (SIGSTOP, so it stands still mid-write), makes the edit and lets it go on.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/cli_call.h"
#include "support/files.h"
#include "support/odd_folder.h"
#include "support/process_tree.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::CliResult;
using testing_support::git_ok;
using testing_support::read_file;
using testing_support::TempHome;
using testing_support::write_file;

TEST(CheckpointRestoreE2E, AFolderTheWindowDoesNotShowIsRefusedAndGetsNoRepository) {
    TempHome home;
    testing_support::record_current_account(home, "u1");
    AppProcess app(home);
    const fs::path workspaces = home.data_home() / "com.tolvane.desktop/accounts/u1/data/workspaces";

    auto result = app.run_cli({"call", "restore_checkpoint", R"({"path":"/tmp","checkpointId":"abcd1234"})"});
    EXPECT_EQ(result.code, 1) << result.err;
    EXPECT_EQ(result.err, "Folder not open in this window\n") << result.out;
    auto discarded =
        app.run_cli({"call", "discard_file", R"({"path":"/tmp","checkpointId":"abcd1234","filePath":"a.txt"})"});
    EXPECT_EQ(discarded.code, 1);
    EXPECT_EQ(discarded.err, "Folder not open in this window\n") << discarded.out;
    EXPECT_TRUE(!fs::exists(workspaces) || fs::is_empty(workspaces));
}

constexpr int GENERATED = 3000;
constexpr const char* USERS_EDIT = "keep version 1, saved by the user's editor\n";

std::string gen_path(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "gen/%04d.txt", n);
    return name;
}
std::string gen_bytes(int n, int version) { return gen_path(n) + " version " + std::to_string(version) + "\n"; }
void write_generated(const fs::path& root, int version) {
    for (int n = 0; n < GENERATED; ++n) write_file(root / gen_path(n), gen_bytes(n, version));
}

// The folder `project` (gen/ of 3,000 files and keep.txt) opened in the built app, with one session.
class Project {
public:
    Project() {
        testing_support::record_current_account(home, "u1");
        folder = home.root() / "project";
        write_generated(folder, 0);
        write_file(folder / "keep.txt", "keep version 0\n");
        app = std::make_unique<AppProcess>(home, std::map<std::string, std::string>{{"GIT_CONFIG_NOSYSTEM", "1"}},
                                           60s);
        window = testing_support::open_project(*app, folder, 300s);
        const ordered_json created =
            testing_support::call_ok(*app, window, "create_session", ordered_json::object(), 300s);
        session_id = created.value("id", "");
        worktree = created.value("worktree_path", "");
        EXPECT_FALSE(session_id.empty()) << created.dump();
    }

    CliResult call(const std::string& command, const json& args) const {
        return app->run_cli({"call", "--window", window, command, args.dump()}, 300s);
    }

    // The id of the session's new checkpoint.
    std::string checkpoint(const std::string& message) const {
        const CliResult made = call("create_checkpoint", {{"path", worktree.string()},
                                                          {"modifiedFiles", json::array()},
                                                          {"message", message}});
        EXPECT_EQ(made.code, 0) << made.out << made.err;
        return json::parse(made.out).value("checkpoint", json::object()).value("id", "");
    }

    // Restores `root` to `id` while a watcher waits for the restore to put gen/0000.txt back as
    // version `restored`, stops the program there and runs `edit`; answers the restore's answer.
    CliResult restore_with_edit(const fs::path& root, const std::string& id, int restored,
                                const std::function<void()>& edit) const {
        auto answer = std::async(std::launch::async, [&] {
            return call("restore_checkpoint", {{"path", root.string()}, {"checkpointId", id}});
        });
        const std::string first = gen_bytes(0, restored), last = gen_bytes(GENERATED - 1, restored);
        bool stopped = false;
        while (answer.wait_for(0s) != std::future_status::ready) {
            std::error_code ec;
            if (fs::exists(root / gen_path(0), ec) && read_file(root / gen_path(0)) == first) {
                const auto tree = testing_support::process_tree(app->pid());
                for (const pid_t one : tree) ::kill(one, SIGSTOP);
                // The restore writes in path order: the last file not yet back means it stands
                // in the middle of its writes.
                EXPECT_NE(read_file(root / gen_path(GENERATED - 1)), last) << "the restore ended before the edit";
                edit();
                for (const pid_t one : tree) ::kill(one, SIGCONT);
                stopped = true;
                break;
            }
            std::this_thread::sleep_for(200us);
        }
        EXPECT_TRUE(stopped) << "the restore answered before the watcher saw it write";
        return answer.get();
    }

    TempHome home;
    fs::path folder;
    std::unique_ptr<AppProcess> app;
    std::string window;
    std::string session_id;
    fs::path worktree;
};

// The user's folder restored to the first of two Saves' merges while the user's editor saves
// keep.txt, which both merges hold alike: the restore answers success, the edit stays, and the
// next snapshot of the folder records it.
TEST(CheckpointRestoreE2E, AnEditOfAFileTheRestoreLeavesAloneStaysInTheUsersFolder) {
    Project p;
    for (const int version : {1, 2}) {
        write_generated(p.worktree, version);
        const CliResult saved = p.call("save_session", {{"sessionId", p.session_id}, {"deleteSession", false}});
        ASSERT_EQ(saved.code, 0) << saved.out << saved.err;
        ASSERT_EQ(read_file(p.folder / gen_path(0)), gen_bytes(0, version));
    }
    const std::string merges = git_ok(p.worktree, {"log", "--format=%H %s", "--grep=^Merge session", "refs/heads/main"});
    ASSERT_NE(merges.find('\n'), std::string::npos) << merges;
    const std::string first_merge = merges.substr(merges.rfind('\n') + 1, 8);

    const fs::path folder = fs::canonical(p.folder);
    const CliResult restored =
        p.restore_with_edit(folder, first_merge, 1, [&] { write_file(folder / "keep.txt", USERS_EDIT); });
    ASSERT_EQ(restored.code, 0) << restored.out << restored.err;
    EXPECT_EQ(read_file(folder / "keep.txt"), USERS_EDIT);
    EXPECT_EQ(read_file(folder / gen_path(GENERATED - 1)), gen_bytes(GENERATED - 1, 1));

    const CliResult snapshot = p.call("snapshot_folder_to_main", {{"path", folder.string()}});
    ASSERT_EQ(snapshot.code, 0) << snapshot.out << snapshot.err;
    EXPECT_EQ(git_ok(p.worktree, {"show", "refs/heads/main:keep.txt"}) + "\n", USERS_EDIT);
}

// A session restored to its first checkpoint while the agent saves a file the restore has already
// put back: the restore stops, names the file, keeps the agent's text and puts every other file
// back as it stood.
TEST(CheckpointRestoreE2E, AnEditOfAFileTheRestoreWroteStopsItInASession) {
    Project p;
    write_generated(p.worktree, 1);
    const std::string first = p.checkpoint("first");
    ASSERT_FALSE(first.empty());
    write_generated(p.worktree, 2);
    ASSERT_FALSE(p.checkpoint("second").empty());
    const std::string head = git_ok(p.worktree, {"rev-parse", "HEAD"});

    const std::string agents_edit = "the agent's edit of a restored file\n";
    const CliResult restored =
        p.restore_with_edit(p.worktree, first, 1, [&] { write_file(p.worktree / gen_path(0), agents_edit); });
    EXPECT_EQ(restored.code, 1) << restored.out;
    EXPECT_EQ(restored.err, "Couldn't restore: " + gen_path(0) +
                                " changed while the restore was writing, so Tolvane put back the files it had already "
                                "restored and kept that change. Restore again to go back to that checkpoint.\n");
    EXPECT_EQ(read_file(p.worktree / gen_path(0)), agents_edit);
    EXPECT_EQ(read_file(p.worktree / gen_path(1)), gen_bytes(1, 2));
    EXPECT_EQ(read_file(p.worktree / gen_path(GENERATED - 1)), gen_bytes(GENERATED - 1, 2));
    EXPECT_EQ(git_ok(p.worktree, {"rev-parse", "HEAD"}), head);
}

// The user's folder on an exFAT disk (through FUSE, as a USB stick), where the user renamed
// notes.txt to Notes.txt and src to Src in case only: the restore records both spellings first and
// brings the checkpoint's files back under its own (it used to refuse, naming a file it had given
// the old spelling again, or fail writing src/main.c with src gone).
TEST(CheckpointRestoreE2E, TheUsersFolderOnACaseFoldingDiskComesBackAfterCaseOnlyRenames) {
    TempHome home;
    std::string why;
    const auto exfat = testing_support::CaseFoldingFolder::mount(home.root(), why);
    if (!exfat) GTEST_SKIP() << why;
    testing_support::record_current_account(home, "u1");
    const fs::path folder = exfat->root() / "project";
    write_file(folder / "src/main.c", "int main;\n");
    write_file(folder / "src/util.h", "int util;\n");
    write_file(folder / "notes.txt", "notes 1\n");
    AppProcess app(home, std::map<std::string, std::string>{{"GIT_CONFIG_NOSYSTEM", "1"}}, 60s);
    const std::string window = testing_support::open_project(app, folder, 300s);
    const ordered_json created = testing_support::call_ok(app, window, "create_session", ordered_json::object(), 300s);
    const fs::path worktree = created.value("worktree_path", "");
    ASSERT_FALSE(worktree.empty()) << created.dump();
    const auto call = [&](const std::string& command, const json& args) {
        return app.run_cli({"call", "--window", window, command, args.dump()}, 300s);
    };
    const auto snapshot = [&] {
        const CliResult made = call("snapshot_folder_to_main", {{"path", folder.string()}});
        EXPECT_EQ(made.code, 0) << made.out << made.err;
        return git_ok(worktree, {"rev-parse", "refs/heads/main"});
    };
    const std::string first = snapshot();
    write_file(folder / "notes.txt", "notes 2\n");
    ASSERT_NE(snapshot(), first);
    fs::rename(folder / "notes.txt", folder / "Notes.txt");
    fs::rename(folder / "src", folder / "Src");

    const CliResult restored = call("restore_checkpoint", {{"path", folder.string()}, {"checkpointId", first.substr(0, 8)}});
    ASSERT_EQ(restored.code, 0) << restored.out << restored.err;
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.insert(entry.path().lexically_relative(folder).generic_string());
    EXPECT_EQ(names, (std::set<std::string>{"notes.txt", "src", "src/main.c", "src/util.h"}));
    EXPECT_EQ(read_file(folder / "notes.txt"), "notes 1\n");
    EXPECT_EQ(read_file(folder / "src/main.c"), "int main;\n");
    EXPECT_EQ(git_ok(worktree, {"rev-parse", "refs/heads/main"}), first);
    // Both renames are in the record the restore made first.
    EXPECT_EQ(git_ok(worktree, {"ls-tree", "-r", "--name-only", "refs/heads/main@{1}"}), "Notes.txt\nSrc/main.c\nSrc/util.h");
}

}  // namespace
