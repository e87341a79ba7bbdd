// Running the current test again in a child of this test binary.
#include "support/own_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "process/process.h"

namespace testing_support {

bool ran_in_own_process() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const char* running = std::getenv(OWN_PROCESS_TEST);
    if (running && name == running) return false;
    // The bodies take milliseconds; the limit holds on a machine many times slower.
    auto run = process::run({.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                      "--gtest_filter=" + name},
                             .env_set = {{OWN_PROCESS_TEST, name}}},
                            std::chrono::seconds(120));
    if (!run.ok()) {
        ADD_FAILURE() << "the child for " << name << " did not run: " << run.error();
        return true;
    }
    EXPECT_TRUE(run->status.success()) << run->status.text() << "\n" << run->out << run->err;
    EXPECT_NE(run->out.find("[       OK ] " + name + " ("), std::string::npos) << run->out << run->err;
    return true;
}

}  // namespace testing_support
