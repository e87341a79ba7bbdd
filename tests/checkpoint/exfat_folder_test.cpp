// A folder on exFAT through FUSE, as a USB stick is mounted: every file reads as mode 0777 and its
// times are kept to the second. Snapshotted as git snapshots with core.filemode off, though the
// private repository (on the app's own disk) has it on: a file's executable bit comes from its
// index entry, a new file is not executable; a folder that keeps modes is snapshotted by its files'
// modes. And an edit made just after a snapshot, within the second its file's time reads, is seen
// by the next one though its size and time read as before.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <optional>
#include <memory>

#include "checkpoint/fixture.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/restore.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "platform/file_system_kind.h"
#include "support/files.h"
#include "support/odd_folder.h"
#include "support/temp_home.h"

namespace {
namespace exfat_folder {

namespace fs = std::filesystem;
using namespace checkpoint;
using namespace snapshot_helpers;
using checkpoint_fixture::Workspace;
using testing_support::write_file;

using Modes = std::map<std::string, std::string>;

// Each path of `main`'s tree with its mode, from git.
Modes modes_on_main(const Workspace& w) {
    Modes out;
    for (const std::string& line : lines_of(w.git_dir({"ls-tree", "-r", "main"}))) {
        const std::size_t tab = line.find('\t');
        out[line.substr(tab + 1)] = line.substr(0, 6);
    }
    return out;
}

tolvane::Result<bool> snapshot(const Workspace& w, const SnapshotScope& scope = {}) {
    const CancelFlag never{false};
    return snapshot_folder_to_main(w.folder(), w.gitdir(), UNLIMITED_SNAPSHOT_BUDGET, scope, "Sync folder state", never,
                                   [](std::uint64_t, std::optional<std::uint64_t>) {});
}

// A workspace whose user's folder lies on a folder that folds case; `made` empty (and `why` saying
// why) when no such folder could be mounted.
struct FoldingWorkspace {
    testing_support::TempDir parent;
    std::string why;
    std::unique_ptr<testing_support::CaseFoldingFolder> odd = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    std::optional<Workspace> made = odd ? std::optional<Workspace>(std::in_place, odd->root() / "folder") : std::nullopt;
};

// Files of 40 folders, so the comparison runs in parts and the files are staged together.
void many_files(const fs::path& folder) {
    for (int i = 0; i < 1200; ++i)
        write_file(folder / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".txt"), std::to_string(i) + "\n");
}

TEST(SnapshotExfatFolder, TheKindOfFileSystemSaysWhatItKeeps) {
    testing_support::TempDir plain;
    for (const fs::path& folder : {plain.path(), plain.path() / "missing"}) {
        const platform::FileSystemKind kind = platform::file_system_kind(folder);
        EXPECT_TRUE(kind.keeps_permission_bits);
        EXPECT_EQ(kind.time_step.count(), 0);
    }
    std::string why;
    auto odd = testing_support::CaseFoldingFolder::mount(plain.path(), why);
    ASSERT_TRUE(odd) << why;
    const platform::FileSystemKind kind = platform::file_system_kind(odd->root());
    EXPECT_FALSE(kind.keeps_permission_bits);
    EXPECT_EQ(kind.time_step.count(), 2);
}

TEST(SnapshotExfatFolder, OnExfatTheExecutableBitComesFromTheIndexNotFromTheFile) {
    FoldingWorkspace on;
    ASSERT_TRUE(on.made) << on.why;
    Workspace& w = *on.made;
    write_file(w.folder() / "notes.txt", "notes\n");
    write_file(w.folder() / "run.sh", "#!/bin/sh\n");
    many_files(w.folder());
    struct stat st {};
    ASSERT_EQ(::stat((w.folder() / "notes.txt").c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, 0777u) << "every file on this exFAT reads as 0777";

    auto first = snapshot(w);
    ASSERT_TRUE(first.ok()) << first.error();
    Modes modes = modes_on_main(w);
    EXPECT_EQ(modes["notes.txt"], "100644");
    EXPECT_EQ(modes["run.sh"], "100644");
    EXPECT_EQ(modes["d7/f7.txt"], "100644");
    EXPECT_EQ(std::count_if(modes.begin(), modes.end(), [](const auto& entry) { return entry.second != "100644"; }), 0);

    // The index says run.sh is executable (as a Save of a session's executable leaves it): edits
    // keep the bit, new files come in without it, whatever the scope.
    w.git_dir({"--work-tree", w.folder().string(), "update-index", "--chmod=+x", "run.sh"});
    struct Step {
        const char* name;
        SnapshotScope scope;
        std::string added;
    };
    const Step steps[] = {
        {"whole walk", SnapshotScope{}, "new1.sh"},
        {"reconcile", reconcile_scope(), "new2.sh"},
        {"listed paths", paths_scope({"run.sh", "notes.txt", "new3.sh"}), "new3.sh"},
    };
    int round = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ++round;
        const std::string more = std::to_string(round);
        write_file(w.folder() / "run.sh", "#!/bin/sh\necho " + more + "\n");
        write_file(w.folder() / "notes.txt", "notes " + more + "\n");
        write_file(w.folder() / step.added, "#!/bin/sh\n");
        auto snapped = snapshot(w, step.scope);
        ASSERT_TRUE(snapped.ok()) << snapped.error();
        EXPECT_TRUE(*snapped);
        modes = modes_on_main(w);
        EXPECT_EQ(modes["run.sh"], "100755");
        EXPECT_EQ(modes["notes.txt"], "100644");
        EXPECT_EQ(modes[step.added], "100644");
        EXPECT_EQ(w.git_dir({"show", "main:notes.txt"}), "notes " + more);
    }
    // Nothing changed: the modes from the index are no change either.
    auto again = snapshot(w, reconcile_scope());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(*again);
    auto cold = snapshot(w);
    ASSERT_TRUE(cold.ok()) << cold.error();
    EXPECT_FALSE(*cold);
}

TEST(SnapshotExfatFolder, AFolderThatKeepsModesIsSnapshottedByItsFilesModes) {
    Workspace w;
    write_file(w.folder() / "notes.txt", "notes\n");
    write_file(w.folder() / "run.sh", "#!/bin/sh\n");
    fs::permissions(w.folder() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    many_files(w.folder());
    ASSERT_TRUE(snapshot(w).ok());
    Modes modes = modes_on_main(w);
    EXPECT_EQ(modes["notes.txt"], "100644");
    EXPECT_EQ(modes["run.sh"], "100755");
    fs::permissions(w.folder() / "run.sh", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    fs::permissions(w.folder() / "notes.txt", fs::perms::owner_exec, fs::perm_options::add);
    ASSERT_TRUE(snapshot(w, reconcile_scope()).ok());
    modes = modes_on_main(w);
    EXPECT_EQ(modes["notes.txt"], "100755");
    EXPECT_EQ(modes["run.sh"], "100644");
}

TEST(SnapshotExfatFolder, AnEditOfTheSameSizeRightAfterASnapshotIsSeenByTheNext) {
    FoldingWorkspace on;
    ASSERT_TRUE(on.made) << on.why;
    Workspace& w = *on.made;
    for (const auto& [name, scope] : {std::pair{"whole walk", SnapshotScope{}}, std::pair{"reconcile", reconcile_scope()}}) {
        SCOPED_TRACE(name);
        for (int round = 0; round < 3; ++round) {
            // The same size each time; its time reads as the second the write fell in.
            const std::string text = std::string(name) + " " + std::to_string(round) + "\n";
            write_file(w.folder() / "notes.txt", text);
            auto snapped = snapshot(w, scope);
            ASSERT_TRUE(snapped.ok()) << snapped.error();
            EXPECT_EQ(w.git_dir({"show", "main:notes.txt"}) + "\n", text);
        }
    }
}

// exfat-fuse keeps a removed file that is still open under a name of its own in the same folder
// (".fuse_hidden" and hexadecimal digits) until the last descriptor closes: a name of the file
// system, not the user's, which no snapshot of the folder records, whatever road it takes.
TEST(SnapshotExfatFolder, TheNameARemovedOpenFileIsKeptUnderIsNoFileOfTheFolder) {
    FoldingWorkspace on;
    ASSERT_TRUE(on.made) << on.why;
    Workspace& w = *on.made;
    const fs::path src = w.folder() / "src";
    write_file(w.folder() / "notes.txt", "notes\n");
    struct Road {
        const char* name;
        std::function<SnapshotScope(const std::string& hidden)> scope;
    };
    const Road roads[] = {
        {"whole walk", [](const std::string&) { return SnapshotScope{}; }},
        {"reconcile", [](const std::string&) { return reconcile_scope(); }},
        {"listed paths", [](const std::string& hidden) { return paths_scope({"src/main.c", hidden}); }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        write_file(src / "main.c", std::string("int main;\n") + road.name + "\n");
        auto recorded = snapshot(w);
        ASSERT_TRUE(recorded.ok()) << recorded.error();
        ASSERT_EQ(w.git_dir({"ls-tree", "-r", "--name-only", "main"}), "notes.txt\nsrc/main.c");

        const int held = ::open((src / "main.c").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        fs::remove(src / "main.c");
        std::string hidden;
        for (const fs::directory_entry& e : fs::directory_iterator(src)) hidden = "src/" + e.path().filename().string();
        EXPECT_TRUE(hidden.starts_with("src/.fuse_hidden")) << hidden;
        auto snapped = snapshot(w, road.scope(hidden));
        ::close(held);
        ASSERT_TRUE(snapped.ok()) << snapped.error();
        EXPECT_EQ(w.git_dir({"ls-tree", "-r", "--name-only", "main"}), "notes.txt");
        EXPECT_EQ(w.git_dir({"ls-files"}), "notes.txt");
    }
}

// A file renamed in case only: the folder answers the old name as well as the new, but lists only
// the new, so the tree holds the file under its new name alone (as git's own add does), whatever
// the road, and a later Save has no second name to write.
TEST(SnapshotExfatFolder, ACaseOnlyRenameIsRecordedUnderTheNewNameAlone) {
    FoldingWorkspace on;
    ASSERT_TRUE(on.made) << on.why;
    Workspace& w = *on.made;
    write_file(w.folder() / "notes.txt", "notes\n");
    const std::pair<const char*, SnapshotScope> roads[] = {{"whole walk", SnapshotScope{}}, {"reconcile", reconcile_scope()}};
    int round = 0;
    for (const auto& [name, scope] : roads) {
        SCOPED_TRACE(name);
        const std::string before = "Readme" + std::to_string(round) + ".md", after = "README" + std::to_string(round) + ".md";
        ++round;
        write_file(w.folder() / before, "read me\n");
        ASSERT_TRUE(snapshot(w).ok());
        fs::rename(w.folder() / before, w.folder() / after);
        auto snapped = snapshot(w, scope);
        ASSERT_TRUE(snapped.ok()) << snapped.error();
        const std::string listed = w.git_dir({"ls-tree", "-r", "--name-only", "main"});
        EXPECT_NE(listed.find(after), std::string::npos) << listed;
        EXPECT_EQ(listed.find(before), std::string::npos) << listed;
        fs::remove(w.folder() / after);
        ASSERT_TRUE(snapshot(w).ok());
    }
}

// A restore writes the folder's files and its index: an edit of the same size just after it, within
// the second the restored file's time reads (so its status reads as the index recorded it), is seen
// by the next snapshot, and so taken before anything else could write over it.
TEST(SnapshotExfatFolder, AnEditOfTheSameSizeRightAfterARestoreIsSeenByTheNextSnapshot) {
    FoldingWorkspace on;
    ASSERT_TRUE(on.made) << on.why;
    Workspace& w = *on.made;
    write_file(w.folder() / "a.txt", "one\n");
    write_file(w.folder() / "b.txt", "stays\n");
    ASSERT_TRUE(snapshot(w).ok());
    const std::string first = w.main_tip();
    write_file(w.folder() / "a.txt", "two\n");
    ASSERT_TRUE(snapshot(w).ok());

    auto restored = restore_checkpoint(w.gitdir(), w.folder().string(), first);
    ASSERT_TRUE(restored.ok()) << restored.error();
    ASSERT_EQ(testing_support::read_file(w.folder() / "a.txt"), "one\n");
    // The user's edit in the same second: the same size, and the time the restored file read.
    struct stat as_restored {};
    ASSERT_EQ(::stat((w.folder() / "a.txt").c_str(), &as_restored), 0);
    write_file(w.folder() / "a.txt", "uno\n");
    const timespec times[2] = {as_restored.st_atim, as_restored.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (w.folder() / "a.txt").c_str(), times, 0), 0);

    auto snapped = snapshot(w);
    ASSERT_TRUE(snapped.ok()) << snapped.error();
    EXPECT_EQ(w.git_dir({"show", "main:a.txt"}), "uno");
}


// Folders the comparison names nothing inside on a folder that folds case (a folder renamed in
// case only, holding only an ignored file, an empty folder or a `.git` look-alike), with files in
// many folders so the comparison runs in parts: each road answers the tree git would record.
TEST(SnapshotExfatFolder, FoldersTheComparisonNamesNothingInsideFailNoRoad) {
    FoldingWorkspace on;
    ASSERT_TRUE(on.made) << on.why;
    Workspace& w = *on.made;
    write_file(w.folder() / ".gitignore", "*.o\n");
    write_file(w.folder() / "Docs/a.txt", "a\n");
    write_file(w.folder() / "Only/x.o", "o\n");
    many_files(w.folder());
    ASSERT_TRUE(snapshot(w).ok());
    int round = 0;
    for (const auto& [name, scope] : {std::pair{"whole walk", SnapshotScope{}}, std::pair{"reconcile", reconcile_scope()}}) {
        SCOPED_TRACE(name);
        const std::string n = std::to_string(++round);
        fs::rename(w.folder() / (round == 1 ? "Docs" : "docs"), w.folder() / (round == 1 ? "docs" : "Docs"));
        fs::rename(w.folder() / (round == 1 ? "Only" : "only"), w.folder() / (round == 1 ? "only" : "Only"));
        fs::create_directories(w.folder() / ("empty" + n) / "inner");
        write_file(w.folder() / ("ignored" + n) / "y.o", "y\n");
        write_file(w.folder() / ("look" + n) / ".GIT", "g\n");
        auto snapped = snapshot(w, scope);
        ASSERT_TRUE(snapped.ok()) << snapped.error();
        const std::string docs = round == 1 ? "docs" : "Docs";
        const auto paths = lines_of(w.git_dir({"ls-tree", "-r", "--name-only", "main"}));
        EXPECT_EQ(std::count(paths.begin(), paths.end(), docs + "/a.txt"), 1);
        EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](const std::string& p) { return p.find(".o") != std::string::npos || p.find(".GIT") != std::string::npos; }),
                  0);
        EXPECT_EQ(paths.size(), 1200u + 2u);
    }
}

}  // namespace exfat_folder
}  // namespace
