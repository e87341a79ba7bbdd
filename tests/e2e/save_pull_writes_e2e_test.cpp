// The Save, the Pull and the conflict resolution through the built program (`tolvane call`) where
// a slow disk or a racing editor meets their writes: the app under a git time limit too short for
// the photos it writes (TOLVANE_GIT_TIME_LIMIT_MS stands for the slow disk) leaves every photo whole
// in the folder and in the session, and the next Save or resolution with the usual limit finishes;
// an Update killed mid-write is put back before the checkpoint after the restart reads the
// session; a managed git that saves the user's edits into the folder at the Save's first write (an
// editor saving at that moment) never has them overwritten, and the Save's answer names them.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"
#include "support/app_process.h"
#include "support/cli_call.h"
#include "support/files.h"
#include "support/odd_folder.h"
#include "support/photos.h"
#include "support/temp_home.h"

namespace {
namespace save_pull_writes_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::call_ok;
using testing_support::CliResult;
using testing_support::read_file;
using testing_support::TempHome;
using testing_support::write_file;

constexpr int PHOTOS = 12;
using testing_support::photos::photo;
using testing_support::photos::photo_path;

// git in `cwd`, which must succeed; its output without the final line feed.
std::string git(const fs::path& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-c", "user.name=Test", "-c", "user.email=test@example.invalid"});
    auto run = process::run(process::Options{.argv = args, .cwd = cwd});
    EXPECT_TRUE(run.ok() && run->status.success()) << (run.ok() ? run->err : run.error());
    std::string out = run.ok() ? run->out : std::string();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Each photo below `root` is version `a` or version `b`, whole.
void expect_whole_photos(const fs::path& root, int a, int b, const std::string& where) {
    testing_support::photos::expect_whole_photos(root, PHOTOS, a, b, where);
}

// A folder opened in the built app with one session; the app started again whenever a test asks
// for other settings.
class Workspace {
public:
    // `at`: the folder on another kind of file system (empty: in the test's home).
    explicit Workspace(const std::function<void(const fs::path&)>& fill, const fs::path& at = {}) {
        testing_support::record_current_account(home, "u1");
        folder = at.empty() ? home.root() / "project" : at;
        fill(folder);
        start();
        const CliResult opened = app->run_cli({"call", "open_project", json{{"folder", folder.string()}}.dump()}, 120s);
        EXPECT_EQ(opened.code, 0) << opened.out << opened.err;
        find_window();
        const ordered_json created = call_ok(*app, window, "create_session", ordered_json::object(), 300s);
        session_id = created.value("id", "");
        worktree = created.value("worktree_path", "");
        EXPECT_FALSE(session_id.empty()) << created.dump();
    }

    // (Re)starts the app with these settings besides the test's own; a restart brings the
    // folder's window back, under a label of its own.
    void start(std::map<std::string, std::string> env = {}) {
        const bool again = app != nullptr;
        if (app) (void)app->terminate();
        app.reset();
        env["GIT_CONFIG_NOSYSTEM"] = "1";
        app = std::make_unique<AppProcess>(home, env, 60s);
        if (again) find_window();
    }

    void find_window() {
        window.clear();
        const CliResult windows = app->run_cli({"ui", "windows"});
        for (const json& w : json::parse(windows.out))
            if (w.value("title", "").rfind("project", 0) == 0) window = w.value("label", "");
        EXPECT_FALSE(window.empty()) << windows.out;
    }

    CliResult call(const std::string& command, const json& args) const {
        return app->run_cli({"call", "--window", window, command, args.dump()}, 300s);
    }
    CliResult save() const { return call("save_session", {{"sessionId", session_id}, {"deleteSession", false}}); }
    CliResult pull() const { return call("pull_main_into_session", {{"sessionId", session_id}}); }

    TempHome home;
    fs::path folder;
    std::unique_ptr<AppProcess> app;
    std::string window;
    std::string session_id;
    fs::path worktree;
};

TEST(SavePullWritesE2e, ASlowDiskNeverLeavesAPhotoCutShortInTheFolderOrTheSession) {
    Workspace ws([](const fs::path& folder) {
        for (int n = 0; n < PHOTOS; ++n) write_file(folder / photo_path(n), photo(n, 0));
    });
    for (int n = 0; n < PHOTOS; ++n) write_file(ws.worktree / photo_path(n), photo(n, 1));

    // The Save on the slow disk: whatever it answers, every photo is whole.
    ws.start({{"TOLVANE_GIT_TIME_LIMIT_MS", "250"}});
    const CliResult slow_save = ws.save();
    expect_whole_photos(ws.folder, 0, 1, "the folder after the slow Save");
    if (slow_save.code != 0) {
        EXPECT_EQ(slow_save.out.find("try Publish again"), std::string::npos) << slow_save.out;
    }
    ws.start();
    const CliResult saved = ws.save();
    ASSERT_EQ(saved.code, 0) << saved.out << saved.err;
    expect_whole_photos(ws.folder, 1, 1, "the folder after the next Save");

    // The user's own newer photos come in by a Pull on the slow disk: the session holds whole
    // photos, old or new, and the Save after it never publishes a cut one over the user's.
    for (int n = 0; n < PHOTOS; ++n) write_file(ws.folder / photo_path(n), photo(n, 2));
    const CliResult snapshot = ws.call("snapshot_folder_to_main", {{"path", fs::canonical(ws.folder).string()}});
    ASSERT_EQ(snapshot.code, 0) << snapshot.out << snapshot.err;
    ws.start({{"TOLVANE_GIT_TIME_LIMIT_MS", "250"}});
    (void)ws.pull();
    expect_whole_photos(ws.worktree, 1, 2, "the session after the slow Pull");
    ws.start();
    const CliResult after_pull = ws.save();
    ASSERT_EQ(after_pull.code, 0) << after_pull.out << after_pull.err;
    expect_whole_photos(ws.folder, 2, 2, "the folder after the Save that followed the Pull");
    expect_whole_photos(ws.worktree, 2, 2, "the session after the Save that followed the Pull");
}

// A text conflict the Pull answers, resolved on the slow disk: the resolution's merge brings the
// user's new photos into the session, and whatever the first attempt answers, no photo in the
// session is cut short; the resolution with the usual limit goes through and the Save publishes
// the user's photos whole, with the agreed text.
TEST(SavePullWritesE2e, AResolutionOnASlowDiskNeverLeavesAPhotoCutShort) {
    // Twice the photos of the Save's test: git's merge of them alone outlasts the limit.
    constexpr int MANY = 2 * PHOTOS;
    const auto whole = [](const fs::path& root, int a, int b, const std::string& where) {
        testing_support::photos::expect_whole_photos(root, MANY, a, b, where);
    };
    Workspace ws([](const fs::path& folder) {
        for (int n = 0; n < MANY; ++n) write_file(folder / photo_path(n), photo(n, 0));
        write_file(folder / "notes.md", "the plan\n");
    });
    write_file(ws.worktree / "notes.md", "the plan, as the session sees it\n");
    for (int n = 0; n < MANY; ++n) write_file(ws.folder / photo_path(n), photo(n, 1));
    write_file(ws.folder / "notes.md", "the plan, as the user sees it\n");
    const CliResult snapshot = ws.call("snapshot_folder_to_main", {{"path", fs::canonical(ws.folder).string()}});
    ASSERT_EQ(snapshot.code, 0) << snapshot.out << snapshot.err;
    const CliResult pulled = ws.pull();
    ASSERT_EQ(pulled.code, 0) << pulled.out << pulled.err;
    const json conflicts = json::parse(pulled.out).value("conflict", json());
    ASSERT_TRUE(conflicts.is_array() && conflicts.size() == 1) << pulled.out;
    const json resolve{{"sessionId", ws.session_id},
                       {"target", conflicts[0].value("target", "")},
                       {"resolutions", json::array({{{"path", "notes.md"}, {"resolved", "the plan, agreed\n"}}})}};

    ws.start({{"TOLVANE_GIT_TIME_LIMIT_MS", "250"}});
    (void)ws.call("apply_conflict_resolution", resolve);
    whole(ws.worktree, 0, 1, "the session after the slow resolution");
    ws.start();
    const CliResult resolved = ws.call("apply_conflict_resolution", resolve);
    ASSERT_EQ(resolved.code, 0) << resolved.out << resolved.err;
    whole(ws.worktree, 1, 1, "the session after the resolution");
    const CliResult saved = ws.save();
    ASSERT_EQ(saved.code, 0) << saved.out << saved.err;
    whole(ws.folder, 1, 1, "the folder after the Save");
    EXPECT_EQ(read_file(ws.folder / "notes.md"), "the plan, agreed\n");
}

// A restore through the program while the agent's dev server appends to its log: the log's path
// is in the checkpoint being left, but its newest lines are in no snapshot, so it stays.
TEST(SavePullWritesE2e, ARestoreKeepsALogWrittenWhileItRuns) {
    Workspace ws([](const fs::path& folder) { write_file(folder / "a.txt", "a\n"); });
    const auto checkpoint = [&](const char* message) {
        const CliResult made = ws.call("create_checkpoint", {{"path", ws.worktree.string()},
                                                             {"modifiedFiles", json::array()},
                                                             {"message", message}});
        EXPECT_EQ(made.code, 0) << made.out << made.err;
        return json::parse(made.out).value("checkpoint", json::object()).value("id", "");
    };
    write_file(ws.worktree / "notes.txt", "notes\n");
    const std::string first = checkpoint("Notes");
    ASSERT_FALSE(first.empty());
    write_file(ws.worktree / "dev.log", "first lines\n");
    ASSERT_FALSE(checkpoint("Server started").empty());
    std::atomic<bool> stop{false};
    std::thread server([&] {
        std::ofstream log(ws.worktree / "dev.log", std::ios::app);
        for (std::size_t line = 0; !stop; ++line) {
            log << "line " << line << "\n" << std::flush;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const CliResult restored = ws.call("restore_checkpoint", {{"path", ws.worktree.string()}, {"checkpointId", first}});
    stop = true;
    server.join();
    ASSERT_EQ(restored.code, 0) << restored.out << restored.err;
    ASSERT_TRUE(fs::exists(ws.worktree / "dev.log")) << "the log's newest lines are in no snapshot";
    EXPECT_EQ(read_file(ws.worktree / "dev.log").rfind("first lines\nline 0\n", 0), 0u);
    EXPECT_EQ(read_file(ws.worktree / "notes.txt"), "notes\n");
}

// An Update killed while it wrote its merge into the session (the note of the unfinished write in
// the session's own repository folder, a.txt already the folder's version), then the app started
// again and a checkpoint of the session: the checkpoint finds the merge put back and takes nothing
// of it for the session's own work.
TEST(SavePullWritesE2e, AnUpdateKilledMidWriteIsPutBackBeforeTheNextCheckpoint) {
    Workspace ws([](const fs::path& folder) { write_file(folder / "a.txt", "a, first\n"); });
    write_file(ws.worktree / "notes.txt", "the session's notes\n");
    const json checkpoint{{"path", ws.worktree.string()}, {"modifiedFiles", json::array()}, {"message", "Changes"}};
    const CliResult turn = ws.call("create_checkpoint", checkpoint);
    ASSERT_EQ(turn.code, 0) << turn.out << turn.err;
    write_file(ws.folder / "a.txt", "a, second\n");
    const CliResult snapshot = ws.call("snapshot_folder_to_main", {{"path", fs::canonical(ws.folder).string()}});
    ASSERT_EQ(snapshot.code, 0) << snapshot.out << snapshot.err;

    const std::string head = git(ws.worktree, {"rev-parse", "HEAD"});
    const std::string target = git(ws.worktree, {"rev-parse", "refs/heads/main"});
    const std::string tree = git(ws.worktree, {"merge-tree", "--write-tree", head, target});
    const std::string merge = git(ws.worktree, {"commit-tree", tree, "-p", head, "-p", target, "-m",
                                                "Updated from Published Workspace"});
    const fs::path note = fs::path(git(ws.worktree, {"rev-parse", "--absolute-git-dir"})) / "tolvane-merge-write";
    write_file(note, head + "\n" + merge + "\n");
    write_file(ws.worktree / "a.txt", "a, second\n");
    ws.start();

    const CliResult after = ws.call("create_checkpoint", checkpoint);
    ASSERT_EQ(after.code, 0) << after.out << after.err;
    EXPECT_TRUE(json::parse(after.out).value("checkpoint", json()).is_null())
        << "the checkpoint took the update's files for the session's work: " << after.out;
    EXPECT_EQ(read_file(ws.worktree / "a.txt"), "a, first\n");
    EXPECT_FALSE(fs::exists(note));
    EXPECT_EQ(git(ws.worktree, {"rev-parse", "HEAD"}), head);
}

// The app's managed git is a wrapper (a stamp in the machine's tools) that writes the user's edits
// into a.txt and d.txt when the Save names the publishing ref, right before it writes the folder.
TEST(SavePullWritesE2e, AnEditSavedWhileTheSaveWritesIsKeptAndNamed) {
    Workspace ws([](const fs::path& folder) {
        write_file(folder / "a.txt", "one\n");
        write_file(folder / "d.txt", "gone soon\n");
    });
    write_file(ws.worktree / "a.txt", "one, changed by the session\n");
    fs::remove(ws.worktree / "d.txt");
    const fs::path tools = ws.home.app_data() / "machine" / "tools";
    const fs::path wrapper = tools / "git" / "git";
    write_file(wrapper, "#!/bin/sh\n"
                        "case \" $* \" in\n"
                        "  *\" update-ref refs/tolvane/publishing \"*)\n"
                        "    printf 'the user, at the write\\n' > '" + (ws.folder / "a.txt").string() + "'\n"
                        "    printf 'the user keeps d\\n' > '" + (ws.folder / "d.txt").string() + "' ;;\n"
                        "esac\n"
                        "exec /usr/bin/git \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    write_file(tools / "git.json", json{{"version", "2.39.5"},
                                        {"program", wrapper.string()},
                                        {"args", json::array()},
                                        {"env", json::array()}}
                                       .dump());
    ws.start();

    const CliResult saved = ws.save();
    EXPECT_NE(saved.code, 0) << saved.out;
    // d.txt is one the session deleted: the next Save settles it by keeping that deletion, and the
    // answer says so rather than promise to bring the edit in.
    EXPECT_NE(saved.err.find("a.txt, d.txt changed in your folder while the Save was writing, so Tolvane left them "
                             "as you have them and stopped. Nothing in your folder was changed. Your session is "
                             "unchanged — the next Save keeps the session's deletion of d.txt; copy your version "
                             "elsewhere first if you want to keep it. Save again to bring your other edits and the "
                             "session's work together."),
              std::string::npos)
        << saved.out;
    EXPECT_EQ(read_file(ws.folder / "a.txt"), "the user, at the write\n");
    EXPECT_EQ(read_file(ws.folder / "d.txt"), "the user keeps d\n");
}

// strace (scripts/install-deps.sh installs it) on PATH, or empty.
std::string strace_program() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(at, end - at)) / "strace";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        at = end + 1;
    }
    return {};
}

// strace attached to the running app, holding each rename or removal that names one of `names`
// (README.md and COPYING unless told) for 3 seconds before the kernel runs it: a preempted thread
// or a slow disk between the Save's last look at a file and its step. Detached (the app runs on)
// when dropped.
class SlowRenames {
public:
    SlowRenames(const std::string& strace, pid_t app, const fs::path& log,
                const std::vector<std::string>& names = {"README.md", "COPYING"})
        : log_(log) {
        std::vector<std::string> argv{strace, "-f", "-qq", "-o", log.string(), "-e",
                                      "trace=renameat,renameat2,unlinkat,unlink"};
        for (const std::string& name : names) argv.insert(argv.end(), {"-P", name});
        argv.insert(argv.end(), {"-e", "inject=renameat,renameat2,unlinkat,unlink:delay_enter=3000000", "-p",
                                 std::to_string(app)});
        auto started =
            process::start({.argv = argv, .stdout_mode = process::Stdio::null, .stderr_mode = process::Stdio::null});
        EXPECT_TRUE(started.ok()) << started.error();
        if (!started.ok()) return;
        strace_ = std::move(*started);
        // Attached once every thread of the app names strace as its tracer.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && !all_traced(app))
            std::this_thread::sleep_for(20ms);
        attached_ = all_traced(app);
    }
    ~SlowRenames() {
        if (!strace_.running()) return;
        (void)strace_.kill(SIGTERM);
        (void)strace_.wait(60s);
    }
    bool attached() const { return attached_; }

    // Waits for a rename or removal naming `name` to start past offset `from` of the log (held then
    // for its 3 seconds); the log's length at that moment, or none after `within`.
    std::optional<std::size_t> held(const std::string& name, std::size_t from, std::chrono::seconds within) const {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const std::string text = fs::exists(log_) ? read_file(log_) : std::string();
            for (std::size_t at = from; at < text.size();) {
                const std::size_t end = std::min(text.find('\n', at), text.size());
                const std::string line = text.substr(at, end - at);
                const bool step = line.find(" rename") != std::string::npos || line.find(" unlink") != std::string::npos;
                if (step && line.find("\"" + name + "\"") != std::string::npos) return text.size();
                at = end + 1;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }
    std::size_t log_size() const { return fs::exists(log_) ? fs::file_size(log_) : 0; }

private:
    bool all_traced(pid_t app) const {
        std::size_t tasks = 0;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(app) + "/task", ec)) {
            ++tasks;
            const std::string status = read_file(task.path() / "status");
            if (status.find("TracerPid:\t" + std::to_string(strace_.pid()) + "\n") == std::string::npos) return false;
        }
        return tasks > 0;
    }

    fs::path log_;
    process::Child strace_;
    bool attached_ = false;
};

// The steps through the built program: the session appends a line to README.md and deletes
// COPYING; with the app's renames and removals of those names held for 3 seconds each, the user
// appends a line to both while the Save's step that replaces README.md is held. The Save stops and
// names both, and the folder keeps the user's lines (it used to answer Saved, README.md holding the
// session's line alone, COPYING gone, the user's text in no object). Then, with the user's lines
// taken out again, the next Save's removal of COPYING is held and the user appends to COPYING once
// more: the removal puts it back and the Save names it.
TEST(SavePullWritesE2e, AnEditWhileTheSavesRenameOrRemovalIsHeldIsKeptAndNamed) {
    const std::string strace = strace_program();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh installs it)";
    Workspace ws([](const fs::path& folder) {
        write_file(folder / "README.md", "read me\n");
        write_file(folder / "COPYING", "the licence\n");
    });
    write_file(ws.worktree / "README.md", "read me\nthe session's line\n");
    fs::remove(ws.worktree / "COPYING");
    const auto append = [&](const char* name) { std::ofstream(ws.folder / name, std::ios::app) << "the user's line\n"; };

    SlowRenames slow(strace, ws.app->pid(), ws.home.root() / "strace.log");
    ASSERT_TRUE(slow.attached()) << "strace did not attach to the app";
    std::optional<CliResult> first;
    std::thread saving([&] { first = ws.save(); });
    const auto held = slow.held("README.md", 0, 240s);
    if (held) {
        append("README.md");
        append("COPYING");
    }
    saving.join();
    ASSERT_TRUE(held) << "the Save never came to README.md";
    ASSERT_NE(first->code, 0) << "the Save answered Saved over the user's edit: " << first->out;
    EXPECT_NE(first->err.find("changed in your folder while the Save was writing, so Tolvane left them as you have "
                              "them and stopped. Nothing in your folder was changed."),
              std::string::npos)
        << first->err;
    EXPECT_NE(first->err.find("README.md"), std::string::npos) << first->err;
    EXPECT_NE(first->err.find("COPYING"), std::string::npos) << first->err;
    EXPECT_EQ(read_file(ws.folder / "README.md"), "read me\nthe user's line\n");
    EXPECT_EQ(read_file(ws.folder / "COPYING"), "the licence\nthe user's line\n");

    // The user's lines taken out again; the next Save's removal of COPYING is held.
    write_file(ws.folder / "README.md", "read me\n");
    write_file(ws.folder / "COPYING", "the licence\n");
    const std::size_t from = slow.log_size();
    std::optional<CliResult> second;
    std::thread saving_again([&] { second = ws.save(); });
    const auto removing = slow.held("COPYING", from, 240s);
    if (removing) append("COPYING");
    saving_again.join();
    ASSERT_TRUE(removing) << "the Save never came to COPYING";
    ASSERT_NE(second->code, 0) << "the Save answered Saved over the user's edit: " << second->out;
    EXPECT_NE(second->err.find("COPYING changed in your folder while the Save was writing, so Tolvane left it as you "
                               "have it and stopped. Your folder already holds the session's version of README.md"),
              std::string::npos)
        << second->err;
    EXPECT_EQ(read_file(ws.folder / "README.md"), "read me\nthe session's line\n");
    EXPECT_EQ(read_file(ws.folder / "COPYING"), "the licence\nthe user's line\n");
    for (const auto& entry : fs::directory_iterator(ws.folder))
        EXPECT_NE(entry.path().filename().string().rfind(".tolvane-", 0), 0u) << entry.path();
}

// A session holding Makefile and makefile (or Ärger.txt and ärger.txt), saved into a folder on an
// exFAT disk (through FUSE, as a USB stick): the folder would take the two for one file, so the Save
// refuses before it writes anything, and says why (it used to write one, then blame the user for
// the other).
TEST(SavePullWritesE2e, TwoNamesOfOneFileOnAFolderThatFoldsCaseAreRefusedBeforeAnythingIsWritten) {
    testing_support::TempDir parent;
    std::string why;
    const auto exfat = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    if (!exfat) GTEST_SKIP() << why;
    const std::pair<std::string, std::string> pairs[] = {
        {"Makefile", "makefile"},
        {"\u00c4rger.txt", "\u00e4rger.txt"},
    };
    int run = 0;
    for (const auto& [first, second] : pairs) {
        SCOPED_TRACE(first);
        Workspace ws([](const fs::path& folder) { write_file(folder / "main.c", "int main;\n"); },
                     exfat->root() / ("project-" + std::to_string(++run)));
        write_file(ws.worktree / first, "the first\n");
        write_file(ws.worktree / second, "the second\n");

        const CliResult saved = ws.save();
        EXPECT_NE(saved.code, 0) << saved.out;
        EXPECT_NE(saved.err.find("Couldn't save session 'Session one': the session's " + first + " and " + second +
                                 " would be one file in your folder, which doesn't tell upper from lower case. "
                                 "Nothing was written — rename one of them and try Save again."),
                  std::string::npos)
            << saved.err;
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(ws.folder)) names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"main.c"});
    }
}

// A restore through the program, with the app's renames and removals of a.txt held for 3 seconds
// each: the agent appends a line to a.txt while the step that puts the checkpoint's a.txt in place
// is held. The restore stops and names it, and a.txt keeps the agent's line (it used to answer
// restored, a.txt holding the checkpoint's text, the agent's line in no object).
TEST(SavePullWritesE2e, AnEditWhileTheRestoresRenameIsHeldIsKeptAndNamed) {
    const std::string strace = strace_program();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh installs it)";
    Workspace ws([](const fs::path& folder) { write_file(folder / "a.txt", "a\n"); });
    const auto checkpoint = [&](const char* message) {
        const CliResult made = ws.call("create_checkpoint", {{"path", ws.worktree.string()},
                                                             {"modifiedFiles", json::array()},
                                                             {"message", message}});
        EXPECT_EQ(made.code, 0) << made.out << made.err;
        return json::parse(made.out).value("checkpoint", json::object()).value("id", "");
    };
    write_file(ws.worktree / "a.txt", "v1\n");
    const std::string first = checkpoint("First");
    ASSERT_FALSE(first.empty());
    write_file(ws.worktree / "a.txt", "v2\n");
    ASSERT_FALSE(checkpoint("Second").empty());

    SlowRenames slow(strace, ws.app->pid(), ws.home.root() / "strace.log", {"a.txt"});
    ASSERT_TRUE(slow.attached()) << "strace did not attach to the app";
    std::optional<CliResult> restored;
    std::thread restoring(
        [&] { restored = ws.call("restore_checkpoint", {{"path", ws.worktree.string()}, {"checkpointId", first}}); });
    const auto held = slow.held("a.txt", 0, 240s);
    if (held) std::ofstream(ws.worktree / "a.txt", std::ios::app) << "the agent's line\n";
    restoring.join();
    ASSERT_TRUE(held) << "the restore never came to a.txt";
    ASSERT_NE(restored->code, 0) << "the restore answered restored over the agent's edit: " << restored->out;
    EXPECT_NE(restored->err.find("Couldn't restore: a.txt changed while the restore was writing, so Tolvane put back "
                                 "the files it had already restored and kept that change. Restore again to go back "
                                 "to that checkpoint."),
              std::string::npos)
        << restored->err;
    EXPECT_EQ(read_file(ws.worktree / "a.txt"), "v2\nthe agent's line\n");
}

}  // namespace save_pull_writes_e2e_test
}  // namespace
