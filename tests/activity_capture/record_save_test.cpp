// The Save-recording seam's default: it records nothing and says so once at info level.
#include "activity_capture/record_save.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace record_save_test {

namespace fs = std::filesystem;

TEST(RecordSaveSeam, TheDefaultRecordsNothingAndSaysSo) {
    testing_support::TempDir folder;
    testing_support::LogCapture logs(logging::Level::info);
    activity_capture::SaveContext context;
    context.session = "Fix the login";
    activity_capture::spawn_record_save(folder.path() / "git", folder.path().string(), "aaaa", "bbbb", context);
    int said = 0;
    for (const auto& line : logs.lines()) {
        if (line.message != "[activity-capture] Save recording is not built yet; Save bbbb was not recorded") continue;
        EXPECT_EQ(line.level, logging::Level::info);
        ++said;
    }
    EXPECT_EQ(said, 1);
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

}  // namespace record_save_test
}  // namespace
