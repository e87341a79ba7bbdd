// The tests' entry point: GoogleTest's own, then the pool's work ends before static destruction,
// so a background task a test left running cannot use a torn-down global as the process exits.
#include <gtest/gtest.h>

#include <chrono>

#include "tasks/tasks.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int code = RUN_ALL_TESTS();
    tasks::close_for_exit(std::chrono::seconds(2));
    return code;
}
