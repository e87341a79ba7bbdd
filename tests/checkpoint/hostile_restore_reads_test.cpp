// What a restore reads of a file put at a recorded path: a huge sparse file where the checkpoint
// holds a small one is judged without reading it whole, even where a filter of the repository
// (`* text=auto`) applies to the path, and refused as a file no snapshot can hold, left as it is.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "checkpoint/fixture.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/restore.h"
#include "checkpoint/snapshot.h"
#include "support/files.h"

namespace {
namespace hostile_restore_reads {

namespace fs = std::filesystem;
using checkpoint_fixture::Workspace;
using testing_support::read_file;
using testing_support::write_file;

long peak_kib() {
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The folder's notes.txt in two snapshots, under a filter (text=auto) that makes the restore read
// the files it compares; the first snapshot's commit.
std::string two_snapshots(Workspace& ws) {
    const auto snapshot = [&] {
        const checkpoint::CancelFlag never{false};
        auto made = checkpoint::snapshot_folder_to_main(ws.folder(), ws.gitdir(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                        checkpoint::SnapshotScope{}, "Sync folder state", never,
                                                        checkpoint::Progress{});
        EXPECT_TRUE(made.ok()) << made.error();
        return ws.main_tip();
    };
    write_file(ws.folder() / ".gitattributes", "* text=auto\n");
    write_file(ws.folder() / "notes.txt", "notes 1\n");
    const std::string first = snapshot();
    write_file(ws.folder() / "notes.txt", "notes 2\n");
    snapshot();
    return first;
}

TEST(HostileRestoreReads, AHugeSparseFileAtARecordedPathIsNotReadWhole) {
    Workspace ws;
    const std::string first = two_snapshots(ws);
    constexpr off_t HUGE_SIZE = off_t(768) << 20;
    const int fd = ::open((ws.folder() / "notes.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, HUGE_SIZE), 0);
    ::close(fd);
    const long before = peak_kib();
    auto restored = checkpoint::restore_checkpoint(ws.gitdir(), ws.folder().string(), first);
    const long grew_mib = (peak_kib() - before) / 1024;
    EXPECT_LT(grew_mib, 256) << "the restore read the sparse file into memory";
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error(), "Couldn't restore: these files aren't in any checkpoint and the restore would replace "
                                "them: notes.txt. Nothing was changed \xE2\x80\x94 move them aside and try again.");
    EXPECT_EQ(fs::file_size(ws.folder() / "notes.txt"), std::uintmax_t(HUGE_SIZE));
}

// A FIFO put at a recorded path is never opened to be read (no writer would ever come): the
// restore answers at once, refusing to replace what no snapshot can hold, and leaves it.
TEST(HostileRestoreReads, AFifoAtARecordedPathIsNeverWaitedOn) {
    Workspace ws;
    const std::string first = two_snapshots(ws);
    fs::remove(ws.folder() / "notes.txt");
    ASSERT_EQ(::mkfifo((ws.folder() / "notes.txt").c_str(), 0644), 0);
    auto restored = checkpoint::restore_checkpoint(ws.gitdir(), ws.folder().string(), first);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error(), "Couldn't restore: these files aren't in any checkpoint and the restore would replace "
                                "them: notes.txt. Nothing was changed \xE2\x80\x94 move them aside and try again.");
    EXPECT_TRUE(fs::is_fifo(ws.folder() / "notes.txt"));
}

}  // namespace hostile_restore_reads
}  // namespace
