// Conflict resolution: the decoding of the UI's resolutions and the path rule (tables), then the
// whole resolution on real repositories: a complete one commits the merge (a modify/delete settled
// with the session's deletion), refusals write nothing, a link put in place of a folder before the
// check or after it is never written through, a merge that no longer conflicts succeeds without
// using the resolutions, and a resolution whose git children meet a slow disk never leaves a file
// cut short for the next Save to publish.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "lib/managed.h"
#include "lib/window_state.h"
#include "session_integrity/session_repo.h"
#include "sessions/folder_and_session.h"
#include "sessions/pull.h"
#include "sessions/resolution.h"
#include "sessions/save.h"
#include "support/files.h"
#include "support/held_writer.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/photos.h"
#include "tolvane_git/runner.h"

namespace {
namespace resolution_test {

namespace fs = std::filesystem;
using integrity_fixture::SessionRepo;
using nlohmann::json;
using sessions::ConflictResolution;
using testing_support::read_file;
using testing_support::write_file;

TEST(ConflictResolutionDecoding, ObjectsAndPairsAreReadAndEveryOtherFormIsRefused) {
    struct Case {
        const char* name;
        const char* json_text;
        std::vector<ConflictResolution> read;
        const char* error;
    };
    const std::vector<Case> cases{
        {"objects", R"([{"path":"a","resolved":"x","extra":1}])", {{"a", "x"}}, nullptr},
        {"pairs", R"([["a","x"],["b",""]])", {{"a", "x"}, {"b", ""}}, nullptr},
        {"empty", "[]", {}, nullptr},
        {"short pair", R"([["a"]])", {}, "invalid length 1, expected struct ConflictResolution with 2 elements"},
        {"long pair", R"([["a","b","c"]])", {}, "invalid length 3, expected struct ConflictResolution with 2 elements"},
        {"missing resolved", R"([{"path":"a"}])", {}, "missing field `resolved`"},
        {"missing path", R"([{"resolved":"a"}])", {}, "missing field `path`"},
        {"number", R"([{"path":1,"resolved":"a"}])", {}, "invalid type: integer `1`, expected a string"},
        {"null content", R"([["a",null]])", {}, "invalid type: null, expected a string"},
        {"text item", R"(["a"])", {}, "invalid type: string \"a\", expected struct ConflictResolution"},
        {"not a list", R"({"path":"a","resolved":"b"})", {}, "invalid type: map, expected a sequence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = sessions::decode_conflict_resolutions(json::parse(c.json_text));
        if (c.error) {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), c.error);
        } else {
            ASSERT_TRUE(decoded) << decoded.error();
            EXPECT_EQ(*decoded, c.read);
        }
    }
}

TEST(ConflictResolutionPaths, OnlyRelativePathsWithoutParentStepsPass) {
    for (const char* ok : {"a.txt", "./a.txt", "d/./b", "d/e/f", "..a", "a..", "d/...", "[ab]*?.txt"})
        EXPECT_TRUE(sessions::is_valid_resolution_path(ok)) << ok;
    for (const char* bad : {"../x", "/etc/passwd", "d/../x", "d/..", "..", "/"})
        EXPECT_FALSE(sessions::is_valid_resolution_path(bad)) << bad;

    const std::vector<ConflictResolution> resolutions{{"b", ""}, {"x", ""}, {"a*", ""}, {"y", ""}};
    const std::set<std::string, std::less<>> conflicted{"a*", "b"};
    EXPECT_EQ(sessions::unmatched_resolutions(resolutions, conflicted), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(sessions::literal_pathspecs(resolutions, conflicted),
              (std::vector<std::string>{":(literal)b", ":(literal)a*"}));
}

constexpr const char* SESSION_ID = "session-resolution";

// A session that conflicts with `main` in "a.txt" and "d/b.txt" (text) and deleted "m.txt", which
// `main` changed; the window "main" shows the folder with this one session, named "S".
class ResolutionTest : public ::testing::Test {
protected:
    SessionRepo repo;
    std::string target;  // `main`'s tip, which the conflicts were reported against
    std::string before;  // the session's head before the resolution

    void SetUp() override {
        commit_to_main({{"a.txt", "base\n"}, {"d/b.txt", "base b\n"}, {"m.txt", "base m\n"}});
        repo.git({"merge", "-q", "refs/heads/main"});
        repo.commit_file("a.txt", "session a\n", "session a");
        repo.commit_file("d/b.txt", "session b\n", "session b");
        repo.git({"rm", "-q", "m.txt"});
        repo.git({"commit", "-q", "-m", "session removes m"});
        target = commit_to_main({{"a.txt", "folder a\n"}, {"d/b.txt", "folder b\n"}, {"m.txt", "folder m\n"}});
        before = head();

        tolvane::WindowState window;
        window.workspace_folder = repo.workspace().folder();
        window.working_folder = repo.workspace().folder();
        tolvane::Session session;
        session.id = SESSION_ID;
        session.name = "S";
        session.branch = integrity_fixture::SESSION_BRANCH;
        session.worktree_path = repo.worktree().string();
        window.sessions.push_back(std::move(session));
        tolvane::managed::get<tolvane::AppState>().windows.lock()->insert_or_assign("main", std::move(window));
    }

    std::string commit_to_main(const std::vector<std::pair<std::string, std::string>>& files) {
        const auto& ws = repo.workspace();
        const std::vector<std::string> base{"--git-dir", ws.gitdir().string(), "--work-tree", ws.folder().string()};
        for (const auto& [path, content] : files) {
            write_file(ws.folder() / path, content);
            std::vector<std::string> add = base;
            add.insert(add.end(), {"add", "--", path});
            checkpoint_fixture::must_git(add);
        }
        std::vector<std::string> commit = base;
        commit.insert(commit.end(), {"commit", "-q", "-m", "Sync folder state"});
        checkpoint_fixture::must_git(commit);
        return ws.main_tip();
    }

    tolvane::Status resolve(const std::vector<ConflictResolution>& resolutions,
                            const std::optional<std::string>& revision) {
        return sessions::apply_conflict_resolution(tolvane::managed::get<tolvane::AppState>(), "main", SESSION_ID,
                                                   revision, resolutions);
    }
    tolvane::Status resolve(const std::vector<ConflictResolution>& resolutions) { return resolve(resolutions, target); }

    std::string head() const { return repo.git({"rev-parse", "HEAD"}); }
    bool merge_in_progress() const { return repo.try_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).ok; }

    // The session exactly as before the attempt: same head, no merge, the session's own texts.
    void expect_undone() const {
        EXPECT_EQ(head(), before);
        EXPECT_FALSE(merge_in_progress());
        EXPECT_EQ(read_file(repo.worktree() / "a.txt"), "session a\n");
        EXPECT_FALSE(fs::exists(repo.worktree() / "m.txt"));
    }

    // A folder outside the workspace, and a hook that puts a link to it in place of "d" at `step`.
    fs::path outside() const { return repo.workspace().root() / "outside"; }
    testing_support::HookOverride<void(std::string_view, const std::filesystem::path&)> link_d_at(
        std::string step) {
        fs::create_directories(outside());
        return {sessions::on_resolution_step, [this, step](std::string_view at, const std::filesystem::path& tree) {
                    if (at != step) return;
                    fs::rename(tree / "d", tree / "d-moved");
                    fs::create_directory_symlink(outside(), tree / "d");
                }};
    }
};

TEST_F(ResolutionTest, ACompleteResolutionCommitsTheMerge) {
    testing_support::LogCapture logs;
    auto resolved = resolve({{"d/b.txt", "resolved b"}, {"a.txt", "resolved a\n"}, {"extra.txt", "not used"}});
    ASSERT_TRUE(resolved) << resolved.error();

    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Updated from Published Workspace");
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^1"}), before);
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^2"}), target);
    EXPECT_FALSE(merge_in_progress());
    EXPECT_EQ(read_file(repo.worktree() / "a.txt"), "resolved a\n");
    EXPECT_EQ(read_file(repo.worktree() / "d/b.txt"), "resolved b");  // no line feed added
    EXPECT_FALSE(fs::exists(repo.worktree() / "m.txt"));                // the session's deletion kept
    EXPECT_FALSE(fs::exists(repo.worktree() / "extra.txt"));
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_TRUE(logs.contains("Resolution payload had entries that matched no conflict: extra.txt"));
    EXPECT_TRUE(logs.contains("Auto-resolved an unmergeable conflict in m.txt by keeping the session's version"));
}

TEST_F(ResolutionTest, RefusalsUndoTheMergeAndWriteNothing) {
    struct Case {
        const char* name;
        std::vector<ConflictResolution> resolutions;
        std::optional<std::string> revision;
        std::string error;
    };
    const std::string not_held = before;  // a full id `main` does not contain
    const std::vector<Case> cases{
        {"parent step", {{"a.txt", "x"}, {"../x", "x"}, {"d/b.txt", "x"}}, target,
         "Invalid file path in resolution: ../x"},
        {"absolute", {{"/tmp/x", "x"}}, target, "Invalid file path in resolution: /tmp/x"},
        {"duplicate", {{"x.txt", "1"}, {"x.txt", "2"}}, target, "Duplicate resolution for conflicted file: x.txt"},
        {"empty list", {}, target, "Missing resolution for conflicted file(s): a.txt, d/b.txt"},
        {"one missing", {{"a.txt", "x"}}, target, "Missing resolution for conflicted file(s): d/b.txt"},
        {"leading dot", {{"./a.txt", "x"}, {"d/b.txt", "x"}}, target,
         "Missing resolution for conflicted file(s): a.txt"},
        {"short id", {{"a.txt", "x"}, {"d/b.txt", "x"}}, target.substr(0, 12),
         "Couldn't apply the resolution in 'S': it was made against a revision the workspace does not hold"},
        {"not in main", {{"a.txt", "x"}, {"d/b.txt", "x"}}, not_held,
         "Couldn't apply the resolution in 'S': it was made against a revision the workspace does not hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolved = resolve(c.resolutions, c.revision);
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error(), c.error);
        expect_undone();
        EXPECT_EQ(read_file(repo.worktree() / "d/b.txt"), "session b\n");
    }
}

// The agent's tool holds a.txt open for writing (a server appending to its log) when the resolved
// merge would replace it: the write leaves it where it is (the tool's next line would go into a file
// no folder lists), puts back what it wrote, and the answer says a program holds the file, not that
// it changed.
TEST_F(ResolutionTest, AFileTheAgentsToolHoldsOpenForWritingIsLeftAndTheAnswerSaysSo) {
    const testing_support::HeldWriter tool(repo.worktree() / "a.txt");
    if (!testing_support::tells_held_for_writing(repo.worktree() / "a.txt"))
        GTEST_SKIP() << "this file system doesn't tell a file held open for writing";
    auto resolved = resolve({{"a.txt", "resolved a\n"}, {"d/b.txt", "resolved b\n"}});
    const std::string next = "the tool's next line\n";
    tool.write(next);
    ASSERT_FALSE(resolved) << "the resolution answered and the tool's line is in no file";
    EXPECT_EQ(resolved.error(),
              "Failed to merge Home into the session while resolving: a program has a.txt open for writing in the "
              "session, so Tolvane left it as it is and put the update back. Close it there and apply the "
              "resolution again to bring in the folder's changes.");
    EXPECT_EQ(head(), before);
    EXPECT_FALSE(merge_in_progress());
    EXPECT_EQ(read_file(repo.worktree() / "a.txt"), "session a\n" + next);
    EXPECT_EQ(read_file(repo.worktree() / "d/b.txt"), "session b\n");
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), " M a.txt");
}

// The agent's own git put the worktree on `main` with a file of its own not yet committed: the
// resolution commits nothing (its commit of the session's edits would land on `main`, recording in
// the folder's history a file the folder does not hold) and changes nothing, as the Pull's HEAD
// check stops an Update.
TEST_F(ResolutionTest, AWorktreeTheAgentPutOnMainIsLeftAlone) {
    const std::string main_before = repo.workspace().main_tip();
    repo.git({"checkout", "-q", "main"});
    write_file(repo.worktree() / "agent.txt", "the agent's own\n");
    auto resolved = resolve({{"a.txt", "resolved a\n"}, {"d/b.txt", "resolved b\n"}});
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(),
              "Couldn't update session 'S': 'S' is working outside its own history (it has uncommitted changes); "
              "Tolvane left it alone. Nothing was changed — commit or discard the changes in the session and try "
              "again.");
    EXPECT_EQ(repo.workspace().main_tip(), main_before);
    EXPECT_EQ(read_file(repo.worktree() / "agent.txt"), "the agent's own\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? agent.txt");
}

TEST_F(ResolutionTest, ALinkedFolderFoundByTheCheckIsNeverWrittenThrough) {
    auto hook = link_d_at("listed");
    auto resolved = resolve({{"a.txt", "resolved a\n"}, {"d/b.txt", "resolved b\n"}});
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), "Refusing to write a resolution through a symlink: d/b.txt");
    EXPECT_TRUE(fs::is_empty(outside()));
    EXPECT_NE(read_file(repo.worktree() / "a.txt"), "resolved a\n");
    EXPECT_EQ(head(), before);
    EXPECT_FALSE(merge_in_progress());
}

TEST_F(ResolutionTest, ALinkPutInPlaceAfterTheCheckIsNeverWrittenThrough) {
    // The check passed on a real folder; the write must still not follow the link made after it.
    auto hook = link_d_at("checked");
    auto resolved = resolve({{"d/b.txt", "resolved b\n"}, {"a.txt", "resolved a\n"}});
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), "Refusing to write a resolution through a symlink: d/b.txt");
    EXPECT_FALSE(fs::exists(outside() / "b.txt"));
    EXPECT_TRUE(fs::is_empty(outside()));
    EXPECT_EQ(head(), before);
    EXPECT_FALSE(merge_in_progress());
}

// The resolution merges `main` into the session as a Pull does: where the folder now tracks a file
// the session ignores, git's merge would overwrite it with no object holding what it held. It
// refuses first, as the Pull does, and changes nothing; with the conflicts already settled too.
TEST_F(ResolutionTest, AnIgnoredFileTheFolderNowTracksIsNeitherReplacedNorLost) {
    repo.commit_file(".gitignore", "scratch.md\n", "the session ignores its notes");
    write_file(repo.worktree() / "scratch.md", "the agent's notes\n");
    target = commit_to_main({{"scratch.md", "the user's text\n"}});
    before = head();
    const std::string refusal =
        "Couldn't update session 'S': the folder's files would replace files the session ignores: scratch.md. "
        "Nothing was changed — move them or add them to the session first.";

    auto resolved = resolve({{"a.txt", "resolved a\n"}, {"d/b.txt", "resolved b\n"}});
    ASSERT_FALSE(resolved) << "the resolution's merge replaced an ignored file";
    EXPECT_EQ(resolved.error(), refusal);
    EXPECT_EQ(read_file(repo.worktree() / "scratch.md"), "the agent's notes\n");
    expect_undone();

    // No conflict left to resolve: the merge is the same, and so is the refusal.
    target = commit_to_main({{"a.txt", "session a\n"}, {"d/b.txt", "session b\n"}});
    checkpoint_fixture::must_git({"--git-dir", repo.workspace().gitdir().string(), "--work-tree",
                                  repo.workspace().folder().string(), "rm", "-q", "m.txt"});
    checkpoint_fixture::must_git({"--git-dir", repo.workspace().gitdir().string(), "--work-tree",
                                  repo.workspace().folder().string(), "commit", "-q", "-m", "Sync folder state"});
    resolved = resolve({}, std::nullopt);
    ASSERT_FALSE(resolved) << "the clean merge replaced an ignored file";
    EXPECT_EQ(resolved.error(), refusal);
    EXPECT_EQ(read_file(repo.worktree() / "scratch.md"), "the agent's notes\n");
    EXPECT_EQ(head(), before);
}

TEST_F(ResolutionTest, AMergeWithNoConflictLeftIgnoresTheResolutions) {
    // The folder takes the session's texts, so merging it again conflicts no more.
    target = commit_to_main({{"a.txt", "session a\n"}, {"d/b.txt", "session b\n"}});
    checkpoint_fixture::must_git({"--git-dir", repo.workspace().gitdir().string(), "--work-tree",
                                  repo.workspace().folder().string(), "rm", "-q", "m.txt"});
    checkpoint_fixture::must_git({"--git-dir", repo.workspace().gitdir().string(), "--work-tree",
                                  repo.workspace().folder().string(), "commit", "-q", "-m", "Sync folder state"});
    target = repo.workspace().main_tip();
    testing_support::LogCapture logs;

    auto resolved = resolve({{"a.txt", "UNUSED"}}, std::nullopt);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(read_file(repo.worktree() / "a.txt"), "session a\n");
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^2"}), target);
    EXPECT_TRUE(logs.contains("Resolution for 'S' found no conflict left: Home merged cleanly"));
}

// A file on one side standing where the other side has a folder is no conflict a resolution can
// settle or write: git moves the file aside to a name of its own ("<path>~<side>"), which nobody
// made and nobody should be asked to resolve. The answer says so in the user's words about their
// own path (git's report goes to the log) and the session stays as it was.
class ResolutionFileAgainstFolderTest : public ResolutionTest {
protected:
    // `main` takes the session's texts and its deletion, so nothing else conflicts.
    void settle_the_text_conflicts(const std::vector<std::pair<std::string, std::string>>& more = {}) {
        std::vector<std::pair<std::string, std::string>> files{{"a.txt", "session a\n"}, {"d/b.txt", "session b\n"}};
        files.insert(files.end(), more.begin(), more.end());
        const auto& ws = repo.workspace();
        checkpoint_fixture::must_git(
            {"--git-dir", ws.gitdir().string(), "--work-tree", ws.folder().string(), "rm", "-q", "m.txt"});
        commit_to_main(files);
    }

    void expect_refused_in_words(const std::string& path) {
        before = head();
        const auto files = checkpoint_fixture::visible_state(repo.worktree());
        testing_support::LogCapture logs;

        auto resolved = resolve({}, std::nullopt);
        ASSERT_FALSE(resolved) << "the resolution went through";
        EXPECT_EQ(resolved.error(),
                  "Failed to merge Home into the session while resolving: the merge has a conflict Tolvane can't "
                  "show you in " + path + " — a file on one side stands where the other side has a folder. Nothing "
                  "was changed — rename the file or the folder, in the session or in your folder, and try again.");
        EXPECT_TRUE(logs.contains("CONFLICT (file/directory)")) << "git's report is not in the log";
        EXPECT_EQ(head(), before);
        EXPECT_FALSE(merge_in_progress());
        EXPECT_EQ(checkpoint_fixture::visible_state(repo.worktree()), files);
    }
};

// Neither side had the name before: git leaves the session's file at "guide.md~HEAD" as a text
// conflict of one side, which used to be asked for as a resolution of that made-up name.
TEST_F(ResolutionFileAgainstFolderTest, ANewFileWhereTheFolderMadeAFolder) {
    settle_the_text_conflicts({{"guide.md/inside.txt", "the user's folder\n"}});
    repo.commit_file("guide.md", "the agent's guide\n", "a file");
    expect_refused_in_words("guide.md");
}

// The file both had: the folder changed it while the session made it a folder. git's moved-aside
// copy of the folder's file is settled away, which used to answer git's raw report.
TEST_F(ResolutionFileAgainstFolderTest, AChangedFileWhereTheSessionMadeAFolder) {
    settle_the_text_conflicts({{"notes.txt", "the notes\n"}});
    repo.git({"merge", "-q", "refs/heads/main"});
    repo.git({"rm", "-q", "notes.txt"});
    repo.commit_file("notes.txt/inside.txt", "the agent's folder\n", "a folder");
    commit_to_main({{"notes.txt", "the notes, changed in the folder\n"}});
    expect_refused_in_words("notes.txt");
}

// A file one side renamed and the other deleted since the conflicts were shown: the resolution's
// merge meets git's rename-versus-delete conflict, which no entry shows and no resolution answers.
// The answer names both names and the ways out, as the Update does, and the session stays as it
// was; it used to speak of a renamed folder's contents.
class ResolutionRenameAgainstDeleteTest : public ResolutionFileAgainstFolderTest {
protected:
    void expect_refused_with_both_names(bool session_renames, const std::string& text) {
        settle_the_text_conflicts({{"notes.txt", "the notes\nof many lines\nso git sees the rename\n"}});
        repo.git({"merge", "-q", "refs/heads/main"});
        const auto& ws = repo.workspace();
        const std::vector<std::string> folder{"--git-dir", ws.gitdir().string(), "--work-tree", ws.folder().string()};
        const auto in_folder = [&](std::vector<std::string> args) {
            args.insert(args.begin(), folder.begin(), folder.end());
            return checkpoint_fixture::must_git(args);
        };
        if (session_renames) {
            repo.git({"mv", "notes.txt", "kept.txt"});
            repo.git({"commit", "-q", "-m", "the agent renames the notes"});
            fs::remove(ws.folder() / "notes.txt");
        } else {
            repo.git({"rm", "-q", "notes.txt"});
            repo.git({"commit", "-q", "-m", "the agent deletes the notes"});
            fs::rename(ws.folder() / "notes.txt", ws.folder() / "kept.txt");
        }
        in_folder({"add", "-A"});
        in_folder({"commit", "-q", "-m", "Sync folder state"});
        before = head();
        const auto files = checkpoint_fixture::visible_state(repo.worktree());

        auto resolved = resolve({}, std::nullopt);
        ASSERT_FALSE(resolved) << "the resolution went through";
        EXPECT_EQ(resolved.error(), text);
        EXPECT_EQ(head(), before);
        EXPECT_FALSE(merge_in_progress());
        EXPECT_EQ(checkpoint_fixture::visible_state(repo.worktree()), files);
    }
};

TEST_F(ResolutionRenameAgainstDeleteTest, TheSessionRenamedTheFileTheFolderDeleted) {
    expect_refused_with_both_names(
        true,
        "Failed to merge Home into the session while resolving: the session renamed notes.txt to kept.txt, and you "
        "deleted it in your folder; git can't bring the two together. Nothing was changed \u2014 to keep the "
        "session's kept.txt, move it out of the session, Update, then put it back; to let your deletion stand, "
        "delete it from the session and Update again.");
}

TEST_F(ResolutionRenameAgainstDeleteTest, TheFolderRenamedTheFileTheSessionDeleted) {
    expect_refused_with_both_names(
        false,
        "Failed to merge Home into the session while resolving: you renamed notes.txt to kept.txt in your folder, "
        "and the session deleted it; git can't bring the two together. Nothing was changed \u2014 to take your "
        "rename, put notes.txt back in the session and Update again (then delete kept.txt from the session if you "
        "don't want it).");
}

// ---- a slow disk ----------------------------------------------------------------------------

// The folder holds photos git cannot write within a shortened time limit (the slow disk) and
// `notes.md`, which both sides changed. The first resolution runs under that limit: it either goes
// through or leaves the session exactly as before; the second runs without it; the Save then
// publishes no photo cut short: every photo in the folder is the user's whole new one, as the
// merge says (the session never touched them).
TEST(ResolutionOnASlowDisk, AResolutionUnderTheGitTimeLimitNeverLeavesAPhotoCutShort) {
    using namespace std::chrono_literals;
    using testing_support::photos::photo;
    using testing_support::photos::photo_path;
    constexpr int PHOTOS = 8;
    session_fixture::FolderAndSession scene(session_fixture::Files{{"notes.md", "the plan\n"}});
    for (int n = 0; n < PHOTOS; ++n) write_file(scene.ws.folder() / photo_path(n), photo(n, 0));
    scene.fork();
    write_file(scene.worktree / "notes.md", "the plan, as the session sees it\n");
    const std::string before = scene.turn();
    for (int n = 0; n < PHOTOS; ++n) write_file(scene.ws.folder() / photo_path(n), photo(n, 1));
    write_file(scene.ws.folder() / "notes.md", "the plan, as the user sees it\n");
    scene.snapshot();
    scene.ws.open_window("main", {scene.worktree});
    const std::string session_id = scene.worktree.filename().string();

    auto pulled = sessions::pull_session(scene.target(), std::nullopt);
    ASSERT_TRUE(pulled) << pulled.error();
    const auto* conflicts = std::get_if<sessions::pull_outcome::Conflicts>(&*pulled);
    ASSERT_TRUE(conflicts);
    ASSERT_EQ(conflicts->files.size(), 1u);
    ASSERT_EQ(conflicts->files[0].path, "notes.md");
    const std::string target = conflicts->files[0].target;
    const std::vector<ConflictResolution> resolved{{"notes.md", "the plan, agreed\n"}};
    const auto resolve = [&] {
        return sessions::apply_conflict_resolution(tolvane::managed::get<tolvane::AppState>(), "main", session_id,
                                                   target, resolved);
    };

    tolvane::Status first = tolvane::fail(std::string("not run"));
    tolvane_git::set_git_time_limit(250ms);
    first = resolve();
    tolvane_git::set_git_time_limit(std::nullopt);
    testing_support::photos::expect_whole_photos(scene.worktree, PHOTOS, 0, 1, "after the first resolution");
    if (!first) {
        EXPECT_EQ(scene.session_git({"rev-parse", "HEAD"}), before) << first.error();
        EXPECT_EQ(scene.session_git({"status", "--porcelain", "--untracked-files=all"}), "") << first.error();
        testing_support::photos::expect_whole_photos(scene.worktree, PHOTOS, 0, 0, "after the first resolution failed");
    }

    auto second = resolve();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(read_file(scene.worktree / "notes.md"), "the plan, agreed\n");
    testing_support::photos::expect_whole_photos(scene.worktree, PHOTOS, 1, 1, "after the second resolution");

    auto saved = sessions::apply_save(scene.target(), false, false);
    ASSERT_TRUE(saved) << saved.error();
    testing_support::photos::expect_whole_photos(scene.ws.folder(), PHOTOS, 1, 1, "the folder after the Save");
    EXPECT_EQ(read_file(scene.ws.folder() / "notes.md"), "the plan, agreed\n");
}

}  // namespace resolution_test
}  // namespace
