// A tool install killed while its folder is replaced. Where the file system exchanges two folders
// in one step, the tool's name always holds a whole install; where it cannot (exFAT through FUSE,
// whose rename answers EINVAL to RENAME_EXCHANGE), a kill between the two renames leaves the name
// missing beside the whole previous install, and the next install or the next start puts that one
// back and removes what the killed install left. The installs run in forked children; the kill
// comes from the publish's seams, after the real step.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/test_archives.h"
#include "machine/machine.h"
#include "platform/held_folder.h"
#include "runtime/publish.h"
#include "runtime/unpack.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/odd_folder.h"
#include "support/temp_home.h"

namespace {
namespace interrupted_publish_test {

namespace fs = std::filesystem;

// Runs `body` in a forked child; answers its wait status.
int in_child(const std::function<void()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return status;
}

// "git <version>" when the folder holds that whole install, "missing" when there is none.
std::string installed(const fs::path& install) {
    if (!fs::exists(install)) return "missing";
    const std::string program = testing_support::read_file(install / "bin" / "git");
    const auto at = program.find("git ");
    const std::string readme = testing_support::read_file(install / "share" / "data" / "README");
    if (at == std::string::npos || readme.empty()) return "partial";
    return program.substr(at, program.find_first_of("'\"\n", at) - at);
}

// The hidden siblings beside the install folder.
std::vector<std::string> siblings(const fs::path& install) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install.parent_path()))
        if (e.path().filename().string().starts_with(".git.")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Installs git 2.0.0 over git 1.0.0 in a child that is killed right after the publish's
// `kill_at`-th step (the exchange, or a rename) was really made.
int kill_at_step(const fs::path& install, int kill_at) {
    return in_child([&] {
        int steps = 0;
        const auto after = [&](std::error_code done) {
            if (!done && ++steps == kill_at) ::kill(::getpid(), SIGKILL);
            return done;
        };
        runtime::publish_swap.set(
            [&](const fs::path& staging, const fs::path& dir) { return after(platform::exchange_paths(staging, dir)); });
        runtime::publish_rename.set([&](const fs::path& from, const fs::path& to) {
            std::error_code ec;
            fs::rename(from, to, ec);
            return after(ec);
        });
        (void)runtime::extract_tree(testing_support::tool_archive("git", "git", "2.0.0"), install);
    });
}

class InterruptedPublish : public ::testing::Test {
protected:
    // The app's data folder on a folder of the given kind, git 1.0.0 installed in its tools folder.
    fs::path install_on(bool exfat) {
        if (exfat) {
            std::string why;
            odd_ = testing_support::CaseFoldingFolder::mount(home_.root(), why);
            if (!odd_) {
                ADD_FAILURE() << "no exFAT folder: " << why;
                return {};
            }
            data_.emplace("XDG_DATA_HOME", (odd_->root() / "data").string());
        }
        auto tools = machine::tools_dir();
        EXPECT_TRUE(tools.ok());
        const fs::path install = *tools / "git";
        EXPECT_TRUE(runtime::extract_tree(testing_support::tool_archive("git", "git", "1.0.0"), install).ok());
        return install;
    }

    testing_support::TempHome home_;
    std::unique_ptr<testing_support::CaseFoldingFolder> odd_;
    std::optional<testing_support::ScopedEnv> data_;
};

TEST_F(InterruptedPublish, AKillWhileTheFolderIsReplacedLeavesAWholeInstallOrOneTheNextStartPutsBack) {
    const struct {
        const char* name;
        bool exfat;
        int kill_at;
        const char* after_kill;  // what the tool's name holds right after the kill
        const char* after_start;  // and after the next start's repair
    } cases[] = {
        {"exchanged in one step", false, 1, "git 2.0.0", "git 2.0.0"},
        {"exFAT: after setting the previous install aside", true, 1, "missing", "git 1.0.0"},
        {"exFAT: after putting the new one in place", true, 2, "git 2.0.0", "git 2.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path install = install_on(c.exfat);
        if (install.empty()) return;
        const int status = kill_at_step(install, c.kill_at);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(installed(install), c.after_kill);
        EXPECT_FALSE(siblings(install).empty());

        testing_support::LogCapture log(logging::Level::info);
        runtime::put_back_interrupted_installs();
        EXPECT_EQ(installed(install), c.after_start);
        EXPECT_EQ(siblings(install), std::vector<std::string>{});
        EXPECT_TRUE(log.contains(", left by an interrupted install")) << testing::PrintToString(log.messages());
        data_.reset();
        odd_.reset();
    }
}

// The next install repairs first: even one that then fails leaves the previous install in place,
// and one that succeeds leaves nothing of the killed one beside the folder.
TEST_F(InterruptedPublish, TheNextInstallPutsThePreviousOneBackBeforeItsOwnWork) {
    const fs::path install = install_on(true);
    if (install.empty()) return;
    const int status = kill_at_step(install, 1);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(installed(install), "missing");

    const auto broken = runtime::extract_tree("not an archive", install);
    ASSERT_FALSE(broken.ok());
    EXPECT_TRUE(broken.error().starts_with("extract: ")) << broken.error();
    EXPECT_EQ(installed(install), "git 1.0.0");

    ASSERT_TRUE(runtime::extract_tree(testing_support::tool_archive("git", "git", "3.0.0"), install).ok());
    EXPECT_EQ(installed(install), "git 3.0.0");
    EXPECT_EQ(siblings(install), std::vector<std::string>{});
}

// What a live install holds is never taken: its staging folder and the previous install it set
// aside stay while another repair runs, and a name that is no install's sibling is left alone.
TEST_F(InterruptedPublish, TheRepairLeavesWhatALiveInstallHoldsAndOtherNamesAlone) {
    const fs::path install = install_on(false);
    const fs::path parent = install.parent_path();
    const fs::path live_old = parent / ".git.old.4000001";
    const fs::path live_tmp = parent / ".git.tmp.4000001";
    const fs::path other = parent / ".git.backup.1";
    const fs::path linked = parent / ".git.old.4000002";
    fs::create_directories(other);
    fs::create_directory_symlink(install, linked);
    fs::rename(install, live_old);
    {
        auto held_old = platform::hold_folder(live_old);
        auto held_tmp = platform::make_held_folder(live_tmp);
        ASSERT_TRUE(held_old.ok() && held_tmp.ok());
        runtime::put_back_interrupted_installs();
        EXPECT_EQ(installed(install), "missing");
        EXPECT_EQ(siblings(install), (std::vector<std::string>{".git.backup.1", ".git.old.4000001",
                                                               ".git.old.4000002", ".git.tmp.4000001"}));
    }
    // The holder is gone (a killed install): the set-aside install comes back, the rest goes.
    runtime::put_back_interrupted_installs();
    EXPECT_EQ(installed(install), "git 1.0.0");
    EXPECT_EQ(siblings(install), (std::vector<std::string>{".git.backup.1", ".git.old.4000002"}));
    EXPECT_TRUE(fs::is_symlink(linked));
}

}  // namespace interrupted_publish_test
}  // namespace
