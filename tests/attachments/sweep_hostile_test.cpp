// The launch sweep against a data folder holding links: pending attachments are deleted only in
// the app's own folders, never in a folder a link leads to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "attachments/attachments.h"
#include "attachments/store.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace sweep_hostile_test {

namespace fs = std::filesystem;

constexpr timespec OLD{1000, 0};
const auto CUTOFF = std::chrono::system_clock::time_point(std::chrono::seconds(2000));

// Each level of the walk replaced by a link to a folder outside the data folder that holds an
// old pending attachment: the sweep leaves it there.
TEST(SweepPendingHostile, LinksInTheDataFolderLeadNoDeletionOutside) {
    struct Case {
        const char* level;
        fs::path link;     // relative to the workspaces root
        fs::path target;   // relative to the outside folder: the folder the link names
        fs::path pending;  // relative to the outside folder: the attachments folder
    };
    const std::vector<Case> cases = {
        {"workspace", "key", "w", "w/conversations/c/attachments"},
        {"conversations", "key/conversations", "cs", "cs/c/attachments"},
        {"conversation", "key/conversations/c", "c", "c/attachments"},
        {"attachments", "key/conversations/c/attachments", "a", "a"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.level);
        testing_support::TempDir temp;
        const fs::path root = temp.path() / "workspaces";
        const fs::path outside = temp.path() / "outside";
        const fs::path attachments_folder = outside / test.pending;
        auto ref = attachments::add_text(attachments_folder, "keep.txt", "mine");
        ASSERT_TRUE(ref.ok()) << ref.error();
        const timespec times[2] = {OLD, OLD};
        ASSERT_EQ(::utimensat(AT_FDCWD, (attachments_folder / (ref->id + ".pending")).c_str(), times,
                              AT_SYMLINK_NOFOLLOW),
                  0);
        fs::create_directories((root / test.link).parent_path());
        fs::create_directory_symlink(outside / test.target, root / test.link);

        attachments::sweep_pending(root, CUTOFF);

        const std::vector<std::string> kept = {ref->id, ref->id + ".pending", ref->id + "/keep.txt"};
        EXPECT_EQ(testing_support::relative_entries(attachments_folder), kept);
    }
}

}  // namespace sweep_hostile_test
}  // namespace
