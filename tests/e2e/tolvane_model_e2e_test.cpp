// The on-device model source through the built executable with the fake `llama-server`: an
// account's model chosen, the sources reported, the server warmed while `tolvane listen` watches
// its status, a refused argument that changes nothing, and no server left once the app ends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/build_paths.h"
#include "support/event_listener.h"
#include "support/files.h"
#include "support/poll.h"
#include "support/process_scan.h"
#include "support/temp_home.h"

namespace {
namespace tolvane_model_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::TempHome;
using Listener = testing_support::EventListener;

constexpr std::uintmax_t MODEL_4B_SIZE = 3013027808;

std::string call_ok(const AppProcess& app, const std::string& command, const std::string& args) {
    auto result = app.run_cli({"call", command, args});
    EXPECT_EQ(result.code, 0) << command << " " << args << ": " << result.out << result.err;
    while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
    return result.out;
}

// Changes `seen.whatsNew` to a marker and reads events up to the marker's own: false when it did
// not come (the listener may not have been attached yet).
bool marker_arrives(const AppProcess& app, Listener& listener, const std::string& marker) {
    call_ok(app, "update_preferences", json{{"patch", {{"seen", {{"whatsNew", marker}}}}}}.dump());
    for (;;) {
        auto event = listener.next(2s);
        if (!event) return false;
        const json& payload = (*event)["payload"];
        if ((*event)["event"] == "preferences-changed" && payload.is_object() && payload.contains("seen") &&
            payload["seen"].value("whatsNew", "") == marker)
            return true;
    }
}

// The next event named `name`, skipping others; none when none comes in time.
std::optional<json> next_named(Listener& listener, const std::string& name) {
    for (;;) {
        auto event = listener.next(30s);
        if (!event) return std::nullopt;
        if ((*event)["event"] == name) return event;
    }
}

struct ServerCleanup {
    std::string model;
    ~ServerCleanup() { testing_support::kill_processes_with_argument(model); }
};

TEST(TolvaneModelE2E, OnDeviceModelIsChosenWarmedWatchedAndGoneWithTheApp) {
    TempHome home;
    testing_support::record_current_account(home, "u1");
    const fs::path model = home.app_data() / "machine" / "agents" / "mastra" / "Qwen_Qwen3.5-4B-Q4_K_M.gguf";
    testing_support::write_file(model, "");
    fs::resize_file(model, MODEL_4B_SIZE);
    ServerCleanup cleanup{model.string()};
    const fs::path preferences = home.app_data() / "accounts" / "u1" / "preferences.json";

    // The fake refuses a few health probes first, as a server loading its model does.
    const fs::path fake = testing_support::tests_dir() / "fakes" / "llama-server";
    AppProcess app(home, {{"TOLVANE_LLAMA_SERVER_BIN", fake.string()}, {"FAKE_LLAMA_HEALTH_AFTER", "3"}});
    Listener listener(testing_support::tolvane_binary(), home);
    bool attached = false;
    for (int i = 0; i < 30 && !attached; ++i) attached = marker_arrives(app, listener, "attach-" + std::to_string(i));
    ASSERT_TRUE(attached) << "tolvane listen never received an event";

    EXPECT_EQ(call_ok(app, "tolvane_model_select", R"({"modelId":"qwen3.5-4b"})"), "null");
    ASSERT_TRUE(next_named(listener, "tolvane-model-changed"));
    EXPECT_EQ(json::parse(testing_support::read_file(preferences))["agents"]["mastra"]["selection"],
              json::parse(R"({"activeSource":"local","models":{"local":"qwen3.5-4b","selfHosted":"","cloud":""}})"))
        << testing_support::read_file(preferences);
    // Nobody signed in: only the downloaded on-device model can serve.
    EXPECT_EQ(call_ok(app, "tolvane_sources", "{}"),
              R"({"activeSource":"local","cloudAvailable":false,"localAvailable":true,"selfHostedAvailable":false,)"
              R"("selfHostedModel":"","cloudModel":"","cloudContextWindow":null})");
    EXPECT_TRUE(testing_support::processes_with_argument(model.string()).empty()) << "a server before the warm-up";

    EXPECT_EQ(call_ok(app, "tolvane_server_warm", "{}"), "null");
    std::vector<json> seen;
    for (int i = 0; i < 2; ++i) {
        auto status = next_named(listener, "tolvane-server-status");
        ASSERT_TRUE(status) << "status event " << i;
        seen.push_back((*status)["payload"]);
    }
    EXPECT_EQ(seen, (std::vector<json>{"loading", "ready"}));
    EXPECT_EQ(call_ok(app, "tolvane_server_status", "{}"), "true");
    const auto servers = testing_support::processes_with_argument(model.string());
    ASSERT_EQ(servers.size(), 1u);

    // A refused argument: the dispatcher's text, the choice and the running server untouched.
    const std::string stored = testing_support::read_file(preferences);
    const auto refused = app.run_cli({"call", "tolvane_model_select", R"({"modelId":7})"});
    EXPECT_EQ(refused.code, 1) << refused.err;
    EXPECT_EQ(refused.err,
              "invalid args `modelId` for command `tolvane_model_select`: "
              "invalid type: integer `7`, expected a string\n");
    const auto missing = app.run_cli({"call", "tolvane_model_select", "{}"});
    EXPECT_EQ(missing.code, 1) << missing.err;
    EXPECT_EQ(missing.err, "command tolvane_model_select missing required key modelId\n");
    EXPECT_EQ(testing_support::read_file(preferences), stored);
    EXPECT_EQ(call_ok(app, "tolvane_server_status", "{}"), "true");
    EXPECT_EQ(testing_support::processes_with_argument(model.string()), servers);

    // SIGTERM: the app ends and takes its server with it.
    app.terminate();
    const auto no_server = [&] { return testing_support::processes_with_argument(model.string()).empty(); };
    EXPECT_TRUE(testing_support::poll_until(no_server, 10s)) << "a llama-server outlived the app";
}

}  // namespace tolvane_model_e2e_test
}  // namespace
