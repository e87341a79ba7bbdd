// A restore and a discard of the user's folder on a folder that folds case (exFAT through FUSE),
// where a name's spelling is the user's to change: a file or a folder renamed in case only is an
// edit like any other, recorded first, and never lost by the write that follows.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "checkpoint/discard.h"
#include "checkpoint/fixture.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/restore.h"
#include "checkpoint/snapshot.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/odd_folder.h"
#include "support/temp_home.h"

namespace {
namespace restore_caseless {

namespace fs = std::filesystem;
using checkpoint_fixture::Workspace;
using testing_support::read_file;
using testing_support::write_file;

// The user's folder on a case-folding folder; `ws` empty (and `why` saying why) when none could be
// mounted.
struct Folding {
    testing_support::TempDir parent;
    std::string why;
    std::unique_ptr<testing_support::CaseFoldingFolder> odd = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    std::optional<Workspace> ws = odd ? std::optional<Workspace>(std::in_place, odd->root() / "folder") : std::nullopt;

    fs::path dir() const { return ws->folder(); }

    // The folder snapshotted onto `main`; `main`'s id.
    std::string snapshot() const {
        const checkpoint::CancelFlag never{false};
        auto made = checkpoint::snapshot_folder_to_main(dir(), ws->gitdir(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                        checkpoint::SnapshotScope{}, "Sync folder state", never,
                                                        checkpoint::Progress{});
        EXPECT_TRUE(made.ok()) << made.error();
        return ws->main_tip();
    }

    // The names as the folder spells them, folders as "<path>/".
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(dir())) {
            const std::string relative = entry.path().lexically_relative(dir()).generic_string();
            out.insert(relative + (entry.is_directory() ? "/" : ""));
        }
        return out;
    }

    // The paths `main` holds at `rev`, as git spells them.
    std::set<std::string> tree(const std::string& rev) const {
        std::set<std::string> out;
        const std::string listed = ws->git_dir({"ls-tree", "-r", "--name-only", rev});
        std::size_t start = 0;
        while (start < listed.size()) {
            std::size_t end = listed.find('\n', start);
            if (end == std::string::npos) end = listed.size();
            out.insert(listed.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
};

// C1 holds src/main.c, src/util.h and notes.txt; C2 changes notes.txt.
struct TwoCheckpoints {
    std::string c1, c2;
};
TwoCheckpoints two_checkpoints(const Folding& f) {
    write_file(f.dir() / "src/main.c", "int main;\n");
    write_file(f.dir() / "src/util.h", "int util;\n");
    write_file(f.dir() / "notes.txt", "notes 1\n");
    TwoCheckpoints out;
    out.c1 = f.snapshot();
    write_file(f.dir() / "notes.txt", "notes 2\n");
    out.c2 = f.snapshot();
    return out;
}

// What the user did to the folder after the second checkpoint, and what the record of the present
// state holds; the restore to the first then brings every file back under the checkpoint's spelling.
struct SpellingCase {
    const char* name;
    std::function<void(const fs::path&)> renamed;
    std::set<std::string> recorded;
};

TEST(RestoreCaseless, ASpellingChangedBeforeTheRestoreIsRecordedAndTheCheckpointsComesBack) {
    const SpellingCase cases[] = {
        {"a file renamed in case only", [](const fs::path& d) { fs::rename(d / "notes.txt", d / "Notes.txt"); },
         {"Notes.txt", "src/main.c", "src/util.h"}},
        {"a folder renamed in case only", [](const fs::path& d) { fs::rename(d / "src", d / "Src"); },
         {"notes.txt", "Src/main.c", "Src/util.h"}},
        {"a file renamed onto another spelling of a tracked one",
         [](const fs::path& d) { fs::rename(d / "src/main.c", d / "Notes.txt"); }, {"Notes.txt", "src/util.h"}},
    };
    for (const SpellingCase& c : cases) {
        SCOPED_TRACE(c.name);
        Folding f;
        ASSERT_TRUE(f.ws) << f.why;
        const TwoCheckpoints two = two_checkpoints(f);
        c.renamed(f.dir());
        auto restored = checkpoint::restore_checkpoint(f.ws->gitdir(), f.dir().string(), two.c1);
        ASSERT_TRUE(restored.ok()) << restored.error();
        EXPECT_EQ(f.names(), (std::set<std::string>{"notes.txt", "src/", "src/main.c", "src/util.h"}));
        EXPECT_EQ(read_file(f.dir() / "src/main.c"), "int main;\n");
        EXPECT_EQ(read_file(f.dir() / "src/util.h"), "int util;\n");
        EXPECT_EQ(read_file(f.dir() / "notes.txt"), "notes 1\n");
        EXPECT_EQ(f.ws->main_tip(), two.c1);
        // What the user did is in the record the restore made first.
        EXPECT_EQ(f.tree("main@{1}"), c.recorded);
        f.ws->expect_fsck_clean();
    }
}

// A folder of the user's own (in no checkpoint) where the checkpoint holds a file, under another
// spelling of the file's folder (docs renamed Docs, docs/guide.md turned into a folder): the
// checkpoint's file would land on it as if spelled alike, so the restore refuses before it records
// or writes anything, as it does for the same spelling.
TEST(RestoreCaseless, AUsersFolderWhereTheCheckpointHoldsAFileIsRefusedUnderAnySpelling) {
    for (const char* folder : {"docs", "Docs", "DOCS"}) {
        SCOPED_TRACE(folder);
        Folding f;
        ASSERT_TRUE(f.ws) << f.why;
        write_file(f.dir() / "docs/guide.md", "guide 1\n");
        write_file(f.dir() / "notes.txt", "notes 1\n");
        const std::string c1 = f.snapshot();
        fs::rename(f.dir() / "docs", f.dir() / folder);
        write_file(f.dir() / "notes.txt", "notes 2\n");
        const std::string c2 = f.snapshot();
        fs::remove(f.dir() / folder / "guide.md");
        write_file(f.dir() / folder / "guide.md/inside.txt", "the user's own\n");
        auto restored = checkpoint::restore_checkpoint(f.ws->gitdir(), f.dir().string(), c1);
        ASSERT_FALSE(restored.ok()) << "restored over the user's folder";
        EXPECT_EQ(restored.error(), "Couldn't restore: these files aren't in any checkpoint and the restore would "
                                    "replace them: " +
                                        std::string(folder) +
                                        "/guide.md/inside.txt. Nothing was changed \u2014 move them aside and try "
                                        "again.");
        EXPECT_EQ(read_file(f.dir() / folder / "guide.md/inside.txt"), "the user's own\n");
        EXPECT_EQ(read_file(f.dir() / "notes.txt"), "notes 2\n");
        EXPECT_EQ(f.ws->main_tip(), c2);
        f.ws->expect_fsck_clean();
    }
}

// A rename in case only made after the restore recorded the folder is in no commit: the restore
// meets it at its last look at the file and stops, and the file keeps the user's spelling.
TEST(RestoreCaseless, ACaseOnlyRenameAfterTheRecordStopsTheRestoreAndKeepsItsSpelling) {
    Folding f;
    ASSERT_TRUE(f.ws) << f.why;
    const TwoCheckpoints two = two_checkpoints(f);
    bool renamed = false;
    testing_support::HookOverride<void(std::string_view)> write(checkpoint::on_restore_write, [&](std::string_view path) {
        if (renamed || path != "notes.txt") return;
        renamed = true;
        fs::rename(f.dir() / "notes.txt", f.dir() / "Notes.txt");
    });
    auto restored = checkpoint::restore_checkpoint(f.ws->gitdir(), f.dir().string(), two.c1);
    EXPECT_TRUE(renamed);
    ASSERT_FALSE(restored.ok()) << "restored over the rename";
    EXPECT_EQ(restored.error(),
              "Couldn't restore: notes.txt changed while the restore was writing, so Tolvane put back the files it had "
              "already restored and kept that change. Restore again to go back to that checkpoint.");
    EXPECT_EQ(f.names(), (std::set<std::string>{"Notes.txt", "src/", "src/main.c", "src/util.h"}));
    EXPECT_EQ(read_file(f.dir() / "Notes.txt"), "notes 2\n");
    EXPECT_EQ(f.ws->main_tip(), two.c2);
    f.ws->expect_fsck_clean();
}

// The same rename made right before the discard writes the file back, or removes it (C2 added
// new.txt): the discard leaves the file under the user's spelling.
TEST(RestoreCaseless, ACaseOnlyRenameBeforeTheDiscardWritesStopsItAndKeepsItsSpelling) {
    const struct {
        const char* file;
        const char* renamed;
        const char* bytes;
    } cases[] = {{"notes.txt", "Notes.txt", "notes 2\n"}, {"new.txt", "New.txt", "new\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Folding f;
        ASSERT_TRUE(f.ws) << f.why;
        write_file(f.dir() / "notes.txt", "notes 1\n");
        f.snapshot();
        write_file(f.dir() / "notes.txt", "notes 2\n");
        write_file(f.dir() / "new.txt", "new\n");
        const std::string second = f.snapshot();
        bool renamed = false;
        testing_support::HookOverride<void(const std::string&)> write(checkpoint::on_discard_write, [&](const std::string&) {
            if (renamed) return;
            renamed = true;
            fs::rename(f.dir() / c.file, f.dir() / c.renamed);
        });
        auto discarded = checkpoint::discard_file(f.ws->gitdir(), f.dir().string(), second, c.file);
        EXPECT_TRUE(renamed);
        ASSERT_FALSE(discarded.ok()) << "discarded over the rename";
        EXPECT_EQ(discarded.error(), std::string("Couldn't discard ") + c.file +
                                         ": it changed while Tolvane was saving the current state, so Tolvane left it "
                                         "as it is. Nothing was changed.");
        EXPECT_TRUE(f.names().count(c.renamed)) << c.renamed;
        EXPECT_EQ(read_file(f.dir() / c.renamed), c.bytes);
        f.ws->expect_fsck_clean();
    }
}

// The user edited docs/guide.md and renamed docs to Docs: the checkpoint spells the file docs/guide.md,
// the record Docs/guide.md, and on this folder both reach one file. The restore writes the
// checkpoint's over it; at no step of the restore is the path empty (a restore killed there would
// leave neither version).
TEST(RestoreCaseless, AFileInAFolderRenamedInCaseIsWrittenOverNeverTakenAwayFirst) {
    Folding f;
    ASSERT_TRUE(f.ws) << f.why;
    write_file(f.dir() / "docs/guide.md", "guide 1\n");
    write_file(f.dir() / "notes.txt", "notes 1\n");
    const std::string c1 = f.snapshot();
    write_file(f.dir() / "docs/guide.md", "guide 1\nthe user's line\n");
    write_file(f.dir() / "notes.txt", "notes 2\n");
    fs::rename(f.dir() / "docs", f.dir() / "Docs");
    std::vector<std::string> empty_at;
    testing_support::HookOverride<void(std::string_view)> write(
        checkpoint::on_restore_write,
        [&](std::string_view path) {
            if (!fs::exists(f.dir() / "docs/guide.md")) empty_at.emplace_back(path);
        });
    auto restored = checkpoint::restore_checkpoint(f.ws->gitdir(), f.dir().string(), c1);
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(empty_at, std::vector<std::string>{}) << "the path stood empty while the restore wrote";
    EXPECT_EQ(read_file(f.dir() / "docs/guide.md"), "guide 1\n");
    EXPECT_EQ(read_file(f.dir() / "notes.txt"), "notes 1\n");
    EXPECT_EQ(f.ws->main_tip(), c1);
    EXPECT_EQ(f.tree("main@{1}"), (std::set<std::string>{"Docs/guide.md", "notes.txt"}));
    f.ws->expect_fsck_clean();
}

}  // namespace restore_caseless
}  // namespace
