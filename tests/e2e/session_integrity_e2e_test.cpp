// verify_session_integrity through the built app and its command-line client: the start-up
// window holds no window state, so the command answers "Window not found" and the client fails.
#include <gtest/gtest.h>

#include <string>

#include "support/app_process.h"
#include "support/temp_home.h"

namespace {
namespace session_integrity_e2e_test {

TEST(SessionIntegrityE2E, TheStartUpWindowHasNoSessionToCheck) {
    testing_support::TempHome home;
    testing_support::record_current_account(home, "u1");
    testing_support::AppProcess app(home);

    const auto answered =
        app.run_cli({"call", "--window", "main", "verify_session_integrity", R"({"sessionId":"x"})"});

    EXPECT_EQ(answered.code, 1) << answered.out << answered.err;
    // The start-up window is an empty workspace window: no folder, so nothing to check (and the
    // client says so).
    EXPECT_EQ(answered.err, "No working directory\nwindow main shows no folder\n") << answered.out;
}

}  // namespace session_integrity_e2e_test
}  // namespace
