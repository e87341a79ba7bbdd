// The workspace list's operations before the list itself is built: what each default does and
// says, so a caller can rely on it (an empty list, a removal that fails with its origin, and
// recordings that only say they were skipped).
#include "workspace_list/workspace_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {
namespace workspace_list_test {

TEST(WorkspaceListDefaults, LoadGivesNoEntry) {
    EXPECT_TRUE(workspace_list::load().empty());
}

TEST(WorkspaceListDefaults, RemovingAWorkspaceFailsWithItsOrigin) {
    const auto removed = workspace_list::remove_workspace("/some/folder");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), "[rs:workspace_list::remove_workspace] the workspace list is not built yet");
}

// Each of these returns at once and writes one debug line of the workspace list, nothing louder.
TEST(WorkspaceListDefaults, RecordingAndCleaningUpOnlySayTheyAreNotBuilt) {
    const struct {
        const char* name;
        void (*call)();
        const char* line;
    } cases[] = {
        {"record_workspace_opened", [] { workspace_list::record_workspace_opened("/some/folder"); },
         "workspace list: not built yet; the opened workspace is not recorded"},
        {"clean_up_in_background", [] { workspace_list::clean_up_in_background(); },
         "workspace list: not built yet; there is nothing to clean up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::LogCapture log;
        c.call();
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, logging::Level::debug);
        EXPECT_EQ(lines[0].target, "tolvane_desktop_lib::workspace_list");
        EXPECT_EQ(lines[0].message, c.line);
    }
}

}  // namespace workspace_list_test
}  // namespace
