// The crash-report client's own parts: DSN parsing, the envelope wire form, the scope limits, the
// bounded queue, and flush/close against a service that never answers.
#include "observability/crash_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "fakes/crash_ingest.h"
#include "json/json.h"
#include "observability/system_info.h"
#include "sidecar_exit/sidecar_exit.h"
#include "support/crash_recorder.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using observability::parse_dsn;

TEST(Dsn, ParsesTheStandardFormAndBuildsTheEnvelopeAddress) {
    struct Case {
        std::string text;
        std::string url;
        std::string key;
    };
    const Case cases[] = {
        {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.io/1234567890123456",
         "https://o1.ingest.example.io/api/1234567890123456/envelope/", "0123456789abcdef0123456789abcdef"},
        {"http://abc@127.0.0.1:8123/42", "http://127.0.0.1:8123/api/42/envelope/", "abc"},
        {"http://abc@localhost:8123/42/", "http://localhost:8123/api/42/envelope/", "abc"},
        // A legacy secret after the key is not sent anywhere.
        {"https://abc:oldsecret@host.example/7", "https://host.example/api/7/envelope/", "abc"},
    };
    for (const auto& c : cases) {
        auto r = parse_dsn(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        ASSERT_TRUE(r->has_value()) << c.text;
        const auto& dsn = **r;
        EXPECT_EQ(dsn.envelope_url(), c.url) << c.text;
        EXPECT_EQ(dsn.public_key, c.key);
        EXPECT_EQ(dsn.text, c.text);
        EXPECT_EQ(dsn.auth_header(), "Sentry sentry_version=7, sentry_client=tolvane-core/" TOLVANE_VERSION
                                     ", sentry_key=" + c.key);
        EXPECT_EQ(dsn.auth_header().find("oldsecret"), std::string::npos);
    }
}

TEST(Dsn, EmptyIsDisabledAndAnythingUnparsableIsRefused) {
    auto empty = parse_dsn("");
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->has_value());

    for (const char* bad : {"not a dsn", "ftp://key@host/1", "https://host/1", "https://@host/1",
                            "https://key@/1", "https://key@host", "https://key@host/", "https://key@host/abc",
                            "https://key@host:0/1", "https://key@host:99999/1", "https://key@host:x/1",
                            "https://key@host/1?x=1", "https://key@host/prefix/1", " https://key@host/1",
                            "https://ke y@host/1"}) {
        auto r = parse_dsn(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), "invalid value for DSN") << bad;
    }
}

TEST(Envelope, HasAHeaderLineAnItemLineAndAPayloadOfTheStatedLength) {
    auto dsn = parse_dsn("http://abc@127.0.0.1:9/42");
    ASSERT_TRUE(dsn.ok());
    observability::Envelope env{"00112233445566778899aabbccddeeff", "event",
                                {{"event_id", "00112233445566778899aabbccddeeff"},
                                 {"message", {{"formatted", "h\xc3\xa9llo \xff raw"}}}}};
    const std::string wire = observability::serialize(env, *dsn, std::chrono::system_clock::time_point{});
    const auto first = wire.find('\n');
    const auto second = wire.find('\n', first + 1);
    auto header = json::parse(std::string_view(wire).substr(0, first));
    auto item = json::parse(std::string_view(wire).substr(first + 1, second - first - 1));
    ASSERT_TRUE(header.ok() && item.ok()) << wire;
    EXPECT_EQ((*header)["event_id"], "00112233445566778899aabbccddeeff");
    EXPECT_EQ((*header)["dsn"], "http://abc@127.0.0.1:9/42");
    EXPECT_EQ((*header)["sent_at"], "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ((*item)["type"], "event");
    const std::size_t length = (*item)["length"];
    ASSERT_EQ(wire.size(), second + 1 + length + 1);
    EXPECT_EQ(wire.back(), '\n');
    // The byte that is not UTF-8 is repaired, not refused; the rest of the text survives.
    auto payload = json::parse(std::string_view(wire).substr(second + 1, length));
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ((*payload)["message"]["formatted"], "h\xc3\xa9llo \xef\xbf\xbd raw");
}

TEST(Scope, KeepsTheLastHundredBreadcrumbsOldestDropped) {
    testing_support::CrashRecorder recorder;
    for (int i = 0; i < 130; ++i)
        recorder.client()->add_breadcrumb({.category = "step", .message = "crumb " + std::to_string(i)});
    recorder.client()->capture({.message = "after crumbs"});
    auto events = recorder.events();
    ASSERT_EQ(events.size(), 1u);
    const auto& crumbs = events[0].breadcrumbs;
    ASSERT_EQ(crumbs.size(), 100u);
    EXPECT_EQ(crumbs.front().message, "crumb 30");
    EXPECT_EQ(crumbs.back().message, "crumb 129");
    EXPECT_EQ(crumbs.back().category, "step");
}

TEST(Scope, EventCarriesItsOwnFieldsOnTopOfTheScope) {
    testing_support::CrashRecorder recorder;
    recorder.client()->set_user(observability::User{"u1", std::nullopt});
    observability::Event event;
    event.level = observability::Level::warning;
    event.exception = observability::ExceptionInfo{"GitError", "index.lock exists"};
    event.fingerprint = {"git", "lock"};
    event.tags = {{"area", "git"}, {"backend", "overridden"}};
    event.extras = {{"attempts", 3}, {"path", "/x"}};
    recorder.client()->capture(event);
    auto events = recorder.events();
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e.level, "warning");
    EXPECT_FALSE(e.message.has_value());
    EXPECT_EQ(e.exception_type, "GitError");
    EXPECT_EQ(e.exception_value, "index.lock exists");
    EXPECT_EQ(e.fingerprint, (std::vector<std::string>{"git", "lock"}));
    EXPECT_EQ(e.tags.at("area"), "git");
    EXPECT_EQ(e.tags.at("backend"), "overridden");
    EXPECT_EQ(e.tags.at("app"), "tolvane-desktop");
    EXPECT_EQ(e.extras, (nlohmann::json{{"attempts", 3}, {"path", "/x"}}));
    ASSERT_TRUE(e.user.has_value());
    EXPECT_EQ(e.user->id, "u1");
    EXPECT_FALSE(e.user->email.has_value());
    EXPECT_EQ(e.event_id.size(), 32u);
    EXPECT_EQ(e.event_id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The reporting thread's frames as the event carries them: oldest first, the client's own frames
// at the inner end left out (those further out stay), names and files redacted like report texts,
// and nothing at all when only the client's own frames were there.
TEST(Stacks, ThreadsCarryTheFramesOldestFirstWithoutTheClientsOwnAndRedacted) {
    const std::string long_name = "tolvane::f<" + std::string(400, 'T') + ">()";
    const std::vector<platform::StackFrame> innermost_first = {
        {0x10, "observability::Client::capture(observability::Event const&)", "./src/observability/crash_client.cpp", 9},
        {0x20, "observability::capture_message(std::string const&, observability::Level)", "", 0},
        {0x30, "sessions::save(sessions::Session const&)", "/home/alice/tolvane/src/sessions/save.cpp", 42},
        {0x40, long_name, "", 0},
        {0x50, "", "", 0},
        {0x60, "observability::flush(std::chrono::milliseconds)", "./src/observability/observability.cpp", 7},
    };
    const auto threads = observability::threads_of(innermost_first, /*fatal=*/false);
    ASSERT_TRUE(threads.has_value());
    ASSERT_EQ((*threads)["values"].size(), 1u);
    const nlohmann::json& thread = (*threads)["values"][0];
    EXPECT_EQ(thread["current"], true);
    EXPECT_EQ(thread["crashed"], false);
    const nlohmann::json cut = sidecar_exit::redact_for_report(long_name);
    EXPECT_TRUE(cut.get<std::string>().ends_with("… [truncated]"));
    EXPECT_EQ(thread["stacktrace"]["frames"],
              (nlohmann::json::array({
                  {{"instruction_addr", "0x60"}, {"function", "observability::flush(std::chrono::milliseconds)"},
                   {"filename", "./src/observability/observability.cpp"}, {"lineno", 7}},
                  {{"instruction_addr", "0x50"}},
                  {{"instruction_addr", "0x40"}, {"function", cut}},
                  {{"instruction_addr", "0x30"}, {"function", "sessions::save(sessions::Session const&)"},
                   {"filename", "~/tolvane/src/sessions/save.cpp"}, {"lineno", 42}},
              })));
    EXPECT_EQ((*observability::threads_of(innermost_first, true))["values"][0]["crashed"], true);
    EXPECT_FALSE(observability::threads_of({innermost_first[0], innermost_first[1]}, false).has_value());
    EXPECT_FALSE(observability::threads_of({}, false).has_value());
}

// Only a client set to attach stacks takes them, and only for events.
TEST(Stacks, OnlyEventsOfAClientThatAttachesStacksCarryThreads) {
    testing_support::CrashRecorder recorder;
    recorder.client()->capture({.message = "with"});
    observability::Transaction transaction;
    transaction.name = "t";
    recorder.client()->capture_transaction(transaction);
    auto events = recorder.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].payload.contains("threads"));
    ASSERT_EQ(recorder.transactions().size(), 1u);
    EXPECT_FALSE(recorder.transactions()[0].contains("threads"));

    struct Keep final : observability::Transport {
        std::shared_ptr<std::vector<observability::Envelope>> sent = std::make_shared<std::vector<observability::Envelope>>();
        void send(const observability::Envelope& e) override { sent->push_back(e); }
    };
    auto keep = std::make_unique<Keep>();
    auto sent = keep->sent;
    observability::Client plain(observability::Options{}, std::move(keep));
    plain.capture({.message = "without"});
    ASSERT_TRUE(plain.flush(30s));
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_FALSE((*sent)[0].payload.contains("threads"));
    EXPECT_TRUE((*sent)[0].stack.empty());
}

// A transport that blocks until released, to fill the queue behind it.
class GateTransport final : public observability::Transport {
public:
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        std::vector<std::string> sent;
    };
    explicit GateTransport(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    void send(const observability::Envelope& e) override {
        std::unique_lock lock(s_->m);
        s_->cv.wait(lock, [&] { return s_->open; });
        s_->sent.push_back(e.payload["message"]["formatted"]);
    }

private:
    std::shared_ptr<Shared> s_;
};

TEST(Queue, IsBoundedAndDropsTheOldestWaitingReport) {
    auto shared = std::make_shared<GateTransport::Shared>();
    observability::Options options;
    options.queue_capacity = 3;
    observability::Client client(options, std::make_unique<GateTransport>(shared));
    client.capture({.message = "m0"});
    // The sender takes m0 and blocks on it; what follows waits in the queue.
    ASSERT_FALSE(client.flush(50ms));
    for (int i = 1; i <= 6; ++i) client.capture({.message = "m" + std::to_string(i)});
    {
        std::lock_guard lock(shared->m);
        shared->open = true;
        shared->cv.notify_all();
    }
    ASSERT_TRUE(client.flush(30s));
    std::lock_guard lock(shared->m);
    EXPECT_EQ(shared->sent, (std::vector<std::string>{"m0", "m4", "m5", "m6"}));
}

TEST(Queue, FlushAndCloseReturnAgainstAStalledService) {
    testing_support::CrashIngest ingest;
    ingest.stall(true);
    auto dsn = parse_dsn(ingest.dsn());
    ASSERT_TRUE(dsn.ok());
    observability::Options options;
    options.dsn = **dsn;
    auto client = std::make_unique<observability::Client>(options, observability::http_transport(**dsn));
    client->capture({.message = "stuck"});
    client->capture({.message = "behind it"});
    EXPECT_FALSE(client->flush(300ms));
    const auto start = std::chrono::steady_clock::now();
    client.reset();  // closes: waits the 2 s shutdown time at most, then abandons the send
    // Generous ceiling: a close that waited for the HTTP time-out would take 15 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_GE(ingest.requests_seen(), 1u);
    ingest.stall(false);
}

TEST(SystemInfo, ReadsVersionIdFromOsRelease) {
    testing_support::TempDir dir;
    struct Case {
        std::string content;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
        {"VERSION_ID=22.04\n", "22.04"},
        {"VERSION_ID='3.19.1'\n", "3.19.1"},
        {"NAME=Arch\nID=arch\n", std::nullopt},  // rolling releases have none
        {"VERSION_ID=\"\"\n", std::nullopt},
        {"MY_VERSION_ID=9\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto file = dir.path() / "os-release";
        std::ofstream(file) << c.content;
        EXPECT_EQ(observability::os_release_version(file), c.version) << c.content;
    }
    EXPECT_EQ(observability::os_release_version(dir.path() / "missing"), std::nullopt);
    EXPECT_FALSE(observability::machine_arch().empty());
}

}  // namespace
