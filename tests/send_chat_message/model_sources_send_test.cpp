// The built-in agent's sends on its two non-cloud sources, through the real dispatcher, the fake
// sidecar and the fake `llama-server`: the query line carries the endpoint, model id, key and
// context window of the source the conversation names; a missing model fails the turn before
// any server starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "credentials/credentials.h"
#include "http/http.h"
#include "lib/managed.h"
#include "preferences/preferences.h"
#include "send_chat_message/send_fixture.h"
#include "support/build_paths.h"
#include "support/command_call.h"
#include "support/process_scan.h"
#include "tolvane_model/slot.h"

namespace {
namespace model_sources_send_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::SidecarHarness;

constexpr const char* MODEL_FILE = "Qwen_Qwen3.5-4B-Q4_K_M.gguf";
constexpr std::uintmax_t MODEL_SIZE = 3013027808;

class ModelSourcesSend : public send_testing::SendTest {
protected:
    void SetUp() override {
        SendTest::SetUp();
        // The preferences slot is process-wide: loaded by an earlier test it still names that
        // test's (deleted) HOME.
        preferences::unload();
        // The server slot, registered empty as start-up registers it (the harness registers only
        // the states every send needs).
        if (!tolvane::managed::try_get<tolvane_model::LocalServerState>())
            tolvane::managed::manage(std::make_shared<tolvane_model::LocalServerState>());
    }

    void TearDown() override {
        // Whatever the code under test did, no server of this test's model outlives it.
        testing_support::kill_processes_with_argument(model_path().string());
        credentials::forget_all();
        preferences::unload();
        SendTest::TearDown();
    }

    fs::path model_path() { return h.home().app_data() / "machine" / "agents" / "mastra" / MODEL_FILE; }

    // A sparse file of the catalog's size: downloaded, as far as the core can tell.
    void place_model() {
        fs::create_directories(model_path().parent_path());
        testing_support::write_file(model_path(), "");
        fs::resize_file(model_path(), MODEL_SIZE);
    }

    // The arguments from "-m" on of the one fake server started with this test's model.
    std::vector<std::string> server_arguments() {
        const auto pids = testing_support::processes_with_argument(model_path().string());
        if (pids.size() != 1) return {"servers: " + std::to_string(pids.size())};
        auto args = testing_support::command_line(pids[0]).value_or(std::vector<std::string>{});
        const auto m = std::find(args.begin(), args.end(), "-m");
        return std::vector<std::string>(m, args.end());
    }

    // No overrides from the machine running the tests: the real start path and the fake program.
    testing_support::ScopedEnv no_override{"TOLVANE_LOCAL_OPENAI_BASE_URL", std::nullopt};
    testing_support::ScopedEnv fake_server{"TOLVANE_LLAMA_SERVER_BIN",
                                           (testing_support::tests_dir() / "fakes" / "llama-server").string()};
    testing_support::ScopedEnv no_libdir{"TOLVANE_LLAMA_SERVER_LIBDIR", std::nullopt};
    // A few refused health probes first, as a server loading its model gives.
    testing_support::ScopedEnv slow_health{"FAKE_LLAMA_HEALTH_AFTER", "2"};
    testing_support::ScopedEnv plain_mode{"FAKE_LLAMA_MODE", std::nullopt};
};

std::vector<std::string> statuses(const testing_support::RecordingEventSink& events) {
    std::vector<std::string> out;
    for (const auto& e : events.named("tolvane-server-status")) out.push_back(e.payload.dump());
    return out;
}

TEST_F(ModelSourcesSend, OnDeviceSendGoesToTheStartedServerWithNeitherModelIdNorKey) {
    place_model();
    const auto selected = h.call(SidecarHarness::W1, "tolvane_model_select", json{{"modelId", "qwen3.5-4b"}});
    ASSERT_TRUE(selected.ok) << selected.value.dump();

    const auto answer = send("@fake hello", json{{"provider", "tolvane"}, {"model", "on-device"}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_TRUE(wait_recorded("query", query_id(1)));
    const auto queries = recorded().with_cmd("query");
    ASSERT_EQ(queries.size(), 1u);
    const json& q = queries[0];
    EXPECT_EQ(q["provider"], "tolvane");
    EXPECT_EQ(q["binding"]["harness"], "mastra");
    EXPECT_TRUE(q["localModelId"].is_null()) << q["localModelId"];
    EXPECT_TRUE(q["localApiKey"].is_null()) << q["localApiKey"];
    EXPECT_EQ(q["contextWindow"], 8192);

    // The URL is the fake's: the one process started with this model listens on its port.
    ASSERT_TRUE(q["localBaseUrl"].is_string()) << q.dump();
    const std::string url = q["localBaseUrl"];
    std::smatch port;
    ASSERT_TRUE(std::regex_match(url, port, std::regex(R"(http://127\.0\.0\.1:(\d+)/v1)"))) << url;
    EXPECT_EQ(server_arguments(), (std::vector<std::string>{"-m", model_path().string(), "--host", "127.0.0.1",
                                                            "--port", port[1].str(), "-c", "8192", "--reasoning",
                                                            "on"}));
    const auto models = http::request({.url = url + "/models"});
    ASSERT_TRUE(models) << models.error();
    EXPECT_EQ(models->status, 200);
    EXPECT_EQ(json::parse(models->body)["data"][0]["id"], MODEL_FILE) << models->body;
    const auto seen = statuses(h.events());
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()),
              (std::vector<std::string>{"\"loading\"", "\"ready\""}));
}

// As a hand-edited file may hold them: URLs the endpoint form would have normalized, model ids
// with blanks around them. The conversation names the source; the stored active source (cloud)
// does not count.
TEST_F(ModelSourcesSend, SelfHostedSendCarriesTheNormalizedUrlTheStoredModelAndTheKey) {
    const std::string key = "sk-self-hosted-5f1e-never-logged";
    struct Case {
        const char* name;
        std::optional<std::string> key;
        json self_hosted;
        std::string model;
        json base_url, model_id, api_key, context_window;
    };
    const std::vector<Case> cases = {
        {"host and port, a key, a window", key, {{"baseUrl", " http://127.0.0.1:9/ "}, {"contextWindow", 32768}},
         " coder-7b ", "http://127.0.0.1:9/v1", "coder-7b", key, 32768},
        {"a path, no key, no model, no window", std::nullopt, {{"baseUrl", "https://models.example.test/api/"}}, "  ",
         "https://models.example.test/api", nullptr, nullptr, 8192},
    };
    std::uint64_t n = 0;
    for (const Case& c : cases) {
        ++n;
        if (c.key) {
            ASSERT_TRUE(credentials::set_provider_credential("tolvane-self-hosted",
                                                             {{"TOLVANE_SELF_HOSTED_API_KEY", *c.key}}))
                << c.name;
        } else {
            ASSERT_TRUE(credentials::clear_provider_credential("tolvane-self-hosted")) << c.name;
        }
        // `selfHosted` replaced whole: null first, since the merge goes key by key.
        for (const json& self_hosted : {json(nullptr), c.self_hosted}) {
            const json patch = {
                {"agents",
                 {{"mastra",
                   {{"selfHosted", self_hosted},
                    {"selection",
                     {{"activeSource", "cloud"},
                      {"models", {{"local", ""}, {"selfHosted", c.model}, {"cloud", ""}}},
                      {"cloudContextWindow", nullptr}}}}}}}};
            const auto stored = h.call(SidecarHarness::W1, "update_preferences", json{{"patch", patch}});
            ASSERT_TRUE(stored.ok) << c.name << ": " << stored.value.dump();
        }

        const auto answer = send("@fake hello", json{{"provider", "tolvane"}, {"model", "self-hosted"}});
        ASSERT_TRUE(answer.ok) << c.name << ": " << answer.value.dump();
        ASSERT_TRUE(wait_recorded("query", query_id(n))) << c.name;
        const auto queries = recorded().with_cmd("query");
        ASSERT_EQ(queries.size(), n) << c.name;
        const json& q = queries.back();
        EXPECT_EQ(q["localBaseUrl"], c.base_url) << c.name;
        EXPECT_EQ(q["localModelId"], c.model_id) << c.name;
        EXPECT_EQ(q["localApiKey"], c.api_key) << c.name;
        EXPECT_EQ(q["contextWindow"], c.context_window) << c.name;
        EXPECT_EQ(q["binding"]["harness"], "mastra") << c.name;
        ASSERT_TRUE(wait_turn_close(query_id(n))) << c.name;
    }

    ASSERT_TRUE(h.wait_log("[send-timing] query=" + query_id(n)));
    for (const auto& line : h.logs().lines())
        EXPECT_EQ(line.message.find(key), std::string::npos) << "the self-hosted key reached the log";
    // Each send's endpoint was ready at once; nothing was loaded.
    EXPECT_EQ(statuses(h.events()), (std::vector<std::string>{"\"ready\"", "\"ready\""}));
    EXPECT_TRUE(testing_support::processes_with_argument(model_path().string()).empty());
}

TEST_F(ModelSourcesSend, OnDeviceSendWithoutTheModelFileFailsTheTurnAndStartsNothing) {
    const std::string error = "The on-device model isn't downloaded yet.";
    const auto answer = send("@fake hello", json{{"provider", "tolvane"}, {"model", "on-device"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, error);

    const auto close = h.wait_window_event(SidecarHarness::W1, "turn_close", query_id(1));
    ASSERT_TRUE(close);
    EXPECT_EQ(close->value["status"], "failed");
    EXPECT_EQ(close->value["error"]["kind"], "provider");
    EXPECT_EQ(close->value["error"]["message"], error);
    const auto end = h.wait_log_record("end");
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["st"], "failed");
    EXPECT_EQ((*end)["err"]["msg"], error);

    EXPECT_TRUE(recorded().with_cmd("query").empty());
    EXPECT_EQ(statuses(h.events()), std::vector<std::string>{}) << "a status before the file was found";
    const auto status = h.call(SidecarHarness::W1, "tolvane_server_status");
    ASSERT_TRUE(status.ok) << status.value.dump();
    EXPECT_EQ(status.value, false);
}

}  // namespace model_sources_send_test
}  // namespace
