// Saving into a folder that is a bind mount of the disk the app's private repository lies on (a
// folder bound elsewhere, as containers and sandboxes give one): the two show one device, but a
// rename cannot cross from one mount to the other, so the Save's copies are not staged in the
// private repository's spare folder there. Before, every file's move into place failed with
// "Invalid cross-device link" and no Save of such a folder could go through.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "sessions/folder_and_session.h"
#include "platform/write_beside.h"
#include "sessions/folder_write.h"
#include "sessions/pull.h"
#include "sessions/save.h"
#include "support/hook_override.h"
#include "support/passthrough_folder.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/mounts.h"

namespace {
namespace bound_folder_save_test {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using testing_support::read_file;
using testing_support::write_file;

TEST(BoundFolderSave, TheSessionsFilesGoIntoAFolderBoundFromTheSameDisk) {
    testing_support::TempDir place;
    const fs::path real = place.path() / "real";
    const fs::path folder = place.path() / "folder";
    fs::create_directories(real);
    fs::create_directories(folder);
    testing_support::Mounts mounts;
    if (!mounts.bind(real, folder)) GTEST_SKIP() << "bind mount: " << std::strerror(errno);

    FolderAndSession scene({{"a.txt", "one\n"}, {"src/b.c", "int b;\n"}, {"gone.txt", "gone\n"}}, folder);
    scene.fork();
    write_file(scene.worktree / "a.txt", "changed in the session\n");
    write_file(scene.worktree / "src/new.c", "int fresh;\n");
    fs::remove(scene.worktree / "gone.txt");
    scene.turn();

    auto saved = sessions::apply_save(scene.target(), false, false);
    ASSERT_TRUE(saved.ok()) << saved.error();
    ASSERT_TRUE(std::holds_alternative<sessions::save_outcome::Saved>(*saved));
    EXPECT_EQ(read_file(folder / "a.txt"), "changed in the session\n");
    EXPECT_EQ(read_file(folder / "src/new.c"), "int fresh;\n");
    EXPECT_EQ(read_file(folder / "src/b.c"), "int b;\n");
    EXPECT_FALSE(fs::exists(folder / "gone.txt"));
    // The same files through the disk's other mount, and nothing of the Save's own beside them.
    EXPECT_EQ(read_file(real / "a.txt"), "changed in the session\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().filename().string());
    for (const std::string& name : names) EXPECT_EQ(name.rfind(".tolvane-", 0), std::string::npos) << name;
}

// Parts of the folder that are other mounts: a sub-folder bound from the app's disk, one of a memory
// file system, one bound read-only, a file bound over a file. A Save writes each file whole, or
// fails and says so; it never answers Saved with a file left old, and never leaves a staged name.
enum class Part { src_bound, src_memory, src_read_only, file_over_file, src_fuse_in_bound };

struct PartCase {
    const char* name;
    Part part;
    bool saves;
};

// Every staged name beneath `folder`.
std::vector<std::string> staged_below(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string().rfind(".tolvane-", 0) == 0) names.push_back(entry.path().string());
    return names;
}

TEST(BoundFolderSave, EachFileIsWrittenWholeOrTheSaveFailsWherePartsOfTheFolderAreOtherMounts) {
    const PartCase cases[] = {
        {"src/ bound from the app's disk", Part::src_bound, true},
        {"src/ a memory file system", Part::src_memory, true},
        {"src/ bound read-only", Part::src_read_only, false},
        {"a.txt a file bound over the folder's", Part::file_over_file, false},
        // Unnamed copies can be made at the top, not in the FUSE sub-folder.
        {"the folder bound from the app's disk, src/ a FUSE folder", Part::src_fuse_in_bound, true},
    };
    for (const PartCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir place;
        const fs::path folder = place.path() / "folder";
        const fs::path real = place.path() / "real";
        fs::create_directories(folder / "src");
        fs::create_directories(real);
        testing_support::Mounts mounts;
        const auto bind = [&](const fs::path& from, const fs::path& to, unsigned long flags) {
            return mounts.bind(from, to, flags);
        };
        session_fixture::Files files{{"a.txt", "one\n"}, {"top.txt", "top\n"}};
        std::unique_ptr<testing_support::PassthroughFolder> fuse;
        switch (c.part) {
            case Part::src_fuse_in_bound: {
                if (const std::string why = testing_support::passthrough_unavailable(); !why.empty())
                    GTEST_SKIP() << why;
                std::string why;
                fuse = testing_support::PassthroughFolder::mount(place.path(), {}, why);
                ASSERT_TRUE(fuse) << why;
                if (!bind(real, folder, 0)) GTEST_SKIP() << "bind mount: " << std::strerror(errno);
                fs::create_directories(folder / "src");
                if (!bind(fuse->root(), folder / "src", 0)) GTEST_SKIP() << "bind mount: " << std::strerror(errno);
                files["src/b.c"] = "int b;\n";
                break;
            }
            case Part::src_bound:
            case Part::src_read_only:
                write_file(real / "b.c", "int b;\n");
                if (!bind(real, folder / "src", 0)) GTEST_SKIP() << "bind mount: " << std::strerror(errno);
                break;
            case Part::src_memory:
                if (!mounts.memory(folder / "src")) GTEST_SKIP() << "tmpfs: " << std::strerror(errno);
                files["src/b.c"] = "int b;\n";
                break;
            case Part::file_over_file:
                files["src/b.c"] = "int b;\n";
                break;
        }
        FolderAndSession scene(files, folder);
        if (c.part == Part::file_over_file) {
            write_file(real / "a.txt", "one\n");
            if (!bind(real / "a.txt", folder / "a.txt", 0)) GTEST_SKIP() << "bind mount: " << std::strerror(errno);
        }
        scene.fork();
        write_file(scene.worktree / "a.txt", "changed in the session\n");
        write_file(scene.worktree / "top.txt", "top, changed\n");
        write_file(scene.worktree / "src/b.c", "int b = 2;\n");
        write_file(scene.worktree / "src/new.c", "int fresh;\n");
        scene.turn();
        if (c.part == Part::src_read_only) {
            mounts.clear();
            ASSERT_TRUE(bind(real, folder / "src", MS_RDONLY)) << std::strerror(errno);
        }

        auto saved = sessions::apply_save(scene.target(), false, false);
        const bool went_through = saved.ok() && std::holds_alternative<sessions::save_outcome::Saved>(*saved);
        EXPECT_EQ(went_through, c.saves) << (saved.ok() ? "Saved" : saved.error());
        if (went_through) {
            EXPECT_EQ(read_file(folder / "a.txt"), "changed in the session\n");
            EXPECT_EQ(read_file(folder / "top.txt"), "top, changed\n");
            EXPECT_EQ(read_file(folder / "src/b.c"), "int b = 2;\n");
            EXPECT_EQ(read_file(folder / "src/new.c"), "int fresh;\n");
        } else if (!saved.ok()) {
            // Said plainly, and every file whole: old or new.
            EXPECT_NE(saved.error().find("on Save"), std::string::npos) << saved.error();
            const std::string a = read_file(folder / "a.txt");
            EXPECT_TRUE(a == "one\n" || a == "changed in the session\n") << a;
            const std::string b = read_file(folder / "src/b.c");
            EXPECT_TRUE(b == "int b;\n" || b == "int b = 2;\n") << b;
        }
        EXPECT_EQ(staged_below(folder), std::vector<std::string>{});
        // A later snapshot records nothing of the Save's own.
        scene.snapshot();
        const std::string on_main = scene.ws.git_dir({"ls-tree", "-r", "--name-only", "refs/heads/main"});
        EXPECT_EQ(on_main.find(".tolvane-"), std::string::npos) << on_main;
    }
}

// A Pull into a session whose worktree is bound from elsewhere on the app's disk (a copy of it
// mounted over it): the merge's copies cannot come from a spare folder on the other mount, and each
// lands whole beside its entry.
TEST(BoundFolderSave, APullWritesIntoASessionWorktreeBoundFromTheSameDisk) {
    FolderAndSession scene(session_fixture::Files{{"a.txt", "one\n"}, {"src/b.c", "int b;\n"}});
    scene.fork();
    testing_support::TempDir place;
    const fs::path real = place.path() / "worktree";
    fs::copy(scene.worktree, real, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    testing_support::Mounts mounts;
    if (!mounts.bind(real, scene.worktree))
        GTEST_SKIP() << "bind mount: " << std::strerror(errno);
    write_file(scene.worktree / "src/b.c", "int b = 2;\n");
    scene.turn();
    write_file(scene.ws.folder() / "a.txt", "changed in the folder\n");
    write_file(scene.ws.folder() / "src/new.c", "int fresh;\n");
    scene.snapshot();

    std::size_t named = 0;
    testing_support::HookOverride<void(const platform::Fd&, const std::string&)> count(
        platform::named_beside, [&](const platform::Fd&, const std::string&) { ++named; });
    auto pulled = sessions::pull_session(scene.target(), std::nullopt);
    ASSERT_TRUE(pulled.ok()) << pulled.error();
    ASSERT_TRUE(std::holds_alternative<sessions::pull_outcome::Pulled>(*pulled));
    EXPECT_GT(named, 0u) << "every copy came from a spare folder";
    EXPECT_EQ(read_file(scene.worktree / "a.txt"), "changed in the folder\n");
    EXPECT_EQ(read_file(scene.worktree / "src/new.c"), "int fresh;\n");
    EXPECT_EQ(read_file(scene.worktree / "src/b.c"), "int b = 2;\n");
    EXPECT_EQ(read_file(real / "a.txt"), "changed in the folder\n");
    EXPECT_EQ(staged_below(scene.worktree), std::vector<std::string>{});
    const std::string in_session = scene.session_git({"ls-tree", "-r", "--name-only", "HEAD"});
    EXPECT_EQ(in_session.find(".tolvane-"), std::string::npos) << in_session;
}

// A folder bound over src/ while the Save writes (at its first move into place), holding the old
// files: the Save must not answer Saved while src/ shows them.
TEST(BoundFolderSave, AFolderBoundOverASubFolderWhileTheSaveWritesIsNotAnsweredSaved) {
    FolderAndSession scene(session_fixture::Files{{"a.txt", "one\n"}, {"src/b.c", "int b;\n"}});
    scene.fork();
    write_file(scene.worktree / "a.txt", "changed in the session\n");
    write_file(scene.worktree / "src/b.c", "int b = 2;\n");
    scene.turn();
    testing_support::TempDir place;
    const fs::path cover = place.path() / "cover";
    write_file(cover / "b.c", "int b;\n");
    const fs::path src = scene.ws.folder() / "src";
    testing_support::Mounts bound;
    testing_support::HookOverride<tolvane::Status(std::string_view, const std::function<tolvane::Status()>&)> at_place(
        sessions::place_written_entry, [&](std::string_view, const std::function<tolvane::Status()>& place_it) {
            if (bound.empty()) (void)bound.bind(cover, src);
            return place_it();
        });
    auto saved = sessions::apply_save(scene.target(), false, false);
    if (bound.empty()) GTEST_SKIP() << "bind mount: " << std::strerror(errno);
    // Before, it answered Saved, src/b.c showing the old file and the new one written beneath the mount.
    ASSERT_FALSE(saved.ok()) << "Saved, src/b.c reading " << read_file(src / "b.c");
    EXPECT_NE(saved.error().find("src/b.c"), std::string::npos) << saved.error();
    EXPECT_EQ(read_file(cover / "b.c"), "int b;\n");
    EXPECT_EQ(staged_below(scene.ws.folder()), std::vector<std::string>{});
}

}  // namespace bound_folder_save_test
}  // namespace
