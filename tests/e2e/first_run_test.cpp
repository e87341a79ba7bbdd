// The built executable's first run: the machine record a fresh start leaves, and the one-time
// copy of an older layout.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/app_process.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::AppProcess;
using testing_support::read_file;
using testing_support::TempHome;

// Parent folders are made first because an ofstream creates only the file itself. Binary mode
// keeps the bytes exactly as given, so the later whole-content comparisons hold.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The record once it holds `fragment` (the start-up writes it before the bridge answers; the wait
// only keeps a slow machine from failing the test).
std::string record_holding(const fs::path& file, const std::string& fragment) {
    // The steady clock keeps the 20 s limit true even if the system time is changed during the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string bytes = read_file(file);
    while (bytes.find(fragment) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bytes = read_file(file);
    }
    // On a timeout this is the last content read, without the fragment, so a caller that compares
    // it fails with the real bytes in the message.
    return bytes;
}

TEST(FirstRunE2E, FreshStartLeavesOnlyTheMachineMark) {
    TempHome home;
    AppProcess app(home);
    const fs::path file = home.data_home() / "com.tolvane.desktop" / "machine" / "install.json";
    // The whole text is compared, so key order, the two-space indent and the lack of a final line
    // end all count, as do the empty "windows" and "update".
    EXPECT_EQ(record_holding(file, "legacyCopy"),
              "{\n  \"version\": 1,\n  \"windows\": [],\n  \"update\": {},\n  \"legacyCopy\": {\n    \"machine\": true\n  }\n}");
}

TEST(FirstRunE2E, OlderLayoutIsCopiedOnce) {
    TempHome home;
    const fs::path data = home.data_home() / "com.tolvane.desktop";
    const fs::path runtime = data / "runtime";
    write(runtime / "claude-code" / "bin" / "claude", "agent");
    // These records hold absolute paths, so a plain byte copy would still point into `runtime`.
    // The uv record checked below must name `machine/tools/uv` instead.
    write(runtime / "claude-code.json", R"({"root":")" + (runtime / "claude-code").string() + R"("})");
    write(runtime / "uv" / "bin" / "uv", "uv");
    write(runtime / "uv.json", R"({"root":")" + (runtime / "uv").string() + R"(","bin":")" +
                                   (runtime / "uv" / "bin" / "uv").string() + R"("})");
    // Unlike uv, this folder has no record beside it, and the model files lie outside `runtime`;
    // all of them are expected together under `agents/mastra`.
    write(runtime / "llama-server" / "llama-server", "server");
    write(data / "tolvane-model" / "model.gguf", "weights");
    write(data / "tolvane-model" / "mmproj.gguf", "projector");

    const fs::path machine = data / "machine";
    {
        AppProcess app(home);
        // The result is dropped: the call only holds back terminate() until the mark is in the
        // record.
        record_holding(machine / "install.json", "legacyCopy");
        app.terminate();
    }
    EXPECT_EQ(read_file(machine / "tools" / "uv" / "bin" / "uv"), "uv");
    EXPECT_EQ(read_file(machine / "tools" / "uv.json"), R"({"root":")" + (machine / "tools" / "uv").string() +
                                                            R"(","bin":")" + (machine / "tools" / "uv" / "bin" / "uv").string() +
                                                            R"("})");
    EXPECT_EQ(read_file(machine / "agents" / "mastra" / "llama-server" / "llama-server"), "server");
    EXPECT_EQ(read_file(machine / "agents" / "mastra" / "model.gguf"), "weights");
    EXPECT_EQ(read_file(machine / "agents" / "mastra" / "mmproj.gguf"), "projector");
    // The old agent is left behind: neither its folder nor its record may turn up under the new
    // layout.
    EXPECT_FALSE(fs::exists(machine / "agents" / "claude-code"));
    EXPECT_FALSE(fs::exists(machine / "tools" / "claude-code"));
    EXPECT_FALSE(fs::exists(machine / "tools" / "claude-code.json"));
    EXPECT_NE(read_file(machine / "install.json").find("\"legacyCopy\": {\n    \"machine\": true\n  }"), std::string::npos)
        << read_file(machine / "install.json");

    // A second start copies nothing: what was removed meanwhile does not come back.
    fs::remove_all(machine / "tools");
    // `tools` goes whole, while `agents/mastra` keeps its other files, so a repeated copy would
    // show both for a missing folder and for a single missing file.
    fs::remove(machine / "agents" / "mastra" / "model.gguf");
    {
        AppProcess app(home);
        // Waiting on the record would return at once here, since the first run already left the
        // mark. Connecting a client shows that this start got as far as its bridge.
        app.client();
        app.terminate();
    }
    EXPECT_FALSE(fs::exists(machine / "tools" / "uv"));
    EXPECT_FALSE(fs::exists(machine / "tools" / "uv.json"));
    EXPECT_FALSE(fs::exists(machine / "agents" / "mastra" / "model.gguf"));
}

}  // namespace
