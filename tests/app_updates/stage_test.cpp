// Writing a staged archive: a version text that could lead the file out of the staging folder or
// cut its name short is refused before anything is written, and a staging folder that cannot be
// made is reported with the folder and the system's reason.
#include "app_updates/staged_update/stage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app_updates/staged_update/staged_update.h"
#include "support/temp_home.h"

namespace {
namespace stage_test {

namespace fs = std::filesystem;

TEST(Stage, RefusesAVersionThatCannotNameAFileInTheFolder) {
    testing_support::TempDir tmp;
    const fs::path dir = tmp.path() / "staged-update";
    app_updates::staged_update::Staged staged;
    using namespace std::string_literals;
    for (const std::string& version : {"../x"s, "a/b"s, "a\\b"s, "1.0.0\0evil"s, ".."s, "1..2"s, ""s}) {
        auto done = app_updates::staged_update::stage(staged, dir, version, {}, "bytes");
        ASSERT_FALSE(done.ok()) << version;
        EXPECT_EQ(done.error().kind(), app_updates::Error::Kind::not_kept);
        EXPECT_EQ(done.error().text(),
                  "the update could not be kept on disk: the version '" + version + "' cannot name a staged archive");
    }
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    EXPECT_FALSE(staged.build);
}

TEST(Stage, AFolderThatCannotBeMadeIsNotKeptAndStagesNothing) {
    testing_support::TempDir tmp;
    std::ofstream(tmp.path() / "file") << "x";
    const fs::path dir = tmp.path() / "file" / "staged-update";
    app_updates::staged_update::Staged staged;
    auto done = app_updates::staged_update::stage(staged, dir, "0.70.0", {}, "bytes");
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(), "the update could not be kept on disk: create " + dir.string() + ": Not a directory");
    EXPECT_FALSE(staged.build);
}

}  // namespace stage_test
}  // namespace
