// The quit's end for the sidecar processes a run started (`note_started`, `end_left_running`),
// with real children leading process groups of their own: one that ends within the grace is left
// to itself, one that runs on is ended with what it started, and one whose start finishes after
// the quit's end is ended at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "lib/managed.h"
#include "process/process.h"
#include "sidecar/process.h"
#include "sidecar/sidecar.h"
#include "support/poll.h"

namespace {
namespace left_running_test {

using namespace std::chrono_literals;

// A process that is not ours has ended: gone, or a zombie waiting for whoever adopted it.
bool dead(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return true;
    const auto close = text.rfind(')');
    if (close == std::string::npos) return true;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    rest >> state;
    return state == 'Z' || state == 'X';
}

// `sh -c <script>` leading its own group, as a sidecar is started (its stdin a pipe when asked);
// the script first prints the pid of a grandchild that sleeps a minute in the same group.
struct Shell {
    process::Child child;
    pid_t grandchild = -1;

    explicit Shell(const std::string& script, bool stdin_pipe = false) {
        auto started = process::start({.argv = {"sh", "-c", "sleep 60 & echo $!; " + script},
                                       .stdin_mode = stdin_pipe ? process::Stdio::pipe : process::Stdio::null,
                                       .new_process_group = true,
                                       .kill_on_drop = false});
        if (!started) {
            ADD_FAILURE() << started.error();
            return;
        }
        child = std::move(started).value();
        std::string text;
        char c;
        while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') text += c;
        grandchild = std::stoi(text);
    }
    ~Shell() {
        if (grandchild > 0) ::kill(grandchild, SIGKILL);
    }
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;
};

// The run's sidecar state, as start-up registers it.
class LeftRunningSidecars : public testing::Test {
protected:
    void SetUp() override { tolvane::managed::manage(std::make_shared<sidecar::SidecarState>()); }
    void TearDown() override { tolvane::managed::clear(); }
};

TEST_F(LeftRunningSidecars, OneThatRunsOnIsEndedWithWhatItStarted) {
    Shell shell("wait");
    sidecar::note_started(7, shell.child);
    const pid_t pid = shell.child.pid();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(sidecar::end_left_running(began + 300ms), std::vector<std::uint64_t>{7});
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms) << "ended before its grace";
    auto status = shell.child.wait(20s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->signal, SIGKILL);
    EXPECT_TRUE(testing_support::poll_until([&] { return dead(shell.grandchild); }, 20s))
        << "what the sidecar " << pid << " started survived it";
}

TEST_F(LeftRunningSidecars, OneThatEndsWithinTheGraceIsNotCountedAndLeavesNothing) {
    // It ends once its input closes, as a sidecar does.
    Shell shell("read line; exit 0", true);
    sidecar::note_started(3, shell.child);
    std::thread closer([&] {
        std::this_thread::sleep_for(100ms);
        shell.child.close_stdin();
    });
    EXPECT_TRUE(sidecar::end_left_running(std::chrono::steady_clock::now() + 20s).empty());
    closer.join();
    auto status = shell.child.wait(20s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 0);
    // Its leader was not yet reaped when the quit's end looked: what it left went with it.
    EXPECT_TRUE(testing_support::poll_until([&] { return dead(shell.grandchild); }, 20s));
}

TEST_F(LeftRunningSidecars, OneNotedAfterTheQuitsEndIsEndedAtOnce) {
    EXPECT_TRUE(sidecar::end_left_running(std::chrono::steady_clock::now()).empty());
    Shell shell("wait");
    sidecar::note_started(9, shell.child);
    auto status = shell.child.wait(20s);
    ASSERT_TRUE(status && *status) << "a start finishing after the quit's end was left running";
    EXPECT_EQ((*status)->signal, SIGKILL);
    EXPECT_TRUE(testing_support::poll_until([&] { return dead(shell.grandchild); }, 20s));
}

}  // namespace left_running_test
}  // namespace
