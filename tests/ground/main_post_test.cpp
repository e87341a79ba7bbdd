// Tests for posting to the main thread from below the main loop: work posted while no body is set
// waits and goes to the next one, in order. (That the loop is the body from the start, the task
// runtime's post_main tests show.)
#include "ground/main_post.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/loop.h"

namespace {
namespace main_post_test {

std::vector<std::function<void()>>& taken() {
    static std::vector<std::function<void()>> t;
    return t;
}

void take(std::function<void()> fn) { taken().push_back(std::move(fn)); }

// Puts the loop back as the body when a test is done, as the program has it.
struct LoopBodyBack {
    ~LoopBodyBack() { ground::set_main_post(&platform::post); }
};

TEST(MainPost, WorkPostedWithoutABodyWaitsForTheNextInOrder) {
    LoopBodyBack back;
    std::string order;
    ground::set_main_post(nullptr);
    ground::post_to_main([&] { order += "a"; });
    ground::post_to_main([&] { order += "b"; });
    ground::set_main_post(&take);
    ground::post_to_main([&] { order += "c"; });
    ASSERT_EQ(taken().size(), 3u);
    for (auto& fn : taken()) fn();
    EXPECT_EQ(order, "abc");
    taken().clear();
}

}  // namespace main_post_test
}  // namespace
