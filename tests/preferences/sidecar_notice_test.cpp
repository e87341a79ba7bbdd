// The preferences notice to a running sidecar, with a real pipe: `cat` stands in the sidecar slot
// and echoes every line it is written, so the test reads exactly what the sidecar would.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "json/json.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "process/process.h"
#include "sidecar/preferences_notice.h"
#include "tasks/tasks.h"

namespace {
namespace sidecar_notice_test {

using nlohmann::json;
using preferences_test::PreferencesFixture;
using namespace std::chrono_literals;

// Reads whole lines from a pipe, waiting at most `limit` for each.
class LineReader {
public:
    // Takes over the descriptor, which the destructor closes; the caller must not close it as
    // well.
    explicit LineReader(int fd) : fd_(fd) {}
    ~LineReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Buffered bytes are used before the pipe is read again. If one read brings "a\nb\nc", two
    // calls return "a" and "b" without waiting, and "c" stays until its newline arrives. An empty
    // result means that time ran out, the pipe ended or the read failed; an unfinished line is not
    // returned.
    std::optional<std::string> next(std::chrono::milliseconds limit = 20s) {
        // One deadline covers the whole call, so a line arriving in pieces does not extend the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            // The cast drops fractions, so less than a millisecond left counts as none.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            // A timeout and an interrupted wait both go back to the top, where the deadline
            // decides whether to go on.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

class SidecarNotice : public PreferencesFixture {
protected:
    void SetUp() override {
        PreferencesFixture::SetUp();
        // Without this, writing to a pipe whose reader has gone would end the test process by
        // signal instead of returning the error that the failed write test expects.
        tasks::ignore_sigpipe();
        tolvane::managed::manage(app);
        tolvane::managed::manage(sidecar_state);
    }
    void TearDown() override {
        // The handle goes first, while the managed state and the account it was used with are
        // still in place.
        sidecar_state->slot.lock()->handle.reset();
        tolvane::managed::clear();
        PreferencesFixture::TearDown();
    }

    // Puts `cat` in the slot as the running sidecar; its output is what the sidecar was written.
    LineReader run_sidecar() {
        auto child = process::start({.argv = {"cat"},
                                     .stdin_mode = process::Stdio::pipe,
                                     .stdout_mode = process::Stdio::pipe,
                                     .stderr_mode = process::Stdio::null});
        EXPECT_TRUE(child.ok());
        // The output must be taken before the child is moved into the handle, because `child` must
        // not be used after that move.
        const int out = child->take_stdout();
        sidecar::SidecarHandle handle;
        handle.child = std::move(child).value();
        handle.generation = 1;
        sidecar_state->slot.lock()->handle = std::move(handle);
        // Built directly in the caller's variable with no copy in between, so the descriptor is
        // closed once.
        return LineReader(out);
    }

    std::shared_ptr<tolvane::AppState> app = std::make_shared<tolvane::AppState>();
    std::shared_ptr<sidecar::SidecarState> sidecar_state = std::make_shared<sidecar::SidecarState>();
};

TEST_F(SidecarNotice, TheCommandHoldsExactlyItsThreeKeys) {
    preferences::Preferences record;
    record.app.theme = "dark";
    const json with_dir = sidecar::preferences_command(record, std::filesystem::path("/data/u1/data"));
    EXPECT_EQ(with_dir, (json{{"cmd", "set_preferences"},
                              {"dataDir", "/data/u1/data/tolvane-local"},
                              {"preferences", preferences::to_value(record)}}));
    // Without a data directory the key stays, with a null value, so the command keeps its three
    // keys.
    const json without = sidecar::preferences_command(record, std::nullopt);
    EXPECT_EQ(without.size(), 3u);
    EXPECT_TRUE(without.at("dataDir").is_null());
    EXPECT_EQ(sidecar::command_line(without).value(), without.dump() + "\n");
    // A text that is not UTF-8 cannot become a line; nothing is sent.
    EXPECT_FALSE(sidecar::command_line(json{{"cmd", "\xff"}}).ok());
    // The slot is empty here, yet the call fails. With a valid command an empty slot gives success
    // with false, so the encoding error is reported whether or not a sidecar runs.
    EXPECT_FALSE(sidecar::send_if_running(sidecar_state->slot, {json{{"cmd", "\xff"}}}).ok());
}

TEST_F(SidecarNotice, AnUpdateWritesOneSetPreferencesLine) {
    // The sidecar has to be in the slot before the update, or its notice would find nobody to
    // write to.
    LineReader sidecar_input = run_sidecar();
    ASSERT_TRUE(update({{"app", {{"theme", "dark"}}}}).ok);
    auto line = sidecar_input.next();
    ASSERT_TRUE(line) << "no line reached the sidecar";
    const json command = json::parse(*line);
    ASSERT_EQ(command.size(), 3u) << *line;
    EXPECT_EQ(command["cmd"], "set_preferences");
    EXPECT_EQ(command["dataDir"], (accounts::data_dir().value() / "tolvane-local").string());
    EXPECT_EQ(command["preferences"], preferences::to_value(preferences::get()));
    // Keys in byte order at every depth, the line compact.
    EXPECT_EQ(line->rfind(R"({"cmd":"set_preferences","dataDir":")", 0), 0u) << *line;
    // The patch named only the theme, but the line carries the full record, including an empty
    // `mastra` entry.
    EXPECT_NE(line->find(R"("preferences":{"agents":{"mastra":{}},"app":{"notifications":{"enabled":true,"sound":"blip","soundEnabled":true},"theme":"dark")"),
              std::string::npos)
        << *line;
}

TEST_F(SidecarNotice, RapidUpdatesNeverLeaveAnOlderRecordLast) {
    LineReader sidecar_input = run_sidecar();
    constexpr int UPDATES = 50;
    // Rises with each update, from 1.01 for the first to 1.5 for the fiftieth, so the zoom doubles
    // as a sequence number.
    auto zoom_of = [](int i) { return 1.0 + i / 100.0; };
    for (int i = 1; i <= UPDATES; ++i) ASSERT_TRUE(update({{"app", {{"zoom", zoom_of(i)}}}}).ok);

    double last = 0;
    // Counts no lines: intermediate records may be missing, as long as the last one arrives. Exact
    // comparison works because both sides come from the same computation and JSON numbers keep a
    // double's value.
    while (last != zoom_of(UPDATES)) {
        auto line = sidecar_input.next();
        ASSERT_TRUE(line) << "the final record never reached the sidecar; last zoom " << last;
        const double zoom = json::parse(*line)["preferences"]["app"]["zoom"].get<double>();
        // The comparison is strict, so the same record sent twice fails as well.
        EXPECT_GT(zoom, last) << "an older record followed a newer one";
        last = zoom;
    }
    // Nothing follows the final record.
    EXPECT_FALSE(sidecar_input.next(300ms));
}

TEST_F(SidecarNotice, WithoutASidecarNothingIsWrittenOrLogged) {
    ASSERT_TRUE(update({{"app", {{"theme", "light"}}}}).ok);
    // An absent sidecar is no error: the call succeeds and answers false for not sent.
    EXPECT_EQ(sidecar::send_if_running(sidecar_state->slot, {json{{"cmd", "abort"}}}).value(), false);
    // Let the notice task run to its end.
    for (int i = 0; i < 200 && tasks::pool_stats().busy > 0; ++i) std::this_thread::sleep_for(10ms);
    // The loop above gives up after 200 waits of 10 ms, about 2 s, without failing the test; this
    // pause comes on top of it.
    std::this_thread::sleep_for(100ms);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("sidecar"), std::string::npos) << line.message;
    EXPECT_FALSE(sidecar_state->slot.lock()->handle);
}

TEST_F(SidecarNotice, AStartingSidecarIsToldTheCurrentRecordAndNoOlderNoticeAfter) {
    ASSERT_TRUE(update({{"app", {{"theme", "dark"}}}}).ok);
    LineReader sidecar_input = run_sidecar();
    {
        // `tell_preferences` works on the contents of a slot that the caller has already locked.
        // The block ends the lock before the slot is locked again below.
        auto slot = sidecar_state->slot.lock();
        ASSERT_TRUE(sidecar::tell_preferences(*slot).ok());
    }
    auto line = sidecar_input.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["preferences"]["app"]["theme"], "dark");
    const std::uint64_t told = sidecar_state->slot.lock()->handle->preferences_told;
    EXPECT_GT(told, 0u);
    // A late notice of that announcement (or an earlier one) is not written again.
    EXPECT_TRUE(sidecar::send_preferences_if_newer(sidecar_state->slot, told, json{{"cmd", "set_preferences"}}).value());
    // The call above answers true although it skipped the notice, so only silence on the pipe
    // shows that nothing was written. A number equal to the one already told counts as old.
    EXPECT_FALSE(sidecar_input.next(300ms));
    // A newer one is.
    EXPECT_TRUE(sidecar::send_preferences_if_newer(sidecar_state->slot, told + 1, json{{"cmd", "set_preferences"}}).value());
    EXPECT_EQ(sidecar_input.next(), R"({"cmd":"set_preferences"})");
}

TEST_F(SidecarNotice, AFailedWriteEmptiesTheSlot) {
    {
        LineReader sidecar_input = run_sidecar();
        // The sidecar's reading end goes away with `cat`.
        auto slot = sidecar_state->slot.lock();
        ASSERT_TRUE(slot->handle->child.kill(9).ok());
        // Waiting for the exit makes sure the reading end is closed. A write made earlier could
        // still fit in the pipe's buffer and succeed.
        ASSERT_TRUE(slot->handle->child.wait(10s).ok());
    }
    auto sent = sidecar::send_if_running(sidecar_state->slot, {json{{"cmd", "abort"}, {"id", "w__c"}}});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), "Failed to send to sidecar: Broken pipe");
    // The failed send itself removed the handle; nothing in the test resets it before this check.
    EXPECT_FALSE(sidecar_state->slot.lock()->handle);
    // The next sender finds no sidecar and starts none.
    EXPECT_EQ(sidecar::send_if_running(sidecar_state->slot, {json{{"cmd", "abort"}}}).value(), false);
}

}  // namespace sidecar_notice_test
}  // namespace
