// The file commands that act without the open-workspace test refuse a relative path: it would be
// taken from the app's working folder (HOME when started from a desktop), so "../x" reached files
// beside HOME. The bad-input test through the bridge found `write_file_contents` replacing such a
// file.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "filesystem/files.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {
namespace relative_paths_test {

namespace fs = std::filesystem;

// Runs the test body with the process in `dir`, and goes back afterwards.
class InFolder {
public:
    explicit InFolder(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(saved_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    fs::path saved_;
};

struct Case {
    std::string name;
    std::function<std::string()> run;  // answers the error text, or "" for a success
};

template <class R>
std::string error_of(const R& result) {
    return result ? std::string() : result.error();
}

TEST(RelativePaths, TheFileCommandsWithoutAWorkspaceTestRefuseThemAndChangeNothing) {
    testing_support::TempDir root;
    testing_support::write_file(root.path() / "beside" / "escape", "kept\n");
    fs::create_directories(root.path() / "home");
    const testing_support::TreeSnapshot before = testing_support::tree_snapshot(root.path());
    InFolder in_home(root.path() / "home");

    const std::vector<Case> cases = {
        {"write_file_contents", [] { return error_of(filesystem::write_file_contents("../beside/escape", "replaced")); }},
        {"create_directory", [] { return error_of(filesystem::create_directory("../beside/made")); }},
        {"rename_path", [] { return error_of(filesystem::rename_path("../beside/escape", "renamed")); }},
        {"create_directory, an empty path", [] { return error_of(filesystem::create_directory("")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), "Path is not absolute");
    }
    EXPECT_EQ(testing_support::tree_differences(before, testing_support::tree_snapshot(root.path())),
              std::vector<std::string>{});
}

}  // namespace relative_paths_test
}  // namespace
