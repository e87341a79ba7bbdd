// A hostile disk against referenced folders: a link whose target's name is not valid UTF-8 must
// not be stored as the replacement-character text, which names another folder (or none).
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "accounts/accounts.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "platform/dirfd.h"
#include "references/folders.h"
#include "support/temp_home.h"

namespace {
namespace folders_hostile_test {

namespace fs = std::filesystem;

class ReferencedFoldersHostile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(accounts::set_current(std::string("acct1")));
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
        root = fs::canonical(dir.path());
        fs::create_directories(root / "app");
        tolvane::WindowState main;
        main.workspace_folder = root / "app";
        app->windows.lock()->insert_or_assign("main", std::move(main));
    }
    void TearDown() override {
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
    }
    testing_support::TempHome home;
    testing_support::TempDir dir;
    std::shared_ptr<tolvane::AppState> app;
    fs::path root;
};

// "/r/\xff" made lossy is "/r/\u{FFFD}": another, existing folder the user never picked, which
// the agent would then be given (read-write here). Two such folders would also count as one.
TEST_F(ReferencedFoldersHostile, AFolderWhoseCanonicalPathIsNotUtf8IsRefusedNotStoredAsAnother) {
    const fs::path invalid = root / std::string("\xff");
    const fs::path replacement = root / std::string("\xef\xbf\xbd");
    fs::create_directories(invalid);
    fs::create_directories(replacement);
    fs::create_directory_symlink(invalid, root / "pick");

    references::NewReference folder;
    folder.path = (root / "pick").string();
    folder.mode = persistence::ReferenceMode::read_write;
    auto added = references::add_referenced_folder(folder, "main", *app);

    ASSERT_FALSE(added) << added->path;
    EXPECT_EQ(added.error(), "Cannot resolve folder path: " + platform::os_error_text(EILSEQ));
    EXPECT_TRUE(app->windows.lock()->at("main").referenced_folders.empty());
}

}  // namespace folders_hostile_test
}  // namespace
