// The folder watchers through their commands on real inotify: temporary folders, real files, the
// real dispatcher, events recorded at the platform's event sink, warnings captured from the log
// and settling recorded in its hook. Waits poll up to 3 s for what must happen; a wait for what
// must not happen watches for 2 s, four times the debounce interval.
#include "home_watcher/home_watcher.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "activity_capture/settle.h"
#include "commands/commands.h"
#include "home_writability/scan.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "platform/calls.h"
#include "support/event_recorder.h"
#include "support/files.h"
#include "support/forged_value.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace home_watcher_test {

namespace fs = std::filesystem;
namespace scan = home_writability::scan;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::poll_until;
using testing_support::read_file;
using testing_support::write_file;

// An upper limit for waits that end as soon as their condition holds, so raising it costs time
// only in failing tests.
constexpr auto MUST_HAPPEN_WITHIN = 3s;
// A passing quiet check runs for the whole of this time, so each one adds 2 s to its test.
constexpr auto MUST_STAY_QUIET_FOR = 2s;

std::uint64_t scan_generation(const std::string& folder) {
    // A folder without a slot counts as generation 0, so a test can take a reading before anything
    // has been cached and compare later readings with it.
    const auto slot = scan::slot(fs::path(folder));
    return slot ? slot->generation : 0;
}

// Gives each test its own state, command table, event sink and temporary folder. The order of the
// members matters, as they are destroyed from last to first: the log capture goes last, and the
// settle hook is put back before the list and the mutex its lambda writes to are gone.
class HomeWatcher : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops whatever is still managed from before, so that the commands find this test's state
        // and no other.
        tolvane::managed::clear();
        tolvane::managed::manage(state);
        home_watcher::register_commands(commands);
        platform::add_event_sink(events);
        // Made before any watch, since the tests resolve this folder with fs::canonical, which
        // throws on a missing path.
        fs::create_directories(home);
    }
    void TearDown() override {
        platform::remove_event_sink(events);
        tolvane::managed::clear();
    }

    // Calls a command through the dispatcher from `window` and answers its value; a failure
    // fails the test.
    json call(const std::string& window, const std::string& name, json args = json::object()) {
        // Shared with the responder because an answer may come after this method has given up
        // waiting and returned; a promise on the stack would be gone by then.
        auto answer = std::make_shared<std::promise<std::pair<bool, json>>>();
        auto got = answer->get_future();
        platform::Call c;
        c.name = name;
        c.args = std::move(args);
        c.window = window;
        c.responder = platform::Responder(
            [answer](bool ok, const platform::Answer& value) { answer->set_value({ok, json(value)}); });
        // A call nobody handles would leave the promise unset, so the method returns here instead
        // of waiting out the limit. The null it returns is also the normal answer of watch_home,
        // and only the recorded failure tells the two apart.
        if (!tolvane::dispatch_command(commands, c)) {
            ADD_FAILURE() << name << " was not handled";
            return nullptr;
        }
        if (got.wait_for(MUST_HAPPEN_WITHIN) != std::future_status::ready) {
            ADD_FAILURE() << name << " did not answer";
            return nullptr;
        }
        auto [ok, value] = got.get();
        EXPECT_TRUE(ok) << name << ": " << value.dump();
        return value;
    }
    // A null answer says only that the request was taken: a missing folder gets the same one, and
    // the start itself runs later. Tests therefore go on with wait_for_starts and then ask
    // watched().
    json watch(const std::string& window, const std::string& path) { return call(window, "watch_home", {{"path", path}}); }
    json unwatch(const std::string& window, const std::string& path) {
        return call(window, "unwatch_home", {{"path", path}});
    }
    // Lists resolved folders, one entry for each folder however many windows hold it, while events
    // carry the path as the window gave it.
    json watched() { return call("main", "watched_home"); }

    // Waits until no path's start task is queued or running: every request so far has been
    // started (or replaced by a newer one) and has installed its watcher or failed.
    void wait_for_starts() {
        // A failed ASSERT leaves only this helper, not the test that called it, so later failures
        // in the same test may follow from this one. The captured log is printed to show why a
        // start was still pending.
        ASSERT_TRUE(poll_until([&] { return state->pending_starts() == 0; }, MUST_HAPPEN_WITHIN))
            << ::testing::PrintToString(logs.messages());
    }
    // Keeps the order of arrival, so a test can read the first announcement at [0] and the next at
    // [1].
    std::vector<json> announced() const {
        std::vector<json> payloads;
        for (const auto& e : events->named("home-changed")) payloads.push_back(e.payload);
        return payloads;
    }
    // Counts from the start of the test, not from this call. After one announcement, a test waits
    // for the next with 2, and shows that none follows by expecting false for 2.
    bool announced_within(std::size_t count, std::chrono::milliseconds limit) const {
        return poll_until([&] { return announced().size() >= count; }, limit);
    }
    // Every path announced so far, across events.
    std::set<std::string> announced_paths() const {
        // Changes made close together may arrive in one event or in several. Tests that can't tell
        // which compare this union instead of single payloads.
        std::set<std::string> paths;
        for (const auto& payload : announced())
            for (const auto& p : payload.at("paths")) paths.insert(p.get<std::string>());
        return paths;
    }
    std::vector<std::string> warnings_starting(const std::string& start) const {
        std::vector<std::string> found;
        // Level and target are checked as well as the text, so the same words logged elsewhere
        // don't count. The order of the log is kept.
        for (const auto& line : logs.lines())
            if (line.level == logging::Level::warn && line.target == home_watcher::LOG_TARGET &&
                line.message.starts_with(start))
                found.push_back(line.message);
        return found;
    }

    testing_support::LogCapture logs;
    // Held here as well as by the managed store, so that wait_for_starts can read the number of
    // pending starts without going through a command.
    std::shared_ptr<home_watcher::HomeWatcherState> state = std::make_shared<home_watcher::HomeWatcherState>();
    tolvane::Commands commands;
    std::shared_ptr<testing_support::RecordingEventSink> events =
        std::make_shared<testing_support::RecordingEventSink>();
    // Guards the list below, which the hook fills from whatever thread runs it while the test
    // reads it.
    std::mutex settled_mutex;
    std::vector<std::string> settled;
    // Stands in for the real settling during each test: it only notes the folder, so no settling
    // work touches the test's files.
    testing_support::HookOverride<void(const std::string&)> settle_double{
        activity_capture::settle::spawn, [this](const std::string& folder) {
            std::lock_guard<std::mutex> lock(settled_mutex);
            settled.push_back(folder);
        }};
    // Returns a copy made under the lock, so the comparison in the test needs no lock.
    std::vector<std::string> settled_folders() {
        std::lock_guard<std::mutex> lock(settled_mutex);
        return settled;
    }
    testing_support::TempDir dir;
    // Must stay below dir, from which it is initialised. Tests put things that belong outside the
    // watched folder beside it, in dir.
    fs::path home = dir.path() / "home";
};

TEST(HomeWatcherActivityPath, TolvaneThenActivityAnywhere) {
    struct ActivityCase {
        const char* relative;
        bool activity;
    };
    // The two names must be neighbours, whole and in exact case. In
    // ".tolvane/other/.tolvane/activity/x" the first ".tolvane" is followed by "other" and doesn't
    // count, but the search goes on and the second one does. A doubled slash makes no name of its
    // own, and the activity folder itself counts without a file in it.
    const ActivityCase cases[] = {
        {".tolvane/activity/e.md", true},
        {".tolvane/activity", true},
        {"sub/deeper/.tolvane/activity/e.md", true},
        {".tolvane//activity/e.md", true},
        {".tolvane/other/.tolvane/activity/x", true},
        {".tolvane", false},
        {".tolvane/pins.yaml", false},
        {".tolvane/x/activity/e.md", false},
        {"activity/.tolvane/e.md", false},
        {".Tolvane/activity/e.md", false},
        {".tolvane/Activity/e.md", false},
        {".tolvane/activityx/e.md", false},
        {"x.tolvane/activity/e.md", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        EXPECT_EQ(home_watcher::is_activity_path(c.relative), c.activity);
    }
}

TEST_F(HomeWatcher, ABurstIsFilteredIntoOneSortedAnnouncement) {
    // The rules overlap on purpose: "!keep.log" takes one name back out of "*.log", and ".tolvane"
    // is ignored although changes under its activity folder must still be announced.
    write_file(home / ".gitignore", "build/\n*.log\n!keep.log\n.tolvane\n");
    // Made before the watch, so that creating them raises no event and the first payload can be
    // compared exactly.
    for (const char* folder : {".git", "sub", "build", ".tolvane/activity"}) fs::create_directories(home / folder);
    const std::string path = home.string();
    const std::uint64_t generation_before = scan_generation(path);

    EXPECT_EQ(watch("main", path), json(nullptr));
    wait_for_starts();
    ASSERT_EQ(watched(), json::array({fs::canonical(home).string()}));

    // Three of the seven may pass. ".git/x" falls to the repository folder, "sub/.DS_Store" to the
    // junk names, "build/o.bin" and "x.log" to the ignore rules.
    const std::vector<std::string> written = {"a.txt",  ".git/x", "sub/.DS_Store",         "build/o.bin",
                                              "x.log",  "keep.log", ".tolvane/activity/e.md"};
    for (const auto& name : written) write_file(home / name, "content of " + name + "\n");

    ASSERT_TRUE(announced_within(1, MUST_HAPPEN_WITHIN));
    // The paths are sorted by bytes, not by the order of writing: '.' comes before 'a', so the
    // activity file, written last, stands first.
    EXPECT_EQ(announced()[0], json({{"root", path}, {"paths", {".tolvane/activity/e.md", "a.txt", "keep.log"}}}));
    // The scan cache is made stale once for the announcement, not once for each path in it.
    EXPECT_EQ(scan_generation(path), generation_before + 1);

    // Reading raises nothing.
    for (const auto& name : written) EXPECT_FALSE(read_file(home / name).empty()) << name;
    EXPECT_FALSE(read_file(home / ".gitignore").empty());
    EXPECT_FALSE(announced_within(2, MUST_STAY_QUIET_FOR));
    EXPECT_EQ(announced().size(), 1u);

    // A folder made after the start, written into at once.
    fs::create_directory(home / "made");
    // The file may be written before the new folder has a watch of its own, so its event could be
    // missed. It must be announced all the same.
    write_file(home / "made" / "new.txt", "new\n");
    EXPECT_TRUE(poll_until(
        [&] {
            const auto paths = announced_paths();
            return paths.count("made") && paths.count("made/new.txt");
        },
        MUST_HAPPEN_WITHIN))
        << ::testing::PrintToString(announced());

    // Settling is asked for by the watch call itself and gets the path as given. A repeated watch
    // from the same window asks again, though the folder is already watched.
    EXPECT_EQ(settled_folders(), std::vector<std::string>{path});
    EXPECT_EQ(watch("main", path), json(nullptr));
    EXPECT_EQ(settled_folders(), (std::vector<std::string>{path, path}));
}

TEST_F(HomeWatcher, OnlyFilteredChangesAnnounceNothingAndLeaveTheScanCacheAlone) {
    write_file(home / ".gitignore", "*.log\nbuild/\n");
    for (const char* folder : {".git", "sub", "build"}) fs::create_directories(home / folder);
    const std::string path = home.string();
    // The folders above exist by now, so the first announcement can come only from a file written
    // below.
    watch("main", path);
    wait_for_starts();

    // The watcher is live: an ordinary file is announced.
    write_file(home / "first.txt", "1\n");
    ASSERT_TRUE(announced_within(1, MUST_HAPPEN_WITHIN));
    // Read after the first announcement, which has itself raised the number, so that any further
    // rise must come from the filtered files.
    const std::uint64_t generation_after_first = scan_generation(path);

    // "sub/.git" itself is created here: a nested repository's folder is skipped like the root's.
    for (const char* name :
         {".git/y", "sub/.git/HEAD", "x.log", "sub/Thumbs.db", ".Spotlight-V100/store", "build/out/o.bin"})
        write_file(home / name, "filtered\n");
    // Writing these files also creates the folders "sub/.git", ".Spotlight-V100" and "build/out",
    // and those creations must be filtered as well.
    EXPECT_FALSE(announced_within(2, MUST_STAY_QUIET_FOR)) << ::testing::PrintToString(announced());
    EXPECT_EQ(scan_generation(path), generation_after_first);

    // The filtered changes were handed over and dropped, not held for a later announcement.
    write_file(home / "second.txt", "2\n");
    ASSERT_TRUE(announced_within(2, MUST_HAPPEN_WITHIN));
    EXPECT_EQ(announced()[1], json({{"root", path}, {"paths", {"second.txt"}}}));
}

TEST_F(HomeWatcher, OddFileNamesAreReportedAsText) {
    const std::string path = home.string();
    watch("main", path);
    wait_for_starts();

    // On Linux a backslash is an ordinary character in a file name. The announcement turns it into
    // '/', so this single file is reported as if it lay in a folder "back".
    write_file(home / "back\\slash.txt", "b\n");
    // The byte FF can't occur in UTF-8, which JSON text has to be. It is reported as the
    // replacement character U+FFFD, the bytes EF BF BD.
    write_file(home / "bad\xff.txt", "x\n");
    EXPECT_TRUE(poll_until(
        [&] {
            const auto paths = announced_paths();
            return paths.count("back/slash.txt") && paths.count("bad\xEF\xBF\xBD.txt");
        },
        MUST_HAPPEN_WITHIN))
        << ::testing::PrintToString(announced());
    // An exact comparison, so the raw forms of the two names must not have been announced beside
    // the converted ones.
    EXPECT_EQ(announced_paths(), (std::set<std::string>{"back/slash.txt", "bad\xEF\xBF\xBD.txt"}));
}

TEST_F(HomeWatcher, AnEditedGitignoreCountsFromTheNextWatch) {
    write_file(home / ".gitignore", "*.log\n");
    const std::string path = home.string();
    watch("main", path);
    wait_for_starts();

    // The rules are read when a watcher starts. Emptying the file is announced as a change, but
    // the running watcher still applies "*.log" and drops early.log.
    write_file(home / ".gitignore", "");
    write_file(home / "early.log", "e\n");
    ASSERT_TRUE(announced_within(1, MUST_HAPPEN_WITHIN));
    EXPECT_EQ(announced()[0], json({{"root", path}, {"paths", {".gitignore"}}}));

    // A second watch by the same window is not skipped as a duplicate: it starts a new watcher,
    // which reads the now empty file, so late.log passes.
    watch("main", path);
    wait_for_starts();
    write_file(home / "late.log", "l\n");
    ASSERT_TRUE(announced_within(2, MUST_HAPPEN_WITHIN));
    EXPECT_EQ(announced()[1], json({{"root", path}, {"paths", {"late.log"}}}));
}

struct GitignoreCase {
    // The first path is where the .gitignore goes; the second is a free name outside the watched
    // folder, which only the case with a link to rules uses.
    const char* name;
    std::function<void(const fs::path& gitignore, const fs::path& outside)> make;
};

// A `.gitignore` that is not a regular file of a sane size gives no rules: the start neither hangs
// on a pipe, nor reads a device without end, nor follows a link out of the folder.
TEST_F(HomeWatcher, AGitignoreThatIsNotAPlainFileGivesNoRules) {
    // The proof is the same for each case: x.log must be announced. Had a rule "*.log" been taken
    // from the file, it would be dropped and the wait would run out.
    const GitignoreCase cases[] = {
        {"a named pipe nobody writes to",
         [](const fs::path& g, const fs::path&) { ASSERT_EQ(::mkfifo(g.c_str(), 0600), 0); }},
        {"a link to an endless device", [](const fs::path& g, const fs::path&) { fs::create_symlink("/dev/zero", g); }},
        {"a link to rules outside the folder",
         [](const fs::path& g, const fs::path& outside) {
             write_file(outside, "*.log\n");
             fs::create_symlink(outside, g);
         }},
        {"a file over the size cap",
         [](const fs::path& g, const fs::path&) {
             // The size is the cap plus 8 bytes: 7 for "*.log", its newline and '#', and 1 for the
             // last newline. The valid rule stands on the first line, so a reader that cut the
             // file at the cap instead of refusing it would still apply the rule and fail the
             // case.
             write_file(g, "*.log\n#" + std::string(home_watcher::MAX_GITIGNORE_BYTES, 'x') + "\n");
         }},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, because the earlier ones are never unwatched and keep their
        // watchers until the end of the test.
        const fs::path folder = dir.path() / ("case" + std::to_string(n));
        fs::create_directories(folder);
        c.make(folder / ".gitignore", dir.path() / ("rules" + std::to_string(n)));
        ++n;
        // Announcements of earlier cases stay in the recorder, so this case waits for one more
        // than there are now.
        const std::size_t announced_before = announced().size();
        watch("main", folder.string());
        // Opening a pipe for reading blocks until somebody opens it for writing. A start stuck
        // there would stay pending and fail this wait.
        wait_for_starts();
        write_file(folder / "x.log", "x\n");
        ASSERT_TRUE(announced_within(announced_before + 1, MUST_HAPPEN_WITHIN));
        EXPECT_EQ(announced().back(), json({{"root", folder.string()}, {"paths", {"x.log"}}}));
    }
}

// A handler announces only while its slot's count of releases equals its start's ticket.
TEST_F(HomeWatcher, AWatcherWhoseTicketIsNoLongerCurrentStaysQuiet) {
    const std::string path = home.string();
    // Built by hand and started without the commands, so that the test can move the count while
    // the watcher keeps running.
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(1);
    auto started = home_watcher::start_home_watcher(fs::canonical(home), {path, {counter, 1}});
    ASSERT_TRUE(started.ok()) << started.error();
    const std::uint64_t generation_before = scan_generation(path);

    // The count is now 2 and the ticket still 1, so the handler drops what it gets and leaves the
    // scan cache alone too.
    counter->store(2);
    write_file(home / "superseded.txt", "s\n");
    EXPECT_FALSE(announced_within(1, MUST_STAY_QUIET_FOR)) << ::testing::PrintToString(announced());
    EXPECT_EQ(scan_generation(path), generation_before);

    // With the count equal to the ticket again, the same watcher announces. Its payload names only
    // current.txt: the change dropped before was not kept.
    counter->store(1);
    write_file(home / "current.txt", "c\n");
    ASSERT_TRUE(announced_within(1, MUST_HAPPEN_WITHIN));
    EXPECT_EQ(announced()[0], json({{"root", path}, {"paths", {"current.txt"}}}));
    EXPECT_EQ(scan_generation(path), generation_before + 1);
}

TEST_F(HomeWatcher, TwoWindowsShareOneWatcherUntilTheLastLetsGo) {
    const std::string path = home.string();
    const std::string canonical = fs::canonical(home).string();
    watch("main", path);
    // The trailing slash resolves to the same folder, so this request joins the first one's slot
    // and its start replaces the earlier watcher.
    watch("w2", path + "/");
    wait_for_starts();
    EXPECT_EQ(watched(), json::array({canonical}));

    // The window of the replaced start lets go, while w2 still holds the folder, so the watcher
    // must go on.
    unwatch("main", path);
    EXPECT_EQ(watched(), json::array({canonical}));
    write_file(home / "a.txt", "a\n");
    ASSERT_TRUE(announced_within(1, MUST_HAPPEN_WITHIN));
    // The current start is the second, whose path was given with a trailing '/'.
    EXPECT_EQ(announced()[0], json({{"root", path + "/"}, {"paths", {"a.txt"}}}));

    // Takes no path: it lets go of whatever the window holds. With no holder left, the folder
    // leaves the list at once.
    home_watcher::release_window_watchers("w2");
    EXPECT_EQ(watched(), json::array());
    write_file(home / "b.txt", "b\n");
    EXPECT_FALSE(announced_within(2, MUST_STAY_QUIET_FOR)) << ::testing::PrintToString(announced());
}

// The inotify descriptors this process holds now: one per running watcher.
std::size_t inotify_descriptors() {
    std::size_t n = 0;
    std::error_code ec;
    // With an error code given, a folder that can't be opened yields no entries, and the count is
    // then 0.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        // A descriptor can be closed between being listed and being read. The error is swallowed,
        // and the empty path returned for it matches nothing.
        if (fs::read_symlink(entry.path(), link_ec) == "anon_inode:inotify") ++n;
    }
    return n;
}

TEST_F(HomeWatcher, AStormOfWatchesFromManyWindowsEndsWithOneWatcherAndLeavesNothingBehind) {
    // Makes 400 folders in 20 groups, as e70 lies in d3 because 70 / 20 is 3. Inotify doesn't
    // watch recursively and needs a watch for each folder, so a start takes long enough for
    // further requests to arrive meanwhile.
    for (int i = 0; i < 400; ++i)
        fs::create_directories(home / ("d" + std::to_string(i / 20)) / ("e" + std::to_string(i)));
    const std::string path = home.string();
    // The process may hold inotify descriptors of its own, so later counts are compared with this
    // one and not with 0.
    const std::size_t descriptors_before = inotify_descriptors();
    constexpr int STORM_WINDOWS = 20;
    constexpr int STORM_ROUNDS = 10;
    constexpr std::size_t STORM_MOST_WATCHERS = 6;
    // Makes 200 requests for one folder without waiting for a start. If each got its own watcher,
    // the count would run far past the limit of 6.
    for (int round = 0; round < STORM_ROUNDS; ++round)
        for (int w = 0; w < STORM_WINDOWS; ++w) watch("w" + std::to_string(w), path);
    // Only the newest request starts, one at a time: the system's watchers stay few all along
    // (the running one, the one starting, those being stopped), whatever the storm.
    std::size_t most_descriptors = 0;
    ASSERT_TRUE(poll_until(
        [&] {
            // Sampled at each poll, so this is the highest number seen and not a strict maximum.
            most_descriptors = std::max(most_descriptors, inotify_descriptors());
            return state->pending_starts() == 0;
        },
        60s));
    EXPECT_LE(most_descriptors, descriptors_before + STORM_MOST_WATCHERS);
    EXPECT_EQ(watched(), json::array({fs::canonical(home).string()}))
        << ::testing::PrintToString(warnings_starting("home watcher registration failed for "));
    // A file two levels down shows that the one remaining watcher covers the whole tree, not just
    // the root.
    write_file(home / "d3" / "e70" / "a.txt", "a\n");
    ASSERT_TRUE(announced_within(1, MUST_HAPPEN_WITHIN));
    EXPECT_EQ(announced()[0], json({{"root", path}, {"paths", {"d3/e70/a.txt"}}}));

    for (int w = 0; w < STORM_WINDOWS; ++w) home_watcher::release_window_watchers("w" + std::to_string(w));
    EXPECT_EQ(watched(), json::array());
    // The list empties at once, but the descriptors close a little later, when the watchers have
    // stopped, so this is polled.
    EXPECT_TRUE(poll_until([&] { return inotify_descriptors() == descriptors_before; }, MUST_HAPPEN_WITHIN))
        << inotify_descriptors() << " inotify descriptors, " << descriptors_before << " before";
}

// Quick turns of watch and unwatch from several windows while the starts are slow (a large tree):
// whatever the order the starts take the lock in, the end matches the last request, and a slot
// that every window let go of keeps no system watcher.
TEST_F(HomeWatcher, QuickTurnsFromSeveralWindowsEndAsTheLastRequestSays) {
    for (int i = 0; i < 400; ++i)
        fs::create_directories(home / ("d" + std::to_string(i / 20)) / ("e" + std::to_string(i)));
    const std::string path = home.string();
    const std::string canonical = fs::canonical(home).string();
    const std::size_t descriptors_before = inotify_descriptors();
    struct Turn {
        const char* window;
        bool watch;
    };
    struct TurnsCase {
        const char* name;
        std::vector<Turn> turns;
        bool watched_at_end;
    };
    // The state after the last turn decides. In the third case both windows have let go before w3
    // asks, so the folder is watched again for w3 alone. In the last case w2 holds nothing, so its
    // unwatch must not take away the hold of w1.
    const std::vector<TurnsCase> cases{
        {"watch, unwatch, watch", {{"w1", true}, {"w1", false}, {"w1", true}}, true},
        {"two windows let go in turn", {{"w1", true}, {"w2", true}, {"w1", false}, {"w2", false}}, false},
        {"a third window after both let go",
         {{"w1", true}, {"w2", true}, {"w1", false}, {"w2", false}, {"w3", true}},
         true},
        {"one window after another", {{"w1", true}, {"w1", false}, {"w2", true}, {"w2", false}}, false},
        {"an unwatch of a window that never watched", {{"w1", true}, {"w2", false}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No waiting between turns: the point is that a release or a newer request arrives while
        // an earlier start is still queued or running.
        for (const auto& turn : c.turns) {
            if (turn.watch) {
                watch(turn.window, path);
            } else {
                unwatch(turn.window, path);
            }
        }
        wait_for_starts();
        EXPECT_EQ(watched(), c.watched_at_end ? json::array({canonical}) : json::array());
        // Releases all three names whatever the case used; for a window that holds nothing this
        // changes nothing.
        for (const char* window : {"w1", "w2", "w3"}) home_watcher::release_window_watchers(window);
        EXPECT_EQ(watched(), json::array());
        // Also clears the way for the next case, which compares with the same starting count.
        EXPECT_TRUE(poll_until([&] { return inotify_descriptors() == descriptors_before; }, MUST_HAPPEN_WITHIN))
            << inotify_descriptors() << " inotify descriptors, " << descriptors_before << " before";
    }
}

TEST_F(HomeWatcher, WatchThenUnwatchAtOnceLeavesNoWatcherAndNoEvent) {
    const std::string path = home.string();
    watch("main", path);
    unwatch("main", path);
    // The start may already be running when the unwatch comes. Only once it has ended does an
    // empty list show that it left no watcher behind.
    wait_for_starts();
    EXPECT_EQ(watched(), json::array());
    write_file(home / "a.txt", "a\n");
    EXPECT_FALSE(announced_within(1, MUST_STAY_QUIET_FOR)) << ::testing::PrintToString(announced());
}

TEST_F(HomeWatcher, AFolderThatCannotBeWatchedAnswersNullAndIsOnlyLogged) {
    struct MissingCase {
        const char* name;
        std::string path;
    };
    const MissingCase cases[] = {
        {"missing", (dir.path() / "missing").string()},
        {"forged name", (dir.path() / testing_support::FORGED).string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(watch("main", c.path), json(nullptr));
        // Waiting inside the loop keeps the two warnings in the order of the cases, which the
        // indexes below rely on.
        wait_for_starts();
        EXPECT_EQ(watched(), json::array());
    }
    const auto warned = warnings_starting("home watcher registration failed for ");
    ASSERT_EQ(warned.size(), 2u) << ::testing::PrintToString(logs.messages());
    const std::string& missing = cases[0].path;
    // The path appears twice, first quoted by the log line and then inside the error itself.
    // Failing here is not retried for want of descriptors: the folder simply isn't there.
    EXPECT_EQ(warned[0], "home watcher registration failed for \"" + missing + "\": couldn't watch " + missing +
                             ": No such file or directory");
    EXPECT_TRUE(testing_support::shows_forged_safely(warned[1]));
}

// The system would be handed only the part before the NUL, a folder the path does not name.
TEST_F(HomeWatcher, APathHoldingANulByteWatchesNothing) {
    // The NUL is built as a string of its own, since "\0/elsewhere" as a plain literal would be
    // empty. Cut at the NUL, the path would name the existing home folder, which is why the file
    // below is written there.
    const std::string path = home.string() + std::string(1, '\0') + "/elsewhere";
    EXPECT_EQ(watch("main", path), json(nullptr));
    wait_for_starts();
    EXPECT_EQ(watched(), json::array());
    write_file(home / "a.txt", "a\n");
    EXPECT_FALSE(announced_within(1, MUST_STAY_QUIET_FOR)) << ::testing::PrintToString(announced());
    const auto warned = warnings_starting("home watcher registration failed for ");
    ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(logs.messages());
    // The log shows the NUL as two characters, a backslash and a 0.
    const std::string shown = home.string() + "\\0/elsewhere";
    EXPECT_EQ(warned[0], "home watcher registration failed for \"" + shown + "\": couldn't watch " + shown +
                             ": the path holds a NUL byte");
}

// This process's soft limit on open files lowered so that no new descriptor can be had (0, 1 and
// 2 are open, so a new one would be 3 or more), until `restore` or the end of the object.
class NoNewDescriptors {
public:
    // The limit holds for the whole process, so the test's own file helpers can't open anything
    // either while it is low. Descriptors that are already open keep working.
    NoNewDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit none = saved_;
        // The soft limit is one more than the highest number a new descriptor may get, so 3 allows
        // only 0 to 2. The hard limit stays as it was, which lets restore raise the soft one again
        // without privileges.
        none.rlim_cur = 3;
        ::setrlimit(RLIMIT_NOFILE, &none);
    }
    ~NoNewDescriptors() { restore(); }
    // May run twice, by hand and again from the destructor, as it sets the same saved values each
    // time.
    void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

TEST(HomeWatcherRetry, TheDelaysDoubleFromOneSecondAndStopAtThirty) {
    // The sixth failure would double 16 to 32 and is held at 30. The row for 100 checks that a
    // count far beyond the cap still gives 30, where plain doubling would have overflowed.
    const std::vector<std::pair<std::uint32_t, long>> table{{1, 1},  {2, 2},  {3, 4},   {4, 8},
                                                            {5, 16}, {6, 30}, {100, 30}};
    for (const auto& [failures, seconds] : table) {
        SCOPED_TRACE(failures);
        EXPECT_EQ(home_watcher::retry_delay(failures).count(), seconds);
    }
}

// A start that failed for want of descriptors is tried again, after 1 s, while it is still the
// newest request: the folder is watched once descriptors are back, without a new watch call.
TEST_F(HomeWatcher, AStartThatFailsForWantOfDescriptorsIsTriedAgain) {
    const std::string path = home.string();
    // Lowered before the watch, so that the first start meets the limit.
    NoNewDescriptors none;
    watch("main", path);
    ASSERT_TRUE(poll_until([&] { return !warnings_starting("home watcher registration failed for ").empty(); },
                           MUST_HAPPEN_WITHIN));
    // The warning names the resolved folder: resolving a path opens nothing, so the start gets
    // that far and fails only when it asks for the inotify descriptor.
    EXPECT_EQ(warnings_starting("home watcher registration failed for ")[0],
              "home watcher registration failed for \"" + fs::canonical(home).string() +
                  "\": couldn't start a file watcher: Too many open files");
    EXPECT_EQ(watched(), json::array());
    // Has to come before the file is written below, as that needs a descriptor too.
    none.restore();
    const std::string canonical = fs::canonical(home).string();
    EXPECT_TRUE(poll_until([&] { return watched() == json::array({canonical}); }, MUST_HAPPEN_WITHIN));
    // This line quotes the path as the window gave it, while the failure warning quotes the
    // resolved one.
    EXPECT_TRUE(logs.contains("home watcher: trying again in 1 s for \"" + path + "\""));
    write_file(home / "a.txt", "a\n");
    ASSERT_TRUE(announced_within(1, MUST_HAPPEN_WITHIN));
    EXPECT_EQ(announced()[0], json({{"root", path}, {"paths", {"a.txt"}}}));
}

// A retry waiting for its time gives way: to a release (nothing is started), and to a newer
// request (which starts at once, and the retry adds no second start).
TEST_F(HomeWatcher, ARetryGivesWayToAReleaseAndToANewerRequest) {
    const std::string path = home.string();
    const std::string canonical = fs::canonical(home).string();
    // Counts over the whole test, so the second round waits for 2.
    auto failures = [&] { return warnings_starting("home watcher registration failed for ").size(); };
    {
        NoNewDescriptors none;
        watch("main", path);
        ASSERT_TRUE(poll_until([&] { return failures() == 1; }, MUST_HAPPEN_WITHIN));
        // Comes within the second before the retry is due, so the release finds it still waiting.
        unwatch("main", path);
    }
    // The limit is back to normal by now, so a retry that still ran would succeed and show up in
    // the list below.
    std::this_thread::sleep_for(1500ms);  // past the retry's time
    EXPECT_EQ(watched(), json::array());
    EXPECT_EQ(failures(), 1u);

    {
        NoNewDescriptors none;
        watch("main", path);
        ASSERT_TRUE(poll_until([&] { return failures() == 2; }, MUST_HAPPEN_WITHIN));
    }
    // Made after the block has ended and the limit is restored, so this start can succeed without
    // waiting for the older retry.
    watch("main", path);
    wait_for_starts();
    EXPECT_EQ(watched(), json::array({canonical}));
    // Lets the older retry's time pass as well: it must bring no third failure and leave the
    // folder watched.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(failures(), 2u);
    EXPECT_EQ(watched(), json::array({canonical}));
}

// A second window's watch of a watched folder whose start fails for want of descriptors leaves
// the running watcher in place: a change made while the start waits for its retry is announced,
// and the retry, once descriptors are back, replaces the running watcher.
TEST_F(HomeWatcher, AReplacementThatFailsForWantOfDescriptorsKeepsTheRunningWatcher) {
    const std::string path = home.string();
    const std::string canonical = fs::canonical(home).string();
    // Exists before the watch, so only the later append can cause an announcement for it.
    write_file(home / "held.txt", "before\n");
    watch("main", path);
    wait_for_starts();
    ASSERT_EQ(watched(), json::array({canonical}));
    // Opened now: written to while no descriptor can be had.
    const int held = ::open((home / "held.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0);
    {
        NoNewDescriptors none;
        // Asks for a replacement of the running watcher; its start fails on the limit.
        watch("second", path);
        ASSERT_TRUE(poll_until([&] { return !warnings_starting("home watcher registration failed for ").empty(); },
                               MUST_HAPPEN_WITHIN));
        // Neither this write nor the running watcher's reading of its events needs a new
        // descriptor, so both work under the limit.
        EXPECT_EQ(::write(held, "after\n", 6), 6);
        EXPECT_TRUE(poll_until([&] { return announced_paths().count("held.txt") > 0; }, MUST_HAPPEN_WITHIN))
            << ::testing::PrintToString(announced());
        EXPECT_EQ(watched(), json::array({canonical}));
    }
    ::close(held);
    EXPECT_TRUE(logs.contains("home watcher: trying again in 1 s for \"" + path + "\""));
    // The retries (1, 2, 4 s apart) end with the replacement installed.
    const std::string installed = "home watcher: watching \"" + canonical + "\" for \"" + path + "\"";
    // Counts exact matches. The first watch logged the line once, so a count of 2 means that the
    // replacement is in place; the list of watched folders looks the same before and after and
    // couldn't show it.
    const auto installs = [&] {
        std::size_t n = 0;
        for (const auto& message : logs.messages()) n += message == installed;
        return n;
    };
    // Allows 15 s, as the first three retries alone may take 1 + 2 + 4 = 7 s.
    EXPECT_TRUE(poll_until([&] { return installs() == 2; }, 5 * MUST_HAPPEN_WITHIN))
        << ::testing::PrintToString(logs.messages());
    EXPECT_EQ(watched(), json::array({canonical}));
    write_file(home / "later.txt", "later\n");
    EXPECT_TRUE(poll_until([&] { return announced_paths().count("later.txt") > 0; }, MUST_HAPPEN_WITHIN))
        << ::testing::PrintToString(announced());
}

TEST_F(HomeWatcher, AMovedFolderIsReportedAndAFailedRestartStopsItsWatcher) {
    const std::string path = home.string();
    const std::string canonical = fs::canonical(home).string();
    watch("main", path);
    wait_for_starts();
    ASSERT_EQ(watched(), json::array({canonical}));

    // Inotify follows the folder itself and not its name, so the watcher is still attached after
    // the move while its path leads nowhere.
    fs::rename(home, dir.path() / "moved");
    ASSERT_TRUE(poll_until([&] { return !warnings_starting("home watcher error for ").empty(); }, MUST_HAPPEN_WITHIN));
    EXPECT_EQ(warnings_starting("home watcher error for ")[0],
              "home watcher error for \"" + canonical + "\": [\"watched folder was removed or moved\"]");
    // The error is only logged. The entry stays until a new request or a release changes it.
    EXPECT_EQ(watched(), json::array({canonical}));

    // This start fails because the path is gone, not for want of descriptors. No retry can be
    // hoped for, so here the old watcher is stopped, unlike the one kept in the test before.
    watch("main", path);
    wait_for_starts();
    EXPECT_TRUE(poll_until([&] { return watched() == json::array(); }, MUST_HAPPEN_WITHIN));
    // Neither the move nor the failed restart may reach the UI as a change of files.
    EXPECT_TRUE(announced().empty()) << ::testing::PrintToString(announced());
}

TEST_F(HomeWatcher, ALinkedRootReportsPathsOfTheResolvedFolder) {
    const fs::path link = dir.path() / "link";
    fs::create_directory_symlink(home, link);
    const std::string path = link.string();
    watch("main", path);
    wait_for_starts();
    EXPECT_EQ(watched(), json::array({fs::canonical(home).string()}));

    // "sub" doesn't exist yet and is created along with the file, so both are announced, together
    // or one after the other.
    write_file(home / "sub" / "a.txt", "a\n");
    ASSERT_TRUE(poll_until([&] { return announced_paths().count("sub/a.txt") > 0; }, MUST_HAPPEN_WITHIN))
        << ::testing::PrintToString(announced());
    // The root is the link as the window gave it, so the UI can match the event to its own
    // request; the paths are relative and hold for the link and its target alike.
    for (const auto& payload : announced()) EXPECT_EQ(payload.at("root"), path);
    EXPECT_EQ(announced_paths(), (std::set<std::string>{"sub", "sub/a.txt"}));
}

}  // namespace home_watcher_test
}  // namespace
