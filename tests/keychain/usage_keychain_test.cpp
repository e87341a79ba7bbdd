// Usage reporting end to end: the built app, with its session in the real Secret Service keychain,
// posts the queued entries of the current account at start and tells the UI how many were counted.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fake_idp.h"
#include "keychain/keychain_fixture.h"
#include "message_meter/message_meter.h"
#include "support/app_process.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using testing_support::AppProcess;
using testing_support::TempHome;
namespace fs = std::filesystem;

// `/usage/messages` that holds its answer until the test has a client listening for events.
class GatedUsageApi {
public:
    GatedUsageApi() {
        server_.routes().Post("/usage/messages", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(mutex_);
            requests_.push_back({req.get_header_value("Authorization"), req.body});
            opened_.wait_for(lock, 60s, [&] { return open_; });
            res.set_content(R"({"accepted":3})", "application/json");
        });
        server_.start();
    }
    ~GatedUsageApi() {
        open();
        server_.stop();
    }
    std::string base() const { return server_.base(); }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    std::vector<std::pair<std::string, std::string>> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    std::vector<std::pair<std::string, std::string>> requests_;
    testing_support::LoopbackServer server_;
};

TEST(UsageKeychain, AQueuedOutboxIsPostedAtStartAndTheCountIsHeard) {
    SKIP_OUTSIDE_KEYCHAIN_SESSION();
    TempHome home;
    const fs::path app = home.data_home() / "com.tolvane.desktop";
    fs::create_directories(app / "machine");
    std::ofstream(app / "machine" / "install.json") << R"({"version":1,"account":"user_01","windows":[],"update":{}})";

    const std::string access = testing_support::FakeIdp::make_token(
        {{"userId", "user_01"}, {"organizationId", "org_1"}, {"exp", 4102444800}});
    const std::string session = nlohmann::json{{"access_token", access}, {"refresh_token", "rt-usage"}}.dump();
    auto stored = keychain_testing::secret_tool(
        {"store", "--label=s", "service", "com.tolvane.desktop", "account", "user_01:workos-session"}, session);
    ASSERT_EQ(stored.status.code, 0) << stored.err;

    message_meter::Outbox outbox{1, {}};
    const auto now = message_meter::format_occurred_at(std::chrono::system_clock::now() - 1h);
    for (const char* turn : {"turn-a", "turn-b", "turn-c"}) {
        outbox.entries.push_back({turn, "claude", now, "org_1", tolvane_backend::TolvaneBackend::production});
    }
    const fs::path data = app / "accounts" / "user_01" / "data";
    fs::create_directories(data);
    std::ofstream(data / "outbox.json") << message_meter::serialize_outbox(outbox);

    GatedUsageApi api;
    AppProcess tolvane(home, {{"TOLVANE_API_BASE", api.base()}});
    auto client = tolvane.client();
    api.open();

    std::optional<nlohmann::json> heard;
    while (!heard) {
        auto message = client.next_message(60s);
        ASSERT_TRUE(message) << message.error();
        if ((*message).value("event", "") == "message-usage-flushed") heard = (*message)["payload"];
    }
    EXPECT_EQ(*heard, (nlohmann::json{{"accepted", 3}}));

    const auto posts = api.requests();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].first, "Bearer " + access);
    std::vector<std::string> turns;
    const auto body = nlohmann::json::parse(posts[0].second);
    for (const auto& m : body["messages"]) turns.push_back(m["turnId"]);
    EXPECT_EQ(turns, (std::vector<std::string>{"turn-a", "turn-b", "turn-c"}));
    EXPECT_TRUE(message_meter::read_outbox(data / "outbox.json").entries.empty());
}

}  // namespace
