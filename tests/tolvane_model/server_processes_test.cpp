// The process facts the orphan reaper reads from /proc, its pinned kill, and the free port, on
// real processes of this machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/processes.h"
#include "process/process.h"

namespace {
namespace server_processes_test {

using namespace std::chrono_literals;

process::Child start_sleeper(const std::string& marker) {
    auto child = process::start({.argv = {"sleep", "3600", marker},
                                 .stdout_mode = process::Stdio::null,
                                 .stderr_mode = process::Stdio::null});
    EXPECT_TRUE(child.ok());
    return std::move(child).value();
}

TEST(ServerProcesses, AChildIsReadWithItsUserProgramAndArguments) {
    // `sleep` takes several operands and adds them up: the marker is a valid one.
    auto child = start_sleeper("1");
    std::optional<platform::ProcessInfo> info;
    // The child may still be between fork and exec: wait for its own command line.
    for (int i = 0; i < 3000 && !(info && info->cmdline.size() == 3); ++i) {
        info = platform::read_process(child.pid());
        if (!(info && info->cmdline.size() == 3)) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->pid, child.pid());
    EXPECT_EQ(info->real_uid, ::getuid());
    EXPECT_EQ(info->effective_uid, ::geteuid());
    EXPECT_EQ(info->cmdline, (std::vector<std::string>{"sleep", "3600", "1"}));
    ASSERT_TRUE(info->exe.has_value());
    EXPECT_EQ(info->exe->filename(), "sleep");

    auto all = platform::list_processes();
    ASSERT_TRUE(all.ok()) << all.error();
    EXPECT_TRUE(std::any_of(all->begin(), all->end(), [&](const auto& p) { return p.pid == child.pid(); }));
    EXPECT_TRUE(std::any_of(all->begin(), all->end(), [](const auto& p) { return p.pid == ::getpid(); }));
}

TEST(ServerProcesses, TheKillHitsOnlyWhatTheSecondLookStillCallsOurs) {
    auto spared = start_sleeper("1");
    auto refused = platform::kill_process_if(spared.pid(), [](const platform::ProcessInfo&) { return false; });
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_FALSE(*refused);
    EXPECT_FALSE(spared.try_wait().has_value());

    auto doomed = start_sleeper("2");
    const pid_t pid = doomed.pid();
    pid_t seen = 0;
    auto hit = platform::kill_process_if(pid, [&](const platform::ProcessInfo& info) {
        seen = info.pid;
        return true;
    });
    ASSERT_TRUE(hit.ok()) << hit.error();
    EXPECT_TRUE(*hit);
    EXPECT_EQ(seen, pid);
    auto ended = doomed.wait(60s);
    ASSERT_TRUE(ended.ok());
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->signal, SIGKILL);

    // Reaped: the pid no longer names a process, so nothing is signalled and nothing fails.
    auto gone = platform::kill_process_if(pid, [](const platform::ProcessInfo&) { return true; });
    ASSERT_TRUE(gone.ok()) << gone.error();
    EXPECT_FALSE(*gone);
}

TEST(ServerProcesses, TheFreePortCanBeBoundOnLoopback) {
    auto port = platform::free_port();
    ASSERT_TRUE(port.ok()) << port.error();
    EXPECT_GT(*port, 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

}  // namespace server_processes_test
}  // namespace
