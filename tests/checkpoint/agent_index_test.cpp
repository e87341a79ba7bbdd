// A session's index as the agent's own git leaves it, with an extension libgit2 cannot read: a
// split index ('link', `core.splitIndex=true`) and a sparse index ('sdir', a cone-mode sparse
// checkout with `index.sparse=true`). Every reader of the session's index (the checkpoint, the
// change status, the drafts' commit, a file's diff, a restore, a discard) works on it; the index
// is made whole with the app's own git, keeping each entry, its cached status and its
// skip-worktree flag, and rebuilt from HEAD only when git cannot read it either (a split index
// whose shared file is gone). A split index a live git is writing (its lock held) is left alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/commit.h"
#include "checkpoint/discard.h"
#include "checkpoint/fixture.h"
#include "checkpoint/repo.h"
#include "checkpoint/restore.h"
#include "checkpoint/status.h"
#include "checkpoint/whole_index.h"
#include "libgit/libgit.h"
#include "process/process.h"
#include "support/files.h"
#include "support/git_in_hook.h"
#include "support/hook_override.h"

namespace {
namespace agent_index_test {

namespace fs = std::filesystem;
using checkpoint_fixture::must_git;
using checkpoint_fixture::Workspace;
using testing_support::read_file;
using testing_support::write_file;

// libgit2's own answer to the session's index file: none when it reads it, else its text.
std::optional<std::string> libgit2_refusal(const fs::path& index_file) {
    libgit::init();
    git_index* raw = nullptr;
    if (const int rc = git_index_open(&raw, index_file.c_str()); rc < 0) return libgit::error_text(rc);
    git_index_free(raw);
    return std::nullopt;
}

// A folder of a.txt, docs/guide.md and src/main.c on `main`, and a session forked from it.
struct AgentSession {
    Workspace ws;
    fs::path worktree;
    std::string fork_point;
    fs::path own;  // the worktree's own repository folder

    AgentSession() {
        write_file(ws.folder() / "a.txt", "a, first\n");
        write_file(ws.folder() / "docs/guide.md", "the guide\n");
        write_file(ws.folder() / "src/main.c", "int main(void) { return 0; }\n");
        auto snapped = checkpoint::create_checkpoint(ws.folder().native(), ws.gitdir(), {}, "Sync folder state");
        EXPECT_TRUE(snapped.ok()) << snapped.error();
        worktree = ws.add_session("x-abc123");
        fork_point = must_git({"rev-parse", "HEAD"}, worktree);
        own = must_git({"rev-parse", "--absolute-git-dir"}, worktree);
    }
    fs::path index_file() const { return own / "index"; }
};

// How the agent's git leaves the index after its edit of a.txt (`edit`, a new text each time).
struct AgentGit {
    const char* name;
    std::function<void(const AgentSession&)> once;  // before the first edit
    std::function<void(const AgentSession&)> add;   // after each edit
    const char* extension;                          // the one libgit2 refuses
};

void split_add(const AgentSession& s) { must_git({"-c", "core.splitIndex=true", "add", "-A"}, s.worktree); }

const AgentGit AGENT_GITS[] = {
    {"a split index", [](const AgentSession&) {}, split_add, "'link'"},
    {"a split index of version 4 (names cut against the one before)", [](const AgentSession&) {},
     [](const AgentSession& s) {
         must_git({"update-index", "--index-version", "4"}, s.worktree);
         split_add(s);
         EXPECT_EQ(read_file(s.index_file()).substr(4, 4), std::string("\0\0\0\4", 4));
     },
     "'link'"},
    {"a sparse index",
     [](const AgentSession& s) { must_git({"sparse-checkout", "init", "--cone", "--sparse-index"}, s.worktree); },
     [](const AgentSession& s) { must_git({"add", "-A"}, s.worktree); }, "'sdir'"},
    {"a split index whose shared file is gone", [](const AgentSession&) {},
     [](const AgentSession& s) {
         split_add(s);
         for (const auto& entry : fs::directory_iterator(s.own))
             if (entry.path().filename().string().starts_with("sharedindex.")) fs::remove(entry.path());
     },
     "'link'"},
};

// The agent edits a.txt and its git writes the index as `agent` has it; libgit2 then refuses it.
void agent_edits(const AgentSession& s, const AgentGit& agent, const std::string& text) {
    write_file(s.worktree / "a.txt", text);
    agent.add(s);
    const auto refusal = libgit2_refusal(s.index_file());
    ASSERT_TRUE(refusal.has_value()) << "libgit2 reads the agent's index";
    EXPECT_NE(refusal->find(agent.extension), std::string::npos) << *refusal;
}

std::set<std::string> changed_paths(const std::vector<checkpoint::CheckpointFile>& files) {
    std::set<std::string> out;
    for (const auto& file : files) out.insert(file.path);
    return out;
}

TEST(AgentIndexTest, EveryReaderOfTheSessionsIndexWorksAfterTheAgentsGitWroteIt) {
    for (const AgentGit& agent : AGENT_GITS) {
        SCOPED_TRACE(agent.name);
        AgentSession s;
        agent.once(s);
        const std::string outside_the_cone = fs::exists(s.worktree / "docs") ? "" : "docs/guide.md";

        ASSERT_NO_FATAL_FAILURE(agent_edits(s, agent, "a, the agent's\n"));
        auto made = checkpoint::create_checkpoint(s.worktree.native(), s.ws.gitdir(), {}, "Changes");
        ASSERT_TRUE(made.ok()) << made.error();
        ASSERT_TRUE(made->checkpoint);
        EXPECT_EQ(made->checkpoint->files, std::vector<std::string>{"a.txt"});
        EXPECT_EQ(s.ws.git_dir({"ls-tree", "-r", "--name-only", "refs/heads/session/x-abc123"}),
                  "a.txt\ndocs/guide.md\nsrc/main.c");
        const std::string turn = made->checkpoint->id;

        ASSERT_NO_FATAL_FAILURE(agent_edits(s, agent, "a, the agent's second\n"));
        auto status = checkpoint::session_change_status(s.worktree.native(), s.ws.gitdir(), s.fork_point);
        ASSERT_TRUE(status.ok()) << status.error();
        EXPECT_EQ(changed_paths(status->session_work), std::set<std::string>{"a.txt"});

        ASSERT_NO_FATAL_FAILURE(agent_edits(s, agent, "a, the agent's third\n"));
        auto drafts = checkpoint::draft_commit(s.worktree.native(), s.ws.gitdir());
        ASSERT_TRUE(drafts.ok()) << drafts.error();
        ASSERT_TRUE(drafts->has_value());
        EXPECT_EQ(s.ws.git_dir({"cat-file", "blob", libgit::hex(**drafts) + ":a.txt"}), "a, the agent's third");

        ASSERT_NO_FATAL_FAILURE(agent_edits(s, agent, "a, the agent's fourth\n"));
        auto diff = checkpoint::get_session_changes_file_diff(s.ws.gitdir(), s.worktree.native(), s.fork_point, "a.txt");
        ASSERT_TRUE(diff.ok()) << diff.error();
        EXPECT_FALSE(diff->empty());

        ASSERT_NO_FATAL_FAILURE(agent_edits(s, agent, "a, the agent's fifth\n"));
        auto discarded = checkpoint::discard_file(s.ws.gitdir(), s.worktree.native(), turn, "a.txt");
        ASSERT_TRUE(discarded.ok()) << discarded.error();
        EXPECT_EQ(read_file(s.worktree / "a.txt"), "a, first\n");

        ASSERT_NO_FATAL_FAILURE(agent_edits(s, agent, "a, the agent's sixth\n"));
        auto restored = checkpoint::restore_checkpoint(s.ws.gitdir(), s.worktree.native(), turn);
        // In a sparse checkout too: the files outside the cone are neither written nor judged.
        ASSERT_TRUE(restored.ok()) << restored.error();
        EXPECT_EQ(read_file(s.worktree / "a.txt"), "a, the agent's\n");

        // Whatever the readers did, the files outside a sparse checkout's cone stay in every commit.
        EXPECT_EQ(s.ws.git_dir({"ls-tree", "-r", "--name-only", "refs/heads/session/x-abc123"}),
                  "a.txt\ndocs/guide.md\nsrc/main.c");
        if (!outside_the_cone.empty()) {
            EXPECT_FALSE(fs::exists(s.worktree / outside_the_cone));
        }
        EXPECT_FALSE(libgit2_refusal(s.index_file()).has_value());
    }
}

// Made whole before any reader looks, the index holds what the agent's git left in it: every
// entry, its blob, its cached status (times, inode, size) and its flags, as git lists them.
TEST(AgentIndexTest, TheIndexMadeWholeKeepsEveryEntryItsStatusAndItsFlags) {
    for (const AgentGit& agent : AGENT_GITS) {
        if (std::string(agent.name).find("gone") != std::string::npos) continue;
        SCOPED_TRACE(agent.name);
        AgentSession s;
        agent.once(s);
        ASSERT_NO_FATAL_FAILURE(agent_edits(s, agent, "a, the agent's\n"));
        const std::string listed = must_git({"ls-files", "--debug", "-s", "-t"}, s.worktree);

        auto repo = checkpoint::open_repo(s.ws.gitdir(), s.worktree.native());
        ASSERT_TRUE(repo.ok()) << repo.error();
        EXPECT_FALSE(libgit2_refusal(s.index_file()).has_value());
        EXPECT_EQ(must_git({"ls-files", "--debug", "-s", "-t"}, s.worktree), listed);
    }
}

// A split index whose shared file is gone, which git cannot read either, is made anew from HEAD:
// the checkpoint records the worktree as it stands, no file taken for deleted.
TEST(AgentIndexTest, ASplitIndexGitCannotReadIsMadeAnewFromHead) {
    AgentSession s;
    const AgentGit& gone = AGENT_GITS[3];
    ASSERT_NO_FATAL_FAILURE(agent_edits(s, gone, "a, the agent's\n"));
    ASSERT_FALSE(checkpoint_fixture::git({"ls-files"}, s.worktree).ok) << "git reads the index";

    auto repo = checkpoint::open_repo(s.ws.gitdir(), s.worktree.native());
    ASSERT_TRUE(repo.ok()) << repo.error();
    EXPECT_EQ(must_git({"ls-files"}, s.worktree), "a.txt\ndocs/guide.md\nsrc/main.c");
    EXPECT_EQ(must_git({"status", "--porcelain"}, s.worktree), " M a.txt");
}

// The agent's git is writing the index: `git commit -a` holds its lock (closed, as git holds it
// while a hook runs) and the index stands split. The index is left as it is and the checkpoint
// fails; once the commit is done, the next checkpoint reads the index it left, split again.
TEST(AgentIndexTest, AnIndexALiveGitIsWritingIsLeftAlone) {
    AgentSession s;
    ASSERT_NO_FATAL_FAILURE(agent_edits(s, AGENT_GITS[0], "a, the agent's\n"));
    write_file(s.worktree / "a.txt", "a, committed by the agent\n");
    const fs::path hooks = s.ws.root() / "hooks";
    const fs::path release = s.ws.root() / "release";
    write_file(hooks / "pre-commit", "#!/bin/sh\nwhile [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\n");
    fs::permissions(hooks / "pre-commit", fs::perms::owner_all);
    auto agent = process::start({.argv = {"git", "-c", "core.splitIndex=true", "-c", "core.hooksPath=" + hooks.string(),
                                          "-c", "user.name=Agent", "-c", "user.email=agent@example.invalid", "commit",
                                          "-q", "-a", "-m", "agent: edit a"},
                                 .cwd = s.worktree,
                                 .stdout_mode = process::Stdio::null,
                                 .stderr_mode = process::Stdio::null});
    ASSERT_TRUE(agent.ok()) << agent.error();
    const fs::path lock = s.own / "index.lock";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(lock) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(lock)) << "the agent's commit never took the index's lock";
    const std::string before = read_file(s.index_file());

    auto made = checkpoint::create_checkpoint(s.worktree.native(), s.ws.gitdir(), {}, "Changes");
    EXPECT_FALSE(made.ok());
    EXPECT_EQ(read_file(s.index_file()), before);
    EXPECT_TRUE(fs::exists(lock));

    write_file(release, "");
    auto ended = agent->wait(std::chrono::seconds(60));
    ASSERT_TRUE(ended.ok() && ended->has_value()) << "the agent's commit did not end";
    EXPECT_TRUE((*ended)->success());
    EXPECT_EQ(must_git({"log", "-1", "--format=%s"}, s.worktree), "agent: edit a");
    ASSERT_TRUE(libgit2_refusal(s.index_file()).has_value()) << "the agent's commit left the index whole";
    made = checkpoint::create_checkpoint(s.worktree.native(), s.ws.gitdir(), {}, "Changes");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_FALSE(made->checkpoint) << "the agent's commit holds the turn";
    EXPECT_FALSE(libgit2_refusal(s.index_file()).has_value());
}

// The discard's and the restore's record of the present state, met with a split index the
// agent's live `git commit -a` holds locked: each refuses naming the lock and that git, the index
// and the worktree left as they are, never libgit2's "unsupported mandatory extension"; once the
// commit is done, each goes through on the index it left.
TEST(AgentIndexTest, ASplitIndexALiveGitIsWritingStopsTheDiscardAndTheRestoreNamingTheLockAndTheGit) {
    struct Case {
        const char* name;
        std::function<tolvane::Status(const AgentSession&, const std::string& turn)> run;
        const char* refusal_head;  // the refusal up to the lock's text
        const char* a_after;       // a.txt once it went through
    };
    const std::vector<Case> cases = {
        {"a discard",
         [](const AgentSession& s, const std::string& turn) -> tolvane::Status {
             auto discarded = checkpoint::discard_file(s.ws.gitdir(), s.worktree.native(), turn, "a.txt");
             if (!discarded) return tolvane::fail(discarded.error());
             return {};
         },
         "Couldn't discard a.txt: Tolvane couldn't save the current state first: ", "a, first\n"},
        {"a restore",
         [](const AgentSession& s, const std::string& turn) -> tolvane::Status {
             auto restored = checkpoint::restore_checkpoint(s.ws.gitdir(), s.worktree.native(), turn);
             if (!restored) return tolvane::fail(restored.error());
             return {};
         },
         "Couldn't restore: Tolvane couldn't save the current state first: ", "a, the turn's\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentSession s;
        write_file(s.worktree / "a.txt", "a, the turn's\n");
        auto made = checkpoint::create_checkpoint(s.worktree.native(), s.ws.gitdir(), {}, "Changes");
        ASSERT_TRUE(made.ok()) << made.error();
        ASSERT_TRUE(made->checkpoint);
        const std::string turn = made->checkpoint->id;
        ASSERT_NO_FATAL_FAILURE(agent_edits(s, AGENT_GITS[0], "a, the agent's\n"));
        write_file(s.worktree / "a.txt", "a, committed by the agent\n");
        const fs::path lock = s.own / "index.lock";
        {
            testing_support::GitInHook git({.cwd = s.worktree, .options = {"-c", "core.splitIndex=true"}});
            ASSERT_TRUE(git.in_hook());
            ASSERT_TRUE(fs::exists(lock));
            const std::string index_before = read_file(s.index_file());

            const auto refused = c.run(s, turn);
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error(), std::string(c.refusal_head) + "The index of " + s.worktree.string() +
                                           " is being written by another git: " + lock.string() +
                                           " is held by git (pid " + std::to_string(git.pid()) +
                                           "), which is still running: Tolvane left it in place, try again once it "
                                           "has finished. Nothing was changed.");
            EXPECT_EQ(read_file(s.index_file()), index_before);
            EXPECT_TRUE(fs::exists(lock));
            EXPECT_EQ(read_file(s.worktree / "a.txt"), "a, committed by the agent\n");

            const auto ended = git.release();
            EXPECT_EQ(ended.code, 0) << ended.output;
        }
        EXPECT_EQ(must_git({"show", "HEAD:a.txt"}, s.worktree), "a, committed by the agent");
        const auto went = c.run(s, turn);
        ASSERT_TRUE(went.ok()) << went.error();
        EXPECT_EQ(read_file(s.worktree / "a.txt"), c.a_after);
        EXPECT_FALSE(libgit2_refusal(s.index_file()).has_value());
    }
}

// Another git holds the index's lock while the app's git makes the split index whole, then lets it
// go, having written the index with what it staged (split again, or whole): the app's git runs
// again on what that git left, its staged files kept, rather than the index being made anew from
// HEAD as one git cannot read.
TEST(AgentIndexTest, AnIndexWhoseLockIsLetGoMeanwhileKeepsWhatTheOtherGitStaged) {
    const struct {
        const char* name;
        const char* split_index;  // the other git's core.splitIndex
    } cases[] = {{"the other git splits it again", "core.splitIndex=true"},
                 {"the other git writes it whole", "core.splitIndex=false"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentSession s;
        ASSERT_NO_FATAL_FAILURE(agent_edits(s, AGENT_GITS[0], "a, the agent's\n"));
        write_file(s.worktree / "b.txt", "b, new\n");
        const fs::path lock = s.own / "index.lock";
        write_file(lock, "");
        int runs = 0;
        testing_support::HookOverride<void()> let_go(checkpoint::on_whole_index_run, [&] {
            if (++runs > 1) return;
            fs::remove(lock);
            must_git({"-c", c.split_index, "add", "b.txt"}, s.worktree);
        });

        libgit::init();
        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_open(&raw, s.worktree.c_str()), 0);
        const libgit::Repository repo(raw);
        const auto whole = checkpoint::make_index_whole(repo.get());
        ASSERT_TRUE(whole.ok()) << whole.error();
        EXPECT_GE(runs, 1);
        EXPECT_EQ(must_git({"diff", "--cached", "--name-only"}, s.worktree), "a.txt\nb.txt");
        EXPECT_FALSE(libgit2_refusal(s.index_file()).has_value());
        EXPECT_FALSE(fs::exists(s.own / "index.unreadable"));
    }
}

}  // namespace agent_index_test
}  // namespace
