// Managed states: one per type, reached by type; misuse stops the process with a clear message.
#include "lib/managed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {
namespace managed = tolvane::managed;

struct Counter {
    // Atomic because four threads add to it at once below.
    std::atomic<int> value{0};
};
struct Settings {
    int size = 3;
};
struct Unregistered {};

class Managed : public ::testing::Test {
protected:
    // The registry outlives a single test, and a type left in it would make the next `manage` of
    // that type stop the process. Hence the clearing both before and after.
    void SetUp() override { managed::clear(); }
    void TearDown() override { managed::clear(); }
};

TEST_F(Managed, EachTypeReachesItsOwnState) {
    auto counter = std::make_shared<Counter>();
    managed::manage(counter);
    managed::manage(std::make_shared<Settings>(Settings{7}));
    // Comparing addresses shows that the registry hands out the registered object itself, not a
    // copy.
    EXPECT_EQ(&managed::get<Counter>(), counter.get());
    EXPECT_EQ(managed::get<Settings>().size, 7);
    EXPECT_EQ(managed::try_get<Unregistered>(), nullptr);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            // Looks the state up on every pass, so lookups run concurrently too; 4 threads of 1000
            // steps must give exactly 4000.
            for (int i = 0; i < 1000; ++i) managed::get<Counter>().value++;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter->value.load(), 4000);
}

TEST_F(Managed, ClearForgetsEveryStateAndReleasesIt) {
    auto counter = std::make_shared<Counter>();
    std::weak_ptr<Counter> watch = counter;
    // The move leaves the registry as the only owner, so `watch` expires only if `clear` really
    // lets go.
    managed::manage(std::move(counter));
    managed::clear();
    EXPECT_EQ(managed::try_get<Counter>(), nullptr);
    EXPECT_TRUE(watch.expired());
    managed::manage(std::make_shared<Counter>());  // registering again after a clear is fine
    EXPECT_NE(managed::try_get<Counter>(), nullptr);
}

TEST_F(Managed, AHeldStateOutlivesTheClearThatForgetsIt) {
    EXPECT_EQ(managed::try_hold<Counter>(), nullptr);
    auto counter = std::make_shared<Counter>();
    std::weak_ptr<Counter> watch = counter;
    managed::manage(std::move(counter));
    // This second owner keeps the counter alive after `clear`, when new lookups already find
    // nothing; `watch` expires once `held` is reset.
    std::shared_ptr<Counter> held = managed::try_hold<Counter>();
    ASSERT_NE(held, nullptr);
    managed::clear();
    EXPECT_EQ(managed::try_hold<Counter>(), nullptr);
    EXPECT_FALSE(watch.expired());
    held->value++;
    held.reset();
    EXPECT_TRUE(watch.expired());
}

using ManagedDeathTest = Managed;

TEST_F(ManagedDeathTest, RegisteringATypeTwiceStops) {
    managed::manage(std::make_shared<Settings>());
    // The statement dies in a child process, so the test run goes on. The expected text is a
    // regular expression, hence the escaped parentheses.
    EXPECT_DEATH(managed::manage(std::make_shared<Settings>()),
                 "managed state registered twice: \\(anonymous namespace\\)::Settings");
}

TEST_F(ManagedDeathTest, GettingAMissingStateStops) {
    EXPECT_DEATH(managed::get<Unregistered>(), "managed state never registered.*\\(anonymous namespace\\)::Unregistered");
}

}  // namespace
