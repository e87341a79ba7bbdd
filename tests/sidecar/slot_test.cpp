// The sidecar slot's operations with stand-in sidecars on real pipes: starting into the slot,
// writing lines in order, the failed and the stalled write, stopping, the senders' own lines, and
// the quit.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "open_transcripts/open_transcripts.h"
#include "sidecar/preferences_notice.h"
#include "sidecar/send.h"
#include "slot_fixture.h"
#include "support/log_capture.h"
#include "support/process_scan.h"

namespace {
namespace slot_test {

using nlohmann::json;
using sidecar_test::SlotFixture;
using sidecar_test::start_stand_in;
using sidecar_test::wait_lines;
using testing_support::HookOverride;
using testing_support::LogCapture;
using namespace std::chrono_literals;

class Slot : public SlotFixture {
protected:
    // The slot's handle and generations, read under its lock.
    struct Seen {
        bool running = false;
        // `generation` belongs to the handle and is empty without one; `current` and `stopped`
        // stay in the slot after the handle is gone.
        std::optional<std::uint64_t> generation, current, stopped;
    };
    // Returns a copy and lets the lock go, so a loop can poll it without keeping the writer or a
    // stop out of the slot.
    Seen seen() {
        auto slot = sidecar_slot().lock();
        Seen s;
        s.running = slot->handle.has_value();
        if (slot->handle) s.generation = slot->handle->generation;
        s.current = slot->current_generation;
        s.stopped = slot->stop_requested;
        return s;
    }
    // Puts a stand-in straight into the slot, as a start would.
    std::uint64_t install(const std::string& script, const std::string& arg) {
        // Started before the lock is taken, and without the spawn hook, so `spawns` does not count
        // it.
        auto handle = start_stand_in(script, arg);
        EXPECT_TRUE(handle) << (handle ? "" : handle.error());
        auto slot = sidecar_slot().lock();
        // Read the generation before the next line moves the handle away.
        slot->current_generation = handle->generation;
        slot->handle = std::move(handle).value();
        return *slot->current_generation;
    }
    // Queues the lines under the slot's lock and waits for them with it released, as a sender does.
    tolvane::Status write(const std::vector<std::string>& lines) {
        sidecar::WrittenWait written;
        {
            auto slot = sidecar_slot().lock();
            sidecar::queue_lines(*slot, lines, written.answer());
        }
        return written.wait(sidecar_slot());
    }
};

// The answers of senders that do not wait, in the order they came.
class Answers {
public:
    // The callback keeps a pointer to this object and may run on another thread, so the object has
    // to outlive each answer still due.
    sidecar::Written next() {
        return [this](const tolvane::Status& status) {
            std::lock_guard<std::mutex> l(m_);
            texts_.push_back(status ? "ok" : status.error());
            changed_.notify_all();
        };
    }
    // After 20 s it returns whatever has come, so a missing answer fails the caller's comparison
    // instead of hanging the test.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock<std::mutex> l(m_);
        changed_.wait_for(l, 20s, [&] { return texts_.size() >= count; });
        return texts_;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> l(m_);
        return texts_.size();
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
};

TEST_F(Slot, TwoSendersFindingNoSidecarStartOneAndTellItThePreferencesFirst) {
    use_recorders();
    // Races the send below for the empty slot. Whichever comes first starts the sidecar, and the
    // other must find it running.
    std::thread other([] { EXPECT_TRUE(sidecar::send_commands({json{{"cmd", "b"}}})); });
    EXPECT_TRUE(sidecar::send_commands({json{{"cmd", "a"}}}));
    other.join();
    EXPECT_EQ(spawns, 1);
    const auto lines = wait_lines(record(), 3);
    ASSERT_EQ(lines.size(), 3u);
    // No account: the sidecar keeps no files of its own.
    EXPECT_EQ(lines[0].rfind(R"({"cmd":"set_preferences","dataDir":null,"preferences":{)", 0), 0u) << lines[0];
    // Either sender may win, so both orders are right; only the preferences have a fixed place.
    EXPECT_TRUE((lines[1] == R"({"cmd":"a"})" && lines[2] == R"({"cmd":"b"})") ||
                (lines[1] == R"({"cmd":"b"})" && lines[2] == R"({"cmd":"a"})"));
    EXPECT_EQ(seen().current, seen().generation);
}

TEST_F(Slot, EachProviderPathIsToldOncePerProcess) {
    use_recorders();
    // The first path given for a provider wins: "/other/claude" never reaches the sidecar, though
    // it is in the same call.
    ASSERT_TRUE(sidecar::send_with_provider_bins({{"claude", "/opt/claude"}, {"claude", "/other/claude"}, {"tolvane", ""}},
                                                 {json{{"cmd", "query"}, {"id", "w__c__q_1"}}}));
    // claude was told before, so this call adds the abort alone. That makes five lines: the
    // preferences, two set_bin, the query and the abort.
    ASSERT_TRUE(sidecar::send_with_provider_bins({{"claude", "/third/claude"}}, {json{{"cmd", "abort"}}}));
    const auto lines = wait_lines(record(), 5);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], R"({"bin":"/opt/claude","cmd":"set_bin","provider":"claude"})");
    // The in-process harness's empty path is told like any other; the sidecar refuses it itself.
    EXPECT_EQ(lines[2], R"({"bin":"","cmd":"set_bin","provider":"tolvane"})");
    EXPECT_EQ(lines[3], R"({"cmd":"query","id":"w__c__q_1"})");
    EXPECT_EQ(lines[4], R"({"cmd":"abort"})");
    // wait_lines leaves out a tail without a newline, so the end of the file is checked
    // separately.
    EXPECT_EQ(testing_support::read_file(record()).back(), '\n');
}

TEST_F(Slot, AValueThatCannotBeWrittenStartsNothing) {
    use_recorders();
    // The byte 0xff is not valid UTF-8, so the second command cannot become JSON text. The first
    // one is good but must not go out alone, nor cause a start.
    auto sent = sidecar::send_commands({json{{"cmd", "ok"}}, json{{"cmd", "\xff"}}});
    EXPECT_FALSE(sent);
    EXPECT_EQ(spawns, 0);
    EXPECT_FALSE(seen().running);
}

TEST_F(Slot, AFailedStartLeavesTheSlotAsItWas) {
    HookOverride spawn(sidecar::spawn_sidecar, []() -> tolvane::Result<sidecar::SidecarHandle> {
        return tolvane::fail("Failed to start Node.js sidecar: No such file or directory. Is Node.js 18+ installed?");
    });
    auto sent = sidecar::send_commands({json{{"cmd", "a"}}});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Failed to start Node.js sidecar: No such file or directory. Is Node.js 18+ installed?");
    const Seen s = seen();
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.current);
}

TEST_F(Slot, WritingNeedsARunningSidecarAndNothingIsWrittenForNoLines) {
    EXPECT_EQ(write({"x\n"}).error(), "The sidecar is not running");
    install("exec cat > \"$0\"", record().string());
    // No lines count as a success, and the single recorded line below shows that nothing was
    // written for them.
    EXPECT_TRUE(write({}));
    EXPECT_TRUE(write({"{\"cmd\":\"a\"}\n"}));
    EXPECT_EQ(wait_lines(record(), 1), std::vector<std::string>{R"({"cmd":"a"})"});
    EXPECT_TRUE(seen().running);
}

TEST_F(Slot, AWriteThatFailsMidwayWritesNothingMoreAndEmptiesTheSlot) {
    // Reads the first line and leaves: the large second line meets a pipe with no reader.
    const std::uint64_t first = install("head -n 1 > \"$0\"", record().string());
    // 1 MiB is more than a pipe holds by default, so the write cannot finish in the buffer and has
    // to notice that the reader has left.
    const std::string big = "{\"pad\":\"" + std::string(1 << 20, 'a') + "\"}\n";
    auto written = write({"{\"cmd\":\"first\"}\n", big, "{\"cmd\":\"third\"}\n"});
    ASSERT_FALSE(written);
    // The fixture ignores SIGPIPE, so the lost reader comes back as an error and does not end the
    // test process.
    EXPECT_EQ(written.error(), "Failed to send to sidecar: Broken pipe");
    EXPECT_EQ(testing_support::read_file(record()), "{\"cmd\":\"first\"}\n");
    EXPECT_FALSE(seen().running);

    // The next send starts the next generation, told the preferences first.
    use_recorders();
    ASSERT_TRUE(sidecar::send_commands({json{{"cmd", "again"}}}));
    // The install did not count as a spawn, so this first recorder writes to `record` again. The
    // shell's redirection empties the file, and the earlier "first" line is gone.
    const auto lines = wait_lines(record(0), 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind(R"({"cmd":"set_preferences",)", 0), 0u);
    EXPECT_EQ(lines[1], R"({"cmd":"again"})");
    // One start took `first` and the next send took the number after it; the failed write used up
    // none.
    EXPECT_EQ(seen().current, std::optional<std::uint64_t>(first + 1));
}

TEST_F(Slot, AWriteWithNoProgressTimesOutAndTheProcessIsKilled) {
    sidecar::set_write_timeout(300ms);
    // exec puts sleep in the shell's place, so the pid read below is the process that has to die.
    install("exec sleep 600", "");
    pid_t pid;
    {
        auto slot = sidecar_slot().lock();
        // Taken now because the failed write empties the slot, and the handle goes with it.
        pid = slot->handle->child.pid();
    }
    auto written = write({"{\"pad\":\"" + std::string(1 << 20, 'a') + "\"}\n"});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Failed to send to sidecar: timed out");
    EXPECT_FALSE(seen().running);
    EXPECT_TRUE(sidecar_test::process_gone(pid));
    // The limit is not part of the slot that SetUp resets, so it would stay at 300 ms for later
    // tests.
    sidecar::set_write_timeout(30s);
}

TEST_F(Slot, AFullPipeThatDrainsKeepsTheWriteGoing) {
    // Shorter than the gaps between two drains would need to be to fail, far shorter than the whole
    // write takes: only a write that waits on a slowly draining pipe succeeds.
    sidecar::set_write_timeout(2s);
    install("while head -c 8192 > /dev/null; do sleep 0.3; done", "");
    // 192 KiB against a 64 KiB pipe leaves 128 KiB to drain first. At 8 KiB every 0.3 s that is 16
    // rounds, about 4.8 s. The whole write therefore outlasts the 2 s limit, while each pause
    // stays far below it.
    const std::string line = "{\"pad\":\"" + std::string(192 * 1024, 'a') + "\"}\n";
    EXPECT_TRUE(write({line}));
    EXPECT_TRUE(seen().running);
    sidecar::set_write_timeout(30s);
}

TEST_F(Slot, AStopMarksTheGenerationAndTheNextSendStartsTheNext) {
    use_recorders();
    // A send without commands still starts the sidecar, so the generation can be read on the next
    // line.
    ASSERT_TRUE(sidecar::send_commands({}));
    const std::uint64_t first = *seen().generation;
    pid_t pid;
    {
        auto slot = sidecar_slot().lock();
        pid = slot->handle->child.pid();
    }
    sidecar::stop();
    Seen s = seen();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.stopped, std::optional<std::uint64_t>(first));
    EXPECT_TRUE(sidecar_test::process_gone(pid));

    ASSERT_TRUE(sidecar::send_commands({}));
    s = seen();
    EXPECT_EQ(s.current, std::optional<std::uint64_t>(first + 1));
    // The mark keeps naming the stopped generation, so the end of the new sidecar is not mistaken
    // for a requested one.
    EXPECT_EQ(s.stopped, std::optional<std::uint64_t>(first));
    EXPECT_EQ(spawns, 2);
}

TEST_F(Slot, AStopWithNothingRunningChangesNothingAndLogsNothing) {
    LogCapture log;
    sidecar::stop();
    const Seen s = seen();
    EXPECT_FALSE(s.stopped);
    EXPECT_FALSE(s.current);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Slot, StopInBackgroundAnswersAtOnceAndEmptiesTheSlot) {
    const std::uint64_t generation = install("exec cat > /dev/null", "");
    sidecar::stop_in_background();
    // The stop goes on after the call has returned, so the slot is polled until it is empty.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (seen().running && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(seen().running);
    EXPECT_EQ(seen().stopped, std::optional<std::uint64_t>(generation));
}

TEST_F(Slot, SendIfRunningNeverStarts) {
    use_recorders();
    // Having no sidecar is an answer of false, not an error.
    EXPECT_EQ(sidecar::send_if_running(sidecar_slot(), {json{{"cmd", "abort"}}}).value(), false);
    EXPECT_EQ(spawns, 0);
    install("exec cat > \"$0\"", record(5).string());
    EXPECT_EQ(sidecar::send_if_running(sidecar_slot(), {json{{"cmd", "abort"}}}).value(), true);
    EXPECT_EQ(wait_lines(record(5), 1), std::vector<std::string>{R"({"cmd":"abort"})"});
}

TEST_F(Slot, ASendWaitingOnTheSidecarOutlivesTheForgottenStates) {
    sidecar::set_write_timeout(300ms);
    install("exec sleep 600", "");
    pid_t pid;
    {
        auto slot = sidecar_slot().lock();
        pid = slot->handle->child.pid();
    }
    // Written by the sender's thread and read only after the join.
    tolvane::Status sent;
    std::thread sender([&] { sent = sidecar::send_commands({json{{"pad", std::string(1 << 20, 'a')}}}); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // An empty Linux pipe takes 65536 bytes by default. At 60000 the send is known to be under way
    // with most of its line still unwritten, so the states are forgotten in the middle of it.
    while (testing_support::bytes_in_stdin_pipe(pid) < 60000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(testing_support::bytes_in_stdin_pipe(pid), 60000) << "the send never filled the pipe";

    // The end of the process forgets the states while the send still waits on the full pipe.
    tolvane::managed::clear();
    // The test drops the registered states while the sender runs, so the send must keep what it
    // uses alive until its timeout.
    sender.join();
    EXPECT_EQ(sent.error(), "Failed to send to sidecar: timed out");
    EXPECT_TRUE(sidecar_test::process_gone(pid));
    sidecar::set_write_timeout(30s);
    // What the fixture's end reaches.
    tolvane::managed::manage(std::make_shared<tolvane::AppState>());
    tolvane::managed::manage(std::make_shared<sidecar::SidecarState>());
    tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
}

TEST_F(Slot, OnceTheQuitHasBegunTheSidecarIsGivenItsInputsEndAndNoneIsStarted) {
    const std::uint64_t generation = install("exec cat > \"$0\"", record().string());
    ASSERT_TRUE(sidecar::send_commands({json{{"cmd", "before"}}}));
    // Hooked after the install, so any start the quit wrongly allowed would show in `spawns`.
    use_recorders();
    sidecar::end_for_quit();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (seen().running && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(seen().running);
    // Its end is a requested one, and it read every line it was given.
    EXPECT_EQ(seen().stopped, std::optional<std::uint64_t>(generation));
    EXPECT_EQ(wait_lines(record(), 1), std::vector<std::string>{R"({"cmd":"before"})"});

    auto sent = sidecar::send_commands({json{{"cmd", "after"}}});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Tolvane is quitting: no sidecar is started");
    EXPECT_EQ(spawns, 0);
    EXPECT_EQ(sidecar::send_if_running(sidecar_slot(), {json{{"cmd", "abort"}}}).value(), false);
    // The state stays registered for the suite and SetUp replaces only its slot, so a flag left
    // set would refuse the starts of later tests.
    tolvane::managed::get<sidecar::SidecarState>().quitting = false;
}

TEST_F(Slot, LinesWaitingForASidecarThatDoesNotReadHoldNeitherTheSlotNorTheirSenders) {
    // Reads nothing until told to, then everything.
    install("while [ ! -e \"$0.go\" ]; do sleep 0.05; done; exec cat > \"$0\"", record().string());
    Answers answers;
    const json big{{"pad", std::string(1 << 20, 'a')}};
    sidecar::send_with_provider_bins_then({}, {big}, {}, answers.next());
    sidecar::send_with_provider_bins_then({}, {json{{"cmd", "b"}}}, {}, answers.next());
    std::atomic<bool> stopped{false};
    sidecar::send_with_provider_bins_then(
        {}, {json{{"cmd", "stopped"}}},
        [&]() -> tolvane::Status {
            // Asked when the line's turn comes, not when it is queued: `stopped` is still false at
            // the call and true by the time the first two lines are through.
            if (stopped) return tolvane::fail("cancelled");
            return {};
        },
        answers.next());
    // All three senders went on at once, nothing answered yet, and the slot is free.
    EXPECT_EQ(answers.size(), 0u);
    EXPECT_TRUE(seen().running);
    // A stop that comes while the line waits for its turn is still honoured at that turn.
    stopped = true;

    testing_support::write_file(record().string() + ".go", "");
    EXPECT_EQ(answers.wait_for(3), (std::vector<std::string>{"ok", "ok", "cancelled"}));
    // An "ok" means the bytes went into the pipe; cat may not have stored them yet. The cancelled
    // line would show up as a third.
    const auto lines = wait_lines(record(), 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], big.dump());
    EXPECT_EQ(lines[1], R"({"cmd":"b"})");
}

TEST_F(Slot, ASidecarThatReadsNothingForTheWriteLimitIsEndedAndTheLinesQueuedForItFail) {
    sidecar::set_write_timeout(300ms);
    install("exec sleep 600", "");
    pid_t pid;
    {
        auto slot = sidecar_slot().lock();
        pid = slot->handle->child.pid();
    }
    Answers answers;
    sidecar::send_with_provider_bins_then({}, {json{{"pad", std::string(1 << 20, 'a')}}}, {}, answers.next());
    sidecar::send_with_provider_bins_then({}, {json{{"cmd", "b"}}}, {}, answers.next());
    // The small line never had its turn, yet it gets the same error as the line that blocked it,
    // so no sender is left waiting.
    EXPECT_EQ(answers.wait_for(2), (std::vector<std::string>{"Failed to send to sidecar: timed out",
                                                             "Failed to send to sidecar: timed out"}));
    // No later send is needed for the slot to let it go.
    EXPECT_TRUE(sidecar_test::process_gone(pid));
    // The process may be gone a moment before the slot lets go of the handle, so this is polled
    // separately.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (seen().running && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(seen().running);
    sidecar::set_write_timeout(30s);
}

// With every descriptor the process may have in use, the sidecar's stdin still reaches it: the
// writer takes the pipe over rather than asking for a descriptor of its own.
using SlotDeathTest = Slot;
TEST_F(SlotDeathTest, LinesReachTheSidecarWhenNoDescriptorIsLeft) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // This style runs the test program afresh for the child, so the child does not inherit a fork
    // of a process with running threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child lowers its limit to 256, opens /dev/null until that fails, and only then writes.
    // It closes the fillers and restores the limit before reading the record, since wait_lines has
    // to open a file. _Exit skips the fixture's teardown, and the parent judges by the exit code
    // and the line on stderr.
    EXPECT_EXIT(
        {
            install("exec cat > \"$0\"", record().string());
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            rlimit low = limit;
            low.rlim_cur = 256;
            ::setrlimit(RLIMIT_NOFILE, &low);
            std::vector<int> fillers;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
            const tolvane::Status sent = write({"{\"cmd\":\"a\"}\n"});
            for (int fd : fillers) ::close(fd);
            ::setrlimit(RLIMIT_NOFILE, &limit);
            const auto lines = wait_lines(record(), 1);
            std::fprintf(stderr, "sent=%s lines=%zu\n", sent ? "ok" : sent.error().c_str(), lines.size());
            std::_Exit(sent && lines.size() == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "sent=ok lines=1");
    // The style is a global flag, so it is put back for the tests that follow.
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(SidecarState, StartsEmpty) {
    sidecar::SidecarState state;
    auto slot = state.slot.lock();
    EXPECT_FALSE(slot->current_generation);
    EXPECT_FALSE(slot->stop_requested);
    EXPECT_FALSE(slot->handle);
}

}  // namespace slot_test
}  // namespace
