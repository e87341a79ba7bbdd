// The npm road: packages from the loopback npm registry installed with the shipped npm, launchers
// that run them with the published Node program (or alone when native), and failures that leave
// the previous install and its stamp as they were.
#include "runtime/npm_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/download_fake.h"
#include "machine/machine.h"
#include "process/process.h"
#include "runtime/install_event.h"
#include "runtime/installed.h"
#include "runtime/runtime.h"
#include "search_path/search_path.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/installer_resources.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace npm_install_test {

namespace fs = std::filesystem;
using runtime::InstallEvent;
using runtime::UpstreamPackage;
using testing_support::HookOverride;
using testing_support::ScopedEnv;

// Building a string from a null pointer is undefined, so an unset PATH becomes an empty string.
std::string process_path() {
    const char* path = std::getenv("PATH");
    return path ? path : "";
}

// Gives each test its own home, registry and resource folder. Members are built in declaration
// order and destroyed in reverse: home_ and fake_ come first because the environment overrides
// read from them, and the overrides are undone before the folder and the server go away.
class NpmInstall : public ::testing::Test {
protected:
    // The body runs after the members are built, so the resource variable already names this
    // folder when it is filled.
    NpmInstall() { testing_support::make_installer_resources(home_.root() / "resources"); }

    // Runs the road for a tool of the fake registry, keeping its messages.
    tolvane::Status install(const std::string& tool, const std::string& package, const std::string& bin,
                            const std::string& version, std::optional<std::string> integrity = std::nullopt) {
        // The sink calls back into the fixture, and lines_ is not cleared between calls, so a
        // second install in one test would append its events to those of the first.
        runtime::EventSink sink(nullptr, tool, [this](const InstallEvent& e) { lines_.push_back(e.line()); });
        return runtime::install_npm(UpstreamPackage{tool, package, bin, version, std::move(integrity)}, sink);
    }
    fs::path install_folder(const std::string& tool) { return machine::install_dir(tool).value(); }
    fs::path tools() { return machine::tools_dir().value(); }

    // Staging and backup folders left beside the install folder (".<tool>.tmp.<pid>",
    // ".<folder>.old.<pid>"); the tools folder's other entries are not the road's.
    std::vector<std::string> leftovers(const std::string& tool) {
        // The parent folder must exist by now, since the directory iterator throws otherwise; call
        // this after an install or after writing a file there. The dot after the name keeps longer
        // names out: ".codex.tmp." does not match ".codex-x.tmp.1".
        std::vector<std::string> names;
        const fs::path folder = install_folder(tool);
        for (const auto& entry : fs::directory_iterator(folder.parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("." + tool + ".tmp.", 0) == 0 || name.rfind("." + folder.filename().string() + ".old.", 0) == 0)
                names.push_back(name);
        }
        return names;
    }

    testing_support::TempHome home_;
    testing_support::DownloadFake fake_;
    ScopedEnv resources_{"TOLVANE_RESOURCE_DIR", (home_.root() / "resources").string()};
    ScopedEnv registry_{"npm_config_registry", fake_.npm_registry()};
    // Answers with the PATH of the test process in place of the real lookup, so the result does
    // not depend on what that lookup finds.
    HookOverride<tolvane::Result<std::string>()> path_{search_path::expanded_path_off_runtime,
                                                       [] { return tolvane::Result<std::string>(process_path()); }};
    std::vector<std::string> lines_;
};

// Follows a successful install from start to end: the launcher's text and mode, a real run of it,
// the stamp, the events and the absence of leftovers.
TEST_F(NpmInstall, AScriptCommandGetsALauncherThatRunsItWithThePublishedNode) {
    const std::string version(testing_support::CODEX_VERSION);
    // A staging folder left by an earlier run of this process is replaced.
    testing_support::write_file(install_folder("codex").parent_path() / runtime::npm_staging_name("codex") / "stale", "x");
    testing_support::LogCapture log(logging::Level::info);
    ASSERT_TRUE(install("codex", "fake-codex", "codex", version, "sha512-abc").ok());
    EXPECT_TRUE(log.contains("codex: npm install fake-codex@" + version + " (pinned sha512-abc)"));

    const fs::path folder = install_folder("codex");
    const fs::path launcher = folder / "tolvane-launch";
    // The paths are those of the published folder, not of staging, which is gone once the install
    // is in place. exec replaces the shell, so the caller sees the program's own exit status, and
    // the quoted "$@" passes arguments on without splitting them.
    EXPECT_EQ(testing_support::read_file(launcher),
              "#!/bin/sh\nexec '" + (tools() / "node").string() + "' '" + (folder / "bin" / "codex").string() +
                  "' \"$@\"\n");
    struct stat st{};
    ASSERT_EQ(::stat(launcher.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits,
    // so none of these may be set beyond 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // Running the launcher shows that both paths written in it work after publishing, which
    // comparing its text alone would not.
    auto ran = process::run(process::Options{.argv = {launcher.string()}});
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(ran.value().out, "fake-codex " + version + "\n") << ran.value().err;

    const fs::path stamp = runtime::stamp_path("codex").value();
    auto read = runtime::parse_stamp(testing_support::read_file(stamp));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->version, version);
    // The stamp names the launcher as the program, and its args stay empty because the launcher
    // already holds the Node program and the script.
    EXPECT_EQ(read->program, launcher.string());
    EXPECT_TRUE(read->args.empty());
    EXPECT_TRUE(read->env.empty());
    EXPECT_TRUE(runtime::stamp_runs_from(stamp, folder, tools() / "node"));

    // The whole list is compared, so exactly one event of each kind is allowed, in this order. The
    // downloading event carries no byte counts: received is 0 and total is null.
    EXPECT_EQ(lines_, (std::vector<std::string>{R"({"event":"downloading","data":{"received":0,"total":null}})",
                                                R"({"event":"extracting"})"}));
    EXPECT_TRUE(leftovers("codex").empty()) << "no staging or backup folder stays";
    // The file planted in the staging folder did not travel into the published install, so the old
    // folder was emptied and not reused.
    EXPECT_FALSE(fs::exists(folder / "stale"));
}

// A native program needs no interpreter, so its launcher names it without Node in front. Without
// an integrity value the log line has no "pinned" part.
TEST_F(NpmInstall, ANativeCommandIsNamedAlone) {
    testing_support::LogCapture log(logging::Level::info);
    ASSERT_TRUE(install("native-npm", "fake-native", "fake-native", "1.0.0").ok());
    EXPECT_TRUE(log.contains("native-npm: npm install fake-native@1.0.0"));
    EXPECT_FALSE(log.contains("pinned"));
    const fs::path folder = install_folder("native-npm");
    EXPECT_EQ(testing_support::read_file(folder / "tolvane-launch"),
              "#!/bin/sh\nexec '" + (folder / "bin" / "fake-native").string() + "' \"$@\"\n");
    auto ran = process::run(process::Options{.argv = {(folder / "tolvane-launch").string()}});
    ASSERT_TRUE(ran.ok());
    EXPECT_TRUE(ran.value().status.success());
}

// The previous install is made by hand from two files, a launcher and a stamp for 0.9.0, since
// only their survival matters.
TEST_F(NpmInstall, AFailedNpmLeavesThePreviousInstallAndRemovesItsStaging) {
    const fs::path folder = install_folder("missing-npm");
    testing_support::write_file(folder / "tolvane-launch", "previous launcher\n");
    const fs::path stamp = runtime::stamp_path("missing-npm").value();
    testing_support::write_file(stamp, R"({"version":"0.9.0","program":"x","args":[],"env":[]})");

    auto result = install("missing-npm", "fake-missing", "fake-missing", "1.0.0");
    ASSERT_FALSE(result.ok());
    const std::string prefix = "missing-npm: npm install fake-missing@1.0.0 failed: ";
    ASSERT_EQ(result.error().rfind(prefix, 0), 0u) << result.error();
    // What follows the prefix is npm's error output. The registry's 404 must appear in it, and
    // both ends must be trimmed of white space.
    const std::string stderr_text = result.error().substr(prefix.size());
    EXPECT_NE(stderr_text.find("404"), std::string::npos) << stderr_text;
    // The cast is needed because isspace is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(stderr_text.front())));
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(stderr_text.back())));

    // Both files are compared in full: a launcher replaced without its stamp, or the reverse,
    // would describe two different versions.
    EXPECT_EQ(testing_support::read_file(folder / "tolvane-launch"), "previous launcher\n");
    EXPECT_EQ(testing_support::read_file(stamp), R"({"version":"0.9.0","program":"x","args":[],"env":[]})");
    EXPECT_TRUE(leftovers("missing-npm").empty()) << "the staging folder is removed";
}

// Calls install_npm directly because the fixture's helper takes package and bin as plain strings
// and cannot leave them out.
TEST_F(NpmInstall, ASourceWithoutPackageOrBinTouchesNothing) {
    runtime::EventSink sink(nullptr, "codex", [this](const InstallEvent& e) { lines_.push_back(e.line()); });
    auto no_package = runtime::install_npm(UpstreamPackage{"codex", std::nullopt, "codex", "0.5.0", std::nullopt}, sink);
    ASSERT_FALSE(no_package.ok());
    EXPECT_EQ(no_package.error(), "codex: upstream tool missing source.package");
    auto no_bin = runtime::install_npm(UpstreamPackage{"codex", "fake-codex", std::nullopt, "0.5.0", std::nullopt}, sink);
    ASSERT_FALSE(no_bin.ok());
    EXPECT_EQ(no_bin.error(), "codex: upstream tool missing source.bin");
    // Both refusals come before the first event is sent and before the "runtime" folder is
    // created, so a tool with an incomplete source has no effects to undo.
    EXPECT_TRUE(lines_.empty());
    EXPECT_FALSE(fs::exists(install_folder("codex").parent_path() / "runtime"));
}

// Node's folder leads the list so that a program looking up node by name finds the published one
// before any on the system.
TEST(NpmChildPath, FollowsTheTable) {
    struct PathCase {
        const char* name;
        fs::path node;
        std::string expanded;
        const char* expected;
    };
    // Empty entries are dropped because a shell reads them as the current folder:
    // "::/usr/bin::/bin:" keeps just /usr/bin and /bin. A bare "node" has no parent folder to add,
    // and an empty expanded path gives "/t" without a trailing colon.
    const std::vector<PathCase> cases = {
        {"node's folder first", "/opt/tools/node", "/usr/bin:/bin", "/opt/tools:/usr/bin:/bin"},
        {"empty entries dropped", "/opt/tools/node", "::/usr/bin::/bin:", "/opt/tools:/usr/bin:/bin"},
        {"a bare node adds no folder", "node", "/usr/bin", "/usr/bin"},
        {"nothing expanded", "/t/node", "", "/t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto joined = runtime::npm_child_path(c.node, c.expanded);
        ASSERT_TRUE(joined.ok());
        EXPECT_EQ(joined.value(), c.expected);
    }
    // PATH has no way to escape a colon, so /odd:folder would be read as the two entries /odd and
    // folder. The join fails instead of producing such a list.
    auto refused = runtime::npm_child_path("/odd:folder/node", "/usr/bin");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "path segment contains separator `:`");
}

// The answer comes from the first bytes of the file and not from its name or mode.
TEST(NpmBinIsNative, KnowsTheNativeSignatures) {
    testing_support::TempDir dir;
    struct HeadCase {
        const char* name;
        std::string bytes;
        bool native;
    };
    // The first literal is split after \x7F because a hex escape takes in every hex digit that
    // follows, and the E of ELF is one. The "short" row stops one byte before a full signature,
    // and "near-miss" differs from "macho64" in its fourth byte, so all four bytes must match.
    const std::vector<HeadCase> cases = {
        {"elf", std::string("\x7F" "ELF\x02\x01", 6), true},
        {"fat", std::string("\xCA\xFE\xBA\xBE", 4), true},
        {"fat-swapped", std::string("\xBE\xBA\xFE\xCA", 4), true},
        {"macho32", std::string("\xCE\xFA\xED\xFE", 4), true},
        {"macho64", std::string("\xCF\xFA\xED\xFE" "rest", 8), true},
        {"macho32-be", std::string("\xFE\xED\xFA\xCE", 4), true},
        {"macho64-be", std::string("\xFE\xED\xFA\xCF", 4), true},
        {"script", "#!/usr/bin/env node\n", false},
        {"short", std::string("\x7F" "EL", 3), false},
        {"empty", "", false},
        {"near-miss", std::string("\xCF\xFA\xED\xFF", 4), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::write_file(dir.path() / c.name, c.bytes);
        EXPECT_EQ(runtime::npm_bin_is_native(dir.path() / c.name), c.native);
    }
    // A file that cannot be opened counts as not native and raises no error.
    EXPECT_FALSE(runtime::npm_bin_is_native(dir.path() / "missing"));
    // A real system program checks the signatures against the platform's own format, beyond the
    // bytes written above.
    EXPECT_TRUE(runtime::npm_bin_is_native("/usr/bin/true"));
}

}  // namespace npm_install_test
}  // namespace
