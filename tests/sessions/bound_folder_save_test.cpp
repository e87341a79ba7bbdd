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
#include <string>
#include <variant>
#include <vector>

#include "sessions/folder_and_session.h"
#include "sessions/save.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace bound_folder_save_test {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using testing_support::read_file;
using testing_support::write_file;

// A folder bound over another for the length of a test (taken away lazily).
struct Bound {
    fs::path at;
    ~Bound() {
        if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
};

TEST(BoundFolderSave, TheSessionsFilesGoIntoAFolderBoundFromTheSameDisk) {
    testing_support::TempDir place;
    const fs::path real = place.path() / "real";
    const fs::path folder = place.path() / "folder";
    fs::create_directories(real);
    fs::create_directories(folder);
    Bound bound;
    if (::mount(real.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mount: " << std::strerror(errno);
    bound.at = folder;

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

}  // namespace bound_folder_save_test
}  // namespace
