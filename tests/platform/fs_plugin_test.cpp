// The "fs" plugin: its five commands, and the scope that keeps them inside the app's own folders
// whatever the path says (".." and links included).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "call_helpers.h"
#include "config/access_table.h"
#include "platform/folders.h"
#include "platform/fs_plugin.h"
#include "platform/plugins.h"
#include "platform_fixture.h"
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
    // A sibling whose name begins with the data folder's name is not inside it.
    const fs::path sibling = data.parent_path() / "com.tolvane.desktop-evil" / "x.txt";
    write_file(sibling, "x");

    const std::vector<std::string> forbidden = {
        (home.home() / ".bashrc").string(),
        data.string() + "/../../../.bashrc",
        (data / "link").string(),
        (data / "homelink" / ".bashrc").string(),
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
