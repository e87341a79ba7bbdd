// The local model server inside the built app: a restart through `plugin:process|restart`
// re-executes the process without dropping its states, so only the exit handler stands between a
// warmed server and a multi-gigabyte process outliving the app image that started it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/app_process.h"
#include "support/build_paths.h"
#include "support/poll.h"
#include "support/process_scan.h"
#include "support/temp_home.h"

namespace {
namespace server_app_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ServerAppCleanup {
    std::string model;
    ~ServerAppCleanup() { testing_support::kill_processes_with_argument(model); }
};

TEST(ServerApp, ARestartLeavesNoServerBehind) {
    testing_support::TempHome home;
    testing_support::record_current_account(home, "u1");
    const fs::path model = home.app_data() / "machine" / "agents" / "mastra" / "Qwen_Qwen3.5-4B-Q4_K_M.gguf";
    fs::create_directories(model.parent_path());
    std::ofstream(model).close();
    fs::resize_file(model, 3013027808ULL);
    ServerAppCleanup cleanup{model.string()};

    testing_support::AppProcess app(
        home, {{"TOLVANE_LLAMA_SERVER_BIN", (testing_support::tests_dir() / "fakes" / "llama-server").string()}});
    EXPECT_EQ(app.run_cli({"call", "tolvane_model_select", R"({"modelId":"qwen3.5-4b"})"}).out, "null\n");
    EXPECT_EQ(app.run_cli({"call", "tolvane_server_warm", "{}"}).out, "null\n");
    EXPECT_EQ(app.run_cli({"call", "tolvane_server_status", "{}"}).out, "true\n");
    ASSERT_EQ(testing_support::processes_with_argument(model.string()).size(), 1u);

    const pid_t before = app.pid();
    auto client = app.client("main");
    auto restarted = client.call("plugin:process|restart", nlohmann::json::object(), 20s);
    ASSERT_TRUE(restarted) << restarted.error();

    // The new image answers, holds no server, and the old one's server is gone.
    std::string answer;
    for (int i = 0; i < 200 && answer != "false\n"; ++i) {
        auto status = app.run_cli({"call", "tolvane_server_status", "{}"});
        answer = status.out;
        if (status.code != 0) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(answer, "false\n");
    EXPECT_EQ(app.pid(), before);
    EXPECT_TRUE(testing_support::poll_until(
        [&] { return testing_support::processes_with_argument(model.string()).empty(); }, 10s))
        << "a llama-server outlived the restart";
    app.terminate();
}

}  // namespace server_app_test
}  // namespace
