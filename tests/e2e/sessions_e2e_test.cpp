// The session list through the built app and its command-line client: a window that shows no
// workspace has no sessions, and that is an empty list rather than a failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/app_process.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::TempHome;

// install.json naming `account`, so that it is current once the app has started.
void record_account(const TempHome& home, const std::string& account) {
    const fs::path machine = home.data_home() / "com.tolvane.desktop" / "machine";
    fs::create_directories(machine);
    std::ofstream(machine / "install.json") << R"({"version":1,"account":")" << account
                                            << R"(","windows":[],"update":{}})";
}

TEST(SessionsE2E, AWindowWithoutSessionsListsNoneAndRefusesASwitch) {
    TempHome home;
    record_account(home, "u1");
    AppProcess app(home);

    auto listed = app.run_cli({"call", "list_sessions", "{}"});
    ASSERT_EQ(listed.code, 0) << listed.out << listed.err;
    EXPECT_EQ(json::parse(listed.out), json::array());
    EXPECT_EQ(listed.out.substr(0, listed.out.find_last_not_of('\n') + 1), "[]");

    auto switched = app.run_cli({"call", "switch_session", R"({"sessionId":"session-x"})"});
    EXPECT_EQ(switched.code, 1);
    EXPECT_NE((switched.out + switched.err).find("Window not found"), std::string::npos)
        << switched.out << switched.err;
}

}  // namespace
