// A file that changes while the restore reads it: libgit2 hashes a file whose status differs from
// its index entry's with the size its walk measured, and one that grew since reads past that size
// and fails ("error reading file for hashing"). The restore looks again and goes on, the grown
// file recorded whole before anything is written.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "checkpoint/fixture.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/restore.h"
#include "checkpoint/snapshot.h"
#include "support/files.h"
#include "support/passthrough_folder.h"
#include "support/temp_home.h"

namespace {
namespace restore_changing_files {

namespace fs = std::filesystem;
using checkpoint_fixture::Workspace;
using testing_support::read_file;
using testing_support::write_file;

// A passthrough whose reads wait while the gate file stands at its source's top: a reader has
// measured and opened the file when it comes there.
class GatedFolder {
public:
    static constexpr const char* GATE = ".read_gate";
    static constexpr const char* WAITING = ".read_gate.waiting";  // what the passthrough makes

    explicit GatedFolder(const fs::path& parent) {
        testing_support::PassthroughFolder::Options options;
        options.read_gate = GATE;
        mount_ = testing_support::PassthroughFolder::mount(parent, options, why_);
    }
    bool mounted() const { return mount_ != nullptr; }
    const std::string& why() const { return why_; }
    fs::path source() const { return mount_->source(); }
    fs::path root() const { return mount_->root(); }
    void close_gate() {
        fs::remove(source() / WAITING);
        std::ofstream(source() / GATE) << "";
    }
    // Whether a read came to the gate within a minute (ten times the slowest machine's wait).
    bool reader_waits() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!fs::exists(source() / WAITING)) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void open_gate() { fs::remove(source() / GATE); }

private:
    std::string why_;
    std::unique_ptr<testing_support::PassthroughFolder> mount_;
};

std::string snapshot(const Workspace& ws) {
    const checkpoint::CancelFlag never{false};
    auto made = checkpoint::snapshot_folder_to_main(ws.folder(), ws.gitdir(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                    checkpoint::SnapshotScope{}, "Sync folder state", never,
                                                    checkpoint::Progress{});
    EXPECT_TRUE(made.ok()) << made.error();
    return ws.main_tip();
}

// The log is edited to its recorded size (so only its bytes tell), then grows between the
// survey's measure and its read: the restore goes through, and the grown log is in the record.
TEST(RestoreChangingFiles, AFileThatGrowsUnderTheSurveysHashIsRecordedWholeAndRestored) {
    if (const std::string why = testing_support::passthrough_unavailable(); !why.empty()) GTEST_SKIP() << why;
    testing_support::TempDir dir;
    GatedFolder gated(dir.path());
    ASSERT_TRUE(gated.mounted()) << gated.why();
    Workspace ws(gated.root() / "folder");
    write_file(ws.folder() / "log.txt", "line 1\n");
    const std::string first = snapshot(ws);
    write_file(ws.folder() / "log.txt", "line 2\n");
    snapshot(ws);
    // Another second on the file's clock: its size says nothing, its time says it changed.
    write_file(ws.folder() / "log.txt", "line 3\n");
    const fs::path log = gated.source() / "folder" / "log.txt";
    fs::last_write_time(log, fs::last_write_time(log) + std::chrono::seconds(2));

    gated.close_gate();
    tolvane::Result<checkpoint::Checkpoint> restored = tolvane::fail("not run");
    std::thread restoring([&] { restored = checkpoint::restore_checkpoint(ws.gitdir(), ws.folder().string(), first); });
    const bool waited = gated.reader_waits();
    if (waited) std::ofstream(log, std::ios::app) << "line 4\n";
    gated.open_gate();
    restoring.join();
    ASSERT_TRUE(waited);
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(read_file(ws.folder() / "log.txt"), "line 1\n");
    EXPECT_EQ(ws.git_dir({"show", "main@{1}:log.txt"}), "line 3\nline 4");
}

}  // namespace restore_changing_files
}  // namespace
