// The uv road: the shipped (fake) uv fills the install folder through its UV_ variables; a failed
// update puts the previous install back under its stamp; a missing command leaves no folder; a uv
// that hangs is stopped at the install limit with everything it started.
#include "runtime/uv_install.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "machine/machine.h"
#include "process/process.h"
#include "runtime/install_event.h"
#include "runtime/publish.h"
#include "runtime/runtime.h"
#include "search_path/search_path.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/installer_resources.h"
#include "support/temp_home.h"

namespace {
namespace uv_install_test {

namespace fs = std::filesystem;
using runtime::InstallEvent;
using runtime::UpstreamPackage;
using testing_support::HookOverride;
using testing_support::ScopedEnv;

// The expanded search path the tests hand the road: an odd entry and an empty one, to see that it
// reaches uv unchanged.
std::string expanded_for_uv() {
    // getenv answers null when PATH is unset, and building a string from null is undefined, hence
    // the fallback to an empty text.
    const char* path = std::getenv("PATH");
    // The double colon is the empty entry; code that split and rejoined the path carelessly would
    // lose it. The real PATH follows, so programs started with this path can still find the
    // ordinary tools.
    return std::string("/opt/expanded-marker::") + (path ? path : "");
}

// Every entry under the folder, with each file's bytes, so a restored install can be compared whole.
std::string uv_tree_listing(const fs::path& root) {
    // Directory order is unspecified, so the lines are collected and sorted before joining, which
    // makes two listings comparable as strings. An existing but empty folder gives "", while a
    // missing one throws from the iterator.
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string line = fs::relative(entry.path(), root).string();
        // The test follows links, so a link to a file is listed with the bytes of its target.
        if (entry.is_regular_file()) line += " = " + testing_support::read_file(entry.path());
        entries.push_back(line);
    }
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const auto& e : entries) out += e + "\n";
    return out;
}

// Sets up a shipped fake uv, a log of its calls and a fixed search path, then drives install_uv
// through install(). The members are declared in order of need: the log path and both environment
// values are built from home_. They are destroyed in reverse, so the environment and hook
// overrides end before the temporary home does.
class UvInstall : public ::testing::Test {
protected:
    UvInstall() { testing_support::make_installer_resources(home_.root() / "resources"); }

    tolvane::Status install(const std::string& tool, const std::string& package, const std::string& bin,
                            const std::string& version) {
        // Every event is kept as its JSON line, so a test can compare exactly what was reported
        // and in which order, or that nothing was.
        runtime::EventSink sink(nullptr, tool, [this](const InstallEvent& e) { lines_.push_back(e.line()); });
        return runtime::install_uv(UpstreamPackage{tool, package, bin, version, std::nullopt}, sink);
    }
    fs::path folder(const std::string& tool) { return machine::install_dir(tool).value(); }
    std::vector<nlohmann::json> uv_calls() { return testing_support::fake_uv_calls(uv_log_); }
    // A failed start comes back as text with a "spawn: " prefix, so a comparison with the expected
    // output fails and shows the reason in one go.
    std::string run_program(const fs::path& program) {
        auto ran = process::run(process::Options{.argv = {program.string()}});
        return ran.ok() ? ran.value().out : "spawn: " + ran.error();
    }

    testing_support::TempHome home_;
    fs::path uv_log_ = home_.root() / "fake-uv.log";
    ScopedEnv resources_{"TOLVANE_RESOURCE_DIR", (home_.root() / "resources").string()};
    ScopedEnv log_{"FAKE_UV_LOG", uv_log_.string()};
    // Replaces the lookup of the expanded search path with a fixed answer. A test that needs
    // another path lays a second override over this one for its own scope.
    HookOverride<tolvane::Result<std::string>()> path_{search_path::expanded_path_off_runtime,
                                                       [] { return tolvane::Result<std::string>(expanded_for_uv()); }};
    std::vector<std::string> lines_;
};

TEST_F(UvInstall, FillsTheInstallFolderAndStampsItsCommand) {
    ASSERT_TRUE(install("gemini", "gemini", "gemini", "0.2.0").ok());
    const fs::path install = folder("gemini");

    auto stamp = runtime::parse_stamp(testing_support::read_file(runtime::stamp_path("gemini").value()));
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(stamp->version, "0.2.0");
    EXPECT_EQ(stamp->program, (install / "bin" / "gemini").string());
    EXPECT_TRUE(stamp->args.empty());
    EXPECT_TRUE(stamp->env.empty());
    // The program is run from the path in the stamp, not from a path built here, which ties the
    // stamp to something that really works.
    EXPECT_EQ(run_program(stamp->program), "gemini 0.2.0\n");

    EXPECT_FALSE(fs::exists(install / ".cache")) << "uv's cache is removed";
    EXPECT_TRUE(fs::is_directory(install / "tools" / "gemini"));
    EXPECT_TRUE(fs::is_directory(install / "python"));
    EXPECT_FALSE(fs::exists(runtime::backup_dir_for(install)));

    auto calls = uv_calls();
    // Exactly one call: the install needs no separate uv run for Python or for checking the
    // version.
    ASSERT_EQ(calls.size(), 1u);
    // The version is pinned with "==", so uv may not pick another release than the one the stamp
    // will name.
    EXPECT_EQ(calls[0]["args"], nlohmann::json::parse(R"(["tool","install","--force","gemini==0.2.0"])"));
    // Tools, commands, Python and cache are all directed below the install folder. Moving or
    // removing that one folder therefore takes the whole install with it.
    EXPECT_EQ(calls[0]["UV_TOOL_DIR"], (install / "tools").string());
    EXPECT_EQ(calls[0]["UV_TOOL_BIN_DIR"], (install / "bin").string());
    EXPECT_EQ(calls[0]["UV_PYTHON_INSTALL_DIR"], (install / "python").string());
    EXPECT_EQ(calls[0]["UV_CACHE_DIR"], (install / ".cache").string());
    EXPECT_EQ(calls[0]["UV_PYTHON_PREFERENCE"], "only-managed");
    EXPECT_EQ(calls[0]["PATH"], expanded_for_uv()) << "the expanded search path, unchanged";

    // A single event is expected, with a null total.
    EXPECT_EQ(lines_, (std::vector<std::string>{R"({"event":"downloading","data":{"received":0,"total":null}})"}));
}

TEST_F(UvInstall, AFailedUpdateKeepsThePreviousVersionRunningUnderItsStamp) {
    ASSERT_TRUE(install("gemini", "gemini", "gemini", "0.2.0").ok());
    const fs::path stamp_file = runtime::stamp_path("gemini").value();
    const std::string stamp_before = testing_support::read_file(stamp_file);
    // The listing is taken before the update and compared afterwards, so even one changed or
    // missing file in the restored install is noticed.
    const std::string tree_before = uv_tree_listing(folder("gemini"));

    // The package name "fails" makes the fake uv exit with an error. The tool id stays "gemini",
    // so the failing run works on the folder that already holds 0.2.0.
    auto result = install("gemini", "fails", "gemini", "0.3.0");
    ASSERT_FALSE(result.ok());
    const std::string prefix = "gemini: uv tool install fails==0.3.0 failed: ";
    ASSERT_EQ(result.error().rfind(prefix, 0), 0u) << result.error();
    // Uv's own explanation has to reach the caller after the prefix, not only the fact that it
    // failed.
    EXPECT_NE(result.error().find("error: Because fails==0.3.0 is unavailable"), std::string::npos) << result.error();
    EXPECT_NE(result.error().back(), '\n') << "trimmed";

    EXPECT_EQ(testing_support::read_file(stamp_file), stamp_before);
    ASSERT_TRUE(fs::is_directory(folder("gemini"))) << "the previous install is back";
    EXPECT_EQ(uv_tree_listing(folder("gemini")), tree_before);
    auto stamp = runtime::parse_stamp(stamp_before);
    EXPECT_EQ(run_program(stamp->program), "gemini 0.2.0\n");
    EXPECT_FALSE(fs::exists(runtime::backup_dir_for(folder("gemini"))));
}

// A process that has ended: gone, or a zombie waiting for whoever adopted it. Polled generously,
// as the adopting process reaps on its own time.
bool uv_sleeper_ended(const std::string& pid) {
    // 2000 tries of 10 ms give about 20 seconds before the process is taken to be still running.
    for (int tries = 0; tries < 2000; ++tries) {
        std::ifstream in("/proc/" + pid + "/stat");
        std::string stat;
        // No readable line means there is no such process any more, as its /proc entry is gone.
        if (!std::getline(in, stat)) return true;
        // The line has the form "123 (sleep) S 1 ...", and the name in brackets may itself hold
        // spaces or brackets. Searching for the last ") " finds the true end of the name; the
        // state letter is two characters on, here S.
        const auto close = stat.rfind(") ");
        // Z is a zombie and X a dead process: neither runs any more, although the entry still
        // exists.
        if (close != std::string::npos && (stat[close + 2] == 'Z' || stat[close + 2] == 'X')) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The fake uv's first helper on its search path is a `sed` that never ends: uv hangs. The update
// fails as timed out, the sleeping helper is stopped with uv's group, and the previous install
// runs on under its stamp.
TEST_F(UvInstall, AHangingUvIsStoppedAtTheLimitAndThePreviousInstallStays) {
    ASSERT_TRUE(install("gemini", "gemini", "gemini", "0.2.0").ok());
    const std::string stamp_before = testing_support::read_file(runtime::stamp_path("gemini").value());
    const std::string tree_before = uv_tree_listing(folder("gemini"));

    const fs::path hang = home_.root() / "hanging-bin";
    const fs::path sleeper_pid = home_.root() / "sleeper.pid";
    // exec keeps the process id, so the number written by the shell is that of the sleep itself.
    // The 60 seconds outlast the 2 second limit plus the 20 second poll, so the sleeper cannot
    // pass the check by simply finishing.
    testing_support::write_file(hang / "sed", "#!/bin/sh\necho $$ > '" + sleeper_pid.string() + "'\nexec sleep 60\n");
    fs::permissions(hang / "sed", fs::perms::owner_all);
    // The folder comes first, so its "sed" is found ahead of the system's.
    const std::string hanging_path = hang.string() + ":" + expanded_for_uv();
    HookOverride<tolvane::Result<std::string>()> path{search_path::expanded_path_off_runtime,
                                                      [&] { return tolvane::Result<std::string>(hanging_path); }};
    // Shortens the install limit to 2 seconds, which is also the number the error message must
    // show.
    HookOverride<std::chrono::milliseconds()> limit{runtime::upstream_install_limit,
                                                    [] { return std::chrono::milliseconds(2000); }};

    auto result = install("gemini", "gemini", "gemini", "0.3.0");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "gemini: uv tool install gemini==0.3.0 timed out after 2000 ms");
    // Without this file the timeout would prove little, as uv might have hung before it started
    // any child process.
    ASSERT_TRUE(fs::exists(sleeper_pid)) << "uv reached its helper";
    const std::string written = testing_support::read_file(sleeper_pid);
    // echo ends the number with a line feed, which must go before it is used in a /proc path.
    const std::string pid = written.substr(0, written.find('\n'));
    EXPECT_TRUE(uv_sleeper_ended(pid)) << "the helper " << pid << " still runs";

    EXPECT_EQ(testing_support::read_file(runtime::stamp_path("gemini").value()), stamp_before);
    EXPECT_EQ(uv_tree_listing(folder("gemini")), tree_before);
    EXPECT_FALSE(fs::exists(runtime::backup_dir_for(folder("gemini"))));
}

// The hidden siblings beside an install folder.
std::vector<std::string> uv_siblings(const fs::path& install) {
    // For an install folder "t" this finds ".t.old.12" and ".t.tmp.12" but neither "t" nor
    // "t.json". It matches any process id, which is needed below, where the backup was named by a
    // process that has since died.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install.parent_path()))
        if (e.path().filename().string().starts_with("." + install.filename().string() + "."))
            names.push_back(e.path().filename().string());
    return names;
}

// An update killed while uv fills the install folder (the fake uv's first helper kills the
// installing process, then uv's own group): the folder's name holds a half-made install and the
// previous one lies aside. What comes next, the start-up repair or another install that fails,
// puts the previous install back under its stamp, not the half-made one.
TEST_F(UvInstall, AKillWhileUvFillsTheFolderLeavesThePreviousInstallToComeBack) {
    const struct {
        const char* name;
        bool start_up;  // the start-up repair comes next, else an install that fails
    } cases[] = {{"then the start-up repair", true}, {"then an install that fails", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second round starts without the install restored by the first, so each case begins
        // from a first install.
        fs::remove_all(folder("gemini"));
        ASSERT_TRUE(install("gemini", "gemini", "gemini", "0.2.0").ok());
        const std::string stamp_before = testing_support::read_file(runtime::stamp_path("gemini").value());
        const std::string tree_before = uv_tree_listing(folder("gemini"));

        const fs::path killing = home_.root() / "killing-bin";
        fs::create_directories(killing);
        const std::string killing_path = killing.string() + ":" + expanded_for_uv();
        // The install to be killed runs in a child, so the test process survives to look at what
        // is left. The hook override set there changes only the child's copy of memory.
        const pid_t child = ::fork();
        if (child == 0) {
            // Written by the child, because the script needs the child's own process id. The
            // installer is killed first: "kill -9 0" ends the script's own group, and an installer
            // still alive after that would see uv fail and restore the folder itself.
            testing_support::write_file(killing / "sed", "#!/bin/sh\nkill -9 " + std::to_string(::getpid()) +
                                                             "\nkill -9 0\n");
            fs::permissions(killing / "sed", fs::perms::owner_all);
            HookOverride<tolvane::Result<std::string>()> path{search_path::expanded_path_off_runtime,
                                                              [&] { return tolvane::Result<std::string>(killing_path); }};
            (void)install("gemini", "gemini", "gemini", "0.3.0");
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Rules out a child that returned from install() and exited by itself, in which case
        // nothing was interrupted.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // An empty listing shows that the folder exists and is new. If it still held 0.2.0, the
        // kill came too early and the restoring below would be tested on nothing.
        ASSERT_EQ(uv_tree_listing(folder("gemini")), "") << "the name holds uv's fresh folder";

        if (c.start_up) {
            // The backup carries the dead child's process id, so the repair has to find it by its
            // pattern of name; the name this process would give its own backup does not match.
            runtime::put_back_interrupted_installs();
        } else {
            // This install moves the folder aside too. It must restore the complete 0.2.0 on
            // failure, not the empty folder it found under the name.
            ASSERT_FALSE(install("gemini", "fails", "gemini", "0.3.0").ok());
        }
        EXPECT_EQ(uv_tree_listing(folder("gemini")), tree_before);
        EXPECT_EQ(testing_support::read_file(runtime::stamp_path("gemini").value()), stamp_before);
        EXPECT_EQ(run_program(runtime::parse_stamp(stamp_before)->program), "gemini 0.2.0\n");
        // No backup or staging folder of either process may remain once the install is back.
        EXPECT_TRUE(uv_siblings(folder("gemini")).empty()) << testing::PrintToString(uv_siblings(folder("gemini")));
    }
}

TEST_F(UvInstall, AMissingCommandLeavesNoInstallFolder) {
    // The fake uv succeeds for this package but provides no "nobin" command, so the failure comes
    // from the check made after uv has finished.
    auto result = install("uv-nobin", "nobin-package", "nobin", "1.0.0");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "uv-nobin: nobin not found after uv install");
    // With no earlier install to return to, the freshly filled folder is removed and no stamp is
    // written, so the tool does not read as installed.
    EXPECT_FALSE(fs::exists(folder("uv-nobin")));
    EXPECT_FALSE(fs::exists(runtime::stamp_path("uv-nobin").value()));
    EXPECT_FALSE(fs::exists(runtime::backup_dir_for(folder("uv-nobin"))));
}

TEST_F(UvInstall, AMissingCommandAfterAnUpdatePutsThePreviousInstallBack) {
    ASSERT_TRUE(install("gemini", "gemini", "gemini", "0.2.0").ok());
    const std::string tree_before = uv_tree_listing(folder("gemini"));
    auto result = install("gemini", "other-package", "gemini", "0.3.0");
    ASSERT_FALSE(result.ok());
    // The first "gemini" is the tool id and the second the command that was looked for.
    EXPECT_EQ(result.error(), "gemini: gemini not found after uv install");
    ASSERT_TRUE(fs::is_directory(folder("gemini"))) << "the previous install is back";
    // uv itself reported success here, so the previous install must be restored after a failed
    // check as well as after a failed run.
    EXPECT_EQ(uv_tree_listing(folder("gemini")), tree_before);
}

TEST_F(UvInstall, WithoutUvNothingIsTouched) {
    testing_support::make_installer_resources(home_.root() / "resources",
                                              {.uv = testing_support::ResourceState::absent});
    // The constructor has already placed a uv in the resources, and it has to be deleted for uv to
    // be truly absent.
    fs::remove(home_.root() / "resources" / "uv.gz");
    auto result = install("gemini", "gemini", "gemini", "0.2.0");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("gemini: bundled uv unavailable: ", 0), 0u) << result.error();
    EXPECT_FALSE(fs::exists(folder("gemini")));
    EXPECT_TRUE(uv_calls().empty());
    // Not even the "downloading" event was sent, so the missing uv is noticed before the install
    // announces itself or touches a folder.
    EXPECT_TRUE(lines_.empty());
}

}  // namespace uv_install_test
}  // namespace
