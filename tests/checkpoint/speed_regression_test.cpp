// Pins the answers of the snapshot, change-status and History paths on one 2,000-file session
// folder with the awkward cases mixed in (ignored files and folders, a live and a dangling link, an
// executable, an empty file, a name that is not UTF-8, nested folders): the tree ids, the status and
// the rows were recorded from the code before its fast paths were added and must never move. Large
// answers are pinned by the blob id of their text, so a single changed byte shows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "checkpoint/commit.h"
#include "checkpoint/fixture.h"
#include "checkpoint/history.h"
#include "checkpoint/snapshot_helpers.h"
#include "checkpoint/status.h"
#include "support/files.h"

namespace {
namespace speed_regression_test {

namespace fs = std::filesystem;
using namespace checkpoint;
using checkpoint_fixture::Workspace;
using testing_support::write_file;

constexpr int FOLDERS = 20;
constexpr int FILES_PER_FOLDER = 100;

std::string numbered(int number) {
    std::string text = std::to_string(number);
    return std::string(text.size() < 3 ? 3 - text.size() : 0, '0') + text;
}

// 2,000 small files in nested folders plus the awkward cases; everything a fixed byte pattern.
void fill(const fs::path& root) {
    for (int folder = 0; folder < FOLDERS; ++folder) {
        const fs::path dir = root / ("d" + numbered(folder)) / (folder % 2 ? "inner" : "");
        for (int file = 0; file < FILES_PER_FOLDER; ++file)
            write_file(dir / ("f" + numbered(file) + ".txt"),
                       "folder " + std::to_string(folder) + " file " + std::to_string(file) + "\n");
    }
    write_file(root / ".gitignore", "*.log\nbuild/\n");
    write_file(root / "d000" / "noise.log", "ignored\n");
    write_file(root / "build" / "out.bin", std::string("\x00\x01\x02", 3));
    fs::create_symlink("d000/f000.txt", root / "link-to-file");
    fs::create_symlink("missing/target", root / "dangling-link");
    write_file(root / "run.sh", "#!/bin/sh\necho hi\n");
    ::chmod((root / "run.sh").c_str(), 0755);
    write_file(root / "empty.txt", "");
    write_file(root / std::string("caf\xE9.txt"), "latin-1 name\n");
}

// The blob id git gives `text`.
std::string blob_id(const std::string& text) {
    git_oid id{};
    EXPECT_EQ(git_odb_hash(&id, text.data(), text.size(), GIT_OBJECT_BLOB), 0);
    return libgit::hex(id);
}

// A row as JSON without its id and time, which differ on every run.
std::string row_text(const Checkpoint& row) {
    nlohmann::ordered_json json = json_of(row);
    json.erase("id");
    json.erase("timestamp");
    return json.dump();
}

std::string tree_of_commit(const Workspace& w, const std::string& id) {
    return w.git_dir({"rev-parse", id + "^{tree}"});
}

Checkpoint must_checkpoint(const Workspace& w, const fs::path& worktree, const std::string& message) {
    auto made = create_checkpoint(worktree.string(), w.gitdir(), {}, message);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    if (!made.ok() || !made->checkpoint) {
        ADD_FAILURE() << "no checkpoint for " << message;
        return {};
    }
    return *made->checkpoint;
}

TEST(SpeedRegression, SnapshotStatusAndHistoryOfTheMixedFolderStayAsRecorded) {
    Workspace w;
    const fs::path worktree = w.add_session();
    const std::string fork = w.main_tip();
    fill(worktree);

    {
        auto repo = snapshot_helpers::open_worktree(worktree);
        EXPECT_EQ(snapshot_helpers::tree_of(snapshot_tree(repo.get())), "73d1b264417fb116caf3131ad4500bb3b57fa84e");
    }
    const Checkpoint first = must_checkpoint(w, worktree, "First turn");
    EXPECT_EQ(tree_of_commit(w, first.id), "73d1b264417fb116caf3131ad4500bb3b57fa84e");
    EXPECT_EQ(first.file_count, 2006u);

    // A turn that edits one file, adds one, deletes one and flips a mode, taken by the per-turn path.
    write_file(worktree / "d003" / "inner" / "f042.txt", "edited\n");
    write_file(worktree / "d010" / "new.txt", "new\n");
    fs::remove(worktree / "d019" / "inner" / "f099.txt");
    ::chmod((worktree / "d005" / "f001.txt").c_str(), 0755);
    {
        auto repo = snapshot_helpers::open_worktree(worktree);
        EXPECT_EQ(snapshot_helpers::tree_of(snapshot_helpers::snapshot_with(repo.get(), DEFAULT_SNAPSHOT_BUDGET,
                                                                            snapshot_helpers::reconcile_scope())),
                  "2a0e9580a7d6e59403f031a403d26195143fd6bb");
    }
    const Checkpoint second = must_checkpoint(w, worktree, "Second turn");
    EXPECT_EQ(tree_of_commit(w, second.id), "2a0e9580a7d6e59403f031a403d26195143fd6bb");

    // Uncommitted edits count in the status at once.
    write_file(worktree / "d007" / "inner" / "f007.txt", "draft\n");
    fs::remove(worktree / "empty.txt");
    auto status = session_change_status(worktree.string(), w.gitdir(), fork);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status->drafts.size(), 2005u);
    EXPECT_EQ(blob_id(json_of(*status).dump()), "47df1079ca462d859dc6fd5cbaa4c4089f573f8b");
    EXPECT_EQ(status->session_work.size(), 2005u);

    auto rows = list_checkpoints(w.gitdir(), worktree.string(), fork);
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ(row_text((*rows)[0]),
              R"({"message":"Second turn","files":[],"file_count":3,"is_saved":false,"kind":"turn"})");
    EXPECT_EQ(row_text((*rows)[1]),
              R"({"message":"First turn","files":[],"file_count":2006,"is_saved":false,"kind":"turn"})");
    EXPECT_EQ(row_text((*rows)[2]),
              R"({"message":"Session created","files":[],"file_count":null,"is_saved":true,"kind":"turn"})");
}

}  // namespace speed_regression_test
}  // namespace
