// The "fs" plugin: its five commands, and the scope that keeps them inside the app's own folders
// whatever the path says (".." and links included).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call_helpers.h"
#include "config/access_table.h"
#include "platform/dirfd.h"
#include "platform/folders.h"
#include "platform/fs_plugin.h"
#include "platform/plugins.h"
#include "platform_fixture.h"
#include "support/as_nobody.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using platform::Json;
using testing_support::call_and_wait;
using testing_support::LoopThread;

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class FsPlugin : public testing_support::PlatformTest {
protected:
    void SetUp() override {
        // The data folder in its default place, ~/.local/share/com.tolvane.desktop, so that
        // "<data>/../../../.bashrc" is the user's own ~/.bashrc.
        ::unsetenv("XDG_DATA_HOME");
        data = platform::app_data_dir();
        ASSERT_EQ(data, home.home() / ".local/share/com.tolvane.desktop");
        fs::create_directories(data);
        fs::create_directories(platform::log_dir());
        write_file(home.home() / ".bashrc", "export SECRET=1\n");
        loop = std::make_unique<LoopThread>();
        ASSERT_TRUE(loop->ready());
        ASSERT_TRUE(platform::add_fs_plugin());
    }
    void TearDown() override {
        loop.reset();
        platform::remove_plugin("fs");
        PlatformTest::TearDown();
    }

    static testing_support::CallAnswer fs_call(const std::string& command, const std::string& path) {
        return call_and_wait("plugin:fs|" + command, Json{{"path", path}});
    }

    testing_support::TempHome home;
    fs::path data;
    std::unique_ptr<LoopThread> loop;
};

TEST_F(FsPlugin, ReadsWithinTheAppsFolders) {
    const fs::path deep = platform::config_dir() / "one" / "two" / "notes.txt";
    write_file(deep, "hello \xff");
    auto text = fs_call("read_text_file", deep.string());
    EXPECT_TRUE(text.ok) << text.value;
    EXPECT_EQ(text.value, "hello \xEF\xBF\xBD");  // not UTF-8: replaced, as a page decodes it

    auto bytes = fs_call("read_file", deep.string());
    EXPECT_TRUE(bytes.ok) << bytes.value;
    EXPECT_EQ(bytes.value, (Json{104, 101, 108, 108, 111, 32, 255}));

    // The log folder itself, by its bare entry.
    write_file(platform::log_dir() / "tolvane.log", "line\n");
    auto listed = fs_call("read_dir", platform::log_dir().string());
    EXPECT_TRUE(listed.ok) << listed.value;
    EXPECT_EQ(listed.value, (Json{{{"name", "tolvane.log"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}}}));

    const fs::path cache_file = platform::cache_dir() / "img" / "a.png";
    write_file(cache_file, "png");
    EXPECT_EQ(fs_call("exists", cache_file.string()).value, true);
    EXPECT_EQ(fs_call("exists", (platform::cache_dir() / "missing").string()).value, false);

    const fs::path made = data / "made";
    auto mkdir = fs_call("mkdir", made.string());
    EXPECT_TRUE(mkdir.ok) << mkdir.value;
    EXPECT_EQ(mkdir.value, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto again = fs_call("mkdir", made.string());
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value, "cannot create " + made.string() + ": File exists");

    auto missing = fs_call("read_text_file", (data / "nope.txt").string());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "cannot read " + (data / "nope.txt").string() + ": No such file or directory");
}

TEST_F(FsPlugin, PathsOutsideTheFoldersAreForbiddenHoweverTheyAreSpelled) {
    fs::create_symlink(home.home() / ".bashrc", data / "link");
    fs::create_symlink(home.home(), data / "homelink");
    fs::create_symlink("/proc/self/root", data / "root");
    // A sibling whose name begins with the data folder's name is not inside it.
    const fs::path sibling = data.parent_path() / "com.tolvane.desktop-evil" / "x.txt";
    write_file(sibling, "x");

    const std::vector<std::string> forbidden = {
        (home.home() / ".bashrc").string(),
        data.string() + "/../../../.bashrc",
        (data / "link").string(),
        (data / "homelink" / ".bashrc").string(),
        (data / "homelink").string() + "/../home/.bashrc",
        (data / "root").string() + (home.home() / ".bashrc").string(),
        (data / "root").string(),
        sibling.string(),
        (sibling.parent_path() / "made").string(),
        data.string() + "/missing/../../../../.bashrc",
        "relative/notes.txt",
        ".bashrc",
        "",
        "/",
    };
    for (const std::string& path : forbidden) {
        for (const char* command : {"read_text_file", "read_file", "exists", "read_dir", "mkdir"}) {
            auto refused = fs_call(command, path);
            EXPECT_FALSE(refused.ok) << command << " " << path;
            EXPECT_EQ(refused.value, "forbidden path: " + path) << command;
        }
    }
    EXPECT_FALSE(fs::exists(sibling.parent_path() / "made"));
}

TEST_F(FsPlugin, ALinkThatStaysInsideAndDotsThatStayInsideAreAllowed) {
    write_file(data / "real" / "a.txt", "inside");
    fs::create_symlink(data / "real", data / "alias");
    for (const std::string& path : {(data / "alias" / "a.txt").string(), data.string() + "/real/../real/./a.txt"}) {
        auto read = fs_call("read_text_file", path);
        EXPECT_TRUE(read.ok) << path << ": " << read.value;
        EXPECT_EQ(read.value, "inside");
    }
}

TEST_F(FsPlugin, ArgumentsAreReadWithTheCommandLayersTexts) {
    auto missing = call_and_wait("plugin:fs|exists", Json::object());
    EXPECT_EQ(missing.value, "command plugin:fs|exists missing required key path");
    auto wrong = call_and_wait("plugin:fs|exists", Json{{"path", 7}});
    EXPECT_EQ(wrong.value, "invalid args `path` for command `plugin:fs|exists`: invalid type: integer `7`, expected a string");
    // Granted but not served here.
    auto lines = call_and_wait("plugin:fs|read_text_file_lines", Json{{"path", (data / "x").string()}});
    EXPECT_EQ(lines.value, "Command plugin:fs|read_text_file_lines not found");
}

// A page's JSON may carry "\u0000"; the system calls would stop there, so the command would work
// on a shorter path than the one the scope judged.
TEST_F(FsPlugin, APathHoldingANulIsRefusedWhole) {
    const fs::path outside = home.home() / "outside";
    const fs::path bashrc = home.home() / ".bashrc";
    // "<outside>\0/../../..<data>" resolves, as text, into the data folder.
    const fs::path home_folder = home.home();
    std::string up;
    for (auto it = home_folder.begin(); it != home_folder.end(); ++it) up += "/..";
    const std::string nul(1, '\0');
    const struct {
        std::string path, shown;
    } cases[] = {
        {outside.string() + nul + up + data.string(), outside.string() + "\\u0000" + up + data.string()},
        {bashrc.string() + nul + up + data.string(), bashrc.string() + "\\u0000" + up + data.string()},
        {data.string() + "/a" + nul, data.string() + "/a\\u0000"},
    };
    for (const auto& c : cases) {
        for (const char* command : {"mkdir", "exists", "read_text_file", "read_file", "read_dir"}) {
            SCOPED_TRACE(std::string(command) + " " + c.shown);
            auto refused = fs_call(command, c.path);
            EXPECT_FALSE(refused.ok);
            EXPECT_EQ(refused.value, "forbidden path: " + c.shown);
        }
    }
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(data / "a"));
}

// The kernel's beneath-resolution, or the descriptor walk that stands in for it on older kernels.
enum class Opening { kernel, walk };

class WalkBeneath {
public:
    explicit WalkBeneath(Opening opening) { platform::detail::walk_beneath_always(opening == Opening::walk); }
    ~WalkBeneath() { platform::detail::walk_beneath_always(false); }
    WalkBeneath(const WalkBeneath&) = delete;
    WalkBeneath& operator=(const WalkBeneath&) = delete;
};

// A link in the data folder flips between an inside file and an outside one while the page reads
// through it: whatever the timing, the outside file never comes back.
TEST_F(FsPlugin, ALinkSwappedDuringReadsNeverYieldsTheOutsideFile) {
    const fs::path inside = data / "inside.txt";
    const fs::path outside = home.home() / "outside.txt";
    write_file(inside, "inside");
    write_file(outside, "outside");
    const fs::path flip = data / "flip";
    fs::create_symlink(inside, flip);

    for (Opening opening : {Opening::kernel, Opening::walk}) {
        SCOPED_TRACE(opening == Opening::kernel ? "kernel" : "walk");
        WalkBeneath mode(opening);
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            for (bool out = true; !stop.load(); out = !out) {
                const fs::path next = data / (out ? "next-out" : "next-in");
                if (::symlink((out ? outside : inside).c_str(), next.c_str()) == 0) ::rename(next.c_str(), flip.c_str());
            }
        });
        int outside_reads = 0, inside_reads = 0;
        for (int i = 0; i < 3000; ++i) {
            auto read = fs_call("read_text_file", flip.string());
            if (read.ok && read.value == "outside") ++outside_reads;
            if (read.ok && read.value == "inside") ++inside_reads;
        }
        stop = true;
        swapper.join();
        EXPECT_EQ(outside_reads, 0);
        EXPECT_GT(inside_reads, 0);
    }
}

// What the check resolved is opened as it stands: a folder a hundred levels down, and a link
// inside that points inside, in both ways of opening.
TEST_F(FsPlugin, DeepPathsAndInsideLinksOpenEitherWay) {
    fs::path deep = data;
    for (int i = 0; i < 100; ++i) deep /= "d" + std::to_string(i);
    write_file(deep / "leaf.txt", "deep");
    fs::create_symlink(deep, data / "shortcut");
    for (Opening opening : {Opening::kernel, Opening::walk}) {
        SCOPED_TRACE(opening == Opening::kernel ? "kernel" : "walk");
        WalkBeneath mode(opening);
        for (const fs::path& path : {deep / "leaf.txt", data / "shortcut" / "leaf.txt"}) {
            auto read = fs_call("read_text_file", path.string());
            EXPECT_TRUE(read.ok) << read.value;
            EXPECT_EQ(read.value, "deep");
        }
        EXPECT_EQ(fs_call("exists", (data / "shortcut").string()).value, true);
        const std::string made = "made-" + std::string(opening == Opening::kernel ? "k" : "w");
        EXPECT_EQ(fs_call("mkdir", (data / "shortcut" / made).string()).value, nullptr);
        EXPECT_TRUE(fs::is_directory(deep / made));
    }
}

// A listing shows what a link stands for only when the scope admits its target: a link to a file
// outside the folders is neither a file nor a folder to the page.
TEST_F(FsPlugin, AListingDoesNotLookThroughALinkThatLeavesTheFolders) {
    fs::create_directories(data / "list" / "real");
    fs::create_symlink(home.home() / ".bashrc", data / "list" / "out");
    fs::create_symlink(data / "list" / "real", data / "list" / "in");
    auto listed = fs_call("read_dir", (data / "list").string());
    ASSERT_TRUE(listed.ok) << listed.value;
    EXPECT_EQ(listed.value, (Json{{{"name", "in"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", true}},
                                  {{"name", "out"}, {"isDirectory", false}, {"isFile", false}, {"isSymlink", true}},
                                  {{"name", "real"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", false}}}));
}

// Opening a FIFO for reading waits for a writer; the command answers at once instead.
TEST_F(FsPlugin, AFifoIsRefusedInsteadOfWaitedOn) {
    const fs::path fifo = data / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const char* command : {"read_text_file", "read_file"}) {
        SCOPED_TRACE(command);
        std::optional<testing_support::CallAnswer> read;
        try {
            read = fs_call(command, fifo.string());
        } catch (const std::exception& e) {
            // Let the blocked reader go so the process can end.
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
            FAIL() << e.what();
        }
        EXPECT_FALSE(read->ok);
        EXPECT_EQ(read->value, "cannot read " + fifo.string() + ": not a regular file");
    }
}

// The readers answer a whole file at once; one past the cap is refused before anything is read
// (a sparse file, so the test itself writes nothing).
TEST_F(FsPlugin, AFileOverTheReadCapIsRefusedUnread) {
    const fs::path big = data / "big.bin";
    write_file(big, "");
    fs::resize_file(big, (std::uintmax_t(256) << 20) + 1);
    for (const char* command : {"read_text_file", "read_file"}) {
        SCOPED_TRACE(command);
        auto read = fs_call(command, big.string());
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.value, "cannot read " + big.string() +
                                  ": the file is larger than 256 MiB, the most a page reads at once; nothing was read");
    }
}

// A folder the app may pass through but not list (mode 0100), and one it may add to but not list
// (0300): the system lets the app read the file in the first and make a folder in the second, and
// so does the page, in both ways of opening. Root passes every permission check, so as root the
// case runs again as nobody.
TEST_F(FsPlugin, AFolderThatCanBeSearchedButNotListedIsPassedThroughEitherWay) {
    if (::geteuid() == 0) {
        auto run = testing_support::rerun_as_nobody("FsPlugin.AFolderThatCanBeSearchedButNotListedIsPassedThroughEitherWay", {});
        ASSERT_TRUE(run) << run.error();
        EXPECT_TRUE(run->status.success()) << run->out << run->err;
        return;
    }
    write_file(data / "pass" / "notes.txt", "inside");
    fs::create_directories(data / "drop");
    ASSERT_EQ(::chmod((data / "pass").c_str(), 0100), 0);
    ASSERT_EQ(::chmod((data / "drop").c_str(), 0300), 0);
    for (Opening opening : {Opening::kernel, Opening::walk}) {
        SCOPED_TRACE(opening == Opening::kernel ? "kernel" : "walk");
        WalkBeneath mode(opening);
        auto read = fs_call("read_text_file", (data / "pass" / "notes.txt").string());
        EXPECT_TRUE(read.ok) << read.value;
        EXPECT_EQ(read.value, "inside");
        const fs::path made = data / "drop" / (opening == Opening::kernel ? "k" : "w");
        auto mkdir = fs_call("mkdir", made.string());
        EXPECT_TRUE(mkdir.ok) << mkdir.value;
        EXPECT_EQ(mkdir.value, nullptr);
        EXPECT_EQ(fs_call("exists", made.string()).value, true);
    }
    ::chmod((data / "pass").c_str(), 0700);
    ::chmod((data / "drop").c_str(), 0700);
}

TEST(FsScope, EachFolderVariableNamesTheAppsFolder) {
    testing_support::TempHome home;
    EXPECT_EQ(platform::scope_folder("$APPCONFIG"), platform::config_dir());
    EXPECT_EQ(platform::scope_folder("$APPDATA"), platform::app_data_dir());
    EXPECT_EQ(platform::scope_folder("$APPLOCALDATA"), platform::app_data_dir());
    EXPECT_EQ(platform::scope_folder("$APPCACHE"), platform::cache_dir());
    EXPECT_EQ(platform::scope_folder("$APPLOG"), platform::log_dir());
    EXPECT_EQ(platform::scope_folder("$HOME"), fs::path());

    // The folders need not exist yet; a path below one that does not exist is still judged.
    const auto& table = config::access_table();
    auto below = platform::admit_fs_path(table, (platform::cache_dir() / "a" / "b").string());
    ASSERT_TRUE(below) << below.error();
    EXPECT_EQ(*below, platform::cache_dir() / "a" / "b");
    EXPECT_FALSE(platform::admit_fs_path(table, platform::cache_dir().parent_path().string()));
}

}  // namespace
