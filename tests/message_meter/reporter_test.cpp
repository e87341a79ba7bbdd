// The usage reporter against a loopback API, with a virtual clock and sleeper: batches, back-off,
// the forced refresh on a 401, refusals, and entries recorded while a report is under way.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth_fixture.h"
#include "fakes/fake_api.h"
#include "fakes/fake_idp.h"
#include "message_meter/message_meter.h"
#include "support/command_call.h"
#include "support/forged_value.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "tolvane_http/tolvane_http.h"

namespace {

using namespace std::chrono_literals;
using message_meter::MessageEntry;
using message_meter::WaitEnd;
using testing_support::FakeApi;
using testing_support::ScopedEnv;
namespace fs = std::filesystem;

// One call of the reporter's sleeper as the fixture records it. The defaulted equality lets a test
// compare the whole history of waits in one assertion, so a missing, extra or reordered wait fails
// as well as a wrong length.
struct Wait {
    std::chrono::seconds duration;
    bool wakeable;
    bool operator==(const Wait&) const = default;
};
// Google Test finds this operator through the namespace of Wait and uses it when a comparison
// fails, so the report reads "60s wakeable" or "2s" rather than raw bytes.
std::ostream& operator<<(std::ostream& out, const Wait& w) {
    return out << w.duration.count() << (w.wakeable ? "s wakeable" : "s");
}

// The API's `/usage/messages` answering a queue of statuses, one per request; `during` runs while
// a request is held, before its answer.
class SequenceApi {
public:
    SequenceApi() {
        // Runs on the server's side while the reporter waits for its answer. Recording the
        // request, taking the next answer and taking the hook happen under one lock, so a request
        // is paired with exactly one queued answer.
        server_.routes().Post("/usage/messages", [this](const httplib::Request& req, httplib::Response& res) {
            std::function<void()> during;
            // The answer once the queue is empty: a success that counts nothing. A test that
            // queues too few answers therefore sees an additional accepted request, not a
            // connection failure.
            std::pair<int, std::string> answer{200, R"({"accepted":0})"};
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back({req.get_header_value("Authorization"), nlohmann::json::parse(req.body)});
                if (!answers_.empty()) {
                    answer = answers_.front();
                    answers_.pop_front();
                }
                // The exchange leaves the slot null, so the hook runs for one request and not for
                // a retry that follows. A plain move would leave the function in an unspecified
                // state.
                during = std::exchange(during_, nullptr);
            }
            // Called after the lock is released: the mutex is not recursive, so a hook that called
            // answer() or requests() here would otherwise deadlock.
            if (during) during();
            res.status = answer.first;
            res.set_content(answer.second, "application/json");
        });
        // Started only after the route is registered, so the first request already finds its
        // handler.
        server_.start();
    }
    std::string base() const { return server_.base(); }
    // Answers are given in the order they were queued, one per request: answer(401) then
    // answer(200) refuses the first request and accepts the second.
    void answer(int status, std::string body = "{}") {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.emplace_back(status, std::move(body));
    }
    // There is one slot, not a queue: a second call before the next request replaces the first
    // hook.
    void during_next(std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        during_ = std::move(fn);
    }
    struct Seen {
        std::string authorization;
        nlohmann::json body;
    };
    // Returns a copy made under the lock, so the caller can look through it while the handler goes
    // on appending.
    std::vector<Seen> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::pair<int, std::string>> answers_;
    std::function<void()> during_;
    std::vector<Seen> requests_;
    testing_support::LoopbackServer server_;  // last: stops before the members its handler uses go
};

// Runs the reporter on virtual time with a signed-in account. No test really sleeps: a wait is
// written down, the clock jumps by its length, and on_wait decides how the wait ended and so
// whether run_reporter goes on.
class Reporter : public auth_testing::AuthTest {
protected:
    void SetUp() override {
        AuthTest::SetUp();
        keep_in_keychain({token_, "rt-1", std::nullopt});
        now_ = std::chrono::system_clock::now();
        message_meter::clock.set([this] { return now_; });
        // The wait is recorded before on_wait is asked, so the count it gets starts at 1 for the
        // first wait. Without an on_wait the answer is stop, which is what makes run_reporter
        // return in the tests that set none.
        message_meter::sleeper.set([this](std::chrono::seconds d, bool wakeable) {
            waits_.push_back({d, wakeable});
            now_ += d;
            return on_wait ? on_wait(waits_.size()) : WaitEnd::stop;
        });
        message_meter::FLUSH_WAKE.wait_for(0ms);
    }
    // The clock and sleeper hooks are global and capture this fixture, so they must be reset
    // before it is destroyed; a later call would reach into a dead object.
    void TearDown() override {
        message_meter::clock.reset();
        message_meter::sleeper.reset();
        tolvane_http::forget_client_for_tests();
        AuthTest::TearDown();
    }

    // Worked out anew on each call because the data directory follows the current account. A test
    // that switches accounts must keep the first path if it wants to look at the first account's
    // outbox afterwards.
    fs::path outbox() const { return accounts::data_dir().value() / "outbox.json"; }
    // The entry is dated one minute before the virtual now, so it lies in the past for the
    // reporter's clock whatever waits have gone by.
    MessageEntry entry(const std::string& turn) const {
        return {turn, "claude", message_meter::format_occurred_at(now_ - 1min), "org_1",
                tolvane_backend::TolvaneBackend::production};
    }
    // Writes the whole outbox anew instead of appending, so earlier entries are gone: queue(3)
    // leaves exactly t0, t1 and t2. The ASSERT returns from this helper only; the calling test
    // goes on after a failure.
    void queue(int count, const std::string& prefix = "t") {
        message_meter::Outbox box{1, {}};
        for (int i = 0; i < count; ++i) box.entries.push_back(entry(prefix + std::to_string(i)));
        ASSERT_TRUE(message_meter::write_outbox(outbox(), box));
    }
    std::vector<std::string> queued_turns() const {
        std::vector<std::string> ids;
        for (const auto& e : message_meter::read_outbox(outbox()).entries) ids.push_back(e.turn_id);
        return ids;
    }
    // The body must hold "messages", and each message a "turnId": on a const JSON object the index
    // operator does not add a missing key, and asking for one is an error of the caller.
    static std::vector<std::string> sent_turns(const nlohmann::json& body) {
        std::vector<std::string> ids;
        for (const auto& m : body["messages"]) ids.push_back(m["turnId"]);
        return ids;
    }

    std::string token_ = auth_testing::fresh_token({{"organizationId", "org_1"}});
    std::chrono::system_clock::time_point now_;
    std::vector<Wait> waits_;
    // Called with the number of waits so far; default: stop the reporter at its first wait.
    std::function<WaitEnd(std::size_t)> on_wait;
};

// The API must be declared before the environment variable, since members are built in order and
// the variable's value is the address the running API gives.
class ReporterOnFakeApi : public Reporter {
protected:
    FakeApi api;
    ScopedEnv base{"TOLVANE_API_BASE", api.base()};
};

TEST_F(ReporterOnFakeApi, ABacklogGoesOutInBackToBackBatchesOfAHundred) {
    queue(250);
    // The count 7 differs from every batch size, so the later checks show that the event and the
    // log carry the server's number and not the number of entries sent. The unknown field must not
    // make the answer unreadable.
    api.script("POST", "/usage/messages", 200, R"({"accepted":7,"ignored":true})");
    message_meter::run_reporter();

    const auto posts = api.requests_to("POST", "/usage/messages");
    ASSERT_EQ(posts.size(), 3u);
    std::vector<std::size_t> sizes;
    std::vector<std::string> all;
    for (const auto& post : posts) {
        EXPECT_EQ(post.header("authorization"), "Bearer " + token_);
        EXPECT_EQ(post.header("content-type"), "application/json");
        // Parsed as ordered JSON because the plain type sorts its keys and would yield occurredAt,
        // provider, turnId whatever was sent; this check is about the order on the wire.
        const auto body = nlohmann::ordered_json::parse(post.body);
        sizes.push_back(body["messages"].size());
        const auto& first = body["messages"][0];
        std::vector<std::string> keys;
        for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"turnId", "provider", "occurredAt"}));
        for (const auto& id : sent_turns(nlohmann::json::parse(post.body))) all.push_back(id);
    }
    // 250 entries split as 100 + 100 + 50. Together with the first and last ids below, this shows
    // the batches are taken from the front of the outbox.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(all.front(), "t0");
    EXPECT_EQ(all.back(), "t249");
    // No wait between the batches: the only one comes after the backlog is gone.
    EXPECT_EQ(waits_, (std::vector<Wait>{{60s, true}}));

    // Reads the raw text rather than going through read_outbox, to show that the file is still
    // there with an explicit empty list.
    std::ifstream in(outbox());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"entries\": []"), std::string::npos) << text;
    const auto flushed = events->named("message-usage-flushed");
    ASSERT_EQ(flushed.size(), 3u);
    for (const auto& e : flushed) EXPECT_EQ(e.payload, (nlohmann::json{{"accepted", 7}}));
    EXPECT_TRUE(logs.contains("message meter: reported 100 messages (7 accepted)"));
    EXPECT_TRUE(logs.contains("message meter: reported 50 messages (7 accepted)"));
    // The access token is in each request's header, so no log line of the run may contain it.
    for (const auto& line : logs.messages()) EXPECT_EQ(line.find(token_), std::string::npos) << line;
}

// Six failed passes wait 60, 120, 240, 480, 900 and 900 s. The seventh succeeds and waits idle for
// 60 s, wakeable. The wake leads to a 2 s wait, then a failing pass, whose delay is 60 s again and
// not 900: the success cleared the back-off.
TEST_F(ReporterOnFakeApi, FailuresBackOffUpToTheCapAndASuccessStartsAgainAtSixty) {
    queue(1);
    api.script("POST", "/usage/messages", 503, "down");
    // Called at the end of each pass, so a script changed here is what the next pass meets. The
    // entry is appended before woken is returned, since the pass after the wake must find it.
    on_wait = [&](std::size_t n) {
        if (n == 6) api.script("POST", "/usage/messages", 200, "");  // the seventh pass succeeds
        if (n == 7) {                                                // idle: a recorded message wakes it
            EXPECT_TRUE(message_meter::append_at(outbox(), entry("later")));
            api.script("POST", "/usage/messages", 503, "down");
            return WaitEnd::woken;
        }
        // Waits below the ninth run out normally, including the 2 s one after the wake. The ninth
        // stops the reporter with the last entry still unsent, which the final check relies on.
        return n < 9 ? WaitEnd::elapsed : WaitEnd::stop;
    };
    message_meter::run_reporter();

    EXPECT_EQ(waits_, (std::vector<Wait>{{60s, false},
                                         {120s, false},
                                         {240s, false},
                                         {480s, false},
                                         {900s, false},
                                         {900s, false},
                                         {60s, true},
                                         {2s, false},
                                         {60s, false}}));
    EXPECT_TRUE(logs.contains("message meter: flush of 1 entries answered 503 Service Unavailable (Keep)"));
    const auto flushed = events->named("message-usage-flushed");
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0].payload, (nlohmann::json{{"accepted", 0}})) << "an empty 200 body counts 0";
    EXPECT_EQ(queued_turns(), (std::vector<std::string>{"later"}));
}

TEST_F(ReporterOnFakeApi, ARefusedBatchIsDroppedWithItsTurnIdsAndNoEvent) {
    queue(2);
    // The double space in the answer comes out as a single one in the expected log line: runs of
    // white space in the server's words are collapsed.
    api.script("POST", "/usage/messages", 400, R"({"error":"bad  turn"})");
    message_meter::run_reporter();

    EXPECT_EQ(api.requests_to("POST", "/usage/messages").size(), 1u);
    EXPECT_TRUE(queued_turns().empty());
    EXPECT_TRUE(events->named("message-usage-flushed").empty());
    EXPECT_TRUE(logs.contains("message meter: dropping 2 entries the backend refused with 400 Bad Request "
                              "(bad_request: bad turn): [\"t0\", \"t1\"]"));
    // A refusal empties the outbox, so the reporter goes to the idle, wakeable wait. A back-off
    // would show here as a wait that is not wakeable.
    EXPECT_EQ(waits_, (std::vector<Wait>{{60s, true}}));
}

// What the server says goes into the reporter's lines as a safe value: escape sequences escaped,
// a long answer cut, the line's own words after it still in view.
TEST_F(ReporterOnFakeApi, TheServersWordsReachTheLogAsSafeValues) {
    // In a raw string the backslash sequences stay as typed, so the JSON parser is what turns them
    // into real ESC characters before the reporter logs them.
    const std::string escapes = R"(\u001b[2J\u001b[31mrefused)";  // as JSON writes ESC
    // Longer than the 200 characters that the expected message keeps: 300 letters become 200 and
    // an ellipsis, after the "bad_request: " prefix.
    const std::string long_detail = std::string(300, 'y');
    const std::string long_count = std::string(100'000, '7');
    const struct {
        const char* name;
        int status;
        std::string body;
        std::string message;
    } cases[] = {
        {"escape sequences in a refusal", 400, R"({"error":")" + escapes + R"("})",
         "message meter: dropping 1 entries the backend refused with 400 Bad Request (bad_request: "
         "\\u{1b}[2J\\u{1b}[31mrefused): [\"t0\"]"},
        {"a long refusal", 400, R"({"error":")" + long_detail + R"("})",
         "message meter: dropping 1 entries the backend refused with 400 Bad Request (" +
             logging::outside_value("bad_request: " + std::string(200, 'y') + "\u2026") + "): [\"t0\"]"},
        {"a long unreadable count", 200, R"({"accepted":")" + long_count + R"("})",
         "message meter: unreadable flush response body (" +
             logging::outside_value("accepted: invalid type: string \"" + long_count + "\", expected u32") +
             "); reporting 0 accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        queue(1);
        api.script("POST", "/usage/messages", c.status, c.body);
        // A new capture for each case, so that the count of one matching line below is not upset
        // by the lines of the case before.
        testing_support::LogCapture seen;
        message_meter::flush_once();
        // Cuts the expected message at its first " (", leaving the reporter's own fixed words.
        // Searching by those finds the line even if the server's part is wrong, and the failure
        // then shows both texts.
        const std::string start = c.message.substr(0, c.message.find(" ("));
        const auto lines = testing_support::messages_starting(seen, start);
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(seen.messages());
        EXPECT_EQ(lines[0], c.message);
        // The limit matters most for the count of 100,000 digits, which would otherwise fill the
        // log with one line.
        EXPECT_LT(lines[0].size(), 400u);
        EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
    }
}

TEST_F(ReporterOnFakeApi, StatusesThatKeepTheBatch) {
    // Each pass must leave the entry in the outbox, unlike a 400. The list includes a redirect:
    // 302 is neither success nor refusal here.
    for (const int status : {402, 404, 408, 429, 500, 302}) {
        SCOPED_TRACE(status);
        queue(1);
        api.script("POST", "/usage/messages", status, "{}");
        EXPECT_EQ(message_meter::flush_once(), message_meter::PassResult::keep);
        EXPECT_EQ(queued_turns(), (std::vector<std::string>{"t0"}));
    }
    EXPECT_TRUE(logs.contains("message meter: flush of 1 entries answered 404 Not Found (Keep)"));
    // The level depends on the status: a 404 is logged as information, a 429 as a warning.
    for (const auto& line : logs.lines()) {
        if (line.message.find("answered 404") != std::string::npos) {
            EXPECT_EQ(line.level, logging::Level::info);
        }
        if (line.message.find("answered 429") != std::string::npos) {
            EXPECT_EQ(line.level, logging::Level::warn);
        }
    }
    EXPECT_TRUE(events->named("message-usage-flushed").empty());
}

TEST_F(ReporterOnFakeApi, SignedOutMakesNoRequestAndLogsNothing) {
    queue(3);
    // SetUp stored a session in the keychain, and a copy may be held in memory; both are cleared
    // so that the pass finds none.
    ASSERT_TRUE(store->remove(auth_testing::ITEM));
    *auth::SESSION_CACHE.lock() = {};
    // Counted after the sign-out, so that only lines written by the pass itself can change the
    // number.
    const auto before = logs.lines().size();
    // Idle although three entries wait: being signed out is not a failure, so it calls for no
    // back-off.
    EXPECT_EQ(message_meter::flush_once(), message_meter::PassResult::idle);
    EXPECT_TRUE(api.requests().empty());
    EXPECT_EQ(logs.lines().size(), before);
}

class ReporterOnSequence : public Reporter {
protected:
    // The identity provider is given the same refresh token that the base SetUp put in the
    // keychain, and claims for the same account, so a forced refresh succeeds and yields a session
    // that still owns the queued entries.
    void SetUp() override {
        Reporter::SetUp();
        idp.set_refresh_token("rt-1");
        idp.set_claims({{"userId", auth_testing::ACCOUNT}, {"organizationId", "org_1"}});
    }
    SequenceApi api;
    ScopedEnv base{"TOLVANE_API_BASE", api.base()};
    testing_support::FakeIdp idp;
    ScopedEnv idp_base{"TOLVANE_IDP_BASE", idp.base()};
    ScopedEnv client{"TOLVANE_IDP_CLIENT_ID", "client_test"};
};

TEST_F(ReporterOnSequence, A401MakesOneForcedRefreshAndARetryWithTheNewToken) {
    queue(2);
    api.answer(401);
    api.answer(200, R"({"accepted":2})");
    message_meter::run_reporter();

    const auto seen = api.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(idp.requests(), 1);
    EXPECT_EQ(seen[0].authorization, "Bearer " + token_);
    EXPECT_EQ(seen[1].authorization, "Bearer " + idp.last_access_token());
    // Without this, the two header checks above could both pass with one unchanged token and prove
    // no refresh.
    EXPECT_NE(token_, idp.last_access_token());
    EXPECT_EQ(seen[1].body, seen[0].body) << "the same batch is retried";
    EXPECT_TRUE(queued_turns().empty());
    const auto flushed = events->named("message-usage-flushed");
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0].payload, (nlohmann::json{{"accepted", 2}}));
}

// The refresh is tried once per pass: the retry's 401 ends the pass with the batch kept, so two
// requests and one refresh are all that happen before the 60 s back-off.
TEST_F(ReporterOnSequence, ASecond401KeepsTheBatchAndBacksOff) {
    queue(1);
    api.answer(401);
    api.answer(401);
    message_meter::run_reporter();

    EXPECT_EQ(api.requests().size(), 2u);
    EXPECT_EQ(idp.requests(), 1);
    EXPECT_EQ(queued_turns(), (std::vector<std::string>{"t0"}));
    EXPECT_EQ(waits_, (std::vector<Wait>{{60s, false}}));
    EXPECT_TRUE(events->named("message-usage-flushed").empty());
}

TEST_F(ReporterOnSequence, AnEntryRecordedDuringARequestSurvivesAndGoesNext) {
    queue(3);
    api.answer(200, R"({"accepted":3})");
    api.answer(200, R"({"accepted":1})");
    // The entry is written while the reporter is waiting for its answer. On success the reporter
    // must take out just the three it sent; writing back the outbox it had read before the request
    // would lose this one.
    api.during_next([this] { ASSERT_TRUE(message_meter::append_at(outbox(), entry("during"))); });
    message_meter::run_reporter();

    const auto seen = api.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(sent_turns(seen[0].body), (std::vector<std::string>{"t0", "t1", "t2"}));
    EXPECT_EQ(sent_turns(seen[1].body), (std::vector<std::string>{"during"}));
    // The late entry is sent straight after the first batch, with no wait between them and no need
    // of a wake.
    EXPECT_EQ(waits_, (std::vector<Wait>{{60s, true}}));
    EXPECT_TRUE(queued_turns().empty());
    EXPECT_EQ(events->named("message-usage-flushed").size(), 2u);
}

// Another account signs in while user_01's entries wait. Its session is the one in memory as soon
// as its sign-in is stored, though user_01 stays current until the switch is done (its windows
// closed), and its account may be of the same organisation. user_01's entries go out only with
// user_01's own token: meanwhile they wait in user_01's outbox, and once user_01 is current and
// signed in again they are sent with its token.
TEST_F(ReporterOnFakeApi, EntriesWaitWhileTheSessionIsAnotherAccountsAndGoOutWithTheirOwnToken) {
    queue(2);
    api.script("POST", "/usage/messages", 200, R"({"accepted":2})");
    const std::string other = auth_testing::token("user_02", 3600, {{"organizationId", "org_1"}});
    // Both tokens name the same organisation, so comparing organisations would not tell the two
    // sessions apart; the account itself has to be compared.
    ASSERT_TRUE(auth::save_session({other, "rt-2", std::nullopt}));  // user_01 still current

    EXPECT_EQ(message_meter::flush_once(), message_meter::PassResult::idle);
    EXPECT_TRUE(api.requests_to("POST", "/usage/messages").empty()) << "nothing goes out with user_02's token";
    EXPECT_EQ(queued_turns(), (std::vector<std::string>{"t0", "t1"}));
    EXPECT_TRUE(logs.contains("message meter: the session is another account's; 2 entries wait in their account's outbox"));

    // The switch is done: user_02 is current, with an outbox of its own.
    const fs::path first_outbox = outbox();
    ASSERT_TRUE(accounts::set_current(std::string("user_02")));
    // Idle for a different reason than before: the session now matches the current account, but
    // that account's outbox has no entries.
    EXPECT_EQ(message_meter::flush_once(), message_meter::PassResult::idle);
    EXPECT_TRUE(api.requests_to("POST", "/usage/messages").empty());

    // user_01 signs in again.
    ASSERT_TRUE(accounts::set_current(std::string(auth_testing::ACCOUNT)));
    ASSERT_TRUE(auth::save_session({token_, "rt-1", std::nullopt}));
    EXPECT_EQ(outbox(), first_outbox);
    EXPECT_EQ(message_meter::flush_once(), message_meter::PassResult::sent);
    const auto posts = api.requests_to("POST", "/usage/messages");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].header("authorization"), "Bearer " + token_);
    EXPECT_EQ(sent_turns(nlohmann::json::parse(posts[0].body)), (std::vector<std::string>{"t0", "t1"}));
    EXPECT_TRUE(queued_turns().empty());
}

// The account changes while user_01's batch is on its way, and the service answers 401: the
// forced refresh would refresh the session now in memory, user_02's, and send user_01's batch
// with it. The batch waits in user_01's outbox instead.
TEST_F(ReporterOnSequence, ABatchRefusedAcrossAnAccountSwitchIsNotSentWithTheOtherAccountsToken) {
    queue(2);
    const fs::path first_outbox = outbox();
    api.answer(401);
    // A success is queued behind the 401 so that a wrong retry would be accepted and show up as a
    // second request, instead of being hidden by another error.
    api.answer(200, R"({"accepted":2})");
    // Runs after the request has arrived and before its 401 goes out, so the reporter has already
    // used user_01's token and learns of the refusal only once user_02 is current.
    api.during_next([this] {
        ASSERT_TRUE(accounts::set_current(std::string("user_02")));
        ASSERT_TRUE(auth::save_session(
            {auth_testing::token("user_02", 3600, {{"organizationId", "org_1"}}), "rt-2", std::nullopt}));
        // The provider would accept user_02's refresh token, so a count of zero refreshes means
        // that none was tried, not that one failed.
        idp.set_refresh_token("rt-2");
        idp.set_claims({{"userId", "user_02"}, {"organizationId", "org_1"}});
    });

    message_meter::flush_once();

    const auto seen = api.requests();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].authorization, "Bearer " + token_);
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].authorization, "Bearer " + token_) << "request " << i << " went out with user_02's token";
    EXPECT_EQ(seen.size(), 1u);
    // Read through the path kept from the start, because outbox() now leads to user_02's folder.
    EXPECT_EQ(message_meter::read_outbox(first_outbox).entries.size(), 2u) << "the batch waits in user_01's outbox";
    EXPECT_EQ(idp.requests(), 0) << "user_02's session is not refreshed for user_01's batch";
}

// The delay depends only on the one before it: none gives 60, then each doubles. 480 doubled is
// 960, which is cut to 900 and stays there.
TEST(Backoff, DoublesFromSixtyUpToNineHundred) {
    std::optional<std::chrono::seconds> backoff;
    std::vector<long> seen;
    for (int i = 0; i < 7; ++i) {
        backoff = message_meter::next_backoff(backoff);
        seen.push_back(backoff->count());
    }
    EXPECT_EQ(seen, (std::vector<long>{60, 120, 240, 480, 900, 900, 900}));
}

}  // namespace
