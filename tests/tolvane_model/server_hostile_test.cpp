// The local model server against a hostile disk: whatever sits at the model's name that is not the
// complete model file (a folder, a FIFO, a file one byte short, a link to a device) must not start
// llama-server, the way the catalog does not call it downloaded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/calls.h"
#include "support/build_paths.h"
#include "support/event_recorder.h"
#include "support/hook_override.h"
#include "support/process_scan.h"
#include "support/temp_home.h"
#include "tolvane_model/models.h"
#include "tolvane_model/server.h"
#include "tolvane_model/slot.h"

namespace {
namespace server_hostile_test {

using testing_support::ScopedEnv;
using tolvane_model::LocalServerState;
using tolvane_model::Source;

// The size a complete model file must have here; the case one byte short uses 3013027807.
constexpr std::uint64_t SMALL_MODEL_BYTES = 3013027808ULL;
constexpr const char* SMALL_MODEL_FILE = "Qwen_Qwen3.5-4B-Q4_K_M.gguf";

TEST(ServerHostileDisk, OnlyTheCompleteModelFileStartsTheServer) {
    testing_support::TempHome home;
    testing_support::TempDir scratch;
    auto folder = tolvane_model::models_dir();
    ASSERT_TRUE(folder.ok()) << folder.error();
    const auto model_file = *folder / SMALL_MODEL_FILE;
    // The fake server is given this path in FAKE_LLAMA_RECORD, so the file's existence is the sign
    // that a process was started.
    const auto record = scratch.path() / "starts.jsonl";
    // The memory size is pinned to 16ULL << 30 = 17179869184 bytes, so the machine running the
    // test has no say in the outcome.
    testing_support::HookOverride<std::optional<std::uint64_t>()> ram{
        tolvane_model::total_ram_bytes, [] { return std::optional<std::uint64_t>(16ULL << 30); }};
    ScopedEnv bin{"TOLVANE_LLAMA_SERVER_BIN", (testing_support::tests_dir() / "fakes" / "llama-server").string()};
    ScopedEnv libdir{"TOLVANE_LLAMA_SERVER_LIBDIR", std::nullopt};
    ScopedEnv override_url{"TOLVANE_LOCAL_OPENAI_BASE_URL", std::nullopt};
    ScopedEnv recorder{"FAKE_LLAMA_RECORD", record.string()};
    ScopedEnv mode{"FAKE_LLAMA_MODE", std::nullopt};
    ScopedEnv health_after{"FAKE_LLAMA_HEALTH_AFTER", "0"};

    struct Case {
        const char* name;
        void (*place)(const std::filesystem::path&);
    };
    const std::vector<Case> cases = {
        {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
        {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a file one byte short",
         [](const std::filesystem::path& p) {
             // The stream only creates an empty file; resize_file then sets its length without
             // writing three gigabytes.
             std::ofstream(p).close();
             std::filesystem::resize_file(p, SMALL_MODEL_BYTES - 1);
         }},
        {"a link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have left a folder, which a plain remove would refuse once it had
        // contents. On a link, remove_all deletes the link and leaves its target alone.
        std::filesystem::remove_all(model_file);
        std::filesystem::remove(record);
        c.place(model_file);
        auto events = std::make_shared<testing_support::RecordingEventSink>();
        platform::add_event_sink(events);
        // The reaper's timer stays out of the test, and a start that wrongly went ahead would
        // pause 5 ms between probes instead of the real time.
        auto state = std::make_shared<LocalServerState>(tolvane_model::ServerPacing{
            .reaper_period = std::chrono::hours(24),
            .sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }});
        auto answer = tolvane_model::ensure_local_server_in(*state, Source::on_device);
        // The sink goes before the stop below, so a "stopped" from the cleanup can't be mistaken
        // for an event of the start. The record is likewise looked up before anything is killed.
        platform::remove_event_sink(events);
        std::vector<std::string> seen;
        for (const auto& e : events->named("tolvane-server-status")) seen.push_back(e.payload.get<std::string>());
        const bool started = std::filesystem::exists(record);
        tolvane_model::stop_managed_server(*state);
        testing_support::kill_processes_with_argument(model_file.string());
        EXPECT_FALSE(answer.ok()) << *answer;
        if (!answer.ok()) {
            EXPECT_EQ(answer.error(), "The on-device model isn't downloaded yet.");
        }
        // Not even "loading" may appear: the refusal has to come before the start is announced.
        EXPECT_EQ(seen, std::vector<std::string>{});
        EXPECT_FALSE(started);
    }
    // The last case leaves its link to /dev/zero in the models folder, and no further pass of the
    // loop would clear it.
    std::filesystem::remove_all(model_file);
}

}  // namespace server_hostile_test
}  // namespace
