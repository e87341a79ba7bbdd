/*
 * Backs the chat send tests with a signed-in session, an installed agent program and readers for
 * what the fake sidecar received. Set-up clears the session cache, stores a token and writes the
 * program with its stamp. A test then sends through the harness and polls the fake's record lines
 * or window events for the outcome. The checkpoint hook routes commits into a latch, which a test
 * can hold to keep a commit in progress and which tear-down opens.
 */
#include "send_chat_message/send_fixture.h"

#include <filesystem>
#include <thread>

#include "auth/session.h"
#include "fakes/fake_idp.h"
#include "json/json.h"
#include "support/files.h"
#include "support/poll.h"

namespace send_testing {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::SidecarHarness;

namespace {

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string session_item() {
    std::string item;
    item.reserve(64);
    item.append(SidecarHarness::ACCOUNT).append(":workos-session");
    return item;
}


}  // namespace

bool wait_until(const std::function<bool()>& done) { return testing_support::poll_until(done); }

// The count rises before the wait, so `wait_entered` can see a commit that is still held. The id
// is built from the count after the wait: with commits run one at a time, the first answers "ck-1"
// and the second "ck-2".
tolvane::Result<checkpoint::CreateCheckpointResult> HeldCheckpoints::commit() {
    std::unique_lock<std::mutex> l(m_);
    ++entered_;
    changed_.notify_all();
    // Waiting gives up the mutex, which lets `release` and `wait_entered` take it meanwhile.
    changed_.wait(l, [&] { return !held_; });
    checkpoint::CreateCheckpointResult result;
    result.checkpoint = checkpoint::Checkpoint{.id = "ck-" + std::to_string(entered_), .files = {"notes.txt"}, .changes = checkpoint::ChangeCounts{1, 0, 0}};
    return result;
}

void HeldCheckpoints::hold() {
    std::lock_guard<std::mutex> l(m_);
    held_ = true;
}

void HeldCheckpoints::release() {
    {
        std::lock_guard<std::mutex> l(m_);
        held_ = false;
    }
    // Held commits and `wait_entered` callers share this condition variable, so waking a single
    // waiter could pick the wrong kind.
    changed_.notify_all();
}

bool HeldCheckpoints::wait_entered(std::size_t n) {
    std::unique_lock<std::mutex> l(m_);
    // The count never goes down, so `n` means commits since the fixture was built, not since the
    // last `hold`. On a time-out this answers false.
    return changed_.wait_for(l, testing_support::harness_timeout, [&] { return entered_ >= n; });
}

std::vector<json> Recorded::with_cmd(const std::string& cmd) const {
    std::vector<json> out;
    for (const auto& line : lines) {
        // The leading `::` picks the project's parser over the `nlohmann::json` alias; a line that
        // does not parse is skipped.
        auto value = ::json::parse(line);
        if (value && value->is_object() && value->value("cmd", "") == cmd) out.push_back(std::move(*value));
    }
    return out;
}

std::vector<std::string> Recorded::raw_with_cmd(const std::string& cmd) const {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        auto value = ::json::parse(line);
        if (value && value->is_object() && value->value("cmd", "") == cmd) out.push_back(line);
    }
    return out;
}

void SendTest::SetUp() {
    *auth::SESSION_CACHE.lock() = {};
    // A token of the harness's account that does not expire within any test run: no refresh, no
    // network.
    access_token = testing_support::FakeIdp::make_token(
        json{{"userId", SidecarHarness::ACCOUNT}, {"exp", unix_now() + 10LL * 365 * 24 * 3600}});
    store->put(session_item(), auth::encode_session({access_token, "rt-fake", std::nullopt}).value());
    install_claude();
}

void SendTest::TearDown() {
    // A commit still waiting on the latch must leave before `checkpoints` is destroyed, which
    // happens before the harness `h` goes.
    checkpoints.release();
    *auth::SESSION_CACHE.lock() = {};
}

void SendTest::sign_out() {
    (void)store->remove(session_item());
    *auth::SESSION_CACHE.lock() = {};
}

fs::path SendTest::install_claude() {
    // A stamped program runs only from inside its install folder.
    const fs::path agent = h.home().data_home() / "com.tolvane.desktop" / "machine" / "agents" / "claude-code";
    const fs::path program = agent / "runtime" / "bin" / "claude";
    testing_support::write_file(program, "#!/bin/sh\nexit 0\n");
    fs::permissions(program, fs::perms::owner_all);
    const fs::path stamp = agent / "runtime.json";
    testing_support::write_file(stamp, json{{"version", "1.0.0"}, {"program", program.string()}, {"args", json::array()},
                                            {"env", json::array()}}
                                           .dump());
    return program;
}

// With the defaults and n = 1 this gives "w1__", the conversation id, then "__q_1".
std::string SendTest::query_id(std::uint64_t n, const std::string& label, const std::string& conversation) const {
    return label + "__" + conversation + "__q_" + std::to_string(n);
}

// `message` replaces one already in `extra`, while a `conversationId` given there is kept. The
// calling window stays W1 either way.
testing_support::CommandAnswer SendTest::send(const std::string& message, json extra) {
    extra["message"] = message;
    if (!extra.contains("conversationId")) extra["conversationId"] = SidecarHarness::C;
    return h.call(SidecarHarness::W1, "send_chat_message", std::move(extra));
}

Recorded SendTest::recorded(std::size_t count) {
    // The wait's result is dropped, so after a time-out fewer than `count` lines can come back.
    if (count > 0) (void)h.fake().wait_for_record_lines(count);
    return Recorded{h.fake().record_lines()};
}

bool SendTest::wait_recorded(const std::string& cmd, const std::optional<std::string>& id) {
    // Each poll reads the record lines afresh; without an `id`, the first line with `cmd` is
    // enough.
    return testing_support::poll_until([&] {
        for (const auto& line : recorded().with_cmd(cmd))
            if (!id || line.value("id", "") == *id) return true;
        return false;
    });
}

bool SendTest::wait_turn_close(const std::string& query_id) const {
    return h.wait_window_event(SidecarHarness::W1, "turn_close", query_id).has_value();
}

std::size_t SendTest::count_logs(const std::string& fragment) const { return h.log_lines_with(fragment).size(); }

}  // namespace send_testing
