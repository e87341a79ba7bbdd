// Deep links through the built app: a second `tolvane` with links hands them over and ends at
// once, the chosen window is told `link-arrived` and takes its queue once; a link given to the
// first start is queued; a link written out longer than 2,048 bytes and a ninth waiting link are
// dropped with their warnings; a session's link is passed to the window that holds the session.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/analytics_fake.h"
#include "process/process.h"
#include "project_records/saved_session.h"
#include "support/app_process.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "workspaces/record.h"

namespace {
namespace links_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::TempHome;

constexpr const char* ACCOUNT = "acct1";

// How often `text` appears in the app's log, waiting up to five seconds for at least `at_least`.
int log_count(const TempHome& home, const std::string& text, int at_least = 1) {
    int found = 0;
    for (int tries = 0; tries < 250; ++tries) {
        const std::string log = home.app_log();
        found = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++found;
        if (found >= at_least) break;
        std::this_thread::sleep_for(20ms);
    }
    return found;
}

// Counts the `link-arrived` events the client receives until none comes for `quiet`.
int arrivals(bridge::Client& client, std::chrono::milliseconds quiet = 1500ms) {
    int count = 0;
    while (true) {
        auto message = client.next_message(quiet);
        if (!message) return count;
        if (message->value("event", "") == "link-arrived") {
            EXPECT_TRUE(message->at("payload").is_null()) << message->dump();
            ++count;
        }
    }
}

json call(AppProcess& app, const std::string& window, const std::string& cmd, const json& args) {
    auto client = app.client(window);
    const auto got = client.call(cmd, args, 20s);
    if (!got) {
        ADD_FAILURE() << cmd << ": " << got.error();
        return json();
    }
    EXPECT_TRUE(got->ok) << cmd << ": " << got->frame;
    return got->ok ? got->value : json();
}

json take(AppProcess& app, const std::string& window = "main") {
    return call(app, window, "take_waiting_links", json::object());
}

// A second launch with these arguments: it hands over and ends (within the run's limit; a clock
// bound tighter than that fails on a loaded machine and proves nothing more).
void second_launch(AppProcess& app, const std::vector<std::string>& args) {
    const auto got = app.run_cli(args, 10s);
    EXPECT_EQ(got.code, 0) << got.out << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_NE(got.err.find("handed over"), std::string::npos) << got.err;
}

TEST(DeepLinks, ASecondLaunchHandsItsLinksToTheWindowWhichTakesThemOnce) {
    TempHome home;
    AppProcess app(home);
    auto listener = app.client("main");

    second_launch(app, {"tolvane-app://open?x=1"});
    EXPECT_EQ(arrivals(listener), 1);
    EXPECT_EQ(take(app), json::array({"tolvane-app://open?x=1"}));
    EXPECT_EQ(take(app), json::array());

    second_launch(app, {"tolvane-app-dev://x"});
    EXPECT_EQ(arrivals(listener), 1);
    EXPECT_EQ(take(app), json::array({"tolvane-app-dev://x"}));
}

// URL schemes are matched without regard to case: a first start and a second launch with a link
// whose scheme is written in capitals both pass it on, as the link reader writes it.
TEST(DeepLinks, ALinkWhoseSchemeIsNotLowerCaseIsTaken) {
    TempHome home;
    AppProcess app(home, {}, std::chrono::seconds(20), {"Tolvane-App://start?x=1"});
    auto listener = app.client("main");
    EXPECT_EQ(take(app), json::array({"tolvane-app://start?x=1"}));

    second_launch(app, {"TOLVANE-APP-DEV://x"});
    EXPECT_EQ(arrivals(listener), 1);
    EXPECT_EQ(take(app), json::array({"tolvane-app-dev://x"}));
}

// A second launch that arrives while the running app is quitting (its analytics flush holds the
// exit for two seconds) is not told "handed over" for a link nobody will open: it waits for the
// quitting app to end, then starts itself with its link.
TEST(DeepLinks, ASecondLaunchDuringTheQuitStartsOnceTheQuittingAppHasEnded) {
    TempHome home;
    fakes::AnalyticsFake analytics;
    AppProcess first(home);
    call(first, "main", "analytics_init", {{"key", "k"}, {"host", analytics.stalling_host()}, {"version", "0.69.0"}});
    call(first, "main", "analytics_capture", {{"event", "held"}, {"properties", json::object()}});
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    // Inside the quit's two-second flush (the signal reaches the loop within a few milliseconds).
    std::this_thread::sleep_for(1s);

    process::Options options;
    options.argv = {testing_support::tolvane_binary().string(), "tolvane-app://late"};
    options.env_set = home.env();
    // Its log lines go to standard output, which nobody reads.
    options.stdout_mode = process::Stdio::null;
    options.stderr_mode = process::Stdio::inherit;
    auto second = process::start(options);
    ASSERT_TRUE(second) << second.error();

    const auto ended = first.wait_for_exit(30s);
    ASSERT_TRUE(ended.has_value()) << "the quitting app still runs";
    EXPECT_EQ(ended->code, 0);
    analytics.release();
    // The second launch is the app now, with its link waiting for its window.
    std::optional<json> taken;
    for (int tries = 0; tries < 500 && !taken; ++tries) {
        if (second->try_wait()) break;
        auto client = bridge::Client::connect(first.socket_path());
        if (client && client->attach("main")) {
            auto got = client->call("take_waiting_links", json::object(), 20s);
            if (got && got->ok) taken = got->value;
        }
        if (!taken) std::this_thread::sleep_for(20ms);
    }
    const bool still_running = second->running();
    (void)second->kill(SIGTERM);
    const auto second_status = second->wait(20s);
    ASSERT_TRUE(still_running) << "the second launch ended: "
                               << (second_status && *second_status ? (*second_status)->text() : "");
    ASSERT_TRUE(taken.has_value()) << home.app_log();
    EXPECT_EQ(*taken, json::array({"tolvane-app://late"}));
}

TEST(DeepLinks, ALinkWrittenOutLongerThan2048BytesIsIgnoredWithItsWarning) {
    TempHome home;
    AppProcess app(home);
    auto listener = app.client("main");
    // 2,047 bytes as given, so the second launch passes it on; its space is written "%20": 2,049.
    const std::string given = "tolvane-app://x/ " + std::string(2047 - 17, 'a');
    ASSERT_EQ(given.size(), 2047u);
    // 2,048 bytes as written: accepted.
    const std::string at_limit = "tolvane-app://x/" + std::string(2048 - 16, 'b');

    second_launch(app, {given, at_limit});

    EXPECT_EQ(log_count(home, "[links] ignored a URL that is not a Tolvane link"), 1);
    EXPECT_EQ(arrivals(listener), 1);
    EXPECT_EQ(take(app), json::array({at_limit}));
}

TEST(DeepLinks, TheNinthWaitingLinkIsDroppedWithItsWarningAndTheWindowIsStillTold) {
    TempHome home;
    AppProcess app(home);
    auto listener = app.client("main");
    std::vector<std::string> links;
    for (int i = 1; i <= 9; ++i) links.push_back("tolvane-app://n/" + std::to_string(i));

    // A second launch passes on at most eight links: the ninth comes with another launch.
    second_launch(app, std::vector<std::string>(links.begin(), links.begin() + 8));
    EXPECT_EQ(arrivals(listener), 8);
    second_launch(app, {links[8]});
    EXPECT_EQ(arrivals(listener), 1);

    EXPECT_EQ(log_count(home, "[links] dropped a link: the window holds 8 already"), 1);
    EXPECT_EQ(take(app), json(std::vector<std::string>(links.begin(), links.begin() + 8)));
    EXPECT_EQ(take(app), json::array());
}

TEST(DeepLinks, TheLinksTheFirstInstanceStartedWithAreQueued) {
    TempHome home;
    AppProcess first(home, {}, std::chrono::seconds(20), {"tolvane-app://start?x=1", "tolvane-app-dev://second"});
    const auto got = first.run_cli({"call", "take_waiting_links", "{}"});
    EXPECT_EQ(got.code, 0) << got.out << got.err;
    EXPECT_EQ(json::parse(got.out), json::array({"tolvane-app://start?x=1", "tolvane-app-dev://second"}));
}

// A folder whose `workspace.json` in the account's data saves one session, with its worktree.
fs::path folder_saving_session(const TempHome& home, const fs::path& under, const std::string& session_id) {
    const fs::path folder = under / ("folder-" + session_id);
    const fs::path worktree = under / ("worktree-" + session_id);
    fs::create_directories(folder);
    fs::create_directories(worktree);
    const fs::path root = home.data_home() / "com.tolvane.desktop" / "accounts" / ACCOUNT / "data" / "workspaces";
    project_records::PersistedSession session;
    session.id = session_id;
    session.name = session_id;
    session.branch = session_id;
    session.worktree_path = worktree.string();
    const auto stored = workspaces::update_in(root, folder.string(), [&](workspaces::WorkspaceFile& file) {
        file.state.sessions = {session};
    });
    if (!stored) throw std::runtime_error("store the workspace record: " + stored.error());
    return folder;
}

TEST(DeepLinks, ASessionsLinkIsPassedToTheWindowThatHoldsTheSession) {
    TempHome home;
    testing_support::record_current_account(home, ACCOUNT);
    testing_support::TempDir place;
    const fs::path folder = folder_saving_session(home, place.path(), "s-held");
    AppProcess app(home);

    const json label = call(app, "main", "create_window", {{"folder", folder.string()}});
    ASSERT_TRUE(label.is_string()) << label.dump();
    ASSERT_NE(label, "main");
    auto listener = app.client(label.get<std::string>());
    const std::string link = "TOLVANE-APP://session/s-held?x=%41";

    EXPECT_EQ(call(app, "main", "pass_link_to_session", {{"sessionId", "s-held"}, {"link", link}}), true);
    EXPECT_EQ(arrivals(listener), 1);
    // As the page sent it, not as the parser would write it.
    EXPECT_EQ(take(app, label.get<std::string>()), json::array({link}));

    EXPECT_EQ(call(app, "main", "pass_link_to_session", {{"sessionId", "s-held"}, {"link", "https://x/s-held"}}),
              false);
    EXPECT_EQ(call(app, "main", "pass_link_to_session", {{"sessionId", "s-nobody"}, {"link", "tolvane-app://s"}}),
              false);
    // The window holding the session is the caller itself: nobody else holds it.
    EXPECT_EQ(call(app, label.get<std::string>(), "pass_link_to_session",
                   {{"sessionId", "s-held"}, {"link", "tolvane-app://s"}}),
              false);
    EXPECT_EQ(arrivals(listener, 500ms), 0);
    EXPECT_EQ(take(app, label.get<std::string>()), json::array());
}

}  // namespace links_e2e_test
}  // namespace
