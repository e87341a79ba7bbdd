// The sandbox probe through the built executable: `tolvane call probe_sandbox_isolation` answers
// null once the line is written, and the fake sidecar's answer reaches a listening main window.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "support/app_process.h"
#include "support/build_paths.h"
#include "support/event_listener.h"
#include "support/fake_sidecar.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace sandbox_probe_e2e_test {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::EventListener;
using testing_support::FakeSidecar;
using testing_support::TempHome;

// Bounds each wait separately, not the whole test: the poll, every call for the next event and the
// wait for the record each get a fresh 30 seconds.
constexpr auto LIMIT = 30s;

// Counts log lines ending in " connected" across the whole logs folder. The leading space keeps
// "disconnected" from matching. The total counts lines, not open clients, so a caller has to
// compare it with an earlier count.
std::size_t connections(const TempHome& home) {
    const std::string logs = testing_support::read_folder(home.data_home() / "com.tolvane.desktop" / "logs");
    std::size_t n = 0;
    for (std::size_t at = logs.find(" connected\n"); at != std::string::npos; at = logs.find(" connected\n", at + 1)) ++n;
    return n;
}

// Checks `done` before the deadline, so a condition that comes true during the last sleep still
// counts as success.
template <class Done>
bool poll_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + LIMIT;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(SandboxProbeE2E, AnswersNullAndTheSidecarsStatusReachesTheMainWindow) {
    TempHome home;
    FakeSidecar fake;
    auto env = fake.env();
    // Debug lines show when the listening client has connected.
    env["TOLVANE_LOG"] = "debug";
    AppProcess app(home, env);

    // Taken before the listener starts; taken later, it could already include the listener's own
    // line, and the poll would then wait for one that never comes.
    const std::size_t before = connections(home);
    EventListener listener(testing_support::tolvane_binary(), home, env);
    ASSERT_TRUE(poll_until([&] { return connections(home) > before; })) << "the listener never connected";

    auto result = app.run_cli({"call", "probe_sandbox_isolation", "{}"});
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "null\n");

    std::optional<json> status;
    for (auto event = listener.next(LIMIT); event; event = listener.next(LIMIT)) {
        // The event name is tested first, so `at("payload")`, which throws on a missing key, runs
        // only for session events. The payload is JSON inside a string, hence the second parse.
        if (event->value("event", "") != "session-event" || !event->at("payload").is_string()) continue;
        auto payload = json::parse(event->at("payload").get<std::string>());
        if (payload.value("event", "") == "sandbox_status") {
            status = payload;
            break;
        }
    }
    ASSERT_TRUE(status) << "tolvane listen received no sandbox_status";
    EXPECT_EQ(status->at("id"), "main__sandbox_status");
    EXPECT_EQ(status->at("available"), false);
    EXPECT_TRUE(status->at("backend").is_null()) << *status;

    ASSERT_TRUE(fake.wait_for_record_lines(2, LIMIT));
    bool written = false;
    // Looks through every recorded line, so the request's position doesn't matter, but its key
    // order and spacing must match exactly.
    for (const auto& line : fake.record_lines())
        if (line == R"({"cmd":"sandbox_status","id":"main__sandbox_status"})") written = true;
    EXPECT_TRUE(written);
}

}  // namespace sandbox_probe_e2e_test
}  // namespace
