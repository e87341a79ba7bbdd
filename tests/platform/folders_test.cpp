// The app's folders from the XDG variables, and private folders.
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "support/temp_home.h"

namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::TempHome;

// Sets or unsets environment variables for one scope (on top of TempHome's).
class EnvScope {
public:
    void set(const char* name, std::optional<std::string> value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvScope() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

mode_t folder_mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(Folders, FollowTheXdgVariables) {
    TempHome home;
    EXPECT_EQ(platform::app_data_dir(), home.data_home() / "com.tolvane.desktop");
    EXPECT_EQ(platform::config_dir(), platform::app_data_dir());
    EXPECT_EQ(platform::log_dir(), home.data_home() / "com.tolvane.desktop" / "logs");
    EXPECT_EQ(platform::cache_dir(), home.cache_home() / "com.tolvane.desktop");
    EXPECT_EQ(platform::runtime_dir(), home.runtime_dir() / "tolvane");
}

TEST(Folders, FallBackBelowHomeWhenUnsetOrRelative) {
    TempHome home;
    EnvScope env;
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("XDG_CACHE_HOME", "relative/cache");  // not absolute: ignored
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    env.set("TMPDIR", home.root().string());
    EXPECT_EQ(platform::app_data_dir(), home.home() / ".local/share/com.tolvane.desktop");
    EXPECT_EQ(platform::log_dir(), home.home() / ".local/share/com.tolvane.desktop/logs");
    EXPECT_EQ(platform::cache_dir(), home.home() / ".cache/com.tolvane.desktop");
    EXPECT_EQ(platform::runtime_dir(), home.root() / ("tolvane-" + std::to_string(::getuid())));
}

TEST(Folders, APrivateFolderIsCreatedOrMadePrivate) {
    TempDir dir;
    const mode_t saved = ::umask(0);
    const fs::path fresh = dir.path() / "a" / "b";
    const auto created = platform::ensure_private_dir(fresh);
    ::umask(saved);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(folder_mode_of(fresh), 0700u);
    EXPECT_EQ(folder_mode_of(dir.path() / "a"), 0700u);

    const fs::path open_one = dir.path() / "open";
    fs::create_directory(open_one);
    ::chmod(open_one.c_str(), 0755);
    ASSERT_TRUE(platform::ensure_private_dir(open_one));
    EXPECT_EQ(folder_mode_of(open_one), 0700u);
}

TEST(Folders, AFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    TempDir dir;
    const fs::path theirs = dir.path() / "theirs";
    fs::create_directory(theirs);
    ::chmod(theirs.c_str(), 0755);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const auto result = platform::ensure_private_dir(theirs);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), theirs.string() + " belongs to another user (uid 65534)");
    EXPECT_EQ(folder_mode_of(theirs), 0755u) << "a refused folder is left alone";
}

TEST(Folders, AFileInTheWayIsRefused) {
    TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    const auto result = platform::ensure_private_dir(dir.path() / "file");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "open " + (dir.path() / "file").string() + ": Not a directory");
}

}  // namespace
