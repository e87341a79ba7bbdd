// A restore and a discard of the user's folder on a folder that folds case, where the name renamed
// in case only is not plain ASCII: exFAT folds every letter its table knows ("ärger.txt" and
// "Ärger.txt", "é" and "É" are one name there), so the user's new spelling is an edit like the
// ASCII one, recorded and never lost by the write that follows.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "checkpoint/discard.h"
#include "checkpoint/fixture.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/restore.h"
#include "checkpoint/snapshot.h"
#include "platform/write_beside.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/odd_folder.h"
#include "support/stacked_folder.h"
#include "support/temp_home.h"

namespace {
namespace hostile_caseless_names {

namespace fs = std::filesystem;
using checkpoint_fixture::Workspace;
using testing_support::read_file;
using testing_support::write_file;

// The user's folder on a folder that folds case: exFAT through FUSE, or the tests' passthrough
// stacked over it (its spellings of a name share one inode number); `ws` empty (and `why` saying
// why) when none could be mounted.
struct Folding {
    explicit Folding(bool stacked) {
        if (stacked) {
            stacked_ = testing_support::StackedFolder::mount(parent.path(), why);
            if (stacked_) ws.emplace(stacked_->root() / "folder");
        } else {
            odd_ = testing_support::CaseFoldingFolder::mount(parent.path(), why);
            if (odd_) ws.emplace(odd_->root() / "folder");
        }
    }
    testing_support::TempDir parent;
    std::string why;
    std::unique_ptr<testing_support::CaseFoldingFolder> odd_;
    std::unique_ptr<testing_support::StackedFolder> stacked_;
    std::optional<Workspace> ws;

    fs::path dir() const { return ws->folder(); }

    std::string snapshot() const {
        const checkpoint::CancelFlag never{false};
        auto made = checkpoint::snapshot_folder_to_main(dir(), ws->gitdir(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                        checkpoint::SnapshotScope{}, "Sync folder state", never,
                                                        checkpoint::Progress{});
        EXPECT_TRUE(made.ok()) << made.error();
        return ws->main_tip();
    }

    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(dir())) {
            const std::string relative = entry.path().lexically_relative(dir()).generic_string();
            out.insert(relative + (entry.is_directory() ? "/" : ""));
        }
        return out;
    }
};

struct Spelling {
    const char* file;
    const char* renamed;
};
// An ASCII name (held already), one with letters beyond ASCII and ASCII ones, one with none of
// ASCII's letters.
const Spelling SPELLINGS[] = {{"notes.txt", "Notes.txt"}, {"\xC3\xA4rger.txt", "\xC3\x84rger.txt"}, {"\xC3\xA9", "\xC3\x89"}};

// Whether the folder takes the pair for one name (exFAT's table folds each of them).
bool folds(const fs::path& dir, const Spelling& s) {
    write_file(dir / s.file, "probe\n");
    std::error_code ec;
    const bool same = fs::exists(dir / s.renamed, ec);
    fs::remove(dir / s.file);
    return same;
}

// Renamed in case only before the restore: the record holds the user's spelling, and the restore
// brings the checkpoint's back, the file whole.
TEST(HostileCaselessNames, ASpellingChangedBeforeTheRestoreIsRecordedAndTheCheckpointsComesBack) {
    for (const bool stacked : {false, true})
    for (const Spelling& s : SPELLINGS) {
        SCOPED_TRACE(std::string(stacked ? "stacked, " : "exFAT, ") + s.file);
        Folding f(stacked);
        ASSERT_TRUE(f.ws) << f.why;
        ASSERT_TRUE(folds(f.dir(), s)) << "exFAT's table folds " << s.file;
        write_file(f.dir() / s.file, "one\n");
        const std::string first = f.snapshot();
        write_file(f.dir() / s.file, "two\n");
        const std::string second = f.snapshot();
        fs::rename(f.dir() / s.file, f.dir() / s.renamed);
        auto restored = checkpoint::restore_checkpoint(f.ws->gitdir(), f.dir().string(), first);
        ASSERT_TRUE(restored.ok()) << restored.error();
        EXPECT_EQ(f.names(), (std::set<std::string>{s.file}));
        EXPECT_EQ(read_file(f.dir() / s.file), "one\n");
        EXPECT_EQ(f.ws->main_tip(), first);
        EXPECT_EQ(f.ws->git_dir({"show", std::string("main@{1}:") + s.renamed}), "two");
    }
}

// Renamed in case only after the restore's record: the restore stops at its last look, and the
// file keeps the user's spelling and bytes.
TEST(HostileCaselessNames, ACaseOnlyRenameAfterTheRecordStopsTheRestoreAndKeepsItsSpelling) {
    for (const bool stacked : {false, true})
    for (const Spelling& s : SPELLINGS) {
        SCOPED_TRACE(std::string(stacked ? "stacked, " : "exFAT, ") + s.file);
        Folding f(stacked);
        ASSERT_TRUE(f.ws) << f.why;
        ASSERT_TRUE(folds(f.dir(), s)) << "exFAT's table folds " << s.file;
        write_file(f.dir() / s.file, "one\n");
        const std::string first = f.snapshot();
        write_file(f.dir() / s.file, "two\n");
        const std::string second = f.snapshot();
        bool renamed = false;
        testing_support::HookOverride<void(std::string_view)> write(checkpoint::on_restore_write, [&](std::string_view path) {
            if (renamed || path != s.file) return;
            renamed = true;
            fs::rename(f.dir() / s.file, f.dir() / s.renamed);
        });
        auto restored = checkpoint::restore_checkpoint(f.ws->gitdir(), f.dir().string(), first);
        EXPECT_TRUE(renamed);
        ASSERT_FALSE(restored.ok()) << "restored over the rename";
        EXPECT_EQ(restored.error(), std::string("Couldn't restore: ") + s.file +
                                        " changed while the restore was writing, so Tolvane put back the files it had "
                                        "already restored and kept that change. Restore again to go back to that "
                                        "checkpoint.");
        EXPECT_EQ(f.names(), (std::set<std::string>{s.renamed}));
        EXPECT_EQ(read_file(f.dir() / s.renamed), "two\n");
        EXPECT_EQ(f.ws->main_tip(), second);
    }
}

// Renamed in case only right before the discard writes the file back: the discard leaves it under
// the user's spelling.
TEST(HostileCaselessNames, ACaseOnlyRenameBeforeTheDiscardWritesStopsItAndKeepsItsSpelling) {
    for (const bool stacked : {false, true})
    for (const Spelling& s : SPELLINGS) {
        SCOPED_TRACE(std::string(stacked ? "stacked, " : "exFAT, ") + s.file);
        Folding f(stacked);
        ASSERT_TRUE(f.ws) << f.why;
        ASSERT_TRUE(folds(f.dir(), s)) << "exFAT's table folds " << s.file;
        write_file(f.dir() / s.file, "one\n");
        f.snapshot();
        write_file(f.dir() / s.file, "two\n");
        const std::string second = f.snapshot();
        bool renamed = false;
        testing_support::HookOverride<void(const std::string&)> write(checkpoint::on_discard_write, [&](const std::string&) {
            if (renamed) return;
            renamed = true;
            fs::rename(f.dir() / s.file, f.dir() / s.renamed);
        });
        auto discarded = checkpoint::discard_file(f.ws->gitdir(), f.dir().string(), second, s.file);
        EXPECT_TRUE(renamed);
        ASSERT_FALSE(discarded.ok()) << "discarded over the rename";
        EXPECT_EQ(discarded.error(), std::string("Couldn't discard ") + s.file +
                                         ": it changed while Tolvane was saving the current state, so Tolvane left it "
                                         "as it is. Nothing was changed.");
        EXPECT_EQ(f.names(), (std::set<std::string>{s.renamed}));
        EXPECT_EQ(read_file(f.dir() / s.renamed), "two\n");
    }
}

// Renamed in case only right after the restore's or the discard's last look, before the step that
// replaces the file: the move aside by the checkpoint's spelling would take the user's, so the
// operation stops there and the file keeps the user's spelling and bytes.
TEST(HostileCaselessNames, ACaseOnlyRenamePastTheLastLookKeepsItsSpelling) {
    for (const bool restore : {true, false}) {
        for (const bool stacked : {false, true})
        for (const Spelling& s : SPELLINGS) {
            SCOPED_TRACE(std::string(restore ? "restore, " : "discard, ") + (stacked ? "stacked, " : "exFAT, ") + s.file);
            Folding f(stacked);
            ASSERT_TRUE(f.ws) << f.why;
            ASSERT_TRUE(folds(f.dir(), s)) << "exFAT's table folds " << s.file;
            write_file(f.dir() / s.file, "one\n");
            const std::string first = f.snapshot();
            write_file(f.dir() / s.file, "two\n");
            const std::string second = f.snapshot();
            bool renamed = false;
            testing_support::HookOverride<void(const platform::Fd&, const std::string&)> rename(
                platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                    if (renamed || name != s.file) return;
                    renamed = true;
                    fs::rename(f.dir() / s.file, f.dir() / s.renamed);
                });
            const std::string answer = [&] {
                if (restore) {
                    auto restored = checkpoint::restore_checkpoint(f.ws->gitdir(), f.dir().string(), first);
                    return restored.ok() ? std::string() : restored.error();
                }
                auto discarded = checkpoint::discard_file(f.ws->gitdir(), f.dir().string(), second, s.file);
                return discarded.ok() ? std::string() : discarded.error();
            }();
            EXPECT_TRUE(renamed);
            EXPECT_NE(answer, "") << "written over the rename";
            EXPECT_EQ(f.names(), (std::set<std::string>{s.renamed}));
            EXPECT_EQ(read_file(f.dir() / s.renamed), "two\n");
        }
    }
}

}  // namespace hostile_caseless_names
}  // namespace
