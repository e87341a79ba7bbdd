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

TEST(RestoreCaseless, AFolderRenamedInCaseOnlyComesBackWhole) {
    Folding f;
    ASSERT_TRUE(f.ws) << f.why;
    const TwoCheckpoints c = two_checkpoints(f);
    fs::rename(f.dir() / "src", f.dir() / "Src");
    auto restored = checkpoint::restore_checkpoint(f.ws->gitdir(), f.dir().string(), c.c1);
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(read_file(f.dir() / "src/main.c"), "int main;\n");
    EXPECT_EQ(read_file(f.dir() / "src/util.h"), "int util;\n");
    EXPECT_EQ(read_file(f.dir() / "notes.txt"), "notes 1\n");
    EXPECT_EQ(f.names(), (std::set<std::string>{"notes.txt", "src/", "src/main.c", "src/util.h"}));
    EXPECT_EQ(f.ws->main_tip(), c.c1);
    f.ws->expect_fsck_clean();
}

TEST(RestoreCaseless, AFileRenamedInCaseOnlyIsRecordedThenRestored) {
    Folding f;
    ASSERT_TRUE(f.ws) << f.why;
    const TwoCheckpoints c = two_checkpoints(f);
    fs::rename(f.dir() / "notes.txt", f.dir() / "Notes.txt");
    auto restored = checkpoint::restore_checkpoint(f.ws->gitdir(), f.dir().string(), c.c1);
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(f.names(), (std::set<std::string>{"notes.txt", "src/", "src/main.c", "src/util.h"}));
    EXPECT_EQ(read_file(f.dir() / "notes.txt"), "notes 1\n");
    // The rename is in the record the restore made first.
    EXPECT_EQ(f.tree("main@{1}"), (std::set<std::string>{"Notes.txt", "src/main.c", "src/util.h"}));
    f.ws->expect_fsck_clean();
}

}  // namespace restore_caseless
}  // namespace
