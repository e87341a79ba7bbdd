// Adoption of the UI's old storage keys into the `update` block, once per machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "machine/fixture.h"
#include "machine/legacy_keys.h"
#include "support/log_capture.h"

namespace {

using machine::Install;
using machine_testing::MachineTest;
using Keys = std::map<std::string, std::string>;

using LegacyKeys = MachineTest;

// The map mixes value shapes on purpose: a leading plus is accepted, so "+42" becomes 42, and
// 18446744073709551615 is the largest value an unsigned 64-bit field can hold.
TEST_F(LegacyKeys, MovesTheKnownKeysAndSetsTheFlag) {
    machine::adopt_legacy_keys(Keys{{"pending_update_version", "0.70.0"},
                                    {"pending_update_from_version", "0.69.0"},
                                    {"pending_update_channel", ""},
                                    {"last_update_check_at", "1700000000000"},
                                    {"last_runtime_update_check_at", "+42"},
                                    {"message-usage-check-at", "18446744073709551615"},
                                    {"theme", "dark"}});
    const Install got = machine::get();
    // The empty channel arrives as an empty string, not as an absent value, so comparing with
    // std::nullopt here would fail.
    EXPECT_EQ(got.update.staged, (machine::StagedUpdate{"0.70.0", "0.69.0", ""}));
    EXPECT_EQ(got.update.last_check_at, 1700000000000u);
    EXPECT_EQ(got.update.last_runtime_check_at, 42u);
    EXPECT_EQ(got.update.last_usage_check_at, 18446744073709551615u);
    EXPECT_TRUE(got.legacy_keys_adopted);
    EXPECT_EQ(changes(), 1u);

    // Adopted once: a second call changes nothing but still writes and tells the windows.
    machine::adopt_legacy_keys(Keys{{"pending_update_version", "9.9.9"}, {"last_update_check_at", "1"}});
    // The flag set by the first call is what makes "9.9.9" and "1" count for nothing; the whole
    // record is compared, so a change in any field would show.
    EXPECT_EQ(machine::get(), got);
    EXPECT_EQ(changes(), 2u);
}

TEST_F(LegacyKeys, ValuesThatAreNotPlainNumbersLeaveTheFieldAsItWas) {
    put_install(R"({"update":{"staged":{"version":"0.68.0","from":null,"channel":"beta"},"lastCheckAt":7}})");
    // The last-but-one value is one past the 64-bit maximum, so an overflow must be refused rather
    // than wrapped to 0.
    for (const char* value : {"-1", "1.5", " 1", "1 ", "", "+", "0x10", "18446744073709551616", "1e3"}) {
        // The file is put back for each value because the previous call set the adopted flag;
        // without this, later values would be ignored for that reason and prove nothing about
        // parsing.
        put_install(R"({"update":{"staged":{"version":"0.68.0","from":null,"channel":"beta"},"lastCheckAt":7}})");
        machine::adopt_legacy_keys(Keys{{"last_update_check_at", value},
                                        {"pending_update_version", ""},
                                        {"pending_update_channel", "stable"}});
        const Install got = machine::get();
        EXPECT_EQ(got.update.last_check_at, 7u) << value;
        // An empty pending version leaves the whole staged entry alone, so the "stable" channel
        // passed beside it does not replace "beta".
        EXPECT_EQ(got.update.staged, (machine::StagedUpdate{"0.68.0", std::nullopt, "beta"})) << value;
        EXPECT_TRUE(got.legacy_keys_adopted) << value;
    }
}

TEST_F(LegacyKeys, AnEmptyMapSetsOnlyTheFlag) {
    machine::adopt_legacy_keys({});
    Install expected;
    expected.legacy_keys_adopted = true;
    EXPECT_EQ(machine::get(), expected);
}

TEST_F(LegacyKeys, ANewerFileIsLeftAloneAndTheFailureLogged) {
    const std::string newer = R"({"version":3})";
    put_install(newer);
    // The call returns nothing, so the refusal shows only in the log, and the capture has to exist
    // before the call.
    testing_support::LogCapture log;
    machine::adopt_legacy_keys(Keys{{"last_update_check_at", "5"}});
    EXPECT_EQ(install_text(), newer);
    EXPECT_EQ(changes(), 0u);
    EXPECT_TRUE(log.contains("install: the old keys were not kept: " + install_json().string() +
                             " is from a newer build; this build does not write it"));
}

}  // namespace
