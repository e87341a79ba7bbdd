// The file watcher on real inotify and real temporary folders: what each change reports, what a
// read does not, how the watch set follows folders made, renamed, moved out and swapped for links,
// and the errors (the root gone, the kernel's queue overflowing, the watch limit).
//
// A test that expects nothing writes a sentinel file afterwards and waits for it: changes reach
// the handler in the order the kernel queued them, so once the sentinel is there, anything queued
// before it has been handed over too.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dirfd.h"
#include "platform/fs_watch.h"
#include "support/few_descriptors.h"
#include "support/hook_override.h"
#include "support/limited_child.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace fs_watch_inotify_test {

namespace fs = std::filesystem;
using platform::fs_watch::Batch;
using platform::fs_watch::Mode;
using platform::fs_watch::Watcher;
using std::chrono::milliseconds;

constexpr milliseconds INTERVAL(50);
// How long to wait for what must arrive (only against hangs).
constexpr milliseconds ARRIVAL(10000);
// How long to listen for what must not arrive.
constexpr milliseconds QUIET(3 * INTERVAL);
constexpr const char* ROOT_GONE = "watched folder was removed or moved";

// Every batch the handler got, for the test thread to read.
class Recorder {
public:
    platform::fs_watch::Handler handler() {
        return [this](Batch batch) {
            std::lock_guard lock(mutex_);
            batches_.push_back(std::move(batch));
        };
    }
    std::vector<Batch> batches() const {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    // Every event's paths, each event as its paths joined by " -> ".
    std::set<std::string> events() const {
        std::set<std::string> shown;
        for (const Batch& batch : batches()) {
            for (const auto& event : batch.events) {
                std::string text;
                for (const auto& path : event.paths) text += (text.empty() ? "" : " -> ") + path.string();
                shown.insert(text);
            }
        }
        return shown;
    }
    // Every path named by an event.
    std::set<std::string> paths() const {
        std::set<std::string> all;
        for (const Batch& batch : batches()) {
            for (const auto& event : batch.events) {
                for (const auto& path : event.paths) all.insert(path.string());
            }
        }
        return all;
    }
    std::vector<std::string> errors() const {
        std::vector<std::string> all;
        for (const Batch& batch : batches()) all.insert(all.end(), batch.errors.begin(), batch.errors.end());
        return all;
    }
    bool wait_for_path(const fs::path& path) const {
        return testing_support::poll_until([&] { return paths().contains(path.string()); }, ARRIVAL);
    }
    bool wait_for_error() const {
        return testing_support::poll_until([&] { return !errors().empty(); }, ARRIVAL);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Batch> batches_;
};

void write_file(const fs::path& path, const std::string& text = "x") { std::ofstream(path, std::ios::app) << text; }

std::unique_ptr<Watcher> start_watcher(Recorder& recorder, const fs::path& root, Mode mode = Mode::recursive) {
    auto created = Watcher::create(INTERVAL, recorder.handler());
    EXPECT_TRUE(created) << created.error();
    if (!created) return nullptr;
    const auto watched = (*created)->watch(root, mode);
    EXPECT_TRUE(watched) << watched.error();
    if (!watched) return nullptr;
    return std::move(*created);
}

// Writes a new file in `folder` and waits until it is reported: everything queued before it has
// then been handed over.
void settle(const Recorder& recorder, const fs::path& folder) {
    static int counter = 0;
    const fs::path sentinel = folder / ("sentinel-" + std::to_string(++counter));
    write_file(sentinel);
    ASSERT_TRUE(recorder.wait_for_path(sentinel)) << sentinel;
}

// The reported paths without sentinels, relative to `root` ("." for the root itself).
std::set<std::string> reported_below(const Recorder& recorder, const fs::path& root) {
    std::set<std::string> relative;
    for (const std::string& path : recorder.paths()) {
        if (fs::path(path).filename().string().starts_with("sentinel-")) continue;
        relative.insert(fs::path(path).lexically_relative(root).string());
    }
    return relative;
}

struct KindCase {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::function<void(const fs::path&)> act;
    std::set<std::string> expected;
};

TEST(FsWatchInotify, EachKindOfChangeReportsItsPaths) {
    const KindCase cases[] = {
        {"a new file written", [](const fs::path&) {}, [](const fs::path& r) { write_file(r / "a.txt"); }, {"a.txt"}},
        {"an existing file appended to", [](const fs::path& r) { write_file(r / "e.txt"); },
         [](const fs::path& r) { write_file(r / "e.txt", "more"); }, {"e.txt"}},
        {"a file deleted", [](const fs::path& r) { write_file(r / "d.txt"); },
         [](const fs::path& r) { fs::remove(r / "d.txt"); }, {"d.txt"}},
        {"a mode changed", [](const fs::path& r) { write_file(r / "m.txt"); },
         [](const fs::path& r) { fs::permissions(r / "m.txt", fs::perms::owner_read); }, {"m.txt"}},
        {"a file renamed: both names", [](const fs::path& r) { write_file(r / "r.txt"); },
         [](const fs::path& r) { fs::rename(r / "r.txt", r / "s.txt"); }, {"r.txt", "s.txt"}},
        {"a folder made and removed", [](const fs::path&) {},
         [](const fs::path& r) {
             fs::create_directory(r / "n");
             fs::remove(r / "n");
         },
         {"n"}},
        {"a file two folders down", [](const fs::path& r) { fs::create_directories(r / "sub" / "deeper"); },
         [](const fs::path& r) { write_file(r / "sub" / "deeper" / "f.txt"); }, {"sub/deeper/f.txt"}},
        {"a link made", [](const fs::path&) {}, [](const fs::path& r) { fs::create_symlink("nowhere", r / "l"); }, {"l"}},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        const fs::path root = dir.path() / "root";
        fs::create_directory(root);
        c.prepare(root);
        Recorder recorder;
        auto watcher = start_watcher(recorder, root);
        ASSERT_TRUE(watcher);
        c.act(root);
        settle(recorder, root);
        EXPECT_EQ(reported_below(recorder, root), c.expected);
        EXPECT_TRUE(recorder.errors().empty());
    }
}

TEST(FsWatchInotify, ReadingAndListingRaiseNothing) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "sub" / "deeper");
    for (const char* name : {"a.txt", "sub/b.txt", "sub/deeper/c.txt"}) write_file(root / name, "contents");
    Recorder recorder;
    auto watcher = start_watcher(recorder, root);
    ASSERT_TRUE(watcher);

    for (int round = 0; round < 3; ++round) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            (void)fs::symlink_status(entry.path());
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path());
            std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(contents, "contents");
        }
    }
    std::this_thread::sleep_for(2 * INTERVAL);
    EXPECT_TRUE(recorder.batches().empty());
    settle(recorder, root);
    EXPECT_EQ(reported_below(recorder, root), std::set<std::string>{});
}

struct NewFolderCase {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> act;
    std::set<std::string> expected;
    const char* later;  // a file written afterwards, which its watch must report
};

TEST(FsWatchInotify, ANewFolderReportsWhatAppearedBeforeItsWatch) {
    const NewFolderCase cases[] = {
        {"made with a file written into it at once",
         [](const fs::path& r, const fs::path&) {
             fs::create_directories(r / "new" / "a" / "b");
             write_file(r / "new" / "a" / "b" / "f.txt");
         },
         {"new", "new/a", "new/a/b", "new/a/b/f.txt"}, "new/a/b/later.txt"},
        {"moved in from outside with its contents",
         [](const fs::path& r, const fs::path& outside) {
             fs::create_directories(outside / "moved" / "x");
             write_file(outside / "moved" / "x" / "y.txt");
             fs::create_symlink("x", outside / "moved" / "link");
             fs::rename(outside / "moved", r / "moved");
         },
         {"moved", "moved/x", "moved/x/y.txt", "moved/link"}, "moved/x/later.txt"},
    };
    for (const NewFolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        const fs::path root = dir.path() / "root";
        fs::create_directory(root);
        Recorder recorder;
        auto watcher = start_watcher(recorder, root);
        ASSERT_TRUE(watcher);
        c.act(root, dir.path());
        settle(recorder, root);
        EXPECT_EQ(reported_below(recorder, root), c.expected);
        write_file(root / c.later);
        EXPECT_TRUE(recorder.wait_for_path(root / c.later));
    }
}

TEST(FsWatchInotify, WatchesATreeAHundredAndTwentyFoldersDeep) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::path bottom = root;
    for (int level = 0; level < 120; ++level) bottom /= "d" + std::to_string(level);
    fs::create_directories(bottom);
    Recorder recorder;
    auto watcher = start_watcher(recorder, root);
    ASSERT_TRUE(watcher);
    write_file(bottom / "f.txt");
    EXPECT_TRUE(recorder.wait_for_path(bottom / "f.txt"));
    EXPECT_TRUE(recorder.errors().empty());
}

// Makes `levels` folders named `name`, each inside the one before, below `top`, through
// descriptors, so no path given to the system grows past its limit; answers the last one open.
platform::Fd make_folder_chain(const fs::path& top, const std::string& name, int levels) {
    platform::Fd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < levels && at.get() >= 0; ++level) {
        EXPECT_EQ(::mkdirat(at.get(), name.c_str(), 0700), 0) << std::strerror(errno);
        at = platform::Fd(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    EXPECT_GE(at.get(), 0);
    return at;
}

void write_file_at(const platform::Fd& folder, const std::string& name) {
    const platform::Fd file(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_GE(file.get(), 0) << std::strerror(errno);
    ASSERT_EQ(::write(file.get(), "x", 1), 1);
}

// Removes `name` in `parent` through descriptors (a path past the system's limit cannot be removed
// by its path), also when the test fails.
struct RemovedThroughDescriptors {
    fs::path parent;
    std::string name;
    ~RemovedThroughDescriptors() {
        const platform::Fd at(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (at.get() >= 0) platform::remove_tree_at(at, name);
    }
};

TEST(FsWatchInotify, AFolderMadeBelowAPathLongerThanTheSystemLimitIsWatched) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directory(root);
    const RemovedThroughDescriptors cleanup{dir.path(), "root"};
    // 25 names of 200 bytes: the bottom lies more than 5,000 bytes below the root, past PATH_MAX.
    const std::string name(200, 'n');
    const int levels = 25;
    const platform::Fd bottom = make_folder_chain(root, name, levels);
    ASSERT_GE(bottom.get(), 0);
    fs::path bottom_path = root;
    for (int level = 0; level < levels; ++level) bottom_path /= name;
    Recorder recorder;
    auto watcher = start_watcher(recorder, root);
    ASSERT_TRUE(watcher);

    ASSERT_EQ(::mkdirat(bottom.get(), "new", 0700), 0);
    const platform::Fd made(::openat(bottom.get(), "new", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(made.get(), 0);
    write_file_at(made, "early.txt");
    EXPECT_TRUE(recorder.wait_for_path(bottom_path / "new"));
    EXPECT_TRUE(recorder.wait_for_path(bottom_path / "new" / "early.txt"));
    write_file_at(made, "later.txt");
    EXPECT_TRUE(recorder.wait_for_path(bottom_path / "new" / "later.txt"));
    EXPECT_TRUE(recorder.errors().empty()) << ::testing::PrintToString(recorder.errors());
}

// The first folder a listing of `folder` names.
std::string first_listed(const platform::Fd& folder) {
    DIR* listing = ::fdopendir(::dup(folder.get()));
    if (listing == nullptr) return "";
    std::string first;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            first = name;
            break;
        }
    }
    ::closedir(listing);
    return first;
}

// A tree `levels` deep with a side folder at every level, beside the folder that goes on, which
// is always the one listed first: a walk keeps every level's listing while it goes down, unless
// it lets some go. Answers the bottom folder's path.
fs::path make_tree_with_side_folders(const fs::path& root, int levels) {
    platform::Fd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fs::path bottom = root;
    for (int level = 0; level < levels && at.get() >= 0; ++level) {
        EXPECT_EQ(::mkdirat(at.get(), "p", 0700), 0);
        EXPECT_EQ(::mkdirat(at.get(), "q", 0700), 0);
        const std::string on = first_listed(at);
        bottom /= on;
        at = platform::Fd(::openat(at.get(), on.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    EXPECT_GE(at.get(), 0);
    return bottom;
}

// With the usual limit of 1,024 descriptors a process, a tree deeper than that is still watched
// whole, without an error.
TEST(FsWatchInotify, ATreeDeeperThanTheDescriptorLimitWithSideFoldersIsWatchedWhole) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directory(root);
    const fs::path bottom = make_tree_with_side_folders(root, 1200);
    const std::string answer = testing_support::run_in_child([&]() -> std::string {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "getrlimit failed";
        limit.rlim_cur = 1024;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
        Recorder recorder;
        auto created = Watcher::create(INTERVAL, recorder.handler());
        if (!created) return "create: " + created.error();
        if (auto watched = (*created)->watch(root, Mode::recursive); !watched) return "watch: " + watched.error();
        write_file(bottom / "f.txt");
        write_file(bottom.parent_path() / (bottom.filename() == "p" ? "q" : "p") / "side.txt");
        std::string problems;
        if (!recorder.wait_for_path(bottom / "f.txt")) problems += "the bottom is not watched; ";
        if (!recorder.wait_for_path(bottom.parent_path() / (bottom.filename() == "p" ? "q" : "p") / "side.txt"))
            problems += "the last side folder is not watched; ";
        const auto errors = recorder.errors();
        // The error's path runs over thousands of bytes: its reason is enough.
        if (!errors.empty())
            problems += std::to_string(errors.size()) + " errors, the first for: " + errors[0].substr(errors[0].rfind(": ") + 2);
        return problems;
    });
    EXPECT_EQ(answer, "");
}

// Far above where the walk is, a folder's listing was let go; moved meanwhile, it cannot be found
// again, and the folders in it it had yet to visit are an error, not a silent gap.
TEST(FsWatchInotify, AFolderMovedWhileTheWalkWasFarBelowItIsAnError) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directory(root);
    const fs::path bottom = make_tree_with_side_folders(root, 100);
    // The folder ten levels down, whose listing the walk has let go by the time it reaches the bottom.
    fs::path moved = root;
    int levels = 0;
    for (const auto& part : bottom.lexically_relative(root)) {
        if (levels++ == 10) break;
        moved /= part;
    }
    std::atomic<bool> done{false};
    testing_support::HookOverride<void(const fs::path&)> move_above(platform::fs_watch::detail::before_opening_folder,
                                                                     [&](const fs::path& path) {
                                                                         if (done || path != bottom) return;
                                                                         done = true;
                                                                         fs::rename(moved, dir.path() / "moved");
                                                                     });
    Recorder recorder;
    auto watcher = start_watcher(recorder, root);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(done);
    ASSERT_TRUE(recorder.wait_for_error());
    const std::string moved_text = "it was moved or replaced while the folders in it were being watched";
    const auto errors = recorder.errors();
    EXPECT_NE(std::find(errors.begin(), errors.end(), "couldn't watch " + moved.string() + ": " + moved_text),
              errors.end());
    for (const std::string& error : errors) EXPECT_TRUE(error.ends_with(": " + moved_text)) << error;
    // The rest of the tree is watched: the side folder at the top.
    const fs::path first_on = root / *bottom.lexically_relative(root).begin();
    const fs::path first_side = root / (first_on.filename() == "p" ? "q" : "p");
    write_file(first_side / "s.txt");
    EXPECT_TRUE(recorder.wait_for_path(first_side / "s.txt"));
}

TEST(FsWatchInotify, AFolderRenamedInsideTheTreeIsReportedUnderItsNewName) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "a" / "b");
    fs::create_directories(root / "other");
    Recorder recorder;
    auto watcher = start_watcher(recorder, root);
    ASSERT_TRUE(watcher);
    fs::rename(root / "a", root / "other" / "c");
    settle(recorder, root);
    write_file(root / "other" / "c" / "b" / "f.txt");
    write_file(root / "other" / "c" / "g.txt");
    settle(recorder, root);
    EXPECT_EQ(reported_below(recorder, root),
              (std::set<std::string>{"a", "other/c", "other/c/b/f.txt", "other/c/g.txt"}));
}

struct UnwatchedRenameCase {
    const char* name;
    std::function<void(const fs::path& root)> prepare;
    // Runs with the watcher started; renames a folder the watcher holds no watch for to "renamed".
    std::function<void(const fs::path& root)> act;
};

// A folder renamed inside the tree keeps its watches under the new name; one that had none (the
// repository folder, or a folder renamed before the walk could open it) gets them at its new name.
TEST(FsWatchInotify, AFolderRenamedFromAnUnwatchedNameIsWatchedUnderItsNewName) {
    const UnwatchedRenameCase cases[] = {
        {"the repository folder renamed", [](const fs::path& r) { fs::create_directories(r / ".git" / "sub"); },
         [](const fs::path& r) { fs::rename(r / ".git", r / "renamed"); }},
        {"a folder renamed just before the walk opened it",
         [](const fs::path& r) { fs::create_directories(r / "a" / "sub"); }, [](const fs::path&) {}},
    };
    for (const UnwatchedRenameCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        const fs::path root = dir.path() / "root";
        fs::create_directory(root);
        c.prepare(root);
        std::atomic<bool> swapped{false};
        testing_support::HookOverride<void(const fs::path&)> rename_first(
            platform::fs_watch::detail::before_opening_folder, [&](const fs::path& path) {
                if (swapped || path != root / "a") return;
                swapped = true;
                fs::rename(root / "a", root / "renamed");
            });
        Recorder recorder;
        auto watcher = start_watcher(recorder, root);
        ASSERT_TRUE(watcher);
        c.act(root);
        settle(recorder, root);
        write_file(root / "renamed" / "f.txt");
        write_file(root / "renamed" / "sub" / "g.txt");
        EXPECT_TRUE(recorder.wait_for_path(root / "renamed" / "f.txt"));
        EXPECT_TRUE(recorder.wait_for_path(root / "renamed" / "sub" / "g.txt"));
        EXPECT_TRUE(recorder.errors().empty());
    }
}

TEST(FsWatchInotify, AFolderMovedOutIsNoLongerWatched) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "sub" / "inner");
    Recorder recorder;
    auto watcher = start_watcher(recorder, root);
    ASSERT_TRUE(watcher);
    fs::rename(root / "sub", dir.path() / "sub");
    settle(recorder, root);
    write_file(dir.path() / "sub" / "f.txt");
    write_file(dir.path() / "sub" / "inner" / "g.txt");
    settle(recorder, root);
    EXPECT_EQ(reported_below(recorder, root), std::set<std::string>{"sub"});
    for (const std::string& path : recorder.paths()) EXPECT_FALSE(path.starts_with(dir.path().string() + "/sub/")) << path;
}

TEST(FsWatchInotify, TheGitFolderIsNotEnteredButItsEntryIsReported) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / ".git" / "objects");
    fs::create_directories(root / "nested" / ".git" / "refs");
    Recorder recorder;
    auto watcher = start_watcher(recorder, root);
    ASSERT_TRUE(watcher);
    write_file(root / ".git" / "objects" / "o");
    write_file(root / ".git" / "HEAD");
    write_file(root / "nested" / ".git" / "refs" / "r");
    fs::create_directories(root / "made" / ".git" / "hooks");
    write_file(root / "made" / ".git" / "config");
    write_file(root / "made" / "tracked.txt");
    settle(recorder, root);
    write_file(root / "made" / ".git" / "index");
    settle(recorder, root);
    EXPECT_EQ(reported_below(recorder, root), (std::set<std::string>{"made", "made/.git", "made/tracked.txt"}));
}

struct GoneCase {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& elsewhere)> act;
};

TEST(FsWatchInotify, TheRootGoingAwayIsReportedOnceAndThenNothing) {
    const GoneCase cases[] = {
        {"removed while empty", [](const fs::path& r, const fs::path&) { fs::remove(r); }},
        {"removed with its contents",
         [](const fs::path& r, const fs::path&) {
             fs::create_directories(r / "sub");
             write_file(r / "sub" / "f.txt");
             write_file(r / "g.txt");
             fs::remove_all(r);
         }},
        {"moved away, then written into",
         [](const fs::path& r, const fs::path& elsewhere) {
             fs::rename(r, elsewhere);
             write_file(elsewhere / "after.txt");
         }},
    };
    for (const GoneCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        const fs::path root = dir.path() / "root";
        fs::create_directory(root);
        Recorder recorder;
        auto watcher = start_watcher(recorder, root);
        ASSERT_TRUE(watcher);
        c.act(root, dir.path() / "elsewhere");
        ASSERT_TRUE(recorder.wait_for_error());
        // The same path again, with something in it: nothing more.
        fs::create_directory(root);
        write_file(root / "again.txt");
        std::this_thread::sleep_for(QUIET);
        const auto batches = recorder.batches();
        ASSERT_FALSE(batches.empty());
        EXPECT_EQ(batches.back().errors, std::vector<std::string>{ROOT_GONE});
        EXPECT_TRUE(batches.back().events.empty());
        EXPECT_EQ(recorder.errors(), std::vector<std::string>{ROOT_GONE});
        EXPECT_FALSE(recorder.paths().contains((root / "again.txt").string()));
    }
}

TEST(FsWatchInotify, ALinkToAFolderOutsideIsNotFollowed) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(root);
    fs::create_directories(outside / "o");
    fs::create_directory_symlink(outside, root / "before");
    Recorder recorder;
    auto watcher = start_watcher(recorder, root);
    ASSERT_TRUE(watcher);
    fs::create_directory_symlink(outside, root / "after");
    settle(recorder, root);
    write_file(outside / "f.txt");
    write_file(outside / "o" / "g.txt");
    settle(recorder, root);
    EXPECT_EQ(reported_below(recorder, root), std::set<std::string>{"after"});
}

TEST(FsWatchInotify, ARootGivenThroughALinkNamesPathsUnderTheLink) {
    testing_support::TempDir dir;
    const fs::path real = dir.path() / "real";
    const fs::path link = dir.path() / "link";
    fs::create_directories(real / "sub");
    fs::create_directory_symlink(real, link);
    Recorder recorder;
    auto watcher = start_watcher(recorder, link);
    ASSERT_TRUE(watcher);
    write_file(real / "sub" / "f.txt");
    EXPECT_TRUE(recorder.wait_for_path(link / "sub" / "f.txt"));
    EXPECT_FALSE(recorder.paths().contains((real / "sub" / "f.txt").string()));
}

struct RenameCase {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& outside)> act;
    std::set<std::string> expected;  // events, relative names joined by " -> "
};

TEST(FsWatchInotify, OneFolderJoinsTheHalvesOfARename) {
    const RenameCase cases[] = {
        {"a temporary file renamed onto f.txt",
         [](const fs::path& d, const fs::path&) {
             write_file(d / ".f.txt.tmp", "new contents");
             fs::rename(d / ".f.txt.tmp", d / "f.txt");
         },
         {".f.txt.tmp", ".f.txt.tmp -> f.txt"}},
        {"f.txt moved out of the folder",
         [](const fs::path& d, const fs::path& outside) { fs::rename(d / "f.txt", outside / "f.txt"); }, {"f.txt"}},
        {"a file moved in from outside",
         [](const fs::path& d, const fs::path& outside) {
             write_file(outside / "in.txt");
             fs::rename(outside / "in.txt", d / "in.txt");
         },
         {"in.txt"}},
        {"a rename inside a subfolder is not watched",
         [](const fs::path& d, const fs::path&) { fs::rename(d / "sub" / "x.txt", d / "sub" / "y.txt"); }, {}},
    };
    for (const RenameCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        const fs::path folder = dir.path() / "folder";
        fs::create_directories(folder / "sub");
        write_file(folder / "f.txt");
        write_file(folder / "sub" / "x.txt");
        Recorder recorder;
        auto watcher = start_watcher(recorder, folder, Mode::non_recursive);
        ASSERT_TRUE(watcher);
        c.act(folder, dir.path());
        settle(recorder, folder);
        std::set<std::string> events;
        for (const std::string& event : recorder.events()) {
            if (event.find("sentinel-") != std::string::npos) continue;
            std::string relative;
            for (std::size_t at = 0, next; at <= event.size(); at = next + 4) {
                next = event.find(" -> ", at);
                if (next == std::string::npos) next = event.size();
                relative += (relative.empty() ? "" : " -> ") +
                            fs::path(event.substr(at, next - at)).lexically_relative(folder).string();
            }
            events.insert(relative);
        }
        EXPECT_EQ(events, c.expected);
    }
}

TEST(FsWatchInotify, WatchingWhatIsNotAFolderFailsWithTheReason) {
    testing_support::TempDir dir;
    write_file(dir.path() / "file.txt");
    const struct {
        fs::path path;
        std::string reason;
    } cases[] = {
        {dir.path() / "missing", "No such file or directory"},
        {dir.path() / "missing" / "deeper", "No such file or directory"},
        {dir.path() / "file.txt", "Not a directory"},
        // The system would be handed only the part before the NUL: the folder that holds `dir`.
        {fs::path(dir.path().string() + std::string(1, '\0') + "/x"), "the path holds a NUL byte"},
    };
    Recorder recorder;
    auto created = Watcher::create(INTERVAL, recorder.handler());
    ASSERT_TRUE(created) << created.error();
    for (const auto& c : cases) {
        for (Mode mode : {Mode::recursive, Mode::non_recursive}) {
            SCOPED_TRACE(c.path.string());
            const auto watched = (*created)->watch(c.path, mode);
            ASSERT_FALSE(watched);
            EXPECT_EQ(watched.error(), "couldn't watch " + c.path.string() + ": " + c.reason);
        }
    }
    // The watcher itself still works.
    const fs::path good = dir.path() / "good";
    fs::create_directory(good);
    ASSERT_TRUE((*created)->watch(good, Mode::recursive));
    write_file(good / "f.txt");
    EXPECT_TRUE(recorder.wait_for_path(good / "f.txt"));
}

// Which failures a later call may get past: the system's resources run short (descriptors,
// inotify watches, memory, threads), but a path that is no folder stays so.
TEST(FsWatchInotify, AShortageIsToldApartFromAPathThatCannotBeWatched) {
    const std::string limit_text = platform::fs_watch::LIMIT_TEXT;
    const struct {
        std::string failure;
        bool shortage;
    } cases[] = {
        {"couldn't start a file watcher: Too many open files", true},
        {"couldn't start a file watcher: Too many open files in system", true},
        {"couldn't start a file watcher: Resource temporarily unavailable", true},
        {"couldn't watch /a/b: Cannot allocate memory", true},
        {"couldn't watch /a/b: Too many open files", true},
        {"couldn't watch /a/b: " + limit_text, true},
        {"couldn't watch /a/b: No such file or directory", false},
        {"couldn't watch /a/b: Not a directory", false},
        {"couldn't watch /a/b: Permission denied", false},
        {"couldn't watch /a/b: the path holds a NUL byte", false},
        // A folder's name may hold the words; the system's text comes last.
        {"couldn't watch /a: Too many open files/b: No such file or directory", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        EXPECT_EQ(platform::fs_watch::is_shortage(c.failure), c.shortage);
    }

    // The real failure when no descriptor is left (0, 1 and 2 are open).
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 3;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    Recorder recorder;
    auto created = Watcher::create(INTERVAL, recorder.handler());
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "couldn't start a file watcher: Too many open files");
    EXPECT_TRUE(platform::fs_watch::is_shortage(created.error()));
}

std::size_t open_descriptor_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Every watcher stands on one inotify instance: a watched folder costs its watches, not a
// descriptor of its own. A folder two watchers watch is one watch in the kernel, which stays
// while either still wants it.
TEST(FsWatchInotify, WatchersShareOneInstanceAndKeepTheWatchesTheyShare) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "sub");
    const std::size_t before = open_descriptor_count();
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::vector<std::unique_ptr<Watcher>> many;
    for (int i = 0; i < 50; ++i) {
        const fs::path folder = dir.path() / ("w" + std::to_string(i));
        fs::create_directories(folder / "inner");
        recorders.push_back(std::make_unique<Recorder>());
        many.push_back(start_watcher(*recorders.back(), folder));
        ASSERT_TRUE(many.back());
    }
    // At most the shared instance and its wake-up, if no watcher had them open before.
    EXPECT_LE(open_descriptor_count(), before + 2);
    write_file(dir.path() / "w49" / "inner" / "f.txt");
    EXPECT_TRUE(recorders.back()->wait_for_path(dir.path() / "w49" / "inner" / "f.txt"));
    many.clear();

    const struct {
        const char* name;
        fs::path stays;  // the root of the watcher that stays
        fs::path goes;   // the root of the one destroyed
    } cases[] = {
        {"the same folder", root, root},
        {"a folder inside the other's", root, root / "sub"},
        {"the folder around the other's", root / "sub", root},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder staying;
        Recorder going;
        auto stays = start_watcher(staying, c.stays);
        auto goes = start_watcher(going, c.goes);
        ASSERT_TRUE(stays && goes);
        write_file(root / "sub" / "both.txt");
        EXPECT_TRUE(staying.wait_for_path(root / "sub" / "both.txt"));
        EXPECT_TRUE(going.wait_for_path(root / "sub" / "both.txt"));
        goes.reset();
        const fs::path later = root / "sub" / ("later-" + std::to_string(&c - cases));
        write_file(later);
        EXPECT_TRUE(staying.wait_for_path(later));
        fs::create_directory(root / "sub" / ("new-" + std::to_string(&c - cases)));
        write_file(root / "sub" / ("new-" + std::to_string(&c - cases)) / "f.txt");
        EXPECT_TRUE(staying.wait_for_path(root / "sub" / ("new-" + std::to_string(&c - cases)) / "f.txt"));
        EXPECT_EQ(staying.errors(), std::vector<std::string>{});
    }
}

// The handler may run after the watcher is gone only at the price of freed memory; a flag set
// once the destructor has returned catches any such call.
struct CallLog {
    std::atomic<int> calls{0};
    std::atomic<bool> destroyed{false};
    std::atomic<int> calls_after_destroyed{0};
};

TEST(FsWatchInotify, DestroyingAWatcherWithPendingChangesStopsItsThreads) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directory(root);
    auto log = std::make_shared<CallLog>();
    const milliseconds long_interval(300);
    auto created = Watcher::create(long_interval, [log](Batch) {
        ++log->calls;
        if (log->destroyed) ++log->calls_after_destroyed;
    });
    ASSERT_TRUE(created);
    std::unique_ptr<Watcher> watcher = std::move(*created);
    ASSERT_TRUE(watcher->watch(root, Mode::recursive));
    for (int i = 0; i < 50; ++i) write_file(root / ("f" + std::to_string(i)));
    // Give the reader time to queue the changes (not an assertion: they are pending either way).
    std::this_thread::sleep_for(long_interval / 3);
    watcher.reset();
    log->destroyed = true;
    std::this_thread::sleep_for(2 * long_interval);
    EXPECT_EQ(log->calls_after_destroyed.load(), 0);
    EXPECT_EQ(log->calls.load(), 0);
}

// A flush hands over at once what the debounce still holds, and what the kernel had queued but
// the reader had not read yet, before it returns; with nothing pending it returns all the same.
TEST(FsWatchInotify, AFlushHandsOverEverythingSeenBeforeItReturns) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    for (int i = 0; i < 10; ++i) fs::create_directories(root / ("d" + std::to_string(i)));
    Recorder recorder;
    auto created = Watcher::create(milliseconds(60'000), recorder.handler());
    ASSERT_TRUE(created) << created.error();
    std::unique_ptr<Watcher> watcher = std::move(*created);
    ASSERT_TRUE(watcher->watch(root, Mode::recursive));
    watcher->flush();
    EXPECT_TRUE(recorder.batches().empty());

    std::set<std::string> written;
    for (int i = 0; i < 200; ++i) {
        const fs::path file = root / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i));
        write_file(file);
        written.insert(file.string());
    }
    watcher->flush();
    std::set<std::string> reported = recorder.paths();
    for (const auto& path : written) EXPECT_TRUE(reported.contains(path)) << path;

    // The root gone: the watcher is inert, and a flush still returns.
    fs::remove_all(root);
    watcher->flush();
    watcher.reset();
}

TEST(FsWatchInotify, DestroyingWaitsForAHandlerThatIsRunning) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directory(root);
    auto log = std::make_shared<CallLog>();
    std::atomic<bool> running{false};
    auto created = Watcher::create(INTERVAL, [log, &running](Batch) {
        running = true;
        std::this_thread::sleep_for(milliseconds(300));
        ++log->calls;
        if (log->destroyed) ++log->calls_after_destroyed;
        running = false;
    });
    ASSERT_TRUE(created);
    std::unique_ptr<Watcher> watcher = std::move(*created);
    ASSERT_TRUE(watcher->watch(root, Mode::recursive));
    write_file(root / "f.txt");
    ASSERT_TRUE(testing_support::poll_until([&] { return running.load(); }, ARRIVAL));
    watcher.reset();
    EXPECT_FALSE(running.load());
    EXPECT_EQ(log->calls.load(), 1);
    log->destroyed = true;
    write_file(root / "g.txt");
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(log->calls_after_destroyed.load(), 0);
}

TEST(FsWatchInotify, AHandlerMayDestroyItsOwnWatcher) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directory(root);
    struct Holder {
        std::mutex mutex;
        std::unique_ptr<Watcher> watcher;
        std::atomic<int> calls{0};
        std::atomic<bool> destroyed{false};
    };
    auto holder = std::make_shared<Holder>();
    auto created = Watcher::create(INTERVAL, [holder](Batch) {
        ++holder->calls;
        std::unique_ptr<Watcher> mine;
        {
            std::lock_guard lock(holder->mutex);
            mine = std::move(holder->watcher);
        }
        mine.reset();  // joins the reader, leaves this thread to end by itself
        holder->destroyed = mine == nullptr;
    });
    ASSERT_TRUE(created);
    {
        std::lock_guard lock(holder->mutex);
        holder->watcher = std::move(*created);
        ASSERT_TRUE(holder->watcher->watch(root, Mode::recursive));
    }
    write_file(root / "first.txt");
    ASSERT_TRUE(testing_support::poll_until([&] { return holder->destroyed.load(); }, ARRIVAL));
    write_file(root / "second.txt");
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(holder->calls.load(), 1);
}

// A handler that throws fails its batch only: the watcher logs it and hands over the next one.
TEST(FsWatchInotify, AHandlerThatThrowsGetsTheNextBatch) {
    const struct {
        const char* name;
        std::function<void()> fail;
        const char* logged;
    } cases[] = {
        {"a standard exception", [] { throw std::runtime_error("refused"); },
         "a file watcher's handler failed: refused"},
        {"anything else", [] { throw 42; }, "a file watcher's handler failed with an unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        const fs::path root = dir.path() / "root";
        fs::create_directory(root);
        testing_support::LogCapture logs;
        Recorder recorder;
        std::atomic<bool> thrown{false};
        auto created = Watcher::create(INTERVAL, [&, handler = recorder.handler()](Batch batch) {
            if (!thrown.exchange(true)) c.fail();
            handler(std::move(batch));
        });
        ASSERT_TRUE(created);
        ASSERT_TRUE((*created)->watch(root, Mode::recursive));
        write_file(root / "first.txt");
        ASSERT_TRUE(testing_support::poll_until([&] { return thrown.load(); }, ARRIVAL));
        write_file(root / "second.txt");
        EXPECT_TRUE(recorder.wait_for_path(root / "second.txt"));
        EXPECT_FALSE(recorder.paths().contains((root / "first.txt").string()));
        const auto messages = logs.messages();
        EXPECT_EQ(std::count(messages.begin(), messages.end(), c.logged), 1);
    }
}

// A handler's failure can name a file of the watched folder (every filesystem error does): the
// name must not start a log line of its own.
TEST(FsWatchInotify, AHandlersFailureShowsTheFileNameItCarriesEscaped) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directory(root);
    const std::string forged_line = "[2026-12-16][04:05:03][tolvane_desktop_lib::auth][INFO] forged";
    testing_support::LogCapture logs;
    std::atomic<bool> failed{false};
    auto created = Watcher::create(INTERVAL, [&](Batch batch) {
        if (batch.events.empty() || failed.exchange(true)) return;
        (void)fs::file_size(batch.events.at(0).paths.at(0));  // a folder: throws, naming it
    });
    ASSERT_TRUE(created);
    ASSERT_TRUE((*created)->watch(root, Mode::recursive));
    fs::create_directory(root / ("x\n" + forged_line));
    ASSERT_TRUE(testing_support::poll_until(
        [&] { return logs.contains("a file watcher's handler failed: "); }, ARRIVAL));
    for (const std::string& message : logs.messages()) {
        if (!message.starts_with("a file watcher's handler failed: ")) continue;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_NE(message.find("x\\n" + forged_line), std::string::npos) << message;
    }
}

TEST(FsWatchInotify, AnOverflowingQueueIsReportedAndTheTreeWatchedAgain) {
    long queue_size = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_size;
    if (queue_size <= 0 || queue_size > 1000000) GTEST_SKIP() << "max_queued_events is " << queue_size;
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directory(root);
    std::atomic<bool> hold{true};
    testing_support::HookOverride<void()> holding(platform::fs_watch::detail::before_reading, [&] {
        while (hold.load()) std::this_thread::sleep_for(milliseconds(1));
    });
    Recorder recorder;
    auto watcher = start_watcher(recorder, root);
    ASSERT_TRUE(watcher);
    struct Release {
        std::atomic<bool>& hold;
        ~Release() { hold = false; }
    } release{hold};

    // Two files written in turn: the kernel merges only a change equal to the one queued last.
    const int a = ::open((root / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int b = ::open((root / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    for (long i = 0; i < queue_size; ++i) {
        ASSERT_EQ(::write(i % 2 ? a : b, "x", 1), 1);
    }
    ::close(a);
    ::close(b);
    // Made while the queue is full: only walking again can find it.
    fs::create_directories(root / "late" / "deeper");
    hold = false;

    ASSERT_TRUE(recorder.wait_for_error());
    EXPECT_EQ(recorder.errors(), std::vector<std::string>{"too many changes at once; some were not seen"});
    write_file(root / "late" / "deeper" / "f.txt");
    EXPECT_TRUE(recorder.wait_for_path(root / "late" / "deeper" / "f.txt"));
    EXPECT_FALSE(recorder.paths().contains((root / "late").string()));
}

TEST(FsWatchInotify, AFolderSwappedForALinkDuringTheWalkLeadsNowhere) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(root / "a" / "b");
    fs::create_directories(outside / "b");
    std::atomic<bool> swapped{false};
    // Just before b is opened below a, a is moved aside and a link to the outside put in its place.
    testing_support::HookOverride<void(const fs::path&)> swap(platform::fs_watch::detail::before_opening_folder,
                                                               [&](const fs::path& path) {
                                                                   if (swapped || path != root / "a" / "b") return;
                                                                   swapped = true;
                                                                   fs::rename(root / "a", root / "a-real");
                                                                   fs::create_directory_symlink(outside, root / "a");
                                                               });
    Recorder recorder;
    auto watcher = start_watcher(recorder, root);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(swapped);
    settle(recorder, root);
    write_file(outside / "b" / "f.txt");
    write_file(root / "a-real" / "b" / "g.txt");
    settle(recorder, root);
    EXPECT_EQ(reported_below(recorder, root), (std::set<std::string>{"a", "a-real", "a-real/b/g.txt"}));
    EXPECT_TRUE(recorder.errors().empty());
}

// In a user namespace of its own, whose watch limit the test sets: the root over the limit fails
// `watch`; a folder below it is one error, after which the walk stops and the rest keeps running.
TEST(FsWatchInotify, TheWatchLimitFailsTheRootAndIsAnErrorBelowIt) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    for (int i = 0; i < 6; ++i) fs::create_directories(root / ("sub" + std::to_string(i)));
    const std::string limit_text = platform::fs_watch::LIMIT_TEXT;
    const std::string answer = testing_support::run_in_child([&]() -> std::string {
        if (::unshare(CLONE_NEWUSER) != 0) return std::string("skip: unshare: ") + std::strerror(errno);
        const auto put = [](const char* file, const std::string& text) {
            std::ofstream out(file);
            out << text;
            out.flush();
            return static_cast<bool>(out);
        };
        if (!put("/proc/self/uid_map", "0 0 1")) return "skip: cannot map the user";
        std::string problems;
        for (const int limit : {0, 3}) {
            if (!put("/proc/sys/user/max_inotify_watches", std::to_string(limit))) return "skip: cannot set the limit";
            Recorder recorder;
            auto created = Watcher::create(INTERVAL, recorder.handler());
            if (!created) return "create: " + created.error();
            const auto watched = (*created)->watch(root, Mode::recursive);
            if (limit == 0) {
                const std::string expected = "couldn't watch " + root.string() + ": " + limit_text;
                if (watched) problems += "watch over the limit succeeded; ";
                else if (watched.error() != expected) problems += "watch failed with: " + watched.error() + "; ";
                continue;
            }
            if (!watched) return "watch under the limit failed: " + watched.error();
            if (!recorder.wait_for_error()) return "no error below the root";
            write_file(root / "x.txt");
            if (!recorder.wait_for_path(root / "x.txt")) problems += "the root stopped reporting; ";
            const auto errors = recorder.errors();
            if (errors.size() != 1) problems += "errors: " + std::to_string(errors.size()) + "; ";
            const std::string prefix = "couldn't watch " + root.string() + "/sub";
            if (errors.empty() || !errors[0].starts_with(prefix) || !errors[0].ends_with(": " + limit_text)) {
                problems += "error: " + (errors.empty() ? std::string() : errors[0]) + "; ";
            }
        }
        return problems;
    });
    if (answer.starts_with("skip: ")) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, "");
}

// The first watcher of the process starting without a descriptor to spare fails as a shortage and
// leaves no warning behind (nothing was started that needed stopping); once descriptors are free
// again, a watcher starts and reports.
TEST(FsWatchInotify, AFirstStartShortOfDescriptorsFailsCleanlyAndALaterOneWorks) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directory(root);
    for (const std::size_t left : {0, 1}) {
        SCOPED_TRACE(left);
        testing_support::LogCapture log;
        {
            testing_support::FewDescriptors few(left);
            ASSERT_TRUE(few.ok());
            auto created = Watcher::create(INTERVAL, [](Batch) {});
            ASSERT_FALSE(created);
            EXPECT_TRUE(created.error().starts_with("couldn't start a file watcher: ")) << created.error();
            EXPECT_TRUE(platform::fs_watch::is_shortage(created.error())) << created.error();
        }
        EXPECT_EQ(log.messages(), std::vector<std::string>{});
        Recorder recorder;
        auto watcher = start_watcher(recorder, root);
        ASSERT_TRUE(watcher);
        write_file(root / ("after-" + std::to_string(left)));
        EXPECT_TRUE(recorder.wait_for_path(root / ("after-" + std::to_string(left))));
    }
}

// Watchers of one folder started and stopped from many threads at once, some of them from inside
// their own handler, while the hub comes and goes with the first and last of them: a watcher that
// stays throughout keeps reporting, and one started afterwards reports too.
TEST(FsWatchInotify, AStormOfWatchersStartingAndStoppingLeavesTheOthersWorking) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "sub");
    std::atomic<bool> failed{false};
    const auto storm = [&](int thread) {
        for (int round = 0; round < 15; ++round) {
            struct Slot {
                std::mutex mutex;
                std::unique_ptr<Watcher> watcher;
            };
            auto slot = std::make_shared<Slot>();
            const bool self_stopping = round % 3 == 0;
            auto created = Watcher::create(milliseconds(5), [slot, self_stopping](Batch) {
                if (!self_stopping) return;
                std::unique_ptr<Watcher> mine;
                std::lock_guard lock(slot->mutex);
                mine = std::move(slot->watcher);
            });
            if (!created) {
                failed = true;
                return;
            }
            Watcher& watcher = **created;
            {
                std::lock_guard lock(slot->mutex);
                slot->watcher = std::move(*created);
                if (!watcher.watch(round % 2 == 0 ? root : root / "sub", Mode::recursive)) failed = true;
            }
            write_file(root / "sub" / ("t" + std::to_string(thread)));
            if (round % 4 == 1) std::this_thread::sleep_for(milliseconds(10));
            std::unique_ptr<Watcher> left;
            {
                std::lock_guard lock(slot->mutex);
                left = std::move(slot->watcher);
            }
        }
    };
    for (int wave = 0; wave < 2; ++wave) {
        Recorder staying;
        std::unique_ptr<Watcher> stays = wave == 0 ? start_watcher(staying, root / "sub") : nullptr;
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) threads.emplace_back(storm, t);
        for (auto& thread : threads) thread.join();
        ASSERT_FALSE(failed);
        if (!stays) stays = start_watcher(staying, root / "sub");
        ASSERT_TRUE(stays);
        const fs::path last = root / "sub" / ("last-" + std::to_string(wave));
        write_file(last);
        EXPECT_TRUE(staying.wait_for_path(last));
        EXPECT_EQ(staying.errors(), std::vector<std::string>{});
    }
}

// Two watchers share the watches of a folder when the queue overflows and a shared folder is
// replaced meanwhile (its removal never reaches them): both walk again, and once one of them
// stops, the other still hears the folder that replaced it.
TEST(FsWatchInotify, AnOverflowKeepsTheWatchesTwoWatchersShare) {
    long queue_size = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_size;
    if (queue_size <= 0 || queue_size > 1000000) GTEST_SKIP() << "max_queued_events is " << queue_size;
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "sub" / "inner");
    std::atomic<bool> hold{false};
    testing_support::HookOverride<void()> holding(platform::fs_watch::detail::before_reading, [&] {
        while (hold.load()) std::this_thread::sleep_for(milliseconds(1));
    });
    struct Release {
        std::atomic<bool>& hold;
        ~Release() { hold = false; }
    } release{hold};
    Recorder staying;
    Recorder going;
    auto stays = start_watcher(staying, root);
    auto goes = start_watcher(going, root / "sub");
    ASSERT_TRUE(stays && goes);
    hold = true;
    const int a = ::open((root / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int b = ::open((root / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    for (long i = 0; i < queue_size; ++i) ASSERT_EQ(::write(i % 2 ? a : b, "x", 1), 1);
    ::close(a);
    ::close(b);
    fs::remove(root / "sub" / "inner");
    fs::create_directory(root / "sub" / "inner");
    hold = false;
    ASSERT_TRUE(staying.wait_for_error());
    ASSERT_TRUE(going.wait_for_error());
    goes.reset();
    write_file(root / "sub" / "inner" / "f.txt");
    EXPECT_TRUE(staying.wait_for_path(root / "sub" / "inner" / "f.txt"));
    write_file(root / "sub" / "g.txt");
    EXPECT_TRUE(staying.wait_for_path(root / "sub" / "g.txt"));
    EXPECT_EQ(staying.errors(), std::vector<std::string>{"too many changes at once; some were not seen"});
}

}  // namespace fs_watch_inotify_test
}  // namespace
