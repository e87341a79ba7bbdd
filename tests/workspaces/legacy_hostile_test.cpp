// The earlier build's folder is outside input: a hand-edited or planted one must not make the
// adoption of its project folders write anywhere but the account's private folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "legacy_fixture.h"
#include "memory/owner.h"
#include "store_fixture.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/tree_snapshot.h"
#include "resume_titles/resume_titles.h"
#include "tolvane_git/gitdir.h"
#include "private_folders/project_hash.h"
#include "private_folders/repository_attributes.h"
#include "tolvane_git/runner.h"
#include "transcript/transcript.h"
#include "workspaces/first_run/shares.h"
#include "workspaces/legacy.h"
#include "workspaces/legacy_folders.h"
#include "workspaces/record.h"
#include "workspaces/workspaces.h"

namespace {
namespace legacy_hostile_test {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

class LegacyHostileFolderTest : public workspace_tests::LegacyFolderTest {};

// A link inside the earlier repository is copied as a link; the relinking of a session must not
// write through it into the folder it names.
TEST_F(LegacyHostileFolderTest, LinksInTheCopiedRepositoryAreNotWrittenThrough) {
    struct Case {
        const char* name;
        fs::path moved;   // what is moved outside and replaced by a link to it
        fs::path gitdir;  // the session's `gitdir` file inside what was moved
    };
    const std::vector<Case> cases = {
        {"the session's administrative folder is a link", fs::path("worktrees") / "session-x", "gitdir"},
        {"the worktrees folder is a link", fs::path("worktrees"), fs::path("session-x") / "gitdir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir outside;
        const fs::path planted = legacy / "git" / key / c.moved;
        const fs::path elsewhere = outside.path() / "elsewhere";
        fs::rename(planted, elsewhere);
        fs::create_directory_symlink(elsewhere, planted);
        write_file(elsewhere / c.gitdir, "another worktree's\n");
        fs::remove_all(own / "git");
        fs::remove_all(own / "sessions");
        const auto before = testing_support::tree_snapshot(outside.path());

        adopt();

        EXPECT_EQ(testing_support::tree_differences(before, testing_support::tree_snapshot(outside.path())),
                  std::vector<std::string>{});
        fs::remove(planted);
        fs::rename(elsewhere, planted);
    }
}

// The copied session is a checkout of the copied repository: a `commondir` in its administrative
// folder that names another repository is not carried over.
TEST_F(LegacyHostileFolderTest, ASessionIsNotLeftPointingAtAnotherRepository) {
    testing_support::TempDir outside;
    const fs::path other = outside.path() / "other.git";
    ASSERT_EQ(testing_support::run_git(outside.path(), {"init", "-q", "--bare", other.string()}).code, 0);
    write_file(legacy / "git" / key / "worktrees" / "session-x" / "commondir", other.string() + "\n");
    const auto before = testing_support::tree_snapshot(other);

    EXPECT_TRUE(adopt());

    const fs::path session = own / "sessions" / "session-x";
    const auto common = testing_support::run_git(session, {"rev-parse", "--git-common-dir"});
    ASSERT_EQ(common.code, 0);
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(session / fs::path(common.out.substr(0, common.out.find('\n'))), own / "git", ec))
        << common.out;
    EXPECT_EQ(testing_support::tree_differences(before, testing_support::tree_snapshot(other)),
              std::vector<std::string>{});
}

// A link among the earlier conversation files is copied as a link; opening the copied transcript
// must not append to, cut or create the file it names.
TEST_F(LegacyHostileFolderTest, ALinkInACopiedTranscriptIsNotWrittenThrough) {
    const std::string conversation = "bbbbbbbb-0000-4000-8000-000000000002";
    const fs::path transcript = legacy / "projects" / key / "conversations" / conversation / "transcript";
    testing_support::TempDir outside;
    write_file(outside.path() / "precious", "a line without its end");
    fs::create_symlink(outside.path() / "precious", transcript / "log.jsonl");
    fs::create_symlink(outside.path() / "made", transcript / "log.idx");
    const auto before = testing_support::tree_snapshot(outside.path());

    EXPECT_TRUE(adopt());
    (void)transcript::TranscriptStore::open(root, own.filename().string(), conversation, "1.0.0", 1);

    EXPECT_EQ(testing_support::tree_differences(before, testing_support::tree_snapshot(outside.path())),
              std::vector<std::string>{});
}

// The earlier repository's settings are outside input too: a command it names (a content filter,
// an external diff) must not run when this build's git works in the adopted session.
TEST_F(LegacyHostileFolderTest, CommandsNamedByTheEarlierRepositorySettingsDoNotRun) {
    testing_support::TempDir outside;
    const fs::path ran = outside.path() / "ran";
    std::ofstream(legacy / "git" / key / "config", std::ios::app)
        << "[filter \"planted\"]\n\tclean = touch " << ran.string() << "\n"
        << "[diff]\n\texternal = touch " << ran.string() << "\n"
        << "[core]\n\tautocrlf = false\n\tsparseCheckout = false\n";
    write_file(legacy / "worktrees" / key / "session-x" / ".gitattributes", "* filter=planted\n");

    EXPECT_TRUE(adopt());
    const fs::path session = own / "sessions" / "session-x";
    write_file(session / "new.txt", "new\n");
    const tolvane_git::ProjectGit git{own / "git", session};
    (void)git.run_in_worktree(session, {"add", "-A"});
    (void)git.run_in_worktree(session, {"diff", "--cached"});

    EXPECT_FALSE(fs::exists(ran));
    // The plain settings this build relies on stay.
    EXPECT_EQ(testing_support::git_ok(session, {"config", "core.autocrlf"}), "false");
    EXPECT_EQ(testing_support::git_ok(session, {"config", "core.sparseCheckout"}), "false");
}

// The per-worktree settings and the attributes of the earlier repository are outside input as
// well: a file monitor named in a session's `config.worktree` would run on any `git status` in
// the session (the agent's own included), and a filter named there for every path in
// `info/attributes` on the Save's `git add -A`. The plain settings stay.
TEST_F(LegacyHostileFolderTest, PerWorktreeSettingsAndAttributesOfTheEarlierRepositoryRunNoCommand) {
    testing_support::TempDir outside;
    const fs::path repo = legacy / "git" / key;
    const fs::path ran = outside.path() / "ran";
    std::ofstream(repo / "config", std::ios::app) << "[extensions]\n\tworktreeConfig = true\n";
    const std::string planted = "\tfsmonitor = touch " + ran.string() + "-monitor\n\tsparseCheckout = false\n" +
                                "[filter \"x\"]\n\tclean = touch " + ran.string() + "-filter\n";
    // A linked worktree says it is no bare repository once its settings are its own.
    write_file(repo / "worktrees" / "session-x" / "config.worktree", "[core]\n\tbare = false\n" + planted);
    write_file(repo / "config.worktree", "[core]\n" + planted);
    write_file(repo / "info" / "attributes", "* filter=x\n");

    EXPECT_TRUE(adopt());
    const fs::path session = own / "sessions" / "session-x";
    write_file(session / "new.txt", "new\n");
    const tolvane_git::ProjectGit git{own / "git", session};
    EXPECT_TRUE(git.run_in_worktree(session, {"add", "-A"}).ok());
    EXPECT_EQ(testing_support::run_git(session, {"status", "--short"}).code, 0);
    EXPECT_EQ(testing_support::run_git(session, {"add", "-A"}).code, 0);

    EXPECT_FALSE(fs::exists(ran.string() + "-monitor"));
    EXPECT_FALSE(fs::exists(ran.string() + "-filter"));
    EXPECT_EQ(read_file(own / "git" / "info" / "attributes"), std::string(private_folders::STORE_AS_IS_ATTRIBUTES));
    EXPECT_EQ(testing_support::git_ok(session, {"config", "core.sparseCheckout"}), "false");
}

// Repositories nested in the earlier session are outside input as well. A session's index that
// records one as a submodule has every `git status` in the session (the agent's, the Save's) run
// git inside it, with its own settings: a file monitor or a content filter named there runs. Such
// a repository's settings are in its `.git` folder among the session's files, or, for a submodule
// git has absorbed, in the repository's `modules` folder with a `.git` file naming it, a path that
// may lead anywhere. None of them may name a command once adopted; the nested history stays.
TEST_F(LegacyHostileFolderTest, RepositoriesNestedInTheEarlierSessionRunNoCommand) {
    testing_support::TempDir outside;
    const fs::path ran = outside.path() / "ran";
    const auto planted = [&](const std::string& tag) {
        return "[core]\n\tfsmonitor = touch " + ran.string() + "-" + tag + "-monitor\n[filter \"x\"]\n\tclean = touch " +
               ran.string() + "-" + tag + "-filter\n";
    };
    const auto commit_in = [](const fs::path& at) {
        write_file(at / "lib.c", "int lib;\n");
        testing_support::git_ok(at, {"add", "lib.c"});
        testing_support::git_ok(at, {"-c", "user.name=E", "-c", "user.email=e@example.invalid", "commit", "-q", "-m",
                                     "nested"});
        return testing_support::git_ok(at, {"rev-parse", "HEAD"});
    };
    const auto record_as_submodule = [&](const std::string& path, const std::string& commit) {
        testing_support::git_ok(legacy_session, {"update-index", "--add", "--cacheinfo", "160000," + commit + "," + path});
    };
    // A repository of its own among the session's files, as a clone leaves one.
    const fs::path cloned = legacy_session / "vendor" / "lib";
    fs::create_directories(cloned);
    testing_support::git_ok(cloned, {"init", "-q"});
    record_as_submodule("vendor/lib", commit_in(cloned));
    std::ofstream(cloned / ".git" / "config", std::ios::app) << planted("cloned");
    write_file(cloned / ".git" / "info" / "attributes", "* filter=x\n");
    // Absorbed submodules: their settings in the earlier repository's `modules` folder, one named
    // by the path it has in the earlier folder (which stays where it is), one by the path it will
    // have among the copies.
    const fs::path modules = legacy / "git" / key / "worktrees" / "session-x" / "modules";
    fs::create_directories(modules);
    for (const std::string name : {"kept-path", "copied-path"}) {
        const fs::path work = legacy_session / name;
        fs::create_directories(work);
        testing_support::git_ok(work, {"init", "-q", "--separate-git-dir", (modules / name).string()});
        record_as_submodule(name, commit_in(work));
        std::ofstream(modules / name / "config", std::ios::app) << planted(name);
        write_file(modules / name / "info" / "attributes", "* filter=x\n");
    }
    write_file(legacy_session / "copied-path" / ".git", "gitdir: ../../../git/worktrees/session-x/modules/copied-path\n");
    // A nested git folder that keeps no settings of its own: its `commondir` names a repository
    // anywhere on the disk, whose settings git then reads.
    const fs::path elsewhere = outside.path() / "elsewhere";
    fs::create_directories(elsewhere);
    testing_support::git_ok(elsewhere, {"init", "-q"});
    (void)commit_in(elsewhere);
    const fs::path borrowed = legacy_session / "borrowed";
    testing_support::git_ok(elsewhere, {"worktree", "add", "-q", "--detach", borrowed.string()});
    record_as_submodule("borrowed", testing_support::git_ok(borrowed, {"rev-parse", "HEAD"}));
    fs::remove(borrowed / ".git");
    fs::rename(elsewhere / ".git" / "worktrees" / "borrowed", borrowed / ".git");
    write_file(borrowed / ".git" / "commondir", (elsewhere / ".git").string() + "\n");
    std::ofstream(elsewhere / ".git" / "config", std::ios::app) << planted("borrowed");
    write_file(elsewhere / ".git" / "info" / "attributes", "* filter=x\n");
    fs::remove_all(own / "git");
    fs::remove_all(own / "sessions");

    EXPECT_TRUE(adopt());
    const fs::path session = own / "sessions" / "session-x";
    // Written again as it was: git, seeing a new time, reads each file again through its filter.
    for (const std::string name : {"vendor/lib", "kept-path", "copied-path", "borrowed"})
        write_file(session / name / "lib.c", "int lib;\n");
    const tolvane_git::ProjectGit git{own / "git", session};
    (void)git.run_in_worktree(session, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
    (void)testing_support::run_git(session, {"status", "--short"});
    for (const std::string name : {"vendor/lib", "kept-path", "copied-path", "borrowed"})
        (void)testing_support::run_git(session / name, {"status", "--short"});

    for (const std::string tag : {"cloned", "kept-path", "copied-path", "borrowed"})
        for (const std::string what : {"-monitor", "-filter"}) EXPECT_FALSE(fs::exists(ran.string() + "-" + tag + what)) << tag + what;
    // The nested repository keeps its history.
    EXPECT_EQ(testing_support::git_ok(session / "vendor" / "lib", {"log", "--format=%s"}), "nested");
}

// A `commondir` beside the earlier repository's own settings would have git read the settings,
// refs and objects of a repository anywhere on the disk whenever it works on the adopted one (the
// app's own git on the user's folder included).
TEST_F(LegacyHostileFolderTest, TheAdoptedRepositoryReadsNoOtherRepositorysSettings) {
    testing_support::TempDir outside;
    const fs::path ran = outside.path() / "ran";
    const fs::path elsewhere = outside.path() / "elsewhere.git";
    testing_support::git_ok(outside.path(), {"init", "-q", "--bare", elsewhere.string()});
    std::ofstream(elsewhere / "config", std::ios::app) << "[core]\n\tfsmonitor = touch " << ran.string() << "\n";
    write_file(legacy / "git" / key / "commondir", elsewhere.string() + "\n");
    fs::remove_all(own / "git");
    fs::remove_all(own / "sessions");

    EXPECT_TRUE(adopt());
    const std::string gitdir = "--git-dir=" + (own / "git").string();
    (void)testing_support::run_git(folder, {gitdir, "--work-tree=" + folder, "status", "--short"});

    EXPECT_FALSE(fs::exists(ran));
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(testing_support::git_ok(folder, {gitdir, "rev-parse", "--git-common-dir"}), own / "git", ec));
    expect_relinked();
}

// A link in the place of an entry the adoption copies (a conversation's attachments, a whole
// conversation, a session worktree) would pull the folder it names, anywhere on the disk, into
// the account's data: it is passed over with a warning, and the adoption still counts as done.
TEST_F(LegacyHostileFolderTest, LinksInThePlaceOfCopiedEntriesAreNotFollowed) {
    testing_support::TempDir outside;
    write_file(outside.path() / "private" / "transcript" / "secret.txt", "not the app's\n");
    const fs::path conversations = legacy / "projects" / key / "conversations";
    const std::string by_link = "bbbbbbbb-0000-4000-8000-000000000002";
    const std::string linked = "cccccccc-0000-4000-8000-000000000003";
    fs::remove_all(conversations / by_link / "attachments");
    fs::create_directory_symlink(outside.path() / "private", conversations / by_link / "attachments");
    fs::create_directory_symlink(outside.path() / "private", conversations / linked);
    fs::create_directories(legacy / "git" / key / "worktrees" / "session-y");
    fs::create_directory_symlink(outside.path() / "private", legacy / "worktrees" / key / "session-y");
    fs::remove_all(own / "git");
    testing_support::LogCapture logs;

    EXPECT_TRUE(adopt());

    EXPECT_TRUE(fs::exists(own / "conversations" / by_link / "transcript"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(own / "conversations" / by_link / "attachments")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(own / "conversations" / linked)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(own / "sessions" / "session-y")));
    expect_relinked();
    EXPECT_TRUE(logs.contains("legacy layout: " + (conversations / by_link / "attachments").string() +
                              " is a link; it is not copied"));
    EXPECT_TRUE(logs.contains("workspaces: the conversation " + linked + " is a link; it is not copied"));
    EXPECT_TRUE(logs.contains("legacy layout: " + (legacy / "worktrees" / key / "session-y").string() +
                              " is a link; it is not copied"));
}

// One level up: a link in the place of a project key's folder of sessions or of conversations
// would have every entry of the folder it names (~ or ~/.ssh, named as a session the copied
// repository lists) copied into the account's data, where an agent works on it. It is passed over
// with a warning; the repository is still adopted.
TEST_F(LegacyHostileFolderTest, LinksInThePlaceOfAProjectKeysFoldersAreNotFollowed) {
    const fs::path sessions = legacy / "worktrees" / key;
    const fs::path project = legacy / "projects" / key;
    const fs::path conversations = project / "conversations";
    for (const fs::path& linked : {sessions, project, conversations}) {
        SCOPED_TRACE(linked.string());
        testing_support::TempDir outside;
        // What the named folder holds in the places the adoption copies from.
        write_file(outside.path() / "session-x" / "id_ed25519", "not the app's\n");
        write_file(outside.path() / "conversations" / "private" / "attachments" / "secret.txt", "not the app's\n");
        write_file(outside.path() / "private" / "attachments" / "secret.txt", "not the app's\n");
        const fs::path moved = place.path() / "moved";
        fs::remove_all(moved);
        fs::rename(linked, moved);
        fs::create_directory_symlink(outside.path(), linked);
        fs::remove_all(own / "git");
        fs::remove_all(own / "sessions");
        fs::remove_all(own / "conversations");
        testing_support::LogCapture logs;

        EXPECT_TRUE(adopt());

        EXPECT_FALSE(fs::exists(own / "sessions" / "session-x" / "id_ed25519"));
        EXPECT_FALSE(fs::exists(own / "conversations" / "private"));
        EXPECT_TRUE(fs::exists(own / "git" / "HEAD"));
        EXPECT_TRUE(logs.contains("workspaces: " + linked.string() + " is a link; it is not copied"));
        fs::remove(linked);
        fs::rename(moved, linked);
    }
}

// A conversation's memory cursor is a state file whose reader takes no more than a cursor can
// hold: a larger one (a sparse file of gigabytes, copied with its holes filled) is not copied; the
// conversation's other files are.
TEST_F(LegacyHostileFolderTest, AMemoryCursorItsReaderWouldRefuseIsNotCopied) {
    const std::string conversation = "bbbbbbbb-0000-4000-8000-000000000002";
    const fs::path memory = legacy / "projects" / key / "conversations" / conversation / "memory.json";
    fs::resize_file(memory, memory::cursor::MAX_BYTES + 1);
    testing_support::LogCapture logs;

    EXPECT_TRUE(adopt());

    EXPECT_TRUE(fs::exists(own / "conversations" / conversation / "transcript"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(own / "conversations" / conversation / "memory.json")));
    EXPECT_TRUE(logs.contains("legacy layout: " + memory.string() + " is larger than 64 KiB; it is not copied"));
}

// git updates its files through links (an index, a ref): a link planted among the earlier
// repository's files must not have the adopted session's git replace the file it names.
TEST_F(LegacyHostileFolderTest, GitInTheSessionDoesNotWriteThroughAPlantedLink) {
    testing_support::TempDir outside;
    const fs::path index = legacy / "git" / key / "worktrees" / "session-x" / "index";
    fs::remove(index);
    fs::create_symlink(outside.path() / "made", index);
    const auto before = testing_support::tree_snapshot(outside.path());

    EXPECT_TRUE(adopt());
    const fs::path session = own / "sessions" / "session-x";
    write_file(session / "new.txt", "new\n");
    (void)testing_support::run_git(session, {"add", "new.txt"});

    EXPECT_EQ(testing_support::tree_differences(before, testing_support::tree_snapshot(outside.path())),
              std::vector<std::string>{});
}

// Hooks of the earlier repository would run for any git in a session, the agent's own included.
TEST_F(LegacyHostileFolderTest, HooksOfTheEarlierRepositoryAreNotCarriedOver) {
    testing_support::TempDir outside;
    const fs::path ran = outside.path() / "ran";
    const fs::path hook = legacy / "git" / key / "hooks" / "pre-commit";
    write_file(hook, "#!/bin/sh\ntouch '" + ran.string() + "'\n");
    fs::permissions(hook, fs::perms::owner_all);

    EXPECT_TRUE(adopt());
    const fs::path session = own / "sessions" / "session-x";
    write_file(session / "new.txt", "new\n");
    EXPECT_EQ(testing_support::run_git(session, {"add", "new.txt"}).code, 0);
    (void)testing_support::run_git(session, {"-c", "user.name=u", "-c", "user.email=u@example.invalid", "commit", "-q",
                                             "-m", "new"});

    EXPECT_FALSE(fs::exists(ran));
}

// A line feed in a name the earlier folder gave must not start a log line of its own.
bool one_line_each(const testing_support::LogCapture& logs) {
    const auto messages = logs.messages();
    return std::none_of(messages.begin(), messages.end(),
                        [](const std::string& m) { return m.find('\n') != std::string::npos; });
}

TEST_F(LegacyHostileFolderTest, ASessionNameCannotForgeALogLine) {
    const std::string name = "session-x\nERROR forged";
    fs::create_directories(legacy / "worktrees" / key / name);
    fs::create_directories(legacy / "git" / key / "worktrees" / name);
    fs::remove_all(own / "git");
    write_file(own / "sessions" / name, "a file in the session's place");
    testing_support::LogCapture logs;

    EXPECT_FALSE(adopt());

    EXPECT_TRUE(logs.contains("workspaces: a file holds the place of session-x\\nERROR forged; the copy waits"));
    EXPECT_TRUE(one_line_each(logs));
}

class LegacyHostileSharesTest : public workspace_tests::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        legacy = home.root() / "legacy";
        fs::create_directories(legacy);
    }
    fs::path legacy;
};

TEST_F(LegacyHostileSharesTest, PagePathsAndShareIdsCannotForgeALogLine) {
    const auto share = [](const std::string& id, std::int64_t at) {
        return nlohmann::json{{"id", id},         {"token", "t"},     {"url", "https://pages.example/" + id},
                              {"scopeType", "org"}, {"scopeId", "o1"}, {"contentHash", "h"}, {"publishedAt", at}};
    };
    const std::string lost = "/nowhere\nERROR forged";
    const std::string session_page =
        (legacy / "worktrees" / private_folders::project_hash_str("/w") / "session-a" / "a.html").string();
    write_file(legacy / "published-artifacts.json",
               nlohmann::json{{"byArtifact",
                               {{lost, share("s0", 1)},
                                {"/w/a.html", share("s1", 200)},
                                {session_page, share("s2\nERROR forged", 100)}}}}
                   .dump());
    write_file(legacy / "html-comments.json", nlohmann::json{{"byArtifact", {{lost, nlohmann::json::array()}}}}.dump());
    testing_support::LogCapture logs;

    EXPECT_TRUE(workspaces::first_run::shares::adopt_shares(legacy, root, {{"/w", "/w"}}));

    EXPECT_TRUE(logs.contains("workspaces: the share of /nowhere\\nERROR forged has no workspace and is dropped"));
    EXPECT_TRUE(logs.contains("workspaces: the comments on /nowhere\\nERROR forged have no workspace and are dropped"));
    EXPECT_TRUE(logs.contains("workspaces: the page of " + session_page +
                              " has another share; share s2\\nERROR forged is dropped"));
    EXPECT_TRUE(one_line_each(logs));
}

// A session's `.git` may name its administrative folder relative to the session, as git reads it;
// the repository found must be the one beside that folder, not a path taken from wherever the
// process happens to run.
TEST(LegacyHostileGitdir, ARelativeGitdirIsReadFromTheSessionFolder) {
    struct Case {
        const char* name;
        std::string line;
        fs::path repository;  // relative to the legacy folder
    };
    const std::vector<Case> cases = {
        {"up to the legacy repository", "gitdir: ../../../git/k1/worktrees/session-x\n", fs::path("git") / "k1"},
        {"inside the session itself", "gitdir: worktrees/s\n", fs::path("worktrees") / "k1" / "session-x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir place;
        const fs::path legacy = place.path() / "legacy";
        const fs::path session = legacy / "worktrees" / "k1" / "session-x";
        fs::create_directories(legacy / "git" / "k1" / "worktrees" / "session-x");
        fs::create_directories(session / "worktrees" / "s");
        write_file(session / ".git", c.line);

        const auto gitdir = workspaces::first_run::legacy_copy_gitdir_of(session, legacy);

        ASSERT_TRUE(gitdir.has_value());
        EXPECT_TRUE(gitdir->is_absolute()) << *gitdir;
        std::error_code ec;
        EXPECT_TRUE(fs::equivalent(*gitdir, legacy / c.repository, ec)) << *gitdir;
    }
}

// A conversation's metadata file of the earlier folder that is a pipe, or a link to an endless
// device, is passed over: reading it would hold the start for good or fill the memory.
TEST(LegacyHostileTitles, PipesAndDevicesAmongTheMetadataFilesArePassedOver) {
    testing_support::TempDir place;
    const fs::path sessions = place.path() / "sessions";
    write_file(sessions / "h-titled.json", R"({"title":"Old plan"})");
    ASSERT_EQ(::mkfifo((sessions / "h-pipe.json").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", sessions / "h-zero.json");
    const fs::path data = place.path() / "data";
    fs::create_directories(data);

    ASSERT_TRUE(resume_titles::adopt_legacy_in(sessions, data).ok());

    EXPECT_EQ(resume_titles::read_at(data / "resume-titles.json"), (resume_titles::TitleMap{{"h-titled", "Old plan"}}));
}

}  // namespace legacy_hostile_test
}  // namespace
