// A session's discard or creation killed (SIGKILL: nothing of the process runs on) at each of its
// steps, in a child of this test binary whose window comes from the folder's record as a start
// brings it back: before, inside and after each git step (a git wrapper kills the app, and inside
// a step first leaves what git itself leaves there when it is killed: a worktree without its
// `.git` file or without some of its files, a locked registration whose HEAD names no commit, a
// checkout with files missing), at the window list's save and after it. Then what a start does
// runs, and every session the record brings back must be whole (its `.git`, its HEAD on its
// branch, every file of its HEAD in place), every other one gone from the private repository (no
// worktree, registration, branch or per-session ref), `git fsck --full --strict` clean and the
// user's folder as it was. A start killed while it finished such a change is finished by the next.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "accounts/accounts.h"
#include "checkpoint/fixture.h"
#include "conversation_files/conversation_files.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "open_transcripts/open_transcripts.h"
#include "persistence/load.h"
#include "persistence/persistence.h"
#include "persistence/save.h"
#include "private_folders/private_folders.h"
#include "process/process.h"
#include "runtime/git.h"
#include "sessions/create.h"
#include "sessions/leave.h"
#include "sessions/save.h"
#include "sessions/session_changes.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "workspaces/workspaces.h"

namespace {
namespace killed_lifecycle_test {

namespace fs = std::filesystem;
using checkpoint_fixture::GitRun;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* KILLED_LIFECYCLE = "TOLVANE_KILLED_LIFECYCLE";
constexpr const char* TEST_NAME = "KilledLifecycle.EndsWholeAndListedOrGone";
constexpr const char* WINDOW = "main";

// Where a child is killed: at the first git run whose arguments hold `words` (with `how` done
// first), or at a hook of the app (`words` empty, `how` the hook).
struct Point {
    std::string words;
    std::string how;
};

// What the wrapper does before it kills the app, given the git run's last argument in "$last".
std::string action(const std::string& how) {
    if (how == "before") return ":";
    if (how == "after") return "/usr/bin/git \"$@\"";
    // A removal that got as far as the `.git` file, or only as far as some files.
    if (how == "cut without .git") return "rm -f \"$last/.git\"; rm -rf \"$last/docs\"";
    if (how == "cut with .git") return "rm -rf \"$last/docs\"";
    // `worktree add` killed between its registration and the HEAD it then sets: still locked.
    if (how == "cut registration")
        return "/usr/bin/git \"$@\"; a=\"$GIT_DIR_OF_TRIAL/worktrees/$(basename \"$last\")\"; printf initializing > "
               "\"$a/locked\"; printf '0000000000000000000000000000000000000000\\n' > \"$a/HEAD\"";
    // A checkout that had written only some of the files.
    if (how == "cut checkout") return "/usr/bin/git \"$@\"; rm -rf docs";
    ADD_FAILURE() << "no such cut: " << how;
    return ":";
}

// The app's git from now on: the first run whose arguments hold the point's words does what the
// point says, then `kill_app` (shell commands) and ends by SIGKILL; every other run is the real git.
void use_killing_git(const fs::path& scratch, const std::string& gitdir, const Point& point,
                     const std::string& kill_app) {
    const fs::path wrapper = scratch / "killing-git";
    const fs::path once = scratch / "killing-once";
    write_file(once, "");
    write_file(wrapper, "#!/bin/sh\n"
                        "GIT_DIR_OF_TRIAL='" + gitdir + "'\n"
                        "case \" $* \" in\n"
                        "  *\" " + point.words + "\"*)\n"
                        "    if [ -e '" + once.string() + "' ]; then rm -f '" + once.string() + "'\n"
                        "      for last; do :; done\n"
                        "      " + action(point.how) + "\n"
                        "      " + kill_app + "kill -9 $$; fi ;;\n"
                        "esac\n"
                        "exec /usr/bin/git \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    runtime::store_resolved_git(runtime::Resolved{wrapper, {}, {}});
}

[[noreturn]] void die() {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

// The window as a start brings it back from the folder's record.
tolvane::WindowState restored_window(tolvane::AppState& app, const fs::path& folder) {
    return persistence::window_state_from_persisted(
        persistence::persisted_window_for(app, WINDOW, folder.string()),
        [&](const std::string& id) { return conversation_files::load(folder.string(), id); },
        [](const std::string&) { return std::optional<std::uint64_t>(); });
}

// What a start does with the sessions before any window is built.
void start_up() {
    auto root = private_folders::root();
    ASSERT_TRUE(root.ok()) << root.error();
    sessions::finish_session_changes(*root);
}

// The child: "<operation>\n<words>\n<how>\n<folder>\n<gitdir>\n<scratch>\n<session id>\n".
void run_killed(const std::string& spec) {
    std::istringstream lines(spec);
    std::string operation, words, how, folder, gitdir, scratch, session_id;
    for (std::string* line : {&operation, &words, &how, &folder, &gitdir, &scratch, &session_id}) std::getline(lines, *line);
    tolvane::managed::manage(std::make_shared<tolvane::AppState>());
    tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
    ASSERT_TRUE(accounts::set_current("tester"));
    auto& app = tolvane::managed::get<tolvane::AppState>();
    app.windows.lock()->insert_or_assign(WINDOW, restored_window(app, folder));
    if (operation == "discard in one of two windows") {
        // A second window on the folder, with a session of its own.
        tolvane::WindowState second;
        second.workspace_folder = folder;
        second.working_folder = folder;
        app.windows.lock()->insert_or_assign("window-second", std::move(second));
        auto created = sessions::create_session_for_label(app, "window-second", std::string("Second"), std::nullopt);
        ASSERT_TRUE(created.ok()) << created.error();
        operation = "discard";
    }

    std::unique_ptr<testing_support::HookOverride<void()>> at_save;
    std::unique_ptr<testing_support::HookOverride<void(const std::string&)>> at_discard;
    if (words.empty()) {
        if (how == "before save") at_save = std::make_unique<testing_support::HookOverride<void()>>(persistence::save_windows, [] { die(); });
        if (how == "after save")
            at_save = std::make_unique<testing_support::HookOverride<void()>>(persistence::save_windows, [] {
                (void)persistence::save_every_window();
                die();
            });
        if (how == "after the git steps")
            at_discard = std::make_unique<testing_support::HookOverride<void(const std::string&)>>(
                sessions::detail::after_discard_git_steps, [](const std::string&) { die(); });
    } else {
        use_killing_git(scratch, gitdir, {words, how}, "kill -9 " + std::to_string(::getpid()) + "; ");
    }
    if (operation == "discard") (void)sessions::discard_session(app, WINDOW, session_id);
    if (operation == "create") (void)sessions::create_session_for_label(app, WINDOW, std::string("Gamma"), std::nullopt);
    if (operation == "start") start_up();
    FAIL() << "the " << operation << " ended without being killed";
}

// A scene: the user's folder, its private repository and a window's sessions in its record.
class Scene {
public:
    explicit Scene(const std::vector<std::string>& names) {
        tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
        write_file(ws.folder() / "a.txt", "one\n");
        write_file(ws.folder() / "docs" / "b.md", "two\n");
        write_file(ws.folder() / "docs" / "deep" / "c.md", "three\n");
        ws.open_window(WINDOW);
        for (const std::string& name : names) {
            auto created = sessions::create_session_for_label(app(), WINDOW, name, std::nullopt);
            EXPECT_TRUE(created.ok()) << created.error();
            if (!created.ok()) continue;
            // The agent's work in it, as a turn commits it.
            write_file(fs::path(created->worktree_path) / "docs" / (name + ".md"), name + "'s work\n");
            ws.commit_all(created->worktree_path, "Changes");
        }
        for (const tolvane::Session& session : listed()) ids.push_back(session.id);
        folder_before = checkpoint_fixture::visible_state(ws.folder(), true);
    }

    tolvane::AppState& app() { return tolvane::managed::get<tolvane::AppState>(); }
    std::vector<tolvane::Session> listed() { return restored_window(app(), ws.folder()).sessions; }

    // The operation in a child killed at `point`.
    void kill(const std::string& operation, const Point& point, const std::string& session_id) {
        const std::string spec = operation + "\n" + point.words + "\n" + point.how + "\n" + ws.folder().string() + "\n" +
                                 ws.gitdir().string() + "\n" + ws.root().string() + "\n" + session_id + "\n";
        auto killed = process::run({.argv = {fs::read_symlink("/proc/self/exe").string(),
                                             std::string("--gtest_filter=") + TEST_NAME},
                                    .env_set = {{KILLED_LIFECYCLE, spec}}},
                                   std::chrono::seconds(120));
        ASSERT_TRUE(killed.ok()) << killed.error();
        ASSERT_EQ(killed->status.signal, SIGKILL) << killed->out << killed->err;
    }

    GitRun git(const std::vector<std::string>& args) {
        std::vector<std::string> all{"--git-dir", ws.gitdir().string()};
        all.insert(all.end(), args.begin(), args.end());
        return checkpoint_fixture::git(all);
    }

    // Every session of the private repository is whole and listed, or gone; the folder as it was.
    // Answers the ids listed.
    std::set<std::string> expect_two_states(const std::set<std::string>& known) {
        std::set<std::string> listed_ids;
        for (const tolvane::Session& session : listed()) {
            listed_ids.insert(session.id);
            SCOPED_TRACE("listed " + session.id);
            const fs::path worktree = session.worktree_path;
            EXPECT_TRUE(fs::is_regular_file(worktree / ".git"));
            const GitRun head = checkpoint_fixture::git({"rev-parse", "HEAD"}, worktree);
            EXPECT_TRUE(head.ok) << head.err;
            EXPECT_EQ(head.out, git({"rev-parse", "refs/heads/" + session.branch}).out);
            const GitRun status = checkpoint_fixture::git({"status", "--porcelain", "--untracked-files=all"}, worktree);
            EXPECT_TRUE(status.ok) << status.err;
            EXPECT_EQ(status.out, "") << "the worktree is not its HEAD";
        }
        const std::string worktrees = git({"worktree", "list", "--porcelain"}).out;
        const std::string refs = git({"for-each-ref", "--format=%(refname)"}).out;
        for (const std::string& id : known) {
            if (listed_ids.count(id)) continue;
            SCOPED_TRACE("not listed " + id);
            const fs::path sessions_folder = ws.gitdir().parent_path() / "sessions";
            EXPECT_FALSE(fs::exists(fs::symlink_status(sessions_folder / id)));
            EXPECT_FALSE(fs::exists(ws.gitdir() / "worktrees" / id));
            EXPECT_EQ(worktrees.find(id), std::string::npos) << worktrees;
        }
        // Every session branch and per-session ref belongs to a listed session.
        std::set<std::string> branches;
        for (const tolvane::Session& session : listed()) branches.insert("refs/heads/" + session.branch);
        std::istringstream names(refs);
        for (std::string ref; std::getline(names, ref);) {
            if (ref.starts_with("refs/heads/session/") || ref.starts_with("refs/tolvane/")) {
                EXPECT_TRUE(branches.count(ref)) << ref << " outlived its session";
            }
        }
        const GitRun fsck = git({"fsck", "--full", "--strict", "--no-progress"});
        EXPECT_TRUE(fsck.ok) << fsck.err;
        EXPECT_EQ(fsck.err, "");
        EXPECT_EQ(checkpoint_fixture::visible_state(ws.folder(), true), folder_before);
        EXPECT_FALSE(fs::exists(ws.gitdir() / "session-changes") && !fs::is_empty(ws.gitdir() / "session-changes"))
            << "a note outlived the start";
        return listed_ids;
    }

    // Ids of the sessions folder's entries (the new session's among them).
    std::set<std::string> session_folders() {
        std::set<std::string> out;
        auto sessions_folder = private_folders::sessions_dir(ws.folder().native());
        if (!sessions_folder.ok()) return out;
        for (const auto& entry : fs::directory_iterator(*sessions_folder)) out.insert(entry.path().filename().string());
        return out;
    }

    checkpoint_fixture::Workspace ws;
    std::vector<std::string> ids;
    std::map<std::string, std::string> folder_before;
};

const std::vector<Point>& discard_points() {
    static const std::vector<Point> points = {
        {"worktree remove", "before"},
        {"worktree remove", "cut without .git"},
        {"worktree remove", "cut with .git"},
        {"worktree remove", "after"},
        {"branch -D", "before"},
        {"worktree prune", "before"},
        {"update-ref -d refs/tolvane/checkpoints--", "before"},
        {"update-ref -d refs/tolvane/last-save--", "before"},
        {"", "after the git steps"},
        {"", "before save"},
        {"", "after save"},
    };
    return points;
}

const std::vector<Point>& creation_points() {
    static const std::vector<Point> points = {
        {"worktree add", "before"},
        {"worktree add", "cut registration"},
        {"worktree add", "after"},
        {"checkout --progress", "before"},
        {"checkout --progress", "cut checkout"},
        {"checkout --progress", "after"},
        {"rev-parse refs/heads/main", "before"},
        {"", "before save"},
        {"", "after save"},
    };
    return points;
}

std::string shown(const Point& point) { return point.words.empty() ? point.how : point.how + " " + point.words; }

TEST(KilledLifecycle, EndsWholeAndListedOrGone) {
    if (const char* spec = std::getenv(KILLED_LIFECYCLE)) return run_killed(spec);
    for (const Point& point : discard_points()) {
        SCOPED_TRACE("discard killed at " + shown(point));
        Scene scene({"Alpha", "Beta"});
        ASSERT_EQ(scene.ids.size(), 2u);
        scene.kill("discard", point, scene.ids[0]);
        start_up();
        // The user chose the discard: it is finished.
        EXPECT_EQ(scene.expect_two_states({scene.ids.begin(), scene.ids.end()}), std::set<std::string>{scene.ids[1]});
    }
    for (const Point& point : creation_points()) {
        SCOPED_TRACE("creation killed at " + shown(point));
        Scene scene({"Alpha"});
        ASSERT_EQ(scene.ids.size(), 1u);
        scene.kill("create", point, "");
        std::set<std::string> known = scene.session_folders();
        known.insert(scene.ids[0]);
        start_up();
        const std::set<std::string> listed = scene.expect_two_states(known);
        // Recorded once its worktree was whole: only a kill after the record's save keeps it.
        EXPECT_EQ(listed.size(), point.how == "after save" ? 2u : 1u);
        EXPECT_TRUE(listed.count(scene.ids[0]));
    }
}

// A start killed while it finished the change an earlier run was killed in, then another start.
TEST(KilledLifecycle, AStartKilledWhileItFinishesIsFinishedByTheNext) {
    const std::vector<Point> start_points = {
        {"worktree remove", "before"}, {"worktree remove", "cut without .git"}, {"worktree remove", "cut with .git"},
        {"worktree prune", "before"},  {"branch -D", "before"},               {"update-ref -d", "before"},
    };
    for (const Point& point : start_points) {
        {
            SCOPED_TRACE("a discard's finish killed at " + shown(point));
            Scene scene({"Alpha", "Beta"});
            ASSERT_EQ(scene.ids.size(), 2u);
            scene.kill("discard", {"worktree remove", "cut with .git"}, scene.ids[0]);
            scene.kill("start", point, "");
            start_up();
            EXPECT_EQ(scene.expect_two_states({scene.ids.begin(), scene.ids.end()}),
                      std::set<std::string>{scene.ids[1]});
        }
        if (point.words == "update-ref -d") continue;  // a creation has no per-session refs to delete
        {
            SCOPED_TRACE("a creation's finish killed at " + shown(point));
            Scene scene({"Alpha"});
            ASSERT_EQ(scene.ids.size(), 1u);
            scene.kill("create", {"worktree add", "cut registration"}, "");
            std::set<std::string> known = scene.session_folders();
            scene.kill("start", point, "");
            start_up();
            EXPECT_EQ(scene.expect_two_states(known), std::set<std::string>{scene.ids[0]});
        }
    }
}

// The discard of a window's last session makes a new one in its place: a kill in that creation
// finishes the discard and ends the new session whole and listed, or gone.
TEST(KilledLifecycle, TheLastSessionsDiscardKilledInItsReplacement) {
    for (const Point& point : std::vector<Point>{{"worktree add", "cut registration"},
                                                 {"checkout --progress", "cut checkout"},
                                                 {"", "before save"}}) {
        SCOPED_TRACE("killed at " + shown(point));
        Scene scene({"Alpha"});
        ASSERT_EQ(scene.ids.size(), 1u);
        scene.kill("discard", point, scene.ids[0]);
        const std::set<std::string> known = scene.session_folders();
        start_up();
        const std::set<std::string> listed = scene.expect_two_states(known);
        EXPECT_FALSE(listed.count(scene.ids[0]));
    }
}

// Two windows on the folder, the second with a session of its own: a discard in the first killed
// at each step leaves the second window's session whole and listed.
TEST(KilledLifecycle, ADiscardInOneOfTwoWindowsOnTheFolder) {
    for (const Point& point : std::vector<Point>{{"worktree remove", "cut without .git"},
                                                 {"", "after the git steps"},
                                                 {"", "before save"},
                                                 {"", "after save"}}) {
        SCOPED_TRACE("discard killed at " + shown(point));
        Scene scene({"Alpha", "Beta"});
        ASSERT_EQ(scene.ids.size(), 2u);
        scene.kill("discard in one of two windows", point, scene.ids[0]);
        std::set<std::string> known = scene.session_folders();
        start_up();
        const std::set<std::string> listed = scene.expect_two_states(known);
        EXPECT_FALSE(listed.count(scene.ids[0]));
        EXPECT_TRUE(listed.count(scene.ids[1]));
        EXPECT_EQ(listed.size(), 2u) << "the second window's session is not listed";
    }
}

// A creation whose git was ended part way (as its time limit ends one on a slow disk), the app
// going on: the creation fails and leaves nothing of the session, no note, and a clean fsck.
TEST(KilledLifecycle, ACreationWhoseGitWasEndedLeavesNothing) {
    for (const Point& point : std::vector<Point>{{"worktree add", "cut registration"},
                                                 {"checkout --progress", "cut checkout"}}) {
        SCOPED_TRACE("git ended at " + shown(point));
        Scene scene({"Alpha"});
        ASSERT_EQ(scene.ids.size(), 1u);
        use_killing_git(scene.ws.root(), scene.ws.gitdir().string(), point, "");
        auto created = sessions::create_session_for_label(scene.app(), WINDOW, std::string("Gamma"), std::nullopt);
        runtime::store_resolved_git(std::nullopt);
        EXPECT_FALSE(created.ok());
        const std::set<std::string> known = scene.session_folders();
        EXPECT_EQ(known, std::set<std::string>{scene.ids[0]});
        EXPECT_EQ(scene.expect_two_states(known), std::set<std::string>{scene.ids[0]});
    }
}

// A creation killed part way, a start, then a Save of the session that stood before: the Save
// publishes that session's work alone, and nothing the cut creation made reaches the folder.
TEST(KilledLifecycle, ACreationCutShortThenASave) {
    for (const Point& point : std::vector<Point>{{"worktree add", "cut registration"},
                                                 {"checkout --progress", "cut checkout"},
                                                 {"", "before save"}}) {
        SCOPED_TRACE("creation killed at " + shown(point));
        Scene scene({"Alpha"});
        ASSERT_EQ(scene.ids.size(), 1u);
        scene.kill("create", point, "");
        start_up();
        const std::vector<tolvane::Session> listed = scene.listed();
        ASSERT_EQ(listed.size(), 1u);
        const tolvane::Session& alpha = listed[0];
        const sessions::integrity::SessionTarget target{scene.ws.gitdir(), scene.ws.folder().string(), alpha.branch,
                                                      alpha.worktree_path, alpha.name};
        auto saved = sessions::apply_save(target, false, false);
        ASSERT_TRUE(saved.ok()) << saved.error();
        ASSERT_TRUE(std::holds_alternative<sessions::save_outcome::Saved>(*saved));
        std::map<std::string, std::string> expected = scene.folder_before;
        const fs::path work = scene.ws.folder() / "docs" / "Alpha.md";
        expected["docs/Alpha.md"] = "Alpha's work\n mode " + std::to_string(int(fs::status(work).permissions()));
        EXPECT_EQ(checkpoint_fixture::visible_state(scene.ws.folder(), true), expected);
        const GitRun fsck = scene.git({"fsck", "--full", "--strict", "--no-progress"});
        EXPECT_TRUE(fsck.ok) << fsck.err;
        EXPECT_EQ(scene.git({"for-each-ref", "--format=%(refname)", "refs/heads/session/"}).out,
                  "refs/heads/" + alpha.branch);
    }
}

}  // namespace killed_lifecycle_test
}  // namespace
