// The single-file watcher through its commands on real inotify: temporary folders, real files,
// the real dispatcher and events recorded at the platform's event sink. Waits poll up to 3 s for
// what must happen; a wait for what must not happen watches for 1 s, four times the debounce
// interval.
#include "file_watcher/file_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/managed.h"
#include "platform/calls.h"
#include "support/command_call.h"
#include "support/event_recorder.h"
#include "support/files.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace file_watcher_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::call_command;
using testing_support::poll_until;
using testing_support::write_file;

constexpr auto MUST_HAPPEN_WITHIN = 3s;
// A passing quiet check lasts this long in full, while a wait for an event ends soon after it
// arrives.
constexpr auto MUST_STAY_QUIET_FOR = 1s;

class FileWatcher : public ::testing::Test {
protected:
    // Clearing first drops whatever is still managed in the process. The sink is attached and both
    // files are written before a test starts a watch, so no event is missed and the creation of
    // the files is not counted.
    void SetUp() override {
        tolvane::managed::clear();
        tolvane::managed::manage(std::make_shared<file_watcher::WatcherState>());
        file_watcher::register_commands(commands);
        platform::add_event_sink(events);
        fs::create_directories(folder);
        write_file(folder / "f.txt", "one\n");
        write_file(folder / "g.txt", "sibling\n");
    }
    // Runs after a failed ASSERT too, so the recorder does not stay attached for the next test.
    void TearDown() override {
        platform::remove_event_sink(events);
        tolvane::managed::clear();
    }

    testing_support::CommandAnswer watch(const std::string& path) {
        return call_command(commands, "watch_file", {{"path", path}}, MUST_HAPPEN_WITHIN);
    }
    // EXPECT and not ASSERT, which works only in functions that return void.
    json watched() {
        auto answer = call_command(commands, "watched_file", json::object(), MUST_HAPPEN_WITHIN);
        EXPECT_TRUE(answer.ok);
        return answer.value;
    }
    std::vector<json> announced() const {
        std::vector<json> payloads;
        for (const auto& e : events->named("file-changed-on-disk")) payloads.push_back(e.payload);
        return payloads;
    }
    // Counts every announcement since SetUp, as the recorder is never emptied: after one event, a
    // false answer for 2 means that no second one came within the limit.
    bool announced_within(std::size_t count, std::chrono::milliseconds limit) const {
        return poll_until([&] { return announced().size() >= count; }, limit);
    }

    tolvane::Commands commands;
    std::shared_ptr<testing_support::RecordingEventSink> events =
        std::make_shared<testing_support::RecordingEventSink>();
    // Must stay above `folder`, whose initialiser reads it: members are initialised in the order
    // they are declared.
    testing_support::TempDir dir;
    fs::path folder = dir.path() / "docs";
};

TEST_F(FileWatcher, ASaveByRenameAndARemovalAreEachAnnouncedOnce) {
    // Given with a doubled '/': events name the file with a single one, and still match.
    const std::string path = folder.string() + "//f.txt";
    const auto answer = watch(path);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, json(nullptr));
    EXPECT_EQ(watched(), json(path));

    // The rename puts another inode at f.txt, so a watch on the old file itself would lose the
    // name. Writing the temporary file must not add an announcement of its own.
    write_file(folder / ".f.txt.tmp", "two\n");
    fs::rename(folder / ".f.txt.tmp", folder / "f.txt");
    ASSERT_TRUE(announced_within(1, MUST_HAPPEN_WITHIN));
    EXPECT_EQ(announced()[0], json(path));

    write_file(folder / "g.txt", "changed sibling\n");
    EXPECT_FALSE(announced_within(2, MUST_STAY_QUIET_FOR)) << ::testing::PrintToString(announced());

    fs::remove(folder / "f.txt");
    ASSERT_TRUE(announced_within(2, MUST_HAPPEN_WITHIN));
    EXPECT_EQ(announced()[1], json(path));
    EXPECT_FALSE(announced_within(3, MUST_STAY_QUIET_FOR)) << ::testing::PrintToString(announced());
}

TEST_F(FileWatcher, AFailedWatchAnswersItsTextAndKeepsTheWatchedFile) {
    const std::string path = (folder / "f.txt").string();
    ASSERT_TRUE(watch(path).ok);

    const std::string missing = (dir.path() / "missing").string();
    struct RefusedCase {
        std::string path;
        std::string text;
    };
    // Neither "/" nor "" has a parent to watch. In the third row the parent is the missing folder,
    // so the text names that folder and not the file.
    const RefusedCase cases[] = {
        {"/", "file has no parent directory"},
        {"", "file has no parent directory"},
        {missing + "/f.txt", "couldn't watch " + missing + ": No such file or directory"},
        // Only the part before the NUL would reach the system: the watched file's own folder.
        {folder.string() + std::string(1, '\0') + "/g.txt",
         "couldn't watch " + folder.string() + std::string(1, '\0') + ": the path holds a NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto answer = watch(c.path);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, json(c.text));
        // A refusal must leave the earlier watch in place: the name is checked after each one, and
        // the write after the loop shows that events still arrive.
        EXPECT_EQ(watched(), json(path));
    }

    write_file(folder / "f.txt", "still watched\n");
    ASSERT_TRUE(announced_within(1, MUST_HAPPEN_WITHIN));
    EXPECT_EQ(announced()[0], json(path));
}

TEST_F(FileWatcher, TheLatestWatchReplacesTheFileAndUnwatchEndsIt) {
    const std::string first = (folder / "f.txt").string();
    const std::string second = (folder / "g.txt").string();
    ASSERT_TRUE(watch(first).ok);
    // Both files lie in the same folder, so a change to f.txt happens where the second watch is
    // looking and must be told apart by name.
    ASSERT_TRUE(watch(second).ok);
    EXPECT_EQ(watched(), json(second));

    write_file(folder / "f.txt", "first changed\n");
    EXPECT_FALSE(announced_within(1, MUST_STAY_QUIET_FOR)) << ::testing::PrintToString(announced());
    write_file(folder / "g.txt", "second changed\n");
    ASSERT_TRUE(announced_within(1, MUST_HAPPEN_WITHIN));
    EXPECT_EQ(announced()[0], json(second));

    const auto answer = call_command(commands, "unwatch_file", json::object(), MUST_HAPPEN_WITHIN);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(watched(), json(nullptr));
    write_file(folder / "g.txt", "after unwatch\n");
    // One announcement is already recorded, so a second would show that the ended watch still
    // reports.
    EXPECT_FALSE(announced_within(2, MUST_STAY_QUIET_FOR)) << ::testing::PrintToString(announced());
}

// Entries of a /proc/self folder: the process's descriptors ("fd") or threads ("task").
std::size_t proc_self_entries(const char* folder) {
    std::size_t n = 0;
    std::error_code ec;
    // An error stops the loop and leaves the count so far, 0 if the folder did not open. For "fd"
    // the iterator's own descriptor is in every count alike, so comparisons still hold.
    for (auto it = fs::directory_iterator(fs::path("/proc/self") / folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

// The entries of `folder` once they number `expected`, looked at until then or for 30 s at most: a
// replaced watcher's thread may still be on its way out when the command that replaced it answers.
std::size_t proc_self_entries_settled(const char* folder, std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::size_t now = proc_self_entries(folder);
    while (now != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        now = proc_self_entries(folder);
    }
    // Returns the last count even when the time ran out, so the caller's EXPECT prints the actual
    // number.
    return now;
}

TEST_F(FileWatcher, AThousandQuickReplacementsLeaveOneWatchersThreadsAndDescriptors) {
    const std::string first = (folder / "f.txt").string();
    const std::string second = (folder / "g.txt").string();
    ASSERT_TRUE(watch(first).ok);
    // The baseline is taken with one watcher running, so equal counts at the end mean that one
    // watcher's worth is left.
    const std::size_t descriptors = proc_self_entries("fd");
    const std::size_t threads = proc_self_entries("task");
    // Even steps watch g.txt and odd ones f.txt, so each step changes the file; the last, 999, is
    // odd and leaves f.txt watched.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(watch(i % 2 ? first : second).ok) << i;
    EXPECT_EQ(watched(), json(first));
    EXPECT_EQ(proc_self_entries_settled("fd", descriptors), descriptors);
    EXPECT_EQ(proc_self_entries_settled("task", threads), threads);
    write_file(folder / "f.txt", "changed after the storm\n");
    ASSERT_TRUE(announced_within(1, MUST_HAPPEN_WITHIN));
    EXPECT_EQ(announced()[0], json(first));
    // A replaced watcher that still ran could announce the same change again.
    EXPECT_FALSE(announced_within(2, MUST_STAY_QUIET_FOR)) << ::testing::PrintToString(announced());
}

}  // namespace file_watcher_test
}  // namespace
