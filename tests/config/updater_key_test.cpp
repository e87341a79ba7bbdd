// ctest label: installer
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "app/context.h"
#include "config/config.h"
#include "config/settings.h"

namespace {
namespace updater_key_test {

// Sets TOLVANE_UPDATER_PUBKEY to nothing, to an empty text and to a test key in turn, and checks
// that updater_pubkey follows each time and that a newly built context carries the same key.
TEST(ConfigUpdaterKey, TheOverrideReplacesTheBuiltInKeyInTheSettingAndTheRecord) {
    unsetenv("TOLVANE_UPDATER_PUBKEY");
    EXPECT_EQ(config::updater_pubkey(), config::UPDATER_PUBKEY);
    EXPECT_EQ(tolvane::context::build_context().record.plugins.at("updater").at("pubkey"), config::UPDATER_PUBKEY);

    // Set but empty counts as not set.
    setenv("TOLVANE_UPDATER_PUBKEY", "", 1);
    EXPECT_EQ(config::updater_pubkey(), config::UPDATER_PUBKEY);

    setenv("TOLVANE_UPDATER_PUBKEY", "dGVzdCBrZXk=", 1);
    EXPECT_EQ(config::updater_pubkey(), "dGVzdCBrZXk=");
    EXPECT_EQ(tolvane::context::build_context().record.plugins.at("updater").at("pubkey"), "dGVzdCBrZXk=");
    unsetenv("TOLVANE_UPDATER_PUBKEY");
}

}  // namespace updater_key_test
}  // namespace
