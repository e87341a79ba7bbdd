// The Save queue: turns per (folder, session), a slot dropped before its turn, and the map's end.
#include "activity_capture/serial.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace serial_test {

using activity_capture::serial::enqueue;
using activity_capture::serial::holds;
using activity_capture::serial::Key;
using activity_capture::serial::Slot;

// Each test uses its own folder text, so no test sees another's keys.
const std::string kSession = "0192e0aa-0000-7000-8000-000000000001";

TEST(SaveQueue, SlotsOfOneKeyTakeTurnsInQueueOrder) {
    const Key key{"/work/queue-order", kSession};
    std::optional<Slot> a(enqueue(key.folder, key.session_id));
    std::optional<Slot> b(enqueue(key.folder, key.session_id));
    std::optional<Slot> c(enqueue(key.folder, key.session_id));
    EXPECT_TRUE(a->ready());  // the key was free
    EXPECT_FALSE(b->ready());
    EXPECT_FALSE(c->ready());
    EXPECT_LT(a->number(), b->number());
    EXPECT_LT(b->number(), c->number());

    a->wait();
    a.reset();
    EXPECT_TRUE(b->ready());
    EXPECT_FALSE(c->ready());
    EXPECT_TRUE(holds(key));  // C's entry, not A's, is in the map

    b->wait();
    b->wait();  // a second wait returns at once
    b.reset();
    EXPECT_TRUE(c->ready());
    EXPECT_TRUE(holds(key));
    c->wait();
    c.reset();
    EXPECT_FALSE(holds(key));
}

TEST(SaveQueue, ASlotDroppedBeforeItsTurnLetsTheNextGoOnlyAfterItsPredecessorEnded) {
    const Key key{"/work/queue-dropped", kSession};
    std::optional<Slot> a(enqueue(key.folder, key.session_id));
    std::optional<Slot> b(enqueue(key.folder, key.session_id));
    std::optional<Slot> c(enqueue(key.folder, key.session_id));
    a->wait();

    b.reset();  // B's recording failed before it waited, while A still runs
    EXPECT_FALSE(c->ready());

    std::mutex order_mutex;
    std::vector<std::string> order;
    std::thread c_task([&] {
        c->wait();
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back("C started");
    });
    {
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back("A ended");
    }
    a.reset();
    c_task.join();
    EXPECT_EQ(order, (std::vector<std::string>{"A ended", "C started"}));
    EXPECT_TRUE(holds(key));
    c.reset();
    EXPECT_FALSE(holds(key));
}

TEST(SaveQueue, OtherSessionsAndOtherFoldersNeverWait) {
    std::optional<Slot> first(enqueue("/work/queue-apart", kSession));
    first->wait();
    // Held: none of these may depend on it. Keys are compared byte for byte, so a trailing "/"
    // is another folder.
    for (const Key& other : {Key{"/work/queue-apart", "another-session"}, Key{"/work/queue-other", kSession},
                             Key{"/work/queue-apart/", kSession}}) {
        SCOPED_TRACE(other.folder + " " + other.session_id);
        Slot slot = enqueue(other.folder, other.session_id);
        EXPECT_TRUE(slot.ready());
        slot.wait();
    }
    first.reset();
    EXPECT_FALSE(holds(Key{"/work/queue-apart", kSession}));
    EXPECT_FALSE(holds(Key{"/work/queue-apart", "another-session"}));
}

TEST(SaveQueue, AKeyFreedBeforeTheNextEnqueueStartsAtOnce) {
    const Key key{"/work/queue-free", kSession};
    { Slot a = enqueue(key.folder, key.session_id); a.wait(); }
    EXPECT_FALSE(holds(key));
    Slot b = enqueue(key.folder, key.session_id);
    EXPECT_TRUE(b.ready());
}

TEST(SaveQueue, EverySlotDroppedUnwaitedStillEmptiesTheMap) {
    const Key key{"/work/queue-unwaited", kSession};
    std::promise<void> last_passed;
    {
        std::vector<Slot> slots;
        for (int i = 0; i < 4; ++i) slots.push_back(enqueue(key.folder, key.session_id));
        // A watcher queued last sees the turn once every earlier slot has ended, in any order.
        Slot watcher = enqueue(key.folder, key.session_id);
        std::thread watch([&last_passed, watcher = std::move(watcher)]() mutable {
            watcher.wait();
            last_passed.set_value();
        });
        watch.detach();
        while (!slots.empty()) slots.pop_back();  // newest first, none of them waited
    }
    last_passed.get_future().wait();
    // The watcher's drop runs after `set_value`; the queue is empty once a fresh slot goes at once.
    std::optional<Slot> probe;
    for (;;) {
        probe.emplace(enqueue(key.folder, key.session_id));
        if (probe->ready()) break;
        probe->wait();
        probe.reset();
    }
    probe.reset();
    EXPECT_FALSE(holds(key));
}

}  // namespace serial_test
}  // namespace
