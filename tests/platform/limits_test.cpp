// The start-up's descriptor limit, raised in a forked child so this process keeps its own.
#include "platform/limits.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/limited_child.h"
#include "support/temp_home.h"

namespace {
namespace limits_test {

TEST(DescriptorLimit, TheSoftLimitGoesUpToTheHardOneAndStaysThere) {
    const std::string answer = testing_support::run_in_child([]() -> std::string {
        rlimit low{};
        if (::getrlimit(RLIMIT_NOFILE, &low) != 0) return "getrlimit failed";
        const rlim_t hard = low.rlim_max == RLIM_INFINITY ? 4096 : low.rlim_max;
        low = rlimit{64, hard};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
        auto raised = platform::raise_descriptor_limit();
        if (!raised) return "raise: " + raised.error();
        if (raised->soft_before != 64 || raised->soft != hard || raised->hard != hard) return "answered other limits";
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        if (now.rlim_cur != hard) return "the soft limit is " + std::to_string(now.rlim_cur);
        // At the hard limit already: nothing changes.
        auto again = platform::raise_descriptor_limit();
        if (!again || again->soft_before != hard || again->soft != hard) return "a second raise changed something";
        return "";
    });
    EXPECT_EQ(answer, "");
}

// A failure is a want of descriptors only when the system's text for it ends the failure, or ends
// the part before libgit2's "; class=…"; a path that merely holds the words is not.
TEST(DescriptorShortage, TheSystemsTextEndsTheFailureOrItsPartBeforeLibgit2sClass) {
    const std::string emfile = std::strerror(EMFILE);
    const std::string enfile = std::strerror(ENFILE);
    const struct {
        std::string failure;
        bool shortage;
    } cases[] = {
        {emfile, true},
        {enfile, true},
        {"could not open '/s/objects/ab/cd': " + emfile, true},
        {"could not open '/s/objects/ab/cd': " + emfile + "; class=Os (2)", true},
        {"failed to open directory '/s/objects/pack': " + enfile + "; class=Os (2)", true},
        {"Failed to open session worktree: could not open '/w': " + emfile + "; class=Os (2); code=NotFound (-3)", true},
        {"could not open '/s/: " + emfile + "/x': No such file or directory; class=Os (2)", false},
        // A path holding the words before "; ", with libgit2's class after the real failure.
        {"invalid path for filesystem '/s: " + emfile + "; here/HEAD'; class=Os (2); code=InvalidSpec (-12)", false},
        {"could not open '/s: " + emfile + "; here/x': File name too long; class=Os (2)", false},
        {"could not open '/s: " + emfile + "; here/x': " + emfile + "; class=Os (2)", true},
        {"read /s/x: " + emfile + "; class=Os (2)", true},
        {"Failed: " + emfile + "; code=NotFound (-3)", true},
        {"could not open '/s/x': " + emfile + " and more", false},
        {"object not found - no match for id (abcd); class=Odb (9); code=NotFound (-3)", false},
        {"", false},
        {std::strerror(ENOENT), false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::ends_in_descriptor_shortage(c.failure), c.shortage) << c.failure;
}

// The check made now: with the process's descriptors all taken, and with one to spare.
TEST(DescriptorShortage, OutOfDescriptorsNowTellsAFullTableFromOneWithRoom) {
    const std::string answer = testing_support::run_in_child([]() -> std::string {
        if (platform::out_of_descriptors_now()) return "short before any shortage";
        const rlimit low{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
        std::vector<int> taken;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        if (!platform::out_of_descriptors_now()) return "not short with every descriptor taken";
        ::close(taken.back());
        if (platform::out_of_descriptors_now()) return "short with one to spare";
        return "";
    });
    EXPECT_EQ(answer, "");
}

// The pids cgroup's limit is the least `pids.max` on the way from the process's cgroup up to the
// root, on either cgroup version; "max" sets none.
TEST(TaskLimit, TheLeastPidsMaxAlongTheCgroupIsTheLimit) {
    namespace fs = std::filesystem;
    testing_support::TempDir root;
    auto write = [&](const fs::path& relative, const std::string& text) {
        fs::create_directories((root.path() / relative).parent_path());
        std::ofstream(root.path() / relative) << text << "\n";
    };
    write("pids/app/pids.max", "max");
    write("pids/app/inner/pids.max", "300");
    write("pids/low/pids.max", "40");
    write("pids/low/inner/pids.max", "500");
    write("v2/pids.max", "120");
    struct Case {
        const char* what;
        std::string cgroup;
        std::optional<std::uint64_t> tasks;
        std::string folder;
    };
    const std::vector<Case> cases = {
        {"v1, its own limit", "12:pids:/app/inner\n0::/\n", 300, "pids/app/inner"},
        {"v1, the parent's is lower", "5:pids:/low/inner\n", 40, "pids/low"},
        {"v1 among other controllers", "3:cpu,pids:/app/inner\n", 300, "pids/app/inner"},
        {"v1, no limit set", "12:pids:/app\n", std::nullopt, ""},
        {"v2", "0::/v2\n", 120, "v2"},
        {"no pids cgroup", "4:memory:/low\n", std::nullopt, ""},
        {"not a cgroup file", "garbage", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto limit = platform::detail::least_pids_max(root.path(), c.cgroup);
        ASSERT_EQ(limit.has_value(), c.tasks.has_value());
        if (!limit) continue;
        EXPECT_EQ(limit->tasks, *c.tasks);
        EXPECT_EQ(limit->source, "pids.max of " + (root.path() / c.folder).string());
    }
}

}  // namespace limits_test
}  // namespace
