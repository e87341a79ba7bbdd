// The session list through the built app and its command-line client: a window that shows no
// workspace has no sessions, and that is an empty list rather than a failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/app_process.h"
#include "support/temp_home.h"

namespace {
namespace sessions_e2e_test {

using nlohmann::json;
using testing_support::AppProcess;
using testing_support::TempHome;

TEST(SessionsE2E, AWindowWithoutSessionsListsNoneAndRefusesASwitch) {
    TempHome home;
    testing_support::record_current_account(home, "u1");
    AppProcess app(home);

    auto listed = app.run_cli({"call", "list_sessions", "{}"});
    ASSERT_EQ(listed.code, 0) << listed.out << listed.err;
    EXPECT_EQ(json::parse(listed.out), json::array());
    EXPECT_EQ(listed.out.substr(0, listed.out.find_last_not_of('\n') + 1), "[]");

    auto switched = app.run_cli({"call", "switch_session", R"({"sessionId":"session-x"})"});
    EXPECT_EQ(switched.code, 1);
    EXPECT_NE((switched.out + switched.err).find("Session not found"), std::string::npos)
        << switched.out << switched.err;
}

}  // namespace sessions_e2e_test
}  // namespace
