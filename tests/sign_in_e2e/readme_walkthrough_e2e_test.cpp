// The README's headless walkthrough, run as it stands: the shell block that follows the
// "headless walkthrough" marker in README.md is taken out of the file and run by bash, from the
// repository root, on a session bus of its own (as `dbus-run-session -- bash` gives a person), in
// a fresh home without a desktop and without a git identity. So the commands the README shows are
// the ones tested: sign-in against the fake identity provider, a restart of the core that finds the
// sign-in stored, a folder opened in a window of its own, a session, a checkpoint, History, a diff,
// Save, Pull and the stop. The sign-in binds 127.0.0.1:8920, so this group holds that port's lock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "process/process.h"
#include "support/app_process.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/fixed_port.h"
#include "support/sanitizer_build.h"
#include "support/temp_home.h"

extern char** environ;

namespace {
namespace readme_walkthrough_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::TempHome;

constexpr std::string_view MARKER = "<!-- headless walkthrough";

// The first ```sh block after the marker; empty when there is none.
std::string walkthrough_block(const std::string& readme) {
    const auto marker = readme.find(MARKER);
    if (marker == std::string::npos) return {};
    const std::string fence = "```sh\n";
    const auto start = readme.find(fence, marker);
    if (start == std::string::npos) return {};
    const auto end = readme.find("\n```", start + fence.size());
    if (end == std::string::npos) return {};
    return readme.substr(start + fence.size(), end + 1 - start - fence.size());
}

std::size_t occurrences(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The environment of a person's shell on a machine without a desktop, in the test's home, with
// no git identity anywhere.
std::map<std::string, std::string> shell_env(const TempHome& home) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const auto eq = text.find('=');
        if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
                             "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "BROWSER",
                             "DBUS_SESSION_BUS_ADDRESS", "TOLVANE_IDP_BASE"})
        env.erase(name);
    for (const auto& [name, value] : home.env()) env[name] = value;
    env["HOME"] = home.home().string();
    // A fresh machine's git knows no one: no identity in the environment or in any config file, and
    // no guessing one from the host's name (which succeeds on some machines and not on others).
    for (auto it = env.begin(); it != env.end();)
        it = it->first.starts_with("GIT_") || it->first == "EMAIL" ? env.erase(it) : std::next(it);
    const fs::path git_config = home.root() / "gitconfig";
    testing_support::write_file(git_config, "[user]\n\tuseConfigOnly = true\n");
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    env["GIT_CONFIG_GLOBAL"] = git_config.string();
    return env;
}

// The README's block, run by bash from the repository root on a session bus of its own; whatever it
// leaves running when it fails (the core, the fake provider, the keyring daemon) ends with it.
process::Output run_block(const TempHome& home, const std::string& block, const std::map<std::string, std::string>& env) {
    const fs::path script = home.root() / "walkthrough.sh";
    testing_support::write_file(script, "trap 'kill $(jobs -p) ${FAKE_IDP_PID:-} ${keyring:-} 2>/dev/null || true' EXIT\n" + block);
    auto ran = process::run(process::Options{.argv = {"dbus-run-session", "--", "bash", "-euo", "pipefail", "-x",
                                                      script.string()},
                                             .env = env,
                                             .cwd = testing_support::source_dir()},
                            240s, "tolvane-readme-walkthrough");
    EXPECT_TRUE(ran.ok()) << ran.error();
    return ran ? *ran : process::Output{};
}

// The block as a person runs it, and the checks that it may run build/tolvane here.
std::string runnable_block() {
    const std::string block = walkthrough_block(read_file(testing_support::source_dir() / "README.md"));
    EXPECT_FALSE(block.empty()) << "README.md has no shell block after the walkthrough marker";
    EXPECT_EQ(testing_support::tolvane_binary(), testing_support::source_dir() / "build" / "tolvane")
        << "the README's commands run the core from build/ at the repository root";
    return block;
}

bool runs_another_build() {
    // The block runs build/tolvane itself; a sanitizer's build lives in a folder of its own, whose
    // program the block would not run.
    return testing_support::built_under_sanitizer &&
           testing_support::tolvane_binary().parent_path().filename() != "build";
}

// A core left running by scripts/run.sh (the app in the foreground, with the user's own
// environment) would take the block's launches: its core would hand over and exit, and its
// sign-in would go to the placeholder provider. The block sees the running core before it starts
// anything, says so on one line and stops.
TEST(ReadmeWalkthroughE2E, WithACoreAlreadyRunningTheRoadStopsAtOnce) {
    if (runs_another_build()) GTEST_SKIP() << "the README's commands run build/tolvane";
    const std::string block = runnable_block();
    ASSERT_FALSE(block.empty());
    TempHome home;
    fs::create_directories(home.home());
    const auto env = shell_env(home);
    testing_support::AppProcess running(home, {{"HOME", home.home().string()}});

    const auto started = std::chrono::steady_clock::now();
    const auto ran = run_block(home, block, env);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 120s) << "the road waited instead of stopping";
    EXPECT_EQ(ran.status.code, 1) << ran.status.text() << "\n--- out\n" << ran.out << "\n--- err\n" << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_NE(ran.err.find("\na Tolvane core is already running (scripts/run.sh?): stop it first; the road's core "
                           "must start with TOLVANE_IDP_BASE and BROWSER set\n"),
              std::string::npos)
        << ran.err;
    // Nothing of the road started: no keyring, no provider, no core of its own.
    EXPECT_EQ(ran.err.find("gnome-keyring-daemon"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find("fake-idp"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find("--headless"), std::string::npos) << ran.err;
    EXPECT_TRUE(running.running());
}

TEST(ReadmeWalkthroughE2E, TheHeadlessRoadOfTheReadmeRunsAsWritten) {
    if (runs_another_build()) GTEST_SKIP() << "the README's commands run build/tolvane, not this sanitizer build's "
                                           << testing_support::tolvane_binary();
    if (auto taken = testing_support::fixed_port_taken(8920)) GTEST_SKIP() << *taken;
    const std::string block = runnable_block();
    ASSERT_FALSE(block.empty());
    TempHome home;
    fs::create_directories(home.home());
    const auto ran = run_block(home, block, shell_env(home));
    ASSERT_EQ(ran.status.code, 0) << ran.status.text() << "\n--- out\n" << ran.out << "\n--- err\n" << ran.err
                                   << "\n--- the app's log\n" << home.app_log();

    // What the walkthrough says happens, happened.
    const fs::path folder = home.home() / "demo";
    EXPECT_EQ(read_file(folder / "a.txt"), "hello\nchanged in the session\n") << "Save did not write the folder";
    EXPECT_NE(ran.out.find("\"message\":\"First change\""), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find(R"({"kind":"add","text":"changed in the session")"), std::string::npos) << ran.out;
    // Signed in before the restart and still signed in after it: the sign-in was stored.
    EXPECT_EQ(occurrences(ran.out, "\"loggedIn\":true"), 2U) << ran.out;
    EXPECT_EQ(occurrences(ran.out, "\"loggedIn\":false"), 0U) << ran.out;
    const std::string log = home.app_log();
    EXPECT_EQ(occurrences(log, "command bridge at "), 2U) << "the core did not start twice:\n" << log;
    EXPECT_EQ(occurrences(log, "Tolvane exits with code 0"), 2U) << "the core did not stop twice:\n" << log;
    EXPECT_EQ(occurrences(log, "keychain rejected the write"), 0U) << log;
}

}  // namespace readme_walkthrough_e2e_test
}  // namespace
