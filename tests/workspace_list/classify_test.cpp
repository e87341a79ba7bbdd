// The class of a listed workspace's folder on a real file system: folders, files, absent paths
// below a volume root (the roots replaced by folders of the test), cloud-synced paths, a link loop
// and a folder that cannot be searched.
#include "workspace_list/classify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/volumes.h"
#include "support/as_nobody.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/temp_home.h"

namespace {
namespace classify_test {

namespace fs = std::filesystem;
using workspace_list::RecentTarget;

class ClassifyRecentTarget : public ::testing::Test {
protected:
    fs::path root() const { return dir.path(); }

    testing_support::TempDir dir;
    // "Volumes" is given with a trailing separator: roots compare component by component.
    testing_support::HookOverride<std::vector<fs::path>()> roots{
        platform::volume_roots, [this] { return std::vector<fs::path>{root() / "Volumes/", root() / "mnt"}; }};
};

TEST_F(ClassifyRecentTarget, FollowsTheTable) {
    fs::create_directories(root() / "work");
    fs::create_directories(root() / "Volumes" / "Present");
    fs::create_directories(root() / "mnt");
    testing_support::write_file(root() / "notes.txt", "a file");
    fs::create_directory_symlink(root() / "work", root() / "link-to-work");
    fs::create_symlink(root() / "nowhere", root() / "dangling");
    fs::create_symlink(root() / "loop", root() / "loop");

    const struct {
        const char* name;
        fs::path path;
        RecentTarget expected;
    } cases[] = {
        {"an existing folder", root() / "work", RecentTarget::Available},
        {"the root folder", "/", RecentTarget::Available},
        {"a link to a folder", root() / "link-to-work", RecentTarget::Available},
        {"a regular file", root() / "notes.txt", RecentTarget::Missing},
        {"an absent folder in an ordinary folder", root() / "work" / "gone", RecentTarget::Missing},
        {"an absent folder two levels down", root() / "gone" / "deeper", RecentTarget::Missing},
        {"a path through a file", root() / "notes.txt" / "inside", RecentTarget::Missing},
        {"a dangling link", root() / "dangling", RecentTarget::Missing},
        {"a volume that is not mounted", root() / "Volumes" / "Disk" / "work", RecentTarget::Unreachable},
        {"the volume itself", root() / "Volumes" / "Disk", RecentTarget::Unreachable},
        {"with a trailing separator", root() / "Volumes" / "Disk" / "work/", RecentTarget::Unreachable},
        {"a second root", root() / "mnt" / "share" / "work", RecentTarget::Unreachable},
        {"an absent folder on a mounted volume", root() / "Volumes" / "Present" / "work", RecentTarget::Missing},
        {"a cloud-synced folder", root() / "Dropbox" / "work", RecentTarget::Unreachable},
        {"a link loop", root() / "loop", RecentTarget::Inaccessible},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(workspace_list::classify_recent_target(c.path), c.expected)
            << workspace_list::recent_target_name(workspace_list::classify_recent_target(c.path));
    }
}

// Below a folder that cannot be searched nothing can be told about the path. Root passes every
// permission check, so as root the case runs again as nobody.
TEST_F(ClassifyRecentTarget, APathBelowAFolderThatCannotBeSearchedIsInaccessible) {
    if (::geteuid() == 0) {
        auto run = testing_support::rerun_as_nobody(
            "ClassifyRecentTarget.APathBelowAFolderThatCannotBeSearchedIsInaccessible", {});
        ASSERT_TRUE(run) << run.error();
        EXPECT_TRUE(run->status.success()) << run->out << run->err;
        EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
        return;
    }
    fs::create_directories(root() / "locked" / "work");
    ASSERT_EQ(::chmod((root() / "locked").c_str(), 0), 0);
    EXPECT_EQ(workspace_list::classify_recent_target(root() / "locked" / "work"), RecentTarget::Inaccessible);
    EXPECT_EQ(workspace_list::classify_recent_target(root() / "locked" / "absent"), RecentTarget::Inaccessible);
    ::chmod((root() / "locked").c_str(), 0700);
}

}  // namespace classify_test
}  // namespace
