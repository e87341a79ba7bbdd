// The calling thread's stack: the addresses start at the caller, and the frames behind them name
// the functions, files and lines of this test's own code, which the build compiles with debug
// information (or the functions alone, when asked); an address in no binary gives a frame with its
// address alone.
#include "platform/stack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {
namespace stack_test {

int capture_line = 0;

// Kept out of line, with work after the capture, so it keeps a frame of its own.
__attribute__((noinline)) std::vector<std::uintptr_t> captured_here(std::size_t depth) {
    capture_line = __LINE__ + 1;
    std::vector<std::uintptr_t> addresses = platform::capture_stack(depth);
    addresses.shrink_to_fit();
    return addresses;
}

TEST(Stack, FramesNameTheCallerItsFileAndLine) {
    const auto addresses = captured_here(platform::MAX_STACK_DEPTH);
    ASSERT_GE(addresses.size(), 2u);
    const auto frames = platform::frames_of(addresses);
    ASSERT_GE(frames.size(), addresses.size());
    // The innermost frame is the caller of capture_stack, never capture_stack itself.
    EXPECT_NE(frames[0].function.find("stack_test::captured_here"), std::string::npos) << frames[0].function;
    EXPECT_TRUE(frames[0].file.ends_with("tests/platform/stack_test.cpp")) << frames[0].file;
    EXPECT_EQ(frames[0].line, capture_line);
    EXPECT_EQ(frames[0].address, addresses[0]);
    bool test_body = false;
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.function.find("capture_stack"), std::string::npos) << frame.function;
        test_body = test_body || frame.function.find("FramesNameTheCallerItsFileAndLine") != std::string::npos;
    }
    EXPECT_TRUE(test_body);
}

TEST(Stack, NamesAloneLeaveOutTheFileAndLine) {
    const auto addresses = captured_here(platform::MAX_STACK_DEPTH);
    const auto frames = platform::frames_of(addresses, platform::FrameDetail::names);
    ASSERT_EQ(frames.size(), addresses.size());
    EXPECT_NE(frames[0].function.find("stack_test::captured_here"), std::string::npos) << frames[0].function;
    for (const auto& frame : frames) {
        EXPECT_TRUE(frame.file.empty()) << frame.file;
        EXPECT_EQ(frame.line, 0);
    }
}

TEST(Stack, DepthIsCappedAndAnUnknownAddressKeepsOnlyItself) {
    EXPECT_EQ(captured_here(1).size(), 1u);
    EXPECT_TRUE(captured_here(0).empty());
    const auto frames = platform::frames_of({1});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (platform::StackFrame{1, "", "", 0}));
}

}  // namespace stack_test
}  // namespace
