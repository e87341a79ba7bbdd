// A gate file that is no small regular file: a sign-in must neither wait on a pipe nor read a
// device or a huge file into memory; the gate stays closed and the file is left alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analytics/replay_gate.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace replay_gate_hostile_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ReplayGateHostileFile, APipeADeviceOrAHugeFileKeepsTheGateClosedUnread) {
    struct Case {
        std::string name;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"huge", "[analytics] replay gate closed: cannot read data/replay-gate.json (File too large)"},
        {"link to /dev/zero", "[analytics] replay gate closed: cannot read data/replay-gate.json (not a regular file)"},
        {"pipe", "[analytics] replay gate closed: cannot read data/replay-gate.json (not a regular file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir tmp;
        const fs::path root = tmp.path() / "accounts";
        const fs::path file = root / "u1" / "data" / "replay-gate.json";
        fs::create_directories(file.parent_path());
        if (c.name == "pipe") {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else if (c.name == "huge") {
            // Sparse: 4 GiB on the books, nothing on the disk.
            const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, off_t(4) << 30), 0);
            ::close(fd);
        } else {
            fs::create_symlink("/dev/zero", file);
        }
        const auto type_before = fs::symlink_status(file).type();
        testing_support::LogCapture logs;

        auto gates = analytics::ReplayGates::load(root);
        EXPECT_FALSE(gates.sign_in("u1", analytics::Clock::time_point(1'760'000'000s)).open);

        std::vector<std::string> warnings;
        for (const auto& line : logs.lines())
            if (line.level == logging::Level::warn) warnings.push_back(line.message);
        EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
        EXPECT_EQ(fs::symlink_status(file).type(), type_before);
    }
}

// What the file holds reaches the warning escaped: a key or a value with a line break cannot forge
// a line of its own.
TEST(ReplayGateHostileFile, TheFilesTextInAWarningIsEscaped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"version\":1,\"a\\nb\":1,\"a\\nb\":1}", "duplicate key"},
        {"{\"version\":1,\"open\":true,\"messages\":\"x\\n[fake] line\"}", "messages"},
    };
    for (const auto& [text, about] : cases) {
        SCOPED_TRACE(text);
        testing_support::TempDir tmp;
        const fs::path root = tmp.path() / "accounts";
        const fs::path file = root / "u1" / "data" / "replay-gate.json";
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
        testing_support::LogCapture logs;
        auto gates = analytics::ReplayGates::load(root);
        EXPECT_FALSE(gates.sign_in("u1", analytics::Clock::time_point(1'760'000'000s)).open);
        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_NE(logs.lines()[0].message.find(about), std::string::npos) << logs.lines()[0].message;
        EXPECT_EQ(logs.lines()[0].message.find('\n'), std::string::npos) << logs.lines()[0].message;
    }
}

}  // namespace replay_gate_hostile_test
}  // namespace
