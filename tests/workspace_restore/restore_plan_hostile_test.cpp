// A damaged or edited window list against the restore plan: a saved folder that is a relative
// path would be probed against wherever the app happens to run ("." is always a folder there), so
// a window would come back on, and the mount watcher would announce, a folder nobody saved.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "project_records/persisted_window.h"
#include "workspace_restore/restore_plan.h"

namespace {
namespace restore_plan_hostile_test {

using project_records::PersistedWindow;
using workspace_restore::FolderState;

TEST(RestorePlanHostile, ARelativeSavedFolderIsMissingNotTheWorkingFolder) {
    for (const std::string folder : {".", "./", "..", "tests", ""})
        EXPECT_FALSE(workspace_restore::is_existing_directory(folder)) << '"' << folder << '"';
    EXPECT_TRUE(workspace_restore::is_existing_directory("/"));

    std::vector<PersistedWindow> saved;
    saved.push_back(PersistedWindow::create("main", std::string(".")));
    const workspace_restore::RestorePlan plan = workspace_restore::plan_restore_probed(std::move(saved));
    ASSERT_EQ(plan.decisions.size(), 1u);
    EXPECT_EQ(plan.decisions[0].state, std::optional<FolderState>(FolderState::Missing));
    EXPECT_FALSE(plan.decisions[0].restore);
    EXPECT_TRUE(plan.windows.empty());
    EXPECT_EQ(plan.dropped, std::vector<std::string>{"."});
    EXPECT_TRUE(plan.awaiting_mount.empty());
}

}  // namespace restore_plan_hostile_test
}  // namespace
