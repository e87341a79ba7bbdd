// A file of a repository nested in the folder that the user replaced by something no snapshot
// records (a FIFO, a file of 10 MiB or more) leaves the snapshot's tree, as it does anywhere else
// in the folder: kept, `main` would hold bytes the folder no longer has, which a restore to it or a
// session made from it would bring back over what stands.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "support/files.h"

namespace {
namespace hostile_nested_files {

namespace fs = std::filesystem;
using namespace snapshot_helpers;
using testing_support::write_file;
using Strings = std::vector<std::string>;

void make_sparse(const fs::path& path, std::uint64_t size) {
    std::error_code ec;
    fs::remove(path, ec);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

TEST(HostileNestedFiles, AFileReplacedByAFifoOrGrownPastTheLimitLeavesTheTreeInANestedRepositoryToo) {
    checkpoint_fixture::Workspace ws;
    const fs::path worktree = ws.add_session();
    write_file(worktree / "top-fifo", "a file, to become a FIFO\n");
    write_file(worktree / "top-big", "a file, to grow past the limit\n");
    const fs::path inner = worktree / "nested";
    write_file(inner / "fifo", "a file, to become a FIFO\n");
    write_file(inner / "big", "a file, to grow past the limit\n");
    write_file(inner / "kept.txt", "kept\n");
    fs::create_directories(inner / ".git");
    auto repo = open_worktree(worktree);
    ASSERT_EQ(tree_paths(ws.gitdir(), tree_of(snapshot_tree(repo.get()))),
              (Strings{"nested/big", "nested/fifo", "nested/kept.txt", "top-big", "top-fifo"}));

    for (const fs::path& at : {worktree / "top-fifo", inner / "fifo"}) {
        fs::remove(at);
        ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
    }
    for (const fs::path& at : {worktree / "top-big", inner / "big"})
        make_sparse(at, checkpoint::MAX_SNAPSHOT_FILE_BYTES + 1);
    const std::string tree = tree_of(snapshot_tree(repo.get()));
    EXPECT_EQ(tree_paths(ws.gitdir(), tree), (Strings{"nested/kept.txt"}));
}

}  // namespace hostile_nested_files
}  // namespace
