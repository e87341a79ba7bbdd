// A workspace record that does not parse, rebuilt from what the private folder holds, on a real
// private repository with real session worktrees.
#include "workspaces/rebuild.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "checkpoint/fixture.h"
#include "ground/utf8.h"
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "workspaces/record.h"

namespace {
namespace rebuild_test {

namespace fs = std::filesystem;
using checkpoint_fixture::Workspace;

// Names that are not UTF-8 (a branch renamed by another tool, a Save's commit written by one)
// never reach the record, which JSON must hold: the rebuilt record is written, the folder's saves
// go on, and each session it can name comes back.
TEST(RebuiltRecord, NamesThatAreNotUtf8NeverStopTheRecordBeingWritten) {
    Workspace ws;
    const fs::path plain = ws.add_session("plain-abc123");
    ws.add_session("caf\xe9-def456");
    const fs::path saved = ws.add_session("saved-0a1b2c");
    // A Save of the third session's work, its name given in Latin-1 (git stores it as UTF-8).
    testing_support::write_file(saved / "work.txt", "work\n");
    ws.commit_all(saved, "work");
    const std::string tip = ws.git_dir({"rev-parse", "refs/heads/session/saved-0a1b2c"});
    const std::string tree = ws.git_dir({"rev-parse", "main^{tree}"});
    const std::string merge = ws.git_dir({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit-tree",
                                          tree, "-p", ws.main_tip(), "-p", tip, "-m", "Merge session: Caf\xe9 notes"});
    ws.git_dir({"update-ref", "refs/heads/main", merge});

    const fs::path record = ws.gitdir().parent_path() / "workspace.json";
    testing_support::write_file(record, "{\"version\":3,\"path\":");
    const std::string folder = ws.folder().string();
    auto updated = workspaces::update(folder, [](workspaces::WorkspaceFile&) {});
    ASSERT_TRUE(updated.ok()) << updated.error();
    auto read = workspaces::read(record);
    ASSERT_TRUE(read);
    std::map<std::string, std::string> names;  // worktree to name
    for (const auto& session : read->state.sessions) {
        EXPECT_TRUE(utf8::valid(session.branch)) << session.branch;
        names[session.worktree_path] = session.name;
    }
    EXPECT_EQ(names[plain.string()], "Plain");
    EXPECT_TRUE(utf8::valid(names[saved.string()])) << names[saved.string()];
    EXPECT_NE(names[saved.string()].find(" notes"), std::string::npos) << names[saved.string()];
}

// A rebuilt record that cannot be written (a full disk; here a record over the cap) leaves the
// damaged one in its place, so the next start rebuilds the sessions again instead of finding no
// record at all.
TEST(RebuiltRecord, ARebuiltRecordNotWrittenLeavesTheDamagedOneToRebuildAgain) {
    Workspace ws;
    const fs::path session = ws.add_session("plain-abc123");
    const fs::path record = ws.gitdir().parent_path() / "workspace.json";
    const std::string cut = "{\"version\":3,\"path\":";
    testing_support::write_file(record, cut);
    const std::string folder = ws.folder().string();
    auto refused = workspaces::update(folder, [](workspaces::WorkspaceFile& r) {
        r.storage["huge"] = std::string(65 * 1024 * 1024, 'x');
    });
    ASSERT_FALSE(refused.ok());
    ASSERT_TRUE(fs::exists(record)) << "the damaged record left its place";
    EXPECT_EQ(testing_support::read_file(record), cut);
    auto loaded = workspaces::load(folder);
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->state.sessions.size(), 1u);
    EXPECT_EQ(loaded->state.sessions[0].worktree_path, session.string());
}

}  // namespace rebuild_test
}  // namespace
