// Start-up account preparation: the account named in `install.json` becomes current only when it
// is a plain folder name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "accounts/accounts.h"
#include "machine/fixture.h"
#include "support/log_capture.h"

namespace {

using machine_testing::MachineTest;

// Each test writes an install file, runs accounts::prepare() and looks at the current account.
// That account outlives the fixture, so it is cleared at the end.
class AccountsPrepare : public MachineTest {
protected:
    ~AccountsPrepare() override { accounts::set_current(std::nullopt); }
};

// The second test compares this with the whole logged message, so any change of wording has to be
// made here too.
constexpr const char* NOT_A_FOLDER = "accounts: the install file names an account that is not a folder name";

TEST_F(AccountsPrepare, APlainFolderNameBecomesCurrent) {
    put_install(R"({"account":"user_01"})");
    testing_support::LogCapture log;
    accounts::prepare();
    EXPECT_EQ(accounts::current(), "user_01");
    EXPECT_FALSE(log.contains(NOT_A_FOLDER));
}

TEST_F(AccountsPrepare, AnyOtherNameLeavesNoAccountCurrentAndIsLoggedOnce) {
    for (const char* name : {"a/b", "..", "", "/x", "."}) {
        // Starting from an account that is set shows that prepare() clears it, not merely that
        // none was there.
        accounts::set_current("previous");
        put_install(nlohmann::json{{"account", name}}.dump());
        // A new capture for each name keeps the count below to that one run.
        testing_support::LogCapture log;
        accounts::prepare();
        EXPECT_FALSE(accounts::current()) << name;
        int errors = 0;
        for (const auto& line : log.lines()) {
            if (line.message == NOT_A_FOLDER) {
                ++errors;
                EXPECT_EQ(line.level, logging::Level::error);
            }
        }
        EXPECT_EQ(errors, 1) << name;
    }
}

TEST_F(AccountsPrepare, NoRecordedAccountMeansNone) {
    // A missing name and a null both mean no account. So does the last text: it names user_01, a
    // name that passes in the first test, but its `version` of 2 keeps it from being used.
    for (const char* text : {R"({})", R"({"account":null})", R"({"version":2,"account":"user_01"})"}) {
        accounts::set_current("previous");
        put_install(text);
        accounts::prepare();
        EXPECT_FALSE(accounts::current()) << text;
    }
}

}  // namespace
