// The start-up's descriptor limit, raised in a forked child so this process keeps its own.
#include "platform/limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "support/limited_child.h"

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

}  // namespace limits_test
}  // namespace
