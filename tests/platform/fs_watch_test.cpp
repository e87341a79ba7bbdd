// The watcher's debouncer on a clock moved by hand: when a batch becomes due, what it carries, how
// repeats merge and how errors travel apart.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/fs_watch.h"

namespace {
namespace fs_watch_test {

using platform::fs_watch::Batch;
using platform::fs_watch::Debouncer;
using platform::fs_watch::Event;
using std::chrono::milliseconds;

// One step of a script: add an event (its paths) or an error at a time, or take what is due at a
// time and compare it with the expected batches, each written as "e:a|b,c" (events, an event's
// paths joined by '|') or "x:text;text" (errors).
struct Step {
    // The kind decides which of the other fields mean anything. The enumerators are scoped to
    // Step, so the builder functions below can share their names.
    enum Kind { add, error, take } kind;
    int at_ms = 0;
    std::vector<std::string> paths;  // add: the event's paths; error: the text
    // An empty list expects no batch at all, which is not the same as one batch with nothing in
    // it.
    std::vector<std::string> expected;  // take: the batches
};

Step add(int at_ms, std::vector<std::string> paths) { return Step{Step::add, at_ms, std::move(paths), {}}; }
// The time stays 0 and is never read: add_error takes no time, so an error's place in the script
// is all that orders it.
Step error(std::string text) { return Step{Step::error, 0, {std::move(text)}, {}}; }
Step take(int at_ms, std::vector<std::string> expected) { return Step{Step::take, at_ms, {}, std::move(expected)}; }

// Writes a batch in the notation the scripts expect, so that a mismatch prints as readable text.
// Paths keep the batch's order, which makes a wrong order fail too.
std::string shown(const Batch& batch) {
    std::string text;
    if (!batch.errors.empty()) {
        text = "x:";
        for (std::size_t i = 0; i < batch.errors.size(); ++i) text += (i ? ";" : "") + batch.errors[i];
    }
    if (!batch.events.empty()) {
        // Errors and events in one batch come out as "x:gone AND e:/r/a", a single string that
        // can't equal the two entries a script lists for separate batches.
        text += text.empty() ? "e:" : " AND e:";
        for (std::size_t i = 0; i < batch.events.size(); ++i) {
            text += i ? "," : "";
            for (std::size_t p = 0; p < batch.events[i].paths.size(); ++p) {
                text += (p ? "|" : "") + batch.events[i].paths[p].string();
            }
        }
    }
    return text.empty() ? "(empty batch)" : text;
}

struct Script {
    const char* name;
    std::vector<Step> steps;
};

// The wait runs from the first add after a flush, and repeats don't extend it. In the third script
// the adds at 0, 40 and 80 leave at 100; the add at 120 then opens a new wait, so 219 yields
// nothing and 220 yields the batch, despite the adds at 160 and 200.
TEST(FsWatchDebouncer, FollowsEveryScript) {
    // Interval 100 ms throughout.
    const Script scripts[] = {
        {"a lone change waits one interval, not less",
         {add(0, {"/r/a"}), take(25, {}), take(99, {}), take(100, {"e:/r/a"}), take(200, {})}},
        {"a burst inside one interval leaves as one batch, in first-seen order",
         {add(0, {"/r/b"}), add(10, {"/r/a"}), add(60, {"/r/c"}), take(90, {}), take(100, {"e:/r/b,/r/a,/r/c"})}},
        {"changes that go on past the interval are still reported every interval",
         {add(0, {"/r/a"}), add(40, {"/r/a"}), add(80, {"/r/a"}), take(100, {"e:/r/a"}), add(120, {"/r/a"}),
          add(160, {"/r/a"}), add(200, {"/r/a"}), take(200, {}), take(219, {}), take(220, {"e:/r/a"})}},
        {"the next entry after a flush starts its own wait",
         {add(0, {"/r/a"}), take(100, {"e:/r/a"}), add(150, {"/r/b"}), take(200, {}), take(250, {"e:/r/b"})}},
        {"repeats of one path list merge; a different list is its own entry",
         {add(0, {"/r/a"}), add(5, {"/r/b"}), add(10, {"/r/a"}), add(15, {"/r/t", "/r/a"}), add(20, {"/r/a", "/r/t"}),
          add(25, {"/r/t", "/r/a"}), add(30, {"/r/b"}), take(100, {"e:/r/a,/r/b,/r/t|/r/a,/r/a|/r/t"})}},
        {"errors leave at the next take, apart from pending events",
         {add(0, {"/r/a"}), error("e1"), take(25, {"x:e1"}), error("e2"), error("e3"), take(50, {"x:e2;e3"}),
          take(100, {"e:/r/a"})}},
        {"errors and events due at one take: two batches, errors first",
         {add(0, {"/r/a"}), error("gone"), take(100, {"x:gone", "e:/r/a"}), take(200, {})}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        // A new debouncer for each script, so nothing pending carries over from the one before.
        Debouncer debouncer(milliseconds(100));
        // The real clock is read once as an origin; every later time is computed from it, so
        // nothing sleeps and a slow machine can't change the outcome.
        const Debouncer::Clock::time_point zero = Debouncer::Clock::now();
        for (std::size_t i = 0; i < script.steps.size(); ++i) {
            const Step& step = script.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            const auto at = zero + milliseconds(step.at_ms);
            if (step.kind == Step::add) {
                Event event;
                for (const std::string& path : step.paths) event.paths.emplace_back(path);
                debouncer.add(std::move(event), at);
            } else if (step.kind == Step::error) {
                // front() needs at least one text, which the error() builder supplies.
                debouncer.add_error(step.paths.front());
            } else {
                std::vector<std::string> got;
                for (const Batch& batch : debouncer.take_due(at)) got.push_back(shown(batch));
                EXPECT_EQ(got, step.expected);
            }
        }
        // Each script has to end with a take that drains what it added, or this fails.
        EXPECT_TRUE(debouncer.empty());
    }
}

// Pending errors count as content just as events do. An error can be taken at once, while an event
// survives an early take at 50 ms and leaves only at 100.
TEST(FsWatchDebouncer, EmptyUntilAddedAndAfterEverythingLeft) {
    Debouncer debouncer(milliseconds(100));
    const auto zero = Debouncer::Clock::now();
    EXPECT_TRUE(debouncer.empty());
    debouncer.add_error("e");
    EXPECT_FALSE(debouncer.empty());
    ASSERT_EQ(debouncer.take_due(zero).size(), 1u);
    EXPECT_TRUE(debouncer.empty());
    debouncer.add(Event{{"/r/a"}}, zero);
    EXPECT_FALSE(debouncer.empty());
    EXPECT_TRUE(debouncer.take_due(zero + milliseconds(50)).empty());
    EXPECT_FALSE(debouncer.empty());
    EXPECT_EQ(debouncer.take_due(zero + milliseconds(100)).size(), 1u);
    EXPECT_TRUE(debouncer.empty());
}

TEST(FsWatchDebouncer, TicksFourTimesPerInterval) {
    // The quarter is rounded down to whole milliseconds: 250 / 4 = 62.5 gives 62, and 50 / 4 =
    // 12.5 gives 12.
    for (const auto& [interval, tick] : {std::pair{500, 125}, std::pair{250, 62}, std::pair{100, 25}, std::pair{50, 12}}) {
        SCOPED_TRACE(interval);
        EXPECT_EQ(Debouncer(milliseconds(interval)).tick(), milliseconds(tick));
    }
}

// A big checkout's worth of changes, most of them repeats: each add stays cheap, the batch holds
// each path once in first-seen order.
TEST(FsWatchDebouncer, HoldsAHundredThousandChangesAsOneBatch) {
    Debouncer debouncer(milliseconds(100));
    const auto zero = Debouncer::Clock::now();
    for (int round = 0; round < 4; ++round) {
        // The rounds fall at 0, 1, 2 and 3 ms, so 4 × 25000 adds make 100000 changes over 25000
        // distinct paths.
        for (int i = 0; i < 25000; ++i) debouncer.add(Event{{"/r/f" + std::to_string(i)}}, zero + milliseconds(round));
    }
    // Due by the very first add at 0 ms; the repeats up to 3 ms neither delay the batch nor split
    // it.
    const auto due = debouncer.take_due(zero + milliseconds(100));
    // These two sizes are asserted, not just expected, because the lines after them index due[0]
    // and call front() and back().
    ASSERT_EQ(due.size(), 1u);
    ASSERT_EQ(due[0].events.size(), 25000u);
    EXPECT_EQ(due[0].events.front().paths, std::vector<std::filesystem::path>{"/r/f0"});
    EXPECT_EQ(due[0].events.back().paths, std::vector<std::filesystem::path>{"/r/f24999"});
}

}  // namespace fs_watch_test
}  // namespace
