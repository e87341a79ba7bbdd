// The restore plan on real folders: which saved windows are built, which folders are reported
// gone, the "[boot] window restore" lines, and the debug form of the missing-folder warning.
#include "workspace_restore/restore_plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace restore_plan_test {

namespace fs = std::filesystem;
using persistence::PersistedWindow;
using workspace_restore::FolderState;
using workspace_restore::WindowDecision;

std::vector<std::string> labels_of(const std::vector<PersistedWindow>& windows) {
    std::vector<std::string> labels;
    for (const auto& window : windows) labels.push_back(window.label);
    return labels;
}

// Info lines of the restore plan's own target, in order.
std::vector<std::string> plan_lines(const testing_support::LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.lines())
        if (line.target == "tolvane_desktop_lib::workspace_restore") lines.push_back(line.message);
    return lines;
}

class RestorePlan : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "ready");
        fs::create_symlink(root() / "ready", root() / "link-to-ready");
        testing_support::write_file(root() / "plain-file", "not a folder");
    }
    fs::path root() const { return dir.path(); }
    std::string at(const std::string& name) const { return (root() / name).string(); }

    testing_support::TempDir dir;
};

// Every kind of saved window, in one plan: the decision of each, in saved order, and the lists.
TEST_F(RestorePlan, DecidesEachSavedWindowInOrder) {
    const std::vector<PersistedWindow> saved = {
        PersistedWindow::create("window-b", at("ready")),
        PersistedWindow::create("window-gone", at("gone")),
        PersistedWindow::create("window-empty", std::nullopt),
        PersistedWindow::create("window-file", at("plain-file")),
        PersistedWindow::create("window-link", at("link-to-ready")),
        PersistedWindow::create("window-a", at("ready")),
        PersistedWindow::create("window-gone-again", at("gone")),
    };

    const auto plan = workspace_restore::plan_restore_probed(saved);

    EXPECT_EQ(labels_of(plan.windows),
              (std::vector<std::string>{"window-b", "window-empty", "window-link", "window-a"}));
    EXPECT_EQ(plan.missing, (std::vector<std::string>{at("gone"), at("plain-file"), at("gone")}));
    EXPECT_TRUE(plan.awaiting_mount.empty());
    const std::vector<WindowDecision> expected = {
        {"window-b", at("ready"), true, FolderState::Ready},
        {"window-gone", at("gone"), false, FolderState::Missing},
        {"window-empty", std::nullopt, true, std::nullopt},
        {"window-file", at("plain-file"), false, FolderState::Missing},
        {"window-link", at("link-to-ready"), true, FolderState::Ready},
        {"window-a", at("ready"), true, FolderState::Ready},
        {"window-gone-again", at("gone"), false, FolderState::Missing},
    };
    EXPECT_EQ(plan.decisions, expected);
    // The built windows keep what was saved with them.
    EXPECT_EQ(plan.windows[0].folder, at("ready"));
    EXPECT_FALSE(plan.windows[1].folder.has_value());
}

TEST_F(RestorePlan, NothingSavedPlansNothingAndTheSummaryCountsZero) {
    testing_support::LogCapture log;
    const auto plan = workspace_restore::plan_restore_probed({});
    workspace_restore::log_summary(plan);

    EXPECT_TRUE(plan.windows.empty());
    EXPECT_TRUE(plan.decisions.empty());
    EXPECT_EQ(plan_lines(log), std::vector<std::string>{
                                   "[boot] window restore: persisted=0 restorable=0 awaiting_mount=0 missing=0 dropped=0"});
}

// The summary counts the saved windows only, then names each window left out.
TEST_F(RestorePlan, TheSummaryCountsAndNamesTheWindowsLeftOut) {
    auto plan = workspace_restore::plan_restore_probed({PersistedWindow::create("main", at("ready")),
                                                        PersistedWindow::create("window-x", at("gone")),
                                                        PersistedWindow::create("window-y", at("plain-file"))});
    // A decision awaiting a mount is counted on its own (the planner makes none yet).
    plan.decisions.push_back({"window-z", "/net/share", true, FolderState::AwaitingMount});
    testing_support::LogCapture log;

    workspace_restore::log_summary(plan);

    EXPECT_EQ(plan_lines(log),
              (std::vector<std::string>{
                  "[boot] window restore: persisted=4 restorable=1 awaiting_mount=1 missing=2 dropped=2",
                  "[boot] window restore: label=window-x folder=" + at("gone") + " state=missing built=no",
                  "[boot] window restore: label=window-y folder=" + at("plain-file") + " state=missing built=no",
              }));
}

TEST_F(RestorePlan, EachBuiltLineNamesTheFolderStateOfItsWindow) {
    const std::map<std::string, FolderState> states = {
        {"/a", FolderState::Ready}, {"/b", FolderState::AwaitingMount}, {"/c", FolderState::Missing}};
    const struct {
        PersistedWindow window;
        bool built;
        std::string line;
    } cases[] = {
        {PersistedWindow::create("main", "/a"), true, "label=main folder=/a state=ready built=yes"},
        {PersistedWindow::create("window-1", "/b"), false, "label=window-1 folder=/b state=awaiting-mount built=no"},
        {PersistedWindow::create("window-2", "/c"), true, "label=window-2 folder=/c state=missing built=yes"},
        {PersistedWindow::create("window-3", "/unprobed"), true, "label=window-3 folder=/unprobed state=no-folder built=yes"},
        {PersistedWindow::create("window-4", std::nullopt), false, "label=window-4 folder=none state=no-folder built=no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        testing_support::LogCapture log;
        workspace_restore::log_built(c.window, states, c.built);
        EXPECT_EQ(plan_lines(log), std::vector<std::string>{"[boot] window restore: " + c.line});
    }
}

// A folder named by two decisions takes the later one's state; a window without a folder adds none.
TEST_F(RestorePlan, ProbedStatesIndexTheDecisionsByFolder) {
    workspace_restore::RestorePlan plan;
    plan.decisions = {{"main", "/a", false, FolderState::Missing},
                      {"window-1", std::nullopt, true, std::nullopt},
                      {"window-2", "/a", true, FolderState::Ready},
                      {"window-3", "/b", true, FolderState::AwaitingMount}};
    EXPECT_EQ(workspace_restore::probed_states(plan),
              (std::map<std::string, FolderState>{{"/a", FolderState::Ready}, {"/b", FolderState::AwaitingMount}}));
}

// No workspace is recorded yet, so the fallback adds nothing, says nothing, and nothing is watched.
TEST_F(RestorePlan, TheFallbackAndTheMountWatchLeaveAnEmptyPlanAsItIs) {
    tolvane::AppState app;
    testing_support::LogCapture log;
    const auto plan = workspace_restore::with_last_workspace(
        workspace_restore::plan_restore_probed({PersistedWindow::create("main", at("gone"))}), app);
    workspace_restore::settle_pending_mounts(app, plan.awaiting_mount);

    EXPECT_TRUE(plan.windows.empty());
    EXPECT_EQ(plan.decisions.size(), 1u);
    EXPECT_EQ(plan.missing, std::vector<std::string>{at("gone")});
    EXPECT_TRUE(log.messages().empty()) << log.messages().front();
}

TEST(RestorePlanDebugList, WritesEachTextQuotedAndEscaped) {
    const struct {
        std::vector<std::string> texts;
        std::string shown;
    } cases[] = {
        {{}, "[]"},
        {{"/gone"}, R"(["/gone"])"},
        {{"/a", "/b"}, R"(["/a", "/b"])"},
        {{"/say \"hi\"", "C:\\x"}, R"(["/say \"hi\"", "C:\\x"])"},
        {{"/line\nbreak", std::string("/nul\0x", 6)}, R"(["/line\nbreak", "/nul\0x"])"},
        {{"/caf\xc3\xa9", "/bad\xff"}, "[\"/caf\xc3\xa9\", \"/bad\xef\xbf\xbd\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(workspace_restore::debug_list(c.texts), c.shown);
    }
}

}  // namespace restore_plan_test
}  // namespace
