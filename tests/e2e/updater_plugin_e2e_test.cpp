// The updater plugin on the built program: its commands stay unknown, so that the update commands
// (token, install lock) are the one road to an install; a key that does not decode stops start-up.
#include <gtest/gtest.h>

#include <chrono>

#include "process/process.h"
#include "support/app_process.h"
#include "support/build_paths.h"
#include "support/temp_home.h"

namespace {
namespace updater_plugin_e2e_test {

TEST(UpdaterPluginE2E, ItsCommandsAreNotFound) {
    testing_support::TempHome home;
    testing_support::AppProcess app(home);
    const auto result = app.run_cli({"call", "plugin:updater|check", "{}"});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE((result.out + result.err).find("Command plugin:updater|check not found"), std::string::npos)
        << "out: " << result.out << " err: " << result.err;
}

TEST(UpdaterPluginE2E, AnUndecodableKeyFailsStartUp) {
    testing_support::TempHome home;
    auto env = home.env();
    env["TOLVANE_UPDATER_PUBKEY"] = "not-a-key";
    auto ran = process::run({.argv = {testing_support::tolvane_binary().string()}, .env = env},
                            std::chrono::seconds(30));
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->status.code, 1);
    EXPECT_NE(ran->err.find("Failed to setup app: plugin updater failed to set up: decode pubkey: invalid base64"),
              std::string::npos)
        << ran->err;
}

}  // namespace updater_plugin_e2e_test
}  // namespace
