// Session creation through the real dispatcher on a real private repository: the worktree, branch
// and answer, progress events from the snapshot and the checkout, default names, the slug rule and
// its cut, a cancel during the snapshot, a window that moved meanwhile, and a failed checkout that
// must leave nothing behind.
#include "sessions/create.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/snapshot.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "persistence/persistence.h"
#include "platform/calls.h"
#include "private_folders/private_folders.h"
#include "runtime/git.h"
#include "sessions/refs.h"
#include "sessions/register.h"
#include "sessions/session_changes.h"
#include "support/command_call.h"
#include "support/event_recorder.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/loop_thread.h"
#include "tolvane_git/runner_fixture.h"

namespace {
namespace create_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::call_command;

// --- The slug rule ---------------------------------------------------------------------------

struct SlugCase {
    // Goes into the trace message, so a failing row is named in the output instead of showing two
    // bare strings.
    std::string what;
    std::string name;
    std::string slug;
};

TEST(SessionSlug, FollowsTheTable) {
    // The expected cut of 300 letters: one byte per letter, so the slug ends exactly at the
    // 60-byte limit.
    const std::string sixty_a(60, 'a');
    std::string one_a_then_e_acute = "a";  // 1 + 2 × 40 bytes; byte 60 falls inside a character
    for (int i = 0; i < 40; ++i) one_a_then_e_acute += "é";
    // The nearest whole-character cut: 1 + 29 × 2 = 59 bytes. The 30th é would take bytes 60 and
    // 61, so keeping its first byte would leave invalid UTF-8.
    std::string a_and_29_e_acute = "a";
    for (int i = 0; i < 29; ++i) a_and_29_e_acute += "é";
    // Runs of separators collapse into one "-" and separators at either end go. The cut row shows
    // that trimming also happens after the cut: 59 letters, "-" and "bbbb" cut at 60 bytes end in
    // "-", which is dropped, leaving 59. Letters and numbers outside ASCII stay and are
    // lower-cased where they have a lower case, so a slug may hold multi-byte characters.
    const std::vector<SlugCase> cases = {
        {"spaces, colon, bang", "  Update README: add badges!  ", "update-readme-add-badges"},
        {"title case", "Fix the Login page!", "fix-the-login-page"},
        {"doubled separators", " a--b ", "a-b"},
        {"accented letters", "Résumé 2", "résumé-2"},
        {"full lower-casing", "ÉCOLE Straße", "école-straße"},
        {"CJK", "日本語 テスト", "日本語-テスト"},
        {"other numbers (No)", "x² ½", "x²-½"},
        {"letter numbers (Nl)", "Ⅻ", "ⅻ"},
        {"punctuation only", "!!!", ""},
        {"empty", "", ""},
        {"300 characters", std::string(300, 'a'), sixty_a},
        {"cut lands on a separator", std::string(59, 'a') + " bbbb", std::string(59, 'a')},
        {"cut inside a character", one_a_then_e_acute, a_and_29_e_acute},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string slug = sessions::slugify(c.name);
        EXPECT_EQ(slug, c.slug);
        // `size()` counts bytes, so the limit holds for accented and CJK names too, where a count
        // of characters would come out smaller.
        EXPECT_LE(slug.size(), sessions::MAX_SLUG_BYTES);
    }
}

TEST(SessionSlug, BranchTakesTheFirstSixHexDigitsOfTheUuid) {
    // The six digits are the start of the uuid, "3f9a2c" out of "3f9a2c11".
    EXPECT_EQ(sessions::session_branch("Fix the Login page!", "3f9a2c11-2222-4333-8444-555555555555"),
              "session/fix-the-login-page-3f9a2c");
    // Two edge cases in one. An empty slug still leaves its joining hyphen, giving "session/" + ""
    // + "-" + digits. Hyphens in the uuid do not count as digits, so "3f-9a2c11" gives "3f9a2c"
    // and not "3f-9a2".
    EXPECT_EQ(sessions::session_branch("!!!", "3f-9a2c11-2222"), "session/-3f9a2c");
}

TEST(SessionSnapshotFailure, ClassifiesByTextAndBaseline) {
    using sessions::SnapshotFailure;
    // `error` and `baseline` are the inputs; the other three are what the classifier and the two
    // text functions must give for them.
    struct Row {
        std::string error;
        bool baseline;
        SnapshotFailure failure;
        std::string name;
        std::string outcome;
    };
    // The two "Input/output error" rows differ only in `baseline`: with one the session can fork
    // from it, without one the creation fails. The too-large row shows that having a baseline does
    // not by itself choose the fork; the text of the error is looked at as well.
    const std::vector<Row> rows = {
        {"Snapshot cancelled", true, SnapshotFailure::Cancelled, "Cancelled", "failed"},
        {"read a: Input/output error", true, SnapshotFailure::ForkFromBaseline, "ForkFromBaseline",
         "degraded_to_baseline_pending"},
        {"read a: Input/output error", false, SnapshotFailure::FailNoBaseline, "FailNoBaseline", "failed_no_baseline"},
        {"Folder too large to snapshot", true, SnapshotFailure::FailNotTheFolder, "FailNotTheFolder", "failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        const SnapshotFailure failure = sessions::classify_snapshot_failure(row.error, row.baseline);
        EXPECT_EQ(failure, row.failure);
        EXPECT_EQ(sessions::name_of(failure), row.name);
        EXPECT_EQ(sessions::telemetry_outcome(failure), row.outcome);
    }
}

// --- Creation through the dispatcher ----------------------------------------------------------

constexpr const char* WINDOW = "main";  // the label `call_command` calls from

// The parts a creation needs around it: a workspace with a window, the registered commands, a
// recorder for events and a counter for saves. The window, the event sinks and the git in use are
// reached through process-wide functions, so a test changes shared state that has to be put back.
class SessionCreation : public ::testing::Test {
protected:
    // Two files, one of them in a subfolder, so that a snapshot has something to commit and a
    // worktree can be checked for nested paths too.
    void SetUp() override {
        sessions::detail::register_lifecycle_commands(commands);
        platform::add_event_sink(events);
        testing_support::write_file(ws.folder() / "a.txt", "one\n");
        testing_support::write_file(ws.folder() / "docs" / "b.md", "two\n");
        ws.open_window(WINDOW);
    }
    // The sink and the stored git outlive the fixture object. Without this a later test would go
    // on sending events to this recorder, or run a fake git whose state folder belongs to this
    // test.
    void TearDown() override {
        platform::remove_event_sink(events);
        runtime::store_resolved_git(std::nullopt);
    }

    tolvane::AppState& app() { return tolvane::managed::get<tolvane::AppState>(); }
    // Runs `f` on the window's state while the lock on `windows` is held, and gives back what `f`
    // returns. `at` throws when "main" is not in the map, so this cannot be used once a test has
    // cleared the windows.
    template <class F>
    auto with_main(F f) {
        auto windows = app().windows.lock();
        return f(windows->at(WINDOW));
    }
    fs::path sessions_folder() { return private_folders::sessions_dir(ws.folder().native()).value(); }
    // The iterator throws when the directory does not exist, so a test that expects an empty list
    // also relies on the sessions directory itself being there.
    std::vector<fs::path> session_folders() {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(sessions_folder())) out.push_back(entry.path());
        return out;
    }
    // The listing is empty text when no branch matches, which is what the clean-up tests compare
    // with.
    std::string session_branches() { return ws.git_dir({"branch", "--list", "session/*"}); }
    // Git keeps its own record of worktrees apart from their folders, so a deleted folder can
    // still be listed here. The clean-up tests look at both.
    std::string worktree_list() { return ws.git_dir({"worktree", "list", "--porcelain"}); }

    // The fake git forwards to the real one except as these settings say.
    void use_fake_git(const std::string& settings) {
        // The settings reach the fake git through a file: FAKE_GIT_STATE names this folder and
        // `config` in it holds the lines. The file is written before the git is stored, so the
        // first run already finds it.
        const fs::path state = ws.root() / "fake-git";
        fs::create_directories(state);
        testing_support::write_file(state / "config", settings);
        runtime::store_resolved_git(
            runtime::Resolved{runner_fixture::FAKE_GIT, {}, {{"FAKE_GIT_STATE", state.string()}}});
    }

    checkpoint_fixture::Workspace ws;
    // A platform window "main": progress events go only to windows that exist.
    testing_support::LoopThread loop;
    tolvane::Commands commands;
    std::shared_ptr<testing_support::RecordingEventSink> events = std::make_shared<testing_support::RecordingEventSink>();
    // Atomic because a creation may run on another thread than the test, as it does in the cancel
    // test.
    std::atomic<int> saves{0};
    // Declared after `saves` on purpose: members are destroyed in reverse order, so the hook is
    // released before the counter its lambda writes to.
    testing_support::HookOverride<void()> count_saves{persistence::save_windows, [this] { ++saves; }};
};

TEST_F(SessionCreation, MakesTheWorktreeOnItsBranchAndRegistersIt) {
    // The fake git prints checkout progress lines before it checks out for real.
    use_fake_git("FAKE_GIT_ACTION=progress\nFAKE_GIT_ON=checkout\n");
    const auto answer = call_command(commands, "create_session", {{"name", "Fix the Login page!"}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();

    const std::string id = answer.value.at("id");
    // `rfind` with position 0 looks at the start of the text only, so this is a prefix test. The
    // prefix is 8 characters long, which is why the uuid is taken from index 8.
    ASSERT_EQ(id.rfind("session-", 0), 0u);
    const std::string uuid = id.substr(8);
    // Collecting the keys and comparing the whole list also catches an extra key, which looking up
    // each one by name would miss.
    std::vector<std::string> keys;
    for (const auto& item : answer.value.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "worktree_path"}));
    EXPECT_EQ(answer.value.at("name"), "Fix the Login page!");
    const fs::path worktree = sessions_folder() / id;
    EXPECT_EQ(answer.value.at("worktree_path"), worktree.string());

    // The worktree holds the folder as it was snapshotted, on its own branch at `main`'s tip.
    EXPECT_EQ(testing_support::read_file(worktree / "a.txt"), "one\n");
    EXPECT_EQ(testing_support::read_file(worktree / "docs" / "b.md"), "two\n");
    // Built from the id in the answer, since the uuid differs from run to run: an id
    // "session-3f9a2c11-…" must give "session/fix-the-login-page-3f9a2c".
    const std::string branch = "session/fix-the-login-page-" + uuid.substr(0, 6);
    EXPECT_EQ(checkpoint_fixture::must_git({"rev-parse", "--abbrev-ref", "HEAD"}, worktree), branch);
    // Read after the creation, because the snapshot has put its own commit on `main` first. The
    // branch and the fork point must both be that new commit, not the tip from before.
    const std::string tip = ws.main_tip();
    EXPECT_EQ(ws.git_dir({"rev-parse", "refs/heads/" + branch}), tip);
    EXPECT_EQ(ws.git_dir({"log", "-1", "--format=%s", "refs/heads/main"}), "Sync folder state");

    with_main([&](tolvane::WindowState& w) {
        // A failed ASSERT inside this lambda returns from the lambda only; the test goes on with
        // the checks below it. It does keep the index on the next line from reading an empty
        // vector.
        ASSERT_EQ(w.sessions.size(), 1u);
        const tolvane::Session& s = w.sessions[0];
        EXPECT_EQ(s.id, id);
        EXPECT_EQ(s.branch, branch);
        EXPECT_EQ(s.worktree_path, worktree.string());
        EXPECT_EQ(s.fork_point, tip);
        EXPECT_FALSE(s.baseline_pending);
        ASSERT_EQ(s.conversations.open.size(), 1u);
        EXPECT_EQ(s.conversations.conversations.at(0).title, "New chat");
        EXPECT_EQ(w.auto_named_sessions, 0u);  // a given name is not counted
        EXPECT_FALSE(w.active_session_id);     // creating does not switch
    });
    // One creation asks for one save of the windows.
    EXPECT_EQ(saves.load(), 1);

    // Progress from the snapshot (total may be null) and from the checkout (always a number).
    const auto progress = events->named("session:create:progress");
    ASSERT_FALSE(progress.empty());
    // Set when at least one event carries the checkout's figures; the order and number of the
    // events are left open.
    bool from_checkout = false;
    for (const auto& e : progress) {
        EXPECT_EQ(e.window, WINDOW);
        EXPECT_EQ(e.payload.at("folder"), ws.folder().string());
        EXPECT_TRUE(e.payload.at("files_seen").is_number_unsigned());
        // Exactly `folder`, `files_seen` and `total`; the size check refuses a fourth key.
        EXPECT_EQ(e.payload.size(), 3u);
        // The folder holds two files, so 123 of 456 cannot be a count of the snapshot. The pair
        // comes from the progress lines the fake git prints.
        if (e.payload.at("files_seen") == 123 && e.payload.at("total") == 456) from_checkout = true;
    }
    EXPECT_TRUE(from_checkout);
}

TEST_F(SessionCreation, DefaultNamesAreNumberedAndCounted) {
    // Starting at 2 shows that the number comes from the window's counter and not from the count
    // of sessions, which is 0 here: the next name is 2 + 1, "Session three".
    with_main([](tolvane::WindowState& w) { w.auto_named_sessions = 2; });
    const auto first = call_command(commands, "create_session", json::object());
    ASSERT_TRUE(first.ok) << first.value.dump();
    EXPECT_EQ(first.value.at("name"), "Session three");
    // An explicit null must act like a missing name, as in the call before.
    const auto second = call_command(commands, "create_session", {{"name", nullptr}});
    ASSERT_TRUE(second.ok) << second.value.dump();
    EXPECT_EQ(second.value.at("name"), "Session four");
    with_main([](tolvane::WindowState& w) {
        // From 2, each of the two default names adds one.
        EXPECT_EQ(w.auto_named_sessions, 4u);
        ASSERT_EQ(w.sessions.size(), 2u);
        // A default name goes through the same slug rule as a given one, so "Session three"
        // becomes "session-three" in the branch.
        EXPECT_EQ(w.sessions[0].branch.rfind("session/session-three-", 0), 0u);
    });
}

TEST_F(SessionCreation, ALongNameGetsASixtyByteSlugAndKeepsItsName) {
    // Uncut, git fails: "cannot lock ref … File name too long".
    const std::string name(300, 'n');
    const auto answer = call_command(commands, "create_session", {{"name", name}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.at("name"), name);
    with_main([&](tolvane::WindowState& w) {
        ASSERT_EQ(w.sessions.size(), 1u);
        // The cut applies to the slug alone. The whole branch is 8 + 60 + 1 + 6 = 75 bytes, the
        // last six being the uuid digits that follow "session-" in the id.
        EXPECT_EQ(w.sessions[0].branch, "session/" + std::string(60, 'n') + "-" +
                                            w.sessions[0].id.substr(8, 6));
    });
}

TEST_F(SessionCreation, ACancelDuringTheSnapshotLeavesNoBranchAndNoFolder) {
    // The two promises put the threads in step: `walking` tells the test that the snapshot has
    // reached its first path, `cancelled` lets the walk go on. Without them the cancel could come
    // before the creation starts or after it ends.
    std::promise<void> walking;
    std::promise<void> cancelled;
    std::shared_future<void> go_on = cancelled.get_future().share();
    std::atomic<bool> first{true};
    testing_support::HookOverride<void(std::string_view)> pause(checkpoint::on_walk_path, [&](std::string_view) {
        // The hook runs for more than one path, and setting a promise a second time throws, so
        // only the first call signals and waits.
        if (!first.exchange(false)) return;
        walking.set_value();
        go_on.wait();
    });
    // Run on a second thread because the creation blocks inside the hook until this thread lets it
    // go.
    auto creating = std::async(std::launch::async, [&] { return call_command(commands, "create_session"); });
    // A time limit turns a walk that never starts into a failed check instead of an endless wait.
    ASSERT_EQ(walking.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The cancel is sent and answered while the walk stands still. The release has to come after
    // it, otherwise the snapshot could finish before the cancel is noted.
    const auto cancel = call_command(commands, "cancel_create_session", {{"path", ws.folder().string()}});
    EXPECT_TRUE(cancel.ok);
    EXPECT_EQ(cancel.value, nullptr);
    cancelled.set_value();
    // Waits for the creation to end; the checks below would otherwise race with its clean-up.
    const auto answer = creating.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "cancelled");

    EXPECT_EQ(session_branches(), "");
    EXPECT_TRUE(session_folders().empty());
    with_main([](tolvane::WindowState& w) { EXPECT_TRUE(w.sessions.empty()); });
    // The cancel entry has to go with the creation, so that it cannot touch a later creation in
    // the same folder.
    EXPECT_TRUE(app().session_create_cancels.lock()->empty());
    EXPECT_EQ(saves.load(), 0);
}

TEST_F(SessionCreation, ACancelForAFolderWithNoCreationAnswersNull) {
    // A cancel may arrive after its creation has ended, so finding nothing to cancel is a plain
    // success and not an error.
    const auto cancel = call_command(commands, "cancel_create_session", {{"path", "/x"}});
    EXPECT_TRUE(cancel.ok);
    EXPECT_EQ(cancel.value, nullptr);
}

TEST_F(SessionCreation, AWindowThatMovedMeanwhileKeepsNoWorktreeOrBranch) {
    const fs::path elsewhere = ws.root() / "elsewhere";
    fs::create_directories(elsewhere);
    // The window is moved once, on the first path of the walk, so the creation starts in the old
    // folder and finds the new one when it is about to register.
    std::atomic<bool> first{true};
    testing_support::HookOverride<void(std::string_view)> move(checkpoint::on_walk_path, [&](std::string_view) {
        if (!first.exchange(false)) return;
        // Takes the `windows` lock from inside the walk. This works because the creation does not
        // hold that lock while it snapshots; if it did, the test would hang here.
        with_main([&](tolvane::WindowState& w) { w.workspace_folder = elsewhere; });
    });
    const auto answer = call_command(commands, "create_session", {{"name", "moved"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value,
              "[rs:sessions::create_session_for_label] The window left the folder while its session was created");
    // The snapshot itself succeeds here, so the refusal comes late and the branch and worktree
    // have to be taken out again if they were made.
    EXPECT_EQ(session_branches(), "");
    EXPECT_TRUE(session_folders().empty());
    EXPECT_EQ(worktree_list().find("session-"), std::string::npos) << worktree_list();
    with_main([](tolvane::WindowState& w) { EXPECT_TRUE(w.sessions.empty()); });
    EXPECT_EQ(saves.load(), 0);
}

TEST_F(SessionCreation, AFailedCheckoutLeavesNoFolderWorktreeOrBranch) {
    // The fake git fails the checkout without printing a reason, which is why the error below says
    // there was no output. Other git commands still reach the real git, so the worktree and branch
    // exist by the time the checkout fails.
    use_fake_git("FAKE_GIT_ACTION=silent-128\nFAKE_GIT_ON=checkout\n");
    const auto answer = call_command(commands, "create_session", {{"name", "broken"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "[rs:sessions::create_session] git checkout --progress failed: no output from git process");
    // Without the clean-up the folder, its `worktree list` entry and the branch stay for good.
    EXPECT_TRUE(session_folders().empty());
    EXPECT_EQ(worktree_list().find("session-"), std::string::npos) << worktree_list();
    EXPECT_EQ(session_branches(), "");
    with_main([](tolvane::WindowState& w) { EXPECT_TRUE(w.sessions.empty()); });
}

// A branch name is the name's slug and six hex digits of the id, so two sessions of one name may
// come out with the same one. What a creation takes out again is only its own: another session's
// branch and per-session refs stay, whether the creation's own `worktree add` met that branch or a
// start finishes the creation's note.
class SessionCreationBesideAnother : public SessionCreation {
protected:
    // The other session still has its branch, its refs and its worktree, and no note is left.
    void expect_whole(const std::string& id, const std::string& branch) {
        // The branch and its per-session refs were all set to `main` in both tests, so one tip
        // serves for every comparison here.
        const std::string tip = ws.main_tip();
        EXPECT_EQ(ws.git_dir({"rev-parse", "--verify", "-q", "refs/heads/" + branch}), tip);
        for (const std::string& ref : sessions::session_ref_names(branch))
            EXPECT_EQ(ws.git_dir({"rev-parse", "--verify", "-q", ref}), tip) << ref;
        EXPECT_TRUE(fs::exists(sessions_folder() / id / ".git"));
        EXPECT_TRUE(sessions::noted_session_changes(ws.gitdir()).empty());
        // A missing directory is as good as an empty one: `is_empty` then sets `ec`, which the
        // right side of the `||` accepts. Looking at the directory as well catches a leftover file
        // that the reader of notes might not report.
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(ws.gitdir() / "session-changes", ec) || ec);
    }
};

TEST_F(SessionCreationBesideAnother, AWorktreeAddThatMetItsBranchLeavesTheOtherSessionsOwn) {
    // Just before the creation's `worktree add`, another session takes the very branch it asks for,
    // with its per-session refs, as one whose name came out the same would hold it.
    const std::string other = "session-0c0c0c0c-0000-4000-8000-000000000000";
    const fs::path wrapper = ws.root() / "same-branch-git";
    // A marker file that the script deletes on its first match, so the other session is made once
    // and later `worktree add` runs go straight to the real git.
    const fs::path once = ws.root() / "same-branch-once";
    // The script names the real git by its path for its own commands, so they do not come back
    // through the wrapper.
    const std::string g = "/usr/bin/git --git-dir='" + ws.gitdir().string() + "' ";
    testing_support::write_file(once, "");
    // The arguments are padded with spaces so that " worktree add " matches wherever it stands.
    // The loop keeps the previous argument and so picks the one after `-b`, the branch asked for.
    // `sed` uses "#" as its delimiter and turns "/" into "--": "session/alpha-3f9a2c" gives the
    // ref "refs/tolvane/checkpoints--session--alpha-3f9a2c". Then the original command runs and
    // finds its branch taken.
    testing_support::write_file(
        wrapper, "#!/bin/sh\n"
                 "case \" $* \" in\n"
                 "  *\" worktree add \"*)\n"
                 "    if [ -e '" + once.string() + "' ]; then rm -f '" + once.string() + "'\n"
                 "      prev=; for a; do [ \"$prev\" = -b ] && b=$a; prev=$a; done\n"
                 "      " + g + "worktree add -q -b \"$b\" '" + (sessions_folder() / other).string() + "' main\n"
                 "      r=$(printf %s \"$b\" | sed 's#/#--#g')\n"
                 "      " + g + "update-ref refs/tolvane/checkpoints--$r main\n"
                 "      " + g + "update-ref refs/tolvane/last-save--$r main\n"
                 "    fi ;;\n"
                 "esac\n"
                 "exec /usr/bin/git \"$@\"\n");
    // A freshly written file has no execute bit; without this the wrapper could not be run.
    fs::permissions(wrapper, fs::perms::owner_all);
    runtime::store_resolved_git(runtime::Resolved{wrapper, {}, {}});
    const auto answer = call_command(commands, "create_session", {{"name", "Alpha"}});
    EXPECT_FALSE(answer.ok) << answer.value.dump();
    // The checks below should read the repository with the real git, not through the wrapper.
    runtime::store_resolved_git(std::nullopt);
    // The digits of the branch come from the id of the creation that failed, which gave no answer
    // to read them from. The other session's worktree has that branch checked out, so its HEAD
    // tells the name.
    const std::string branch = checkpoint_fixture::must_git({"rev-parse", "--abbrev-ref", "HEAD"}, sessions_folder() / other);
    EXPECT_EQ(branch.rfind("session/alpha-", 0), 0u) << branch;
    expect_whole(other, branch);
    with_main([](tolvane::WindowState& w) { EXPECT_TRUE(w.sessions.empty()); });
}

TEST_F(SessionCreationBesideAnother, AStartFinishingACreationOfTheSameBranchLeavesTheOtherSessionsOwn) {
    const auto made = call_command(commands, "create_session", {{"name", "Alpha"}});
    ASSERT_TRUE(made.ok) << made.value.dump();
    const std::string other = made.value.at("id");
    std::string branch;
    with_main([&](tolvane::WindowState& w) { branch = w.sessions.at(0).branch; });
    // Gives the session the per-session refs that `expect_whole` looks for, pointing at `main`
    // like its branch.
    for (const std::string& ref : sessions::session_ref_names(branch)) ws.git_dir({"update-ref", ref, "refs/heads/main"});
    // The note a creation that met that branch leaves when it is killed before it took itself out.
    const std::string id = "session-0b0b0b0b-0000-4000-8000-000000000000";
    // The note carries the branch of the living session but a different id and worktree path, and
    // that path was never made. The branch name alone would say the branch belongs to the note;
    // the test is that finishing it does not go by the name alone.
    ASSERT_TRUE(sessions::note_session_change(ws.gitdir(), {sessions::SessionChange::Kind::create,
                                                            ws.folder().string(), id, branch,
                                                            (sessions_folder() / id).string()}));
    // Works from the root of the private folders, as a start does, so it has to find this
    // workspace's note by itself.
    sessions::finish_session_changes(private_folders::root().value());
    expect_whole(other, branch);
}

TEST_F(SessionCreation, ASnapshotTaskThatFailsEndsTheCreationAndItsFlag) {
    testing_support::HookOverride<void(std::string_view)> boom(checkpoint::on_walk_path, [](std::string_view) {
        // Stands for an unexpected exception in the snapshot, as opposed to an error it returns.
        // It must end up as the command's answer with its text kept, not escape to the caller.
        throw std::runtime_error("walk hook failed");
    });
    const auto answer = call_command(commands, "create_session", {{"name", "boom"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "[rs:sessions::create_session] The folder snapshot task failed: walk hook failed");
    // The entry must be cleared on this path too, where the creation is left by an exception and
    // not by an ordinary return.
    EXPECT_TRUE(app().session_create_cancels.lock()->empty());
    EXPECT_EQ(session_branches(), "");
    EXPECT_TRUE(session_folders().empty());
}

// The first session of a folder where an editor's swap file goes away and a build turns a file into
// a folder while the snapshot walks it: both are changes, and the session is made from them.
TEST_F(SessionCreation, FilesThatVanishOrBecomeFoldersDuringTheSnapshotAreChanges) {
    testing_support::write_file(ws.folder() / ".a.txt.swp", "swap\n");
    testing_support::write_file(ws.folder() / "out", "a file for now\n");
    // Each change is made when the walk reports that very path, after the entry has been found, so
    // the snapshot meets a file that is gone and a folder where it had seen a file.
    testing_support::HookOverride<void(std::string_view)> churn(checkpoint::on_walk_path, [&](std::string_view path) {
        if (path == ".a.txt.swp") fs::remove(ws.folder() / ".a.txt.swp");
        if (path == "out") {
            fs::remove(ws.folder() / "out");
            testing_support::write_file(ws.folder() / "out" / "result.txt", "built\n");
        }
    });
    const auto answer = call_command(commands, "create_session", {{"name", "churn"}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    with_main([](tolvane::WindowState& w) {
        ASSERT_EQ(w.sessions.size(), 1u);
        // The snapshot must succeed outright; falling back to an older baseline would leave this
        // flag set.
        EXPECT_FALSE(w.sessions[0].baseline_pending);
    });
    // Neither the swap file nor "out" is in the commit. "out/result.txt" is missing as well, since
    // it appeared only after the walk had seen "out" as a file.
    EXPECT_EQ(ws.git_dir({"ls-tree", "-r", "--name-only", "refs/heads/main"}), "a.txt\ndocs/b.md");
}

TEST_F(SessionCreation, AWindowWithoutStateOrFolderIsRefusedTagged) {
    // The window stays in the map with no folder, which must give a different message from having
    // no window at all.
    with_main([](tolvane::WindowState& w) { w.workspace_folder.reset(); });
    auto answer = call_command(commands, "create_session");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "[rs:sessions::create_session_for_label] No working directory set");
    // This comes second because `with_main` needs the window to exist, and the first case is set
    // up through it.
    app().windows.lock()->clear();
    answer = call_command(commands, "create_session");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "[rs:sessions::create_session_for_label] Window not found");
}

TEST_F(SessionCreation, TakesOverConversationsOnlyWhenOneIsOpen) {
    tolvane::Conversations kept;
    kept.add(tolvane::Conversation::create());
    kept.conversations[0].title = "Kept";
    // Called directly instead of through the dispatcher, to hand over a set of conversations.
    auto created = sessions::create_session_for_label(app(), WINDOW, std::string("with tabs"), kept);
    ASSERT_TRUE(created) << created.error();
    tolvane::Conversations closed_only;
    // Pushed straight into the list, so the conversation exists but `open` stays empty, as when
    // its tab has been closed.
    closed_only.conversations.push_back(tolvane::Conversation::create());
    created = sessions::create_session_for_label(app(), WINDOW, std::string("no open tab"), closed_only);
    ASSERT_TRUE(created) << created.error();
    with_main([](tolvane::WindowState& w) {
        ASSERT_EQ(w.sessions.size(), 2u);
        EXPECT_EQ(w.sessions[0].conversations.conversations.at(0).title, "Kept");
        // One conversation, not two: the closed one is left behind and a new "New chat" takes its
        // place, open, so the session does not start without a tab.
        ASSERT_EQ(w.sessions[1].conversations.conversations.size(), 1u);
        EXPECT_EQ(w.sessions[1].conversations.conversations[0].title, "New chat");
        EXPECT_EQ(w.sessions[1].conversations.open.size(), 1u);
    });
}

}  // namespace create_test
}  // namespace
