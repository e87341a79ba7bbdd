// Waiting for late volumes: the probe passes follow the wait schedule, stop once nothing is
// pending, announce each folder that became a directory, and report those that never did. Probe,
// sleep and notification are injected: nothing here sleeps.
#include "workspace_restore/mount_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/app_state.h"
#include "platform/calls.h"
#include "support/event_recorder.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "tasks/tasks.h"

namespace {
namespace mount_watch_test {

namespace fs = std::filesystem;
using workspace_restore::FolderState;
using workspace_restore::FolderStates;
using Texts = std::vector<std::string>;
using Delays = std::vector<long>;

std::vector<std::string> watch_lines(const testing_support::LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.lines())
        if (line.target == "tolvane_desktop_lib::workspace_restore") lines.push_back(line.message);
    return lines;
}

// Records the waits and the announcements, each announcement with the number of waits before it.
struct Recorder {
    Delays delays;
    std::vector<std::pair<std::string, std::size_t>> announced;
    // Runs before the wait's number (1-based) returns: the world changing while the watch sleeps.
    std::function<void(std::size_t)> during_wait = [](std::size_t) {};

    workspace_restore::Sleep sleep() {
        return [this](std::chrono::seconds delay) {
            delays.push_back(static_cast<long>(delay.count()));
            during_wait(delays.size());
        };
    }
    workspace_restore::Notify notify() {
        return [this](const std::string& folder) { announced.emplace_back(folder, delays.size()); };
    }
};

// The real probe over real folders.
const workspace_restore::FolderProbe REAL_PROBE = [](const Texts& folders) {
    return workspace_restore::probe_all(folders);
};

class MountWatch : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return (dir.path() / name).string(); }
    testing_support::TempDir dir;
};

// A volume that mounts after the first pass: found by the second, announced once, and the watch
// stops there.
TEST_F(MountWatch, AFolderCreatedAfterTheFirstPassIsAnnouncedOnceAndTheWatchStops) {
    const std::string folder = at("late-volume");
    Recorder recorder;
    recorder.during_wait = [&](std::size_t wait) {
        if (wait == 2) fs::create_directories(folder);
    };

    const Texts left = workspace_restore::watch_for_mounts({folder}, REAL_PROBE, recorder.sleep(), recorder.notify());

    EXPECT_EQ(left, Texts{});
    EXPECT_EQ(recorder.delays, (Delays{1, 2}));
    EXPECT_EQ(recorder.announced, (std::vector<std::pair<std::string, std::size_t>>{{folder, 2}}));
}

TEST_F(MountWatch, AFolderThatNeverMountsIsProbedFiveTimesAndReturned) {
    Recorder recorder;
    int passes = 0;
    const workspace_restore::FolderProbe probe = [&](const Texts& folders) {
        ++passes;
        return workspace_restore::probe_all(folders);
    };

    const Texts left =
        workspace_restore::watch_for_mounts({at("never")}, probe, recorder.sleep(), recorder.notify());

    EXPECT_EQ(left, Texts{at("never")});
    EXPECT_EQ(recorder.delays, (Delays{1, 2, 4, 8, 15}));
    EXPECT_EQ(passes, 5);
    EXPECT_TRUE(recorder.announced.empty());
}

// The other schedules, with a scripted probe: states per pass (1-based) and folder.
TEST(MountWatchSchedule, PassesFollowTheScheduleAndStopWhenNothingIsPending) {
    using Script = std::function<FolderState(std::size_t pass, const std::string& folder)>;
    const struct {
        const char* name;
        Texts pending;
        Script script;
        Delays delays;
        std::vector<std::pair<std::string, std::size_t>> announced;
        Texts left;
    } cases[] = {
        {"nothing pending", {}, [](std::size_t, const std::string&) { return FolderState::Ready; }, {}, {}, {}},
        {"ready at the first pass", {"/a"}, [](std::size_t, const std::string&) { return FolderState::Ready; },
         {1}, {{"/a", 1}}, {}},
        {"the same folder for two windows: both entries in one pass",
         {"/a", "/b", "/a"},
         [](std::size_t pass, const std::string& folder) {
             return pass >= 3 && folder == "/a" ? FolderState::Ready : FolderState::AwaitingMount;
         },
         {1, 2, 4, 8, 15}, {{"/a", 3}, {"/a", 3}}, {"/b"}},
        {"one never mounts, the other does",
         {"/never", "/soon"},
         [](std::size_t pass, const std::string& folder) {
             return pass >= 4 && folder == "/soon" ? FolderState::Ready : FolderState::AwaitingMount;
         },
         {1, 2, 4, 8, 15}, {{"/soon", 4}}, {"/never"}},
        {"turning missing keeps it pending",
         {"/a", "/b"},
         [](std::size_t pass, const std::string& folder) {
             if (folder == "/a") return pass == 1 ? FolderState::Missing : FolderState::Ready;
             return pass == 5 ? FolderState::Ready : FolderState::Missing;
         },
         {1, 2, 4, 8, 15}, {{"/a", 2}, {"/b", 5}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        std::vector<Texts> probed;
        const workspace_restore::FolderProbe probe = [&](const Texts& folders) {
            probed.push_back(folders);
            FolderStates states;
            for (const auto& folder : folders) states[folder] = c.script(recorder.delays.size(), folder);
            return states;
        };

        const Texts left = workspace_restore::watch_for_mounts(c.pending, probe, recorder.sleep(), recorder.notify());

        EXPECT_EQ(recorder.delays, c.delays);
        EXPECT_EQ(recorder.announced, c.announced);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(probed.size(), c.delays.size());  // one probe per wait
        if (!probed.empty()) {
            EXPECT_EQ(probed.front(), c.pending);
        }
    }
}

// The task's end: a warning naming, in debug form, only what never mounted; none when all did.
TEST(MountWatchReport, WarnsAboutTheFoldersThatNeverMounted) {
    const workspace_restore::FolderProbe probe = [](const Texts& folders) {
        FolderStates states;
        for (const auto& folder : folders)
            states[folder] = folder == "/soon" ? FolderState::Ready : FolderState::AwaitingMount;
        return states;
    };
    Recorder recorder;
    {
        testing_support::LogCapture log;
        workspace_restore::watch_then_report({"/never", "/soon", "/say \"hi\"\n"}, probe, recorder.sleep(),
                                             recorder.notify());
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, logging::Level::warn);
        EXPECT_EQ(lines[0].message, R"(workspace folders never mounted: ["/never", "/say \"hi\"\n"])");
    }
    {
        testing_support::LogCapture log;
        workspace_restore::watch_then_report({"/soon"}, probe, recorder.sleep(), recorder.notify());
        EXPECT_TRUE(watch_lines(log).empty());
    }
}

// One announcement: the info line (the folder as a safe log value) and the event to every window.
TEST(MountWatchAnnounce, LogsAndTellsEveryWindow) {
    auto sink = std::make_shared<testing_support::RecordingEventSink>();
    platform::add_event_sink(sink);
    testing_support::LogCapture log;

    workspace_restore::announce_folder_ready("/Volumes/Disk/app");
    workspace_restore::announce_folder_ready("/odd\nname");
    platform::remove_event_sink(sink);

    EXPECT_EQ(watch_lines(log), (Texts{"workspace folder appeared after launch: /Volumes/Disk/app",
                                       "workspace folder appeared after launch: /odd\\nname"}));
    const auto events = sink->named("workspace-folder-ready");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[0].window.has_value());
    EXPECT_EQ(events[0].payload.dump(), R"({"folder":"/Volumes/Disk/app"})");
    EXPECT_EQ(events[1].payload.dump(), R"({"folder":"/odd\nname"})");
}

TEST(MountWatchSettle, AnEmptyListStartsNothingAndSaysNothing) {
    tolvane::AppState app;
    testing_support::LogCapture log;
    workspace_restore::settle_pending_mounts(app, {});
    EXPECT_TRUE(log.messages().empty());
}

// In a process of its own, since the pool stays closed after. A folder that is not there yet keeps
// the watch waiting for half a minute; the quit ends it at once instead of waiting for it.
TEST(MountWatchSettleDeathTest, TheQuitEndsAWatchThatIsWaiting) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tolvane::AppState app;
            testing_support::TempDir folders;
            workspace_restore::settle_pending_mounts(app, {(folders.path() / "Dropbox").string()});
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const bool ended = tasks::close_for_exit(std::chrono::seconds(5));
            std::fprintf(stderr, "ended=%d\n", ended);
            std::_Exit(ended ? 0 : 1);
        },
        testing::ExitedWithCode(0), "ended=1");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace mount_watch_test
}  // namespace
