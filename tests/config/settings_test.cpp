// The resource folder is fixed in one place: the test override, else the installed folder, else
// the build tree's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "config/settings.h"

namespace {
namespace fs = std::filesystem;

TEST(Settings, TheResourceFolderFollowsItsOverrideThenTheExecutable) {
    ::unsetenv("TOLVANE_RESOURCE_DIR");
    const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path installed = (exe_dir / ".." / "share" / "tolvane").lexically_normal();
    EXPECT_EQ(config::resource_dir(), fs::is_directory(installed) ? installed : exe_dir / "resources");
    ::setenv("TOLVANE_RESOURCE_DIR", "/opt/test-resources", 1);
    EXPECT_EQ(config::resource_dir(), "/opt/test-resources");
    ::unsetenv("TOLVANE_RESOURCE_DIR");
}

}  // namespace
