// The app's folders from the XDG variables, and private folders.
#include "platform/folders.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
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

// The bridge's folder: what stands at the name decides, and nothing is ever done through a link.
TEST(RuntimeFolder, IsMadeOrNarrowedWhenOursAndRefusedOtherwiseWithoutChangingAnything) {
    TempDir dir;
    const fs::path ours = dir.path() / "ours";
    const fs::path target = dir.path() / "target";
    for (const fs::path& folder : {ours, target}) {
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 0755);
    }
    std::ofstream(dir.path() / "file") << "x";
    fs::create_directory_symlink(target, dir.path() / "link");
    fs::create_directory(dir.path() / "theirs");
    ::chmod((dir.path() / "theirs").c_str(), 0755);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((dir.path() / "theirs").c_str(), 65534, 65534), 0);
    }

    struct Case {
        std::string name;
        std::optional<std::string> refusal;  // none: made or kept, 0700
    };
    std::vector<Case> cases = {
        {"missing/below", std::nullopt},
        {"ours", std::nullopt},
        {"file", (dir.path() / "file").string() + " is not a folder"},
        {"link", (dir.path() / "link").string() + " is a symbolic link"},
    };
    if (root) cases.push_back({"theirs", (dir.path() / "theirs").string() + " belongs to another user (uid 65534)"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = dir.path() / c.name;
        const auto judged = platform::ensure_runtime_folder(at);
        if (!c.refusal) {
            ASSERT_TRUE(judged) << judged.error();
            EXPECT_EQ(folder_mode_of(at), 0700u);
        } else {
            ASSERT_FALSE(judged);
            EXPECT_EQ(judged.error(), *c.refusal);
        }
    }
    EXPECT_EQ(folder_mode_of(target), 0755u) << "a link's target is left alone";
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_EQ(folder_mode_of(dir.path() / "theirs"), 0755u);
}

// With no XDG_RUNTIME_DIR, a usual folder in the temporary folder that is not the user's sends the
// app and its clients to the user's own folder, and both say why in the same words.
TEST(RuntimeFolder, AFolderInTheWayIsPassedOverForTheUsersOwn) {
    TempHome home;
    EnvScope env;
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    env.set("TMPDIR", home.root().string());
    const fs::path usual = platform::runtime_dir();
    const fs::path own = home.app_data() / "bridge";

    // Missing, then made by the app: the usual folder for both.
    EXPECT_EQ(platform::find_runtime_folder().dir, usual);
    auto made = platform::prepare_runtime_folder();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->dir, usual);
    EXPECT_EQ(made->note, "");
    EXPECT_EQ(platform::find_runtime_folder().note, "");
    fs::remove(usual);

    // A link in its place (a file is judged the same way).
    fs::create_directory_symlink(home.home(), usual);
    const std::string note = usual.string() + " is a symbolic link; the command bridge uses " + own.string() + " instead";
    auto passed = platform::prepare_runtime_folder();
    ASSERT_TRUE(passed) << passed.error();
    EXPECT_EQ(passed->dir, own);
    EXPECT_EQ(passed->note, note);
    EXPECT_EQ(folder_mode_of(own), 0700u);
    const platform::RuntimeFolder found = platform::find_runtime_folder();
    EXPECT_EQ(found.dir, own);
    EXPECT_EQ(found.note, note);
}

// An instance that serves in the user's own folder keeps the launches and the clients there after
// the folder in the way is gone, so a launch does not start a second instance in the usual one.
TEST(RuntimeFolder, AnInstanceInTheUsersOwnFolderKeepsItsLaunchesAfterTheUsualFolderIsFree) {
    TempHome home;
    EnvScope env;
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    env.set("TMPDIR", home.root().string());
    const fs::path own = home.app_data() / "bridge";
    ASSERT_TRUE(platform::ensure_runtime_folder(own));
    const int lock = ::open((own / platform::BRIDGE_LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    EXPECT_EQ(platform::find_runtime_folder().dir, own);
    auto prepared = platform::prepare_runtime_folder();
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->dir, own);
    EXPECT_FALSE(fs::exists(platform::runtime_dir()));

    ::close(lock);
    EXPECT_EQ(platform::find_runtime_folder().dir, platform::runtime_dir());
}

// A data folder so deep that a socket in it would not fit a Unix socket address: the user's own
// folder is a short one with a random name in the temporary folder, made 0700, named in the data
// folder, and found again by the next start and by the clients.
TEST(RuntimeFolder, ADataFolderTooLongForASocketGetsAShortFolderOfItsOwn) {
    TempHome home;
    EnvScope env;
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    env.set("TMPDIR", home.root().string());
    const fs::path data = home.root() / std::string(100, 'd');
    env.set("XDG_DATA_HOME", data.string());
    fs::create_directories(platform::runtime_dir().parent_path());
    std::ofstream(platform::runtime_dir()) << "in the way";

    auto prepared = platform::prepare_runtime_folder();
    ASSERT_TRUE(prepared) << prepared.error();
    const fs::path short_folder = prepared->dir;
    EXPECT_EQ(short_folder.parent_path(), home.root());
    EXPECT_EQ(short_folder.filename().string().rfind("tolvane-" + std::to_string(::geteuid()) + "-", 0), 0u)
        << short_folder;
    EXPECT_LT((short_folder / platform::BRIDGE_SOCKET_NAME).native().size(), 108u);
    EXPECT_EQ(folder_mode_of(short_folder), 0700u);
    EXPECT_EQ(testing_support::read_file(platform::app_data_dir() / "bridge-folder"), short_folder.string());
    EXPECT_EQ(prepared->note, platform::runtime_dir().string() + " is not a folder; the command bridge uses " +
                                  short_folder.string() + " instead");

    auto again = platform::prepare_runtime_folder();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->dir, short_folder);
    EXPECT_EQ(platform::find_runtime_folder().dir, short_folder);

    // Gone (a cleaner of the temporary folder): the next start makes another one.
    fs::remove(short_folder);
    auto remade = platform::prepare_runtime_folder();
    ASSERT_TRUE(remade) << remade.error();
    EXPECT_NE(remade->dir, short_folder);
    EXPECT_EQ(folder_mode_of(remade->dir), 0700u);
}

// Another user of a shared temporary folder puts something at the usual folder's name and takes it
// away again, over and over. Whatever a start meets there, and whenever it goes, the start gets a
// folder: the usual one when it made it first, else the user's own.
TEST(RuntimeFolder, SomethingPutAtTheUsualNameAndTakenAwayAgainNeverFailsTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempHome home;
    EnvScope env;
    const fs::path shared = home.root() / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(home.root().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    env.set("TMPDIR", shared.string());
    const fs::path usual = platform::runtime_dir();

    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "a folder of theirs" : "a link of theirs");
        const pid_t other = ::fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            const gid_t no_groups[1] = {0};
            if (::setgroups(0, no_groups) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(1);
            for (;;) {
                if (folder) {
                    ::mkdir(usual.c_str(), 0755);
                    ::rmdir(usual.c_str());
                } else {
                    ::symlink("/nonexistent", usual.c_str());
                    ::unlink(usual.c_str());
                }
            }
        }
        std::vector<std::string> failures;
        for (int i = 0; i < 1000; ++i) {
            auto prepared = platform::prepare_runtime_folder();
            if (!prepared) {
                failures.push_back(prepared.error());
            } else if (prepared->dir == usual) {
                fs::remove(usual);  // ours: give the other user the name again
            }
        }
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
        std::error_code ec;
        fs::remove(usual, ec);
        EXPECT_EQ(failures.size(), 0u) << failures.front();
    }
}

}  // namespace
