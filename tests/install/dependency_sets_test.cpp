// The scripts a newcomer runs first: scripts/run.sh installs only the run set of
// scripts/install-deps.sh (what building and running the app alone needs), the test command both
// sets, and scripts/fake-idp.sh builds the fake identity provider without touching the options of
// an app-only build/.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process/process.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace dependency_sets_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Asks the script itself with `--list`, which prints one package per line. The sorted set it
// returns is what std::includes needs in the test below.
std::set<std::string> listed(const std::string& set) {
    const auto ran = process::run(
        process::Options{.argv = {"bash", (testing_support::source_dir() / "scripts" / "install-deps.sh").string(),
                                  "--list", set}},
        60s);
    EXPECT_TRUE(ran.ok()) << ran.error();
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and an
    // empty set returned.
    if (!ran) return {};
    EXPECT_EQ(ran->status.code, 0) << ran->err;
    std::set<std::string> packages;
    std::istringstream lines(ran->out);
    // The loop header does all the reading; each line becomes one entry, and a package printed
    // twice counts once.
    for (std::string line; std::getline(lines, line);) packages.insert(line);
    return packages;
}

TEST(DependencySets, TheRunSetHoldsWhatTheAppNeedsAndNoneOfWhatOnlyTheTestsNeed) {
    const auto run = listed("run");
    const auto fake_idp = listed("fake-idp");
    const auto test = listed("test");
    for (const char* package : {"g++", "cmake", "ninja-build", "pkg-config", "git", "nodejs", "gnome-keyring", "dbus",
                                "xdg-utils", "curl", "jq", "libgtk-3-dev", "libwebkit2gtk-4.1-dev", "libgit2-dev",
                                "libsecret-1-dev", "libdw-dev"})
        EXPECT_TRUE(run.count(package)) << package << " is not in the run set";
    for (const char* package : {"libgtest-dev", "libgmock-dev", "libbenchmark-dev", "libcpp-httplib-dev", "clang-14",
                                "libclang-rt-14-dev", "exfat-fuse", "exfatprogs", "fuse3", "libfuse3-dev", "minisign",
                                "ripgrep", "npm", "inotify-tools", "acl", "iproute2", "python3", "dpkg-dev",
                                "desktop-file-utils", "xvfb", "strace"}) {
        // The negative half guards against a package for the tests slipping into what a newcomer
        // has to install just to run the app.
        EXPECT_FALSE(run.count(package)) << package << " is only the tests' and still in the run set";
    }
    for (const char* package : {"libgtest-dev", "libgmock-dev", "libcpp-httplib-dev"})
        EXPECT_TRUE(fake_idp.count(package)) << package << " is not in the fake provider's set";
    // The sets are nested: run lies within fake-idp, and fake-idp within test. Together the two
    // checks also show that the test set holds the whole run set.
    EXPECT_TRUE(std::includes(fake_idp.begin(), fake_idp.end(), run.begin(), run.end()));
    EXPECT_TRUE(std::includes(test.begin(), test.end(), fake_idp.begin(), fake_idp.end()));
    for (const char* package : {"clang-14", "libbenchmark-dev", "xvfb", "strace", "minisign"})
        EXPECT_TRUE(test.count(package)) << package;

    // Which set each command installs.
    const std::string run_sh = read_file(testing_support::source_dir() / "scripts" / "run.sh");
    const std::string test_sh = read_file(testing_support::source_dir() / "scripts" / "test.sh");
    // The line ends on both sides make this match a whole line, so a commented-out call or one
    // with further arguments does not count.
    EXPECT_NE(run_sh.find("\nbash scripts/install-deps.sh run\n"), std::string::npos) << run_sh;
    EXPECT_NE(test_sh.find("\nbash scripts/install-deps.sh test\n"), std::string::npos) << test_sh;
    const auto unknown = process::run(
        process::Options{.argv = {"bash", (testing_support::source_dir() / "scripts" / "install-deps.sh").string(),
                                  "--list", "nothing-of-the-kind"}},
        60s);
    // A script that ran and exited with an error is still an ok result here; only its status code
    // and its error output tell of the refusal.
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(unknown->status.code, 2);
    EXPECT_EQ(unknown->err, "usage: bash scripts/install-deps.sh [--list] [run|fake-idp|test]\n");
}

// The script gets its interpreter line and the execute permission, so it can be started by name
// through PATH as well as through bash.
void write_program(const fs::path& path, const std::string& text) {
    write_file(path, "#!/bin/bash\n" + text);
    fs::permissions(path, fs::perms::owner_all);
}

// On an app-only build/ the fake is configured and built in build-fake-idp/ after its packages:
// build/'s cache is never written. Stand-ins for cmake and install-deps.sh record what they were
// asked, so the test sees every step without a build.
TEST(DependencySets, TheFakeProviderIsBuiltBesideAnAppOnlyBuild) {
    TempDir root;
    const fs::path repo = root.path() / "repo";
    fs::create_directories(repo / "scripts");
    // The real script under test, copied into a throwaway repository, so what it writes beside
    // itself cannot touch the real source tree.
    fs::copy_file(testing_support::source_dir() / "scripts" / "fake-idp.sh", repo / "scripts" / "fake-idp.sh");
    const fs::path asked = root.path() / "asked";
    write_program(repo / "scripts" / "install-deps.sh", "echo \"install-deps $*\" >> " + asked.string() + "\n");
    // The mark of an app-only build: tests and benchmarks are off. The same text is compared again
    // at the end to show that the file was left as it was.
    const std::string cache = "TOLVANE_BUILD_TESTS:BOOL=OFF\nTOLVANE_BUILD_BENCH:BOOL=OFF\n";
    write_file(repo / "build" / "CMakeCache.txt", cache);
    const fs::path bin = root.path() / "bin";
    fs::create_directories(bin);
    // --preset makes the folder, --build the program: one that prints an address and waits.
    write_program(bin / "cmake", "echo \"cmake $*\" >> " + asked.string() +
                                     "\n"
                                     "case \"$1\" in\n"
                                     "  --preset) mkdir -p build-fake-idp && touch build-fake-idp/build.ninja ;;\n"
                                     "  --build) mkdir -p \"$2/tests\" && printf '#!/bin/bash\\necho "
                                     "http://127.0.0.1:1\\nexec sleep 60\\n' > \"$2/tests/tolvane_fake_idp\" && "
                                     "chmod +x \"$2/tests/tolvane_fake_idp\" ;;\n"
                                     "esac\n");
    std::map<std::string, std::string> env = {{"PATH", bin.string() + ":/usr/bin:/bin"}};
    // Started from the folder above the repository, so the script cannot rely on its caller's
    // working directory.
    const auto ran = process::run(
        process::Options{.argv = {"bash", (repo / "scripts" / "fake-idp.sh").string()}, .env = env, .cwd = root.path()},
        60s);
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(ran->status.code, 0) << ran->err;
    const std::string printed = ran->out;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // check; the process id after it differs from run to run.
    EXPECT_EQ(printed.rfind("export TOLVANE_IDP_BASE=http://127.0.0.1:1\nFAKE_IDP_PID=", 0), 0u) << printed;
    // The exact text fixes the order as packages, configure, build, and shows that each happened
    // once. None of the calls names build/.
    EXPECT_EQ(read_file(asked),
              "install-deps fake-idp\ncmake --preset fake-idp\ncmake --build build-fake-idp --target tolvane_fake_idp\n");
    EXPECT_EQ(read_file(repo / "build" / "CMakeCache.txt"), cache) << "build/'s options changed";
    const auto pid = printed.substr(printed.find("FAKE_IDP_PID=") + 13);
    (void)process::run(process::Options{.argv = {"kill", pid.substr(0, pid.find('\n'))}}, 10s);
}

}  // namespace dependency_sets_test
}  // namespace
