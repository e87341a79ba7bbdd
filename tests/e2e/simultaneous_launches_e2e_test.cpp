// Eight launches of the built program at the same moment on a fresh home: one becomes the app and
// the seven others hand their links to it, however their starts interleave (one may find the
// single-instance lock taken before the app has bound its socket). Every launch ends well and the
// app holds all eight links.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/client.h"
#include "process/process.h"
#include "support/build_paths.h"
#include "support/temp_home.h"

namespace {
namespace simultaneous_launches_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempHome;

constexpr int LAUNCHES = 8;
// Rounds in the suite; the race is also run by hand with more (TOLVANE_LAUNCH_ROUNDS).
constexpr int ROUNDS = 20;

int rounds() {
    const char* asked = std::getenv("TOLVANE_LAUNCH_ROUNDS");
    return asked ? std::max(1, std::atoi(asked)) : ROUNDS;
}

// What a launch printed on standard error, once it has ended.
std::string error_output(process::Child& child) {
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = ::read(child.stderr_fd(), chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(got));
    return text;
}

// The links waiting for the app's main window, taken.
std::optional<nlohmann::json> waiting_links(const TempHome& home) {
    const fs::path socket = home.runtime_dir() / "tolvane" / "bridge.sock";
    for (int tries = 0; tries < 500; ++tries) {
        auto client = bridge::Client::connect(socket);
        if (client && client->attach("main")) {
            auto got = client->call("take_waiting_links", nlohmann::json::object(), 20s);
            if (got && got->ok) return got->value;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

void one_round(int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempHome home;
    // Each launch waits, as a shell, until the start file appears, so the eight programs begin
    // within a moment of each other rather than one process start apart.
    const fs::path go = home.root() / "go";
    std::vector<std::string> links;
    std::vector<process::Child> launches;
    for (int n = 1; n <= LAUNCHES; ++n) {
        links.push_back("tolvane-app://x/" + std::to_string(n));
        process::Options options;
        options.argv = {"sh", "-c", "until [ -e \"$0\" ]; do :; done; exec \"$@\"", go.string(),
                        testing_support::tolvane_binary().string(), links.back()};
        options.env_set = home.env();
        options.cwd = home.home();
        options.stdout_mode = process::Stdio::null;  // the app's log lines
        options.stderr_mode = process::Stdio::pipe;
        auto child = process::start(options);
        ASSERT_TRUE(child) << child.error();
        launches.push_back(std::move(child).value());
    }
    std::ofstream(go) << "go";

    // Seven launches end, each with 0; the one left running is the app.
    std::vector<std::optional<process::ExitStatus>> ended(launches.size());
    const auto count_ended = [&] { return std::count_if(ended.begin(), ended.end(), [](const auto& s) { return s.has_value(); }); };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (count_ended() < LAUNCHES - 1 && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < launches.size(); ++i)
            if (!ended[i]) ended[i] = launches[i].try_wait();
        std::this_thread::sleep_for(10ms);
    }
    std::optional<std::size_t> running;
    for (std::size_t i = 0; i < launches.size(); ++i) {
        if (!ended[i]) {
            EXPECT_FALSE(running.has_value()) << "two launches run on";
            running = i;
            continue;
        }
        EXPECT_EQ(ended[i]->code, 0) << links[i] << " ended with " << ended[i]->text() << ": "
                                     << error_output(launches[i]);
    }
    ASSERT_TRUE(running.has_value()) << "no launch runs the app";

    const auto taken = waiting_links(home);
    ASSERT_TRUE(taken.has_value()) << home.app_log();
    std::vector<std::string> held = taken->get<std::vector<std::string>>();
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, links) << home.app_log();

    (void)launches[*running].kill(SIGTERM);
    const auto status = launches[*running].wait(20s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 0);
}

TEST(SimultaneousLaunches, EveryLaunchEndsWellAndTheAppHoldsEveryLink) {
    for (int round = 1; round <= rounds(); ++round) {
        one_round(round);
        if (HasFatalFailure()) return;
    }
}

}  // namespace simultaneous_launches_e2e_test
}  // namespace
