// The record of `install.json`: the exact bytes written, and the strict reading rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "machine/fixture.h"
#include "machine/machine.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using machine::Install;
using machine::UnreadKind;
using machine_testing::DEFAULT_TEXT;
using machine_testing::MachineTest;

// Sets fields to values that differ from the defaults, but leaves a few optionals empty and one
// copy mark false, so that both the written and the left-out forms appear in the text. The
// accounts are listed z before a to show that the output is sorted.
Install full_record() {
    Install install;
    install.install_id = "3f1c";
    install.account = "user_01";
    install.backend_accounts = {{"z", "2"}, {"a", "1"}};
    install.windows = {{"main", "/w/one", "user_01"}, {"w2", std::nullopt, std::nullopt}};
    install.update.staged = machine::StagedUpdate{"0.70.0", std::nullopt, "stable"};
    install.update.last_check_at = 5;
    install.update.last_runtime_check_at = 6;
    install.update.last_usage_check_at = 18446744073709551615u;
    install.legacy_keys_adopted = true;
    // The order is machine, account, records, data; the final false is why the expected text has
    // no "data" key.
    install.legacy_copy = {true, "user_01", true, false};
    return install;
}

TEST(InstallText, TheDefaultRecordWritesOnlyTheAlwaysWrittenKeys) {
    EXPECT_EQ(machine::to_text(Install{}), DEFAULT_TEXT);
}

// Absent values are treated in two ways: window w2 simply lacks folder and account, while the
// staged entry spells out "from": null.
TEST(InstallText, EveryKeyInTheFileOrder) {
    EXPECT_EQ(machine::to_text(full_record()), R"({
  "version": 1,
  "installId": "3f1c",
  "account": "user_01",
  "backendAccounts": {
    "a": "1",
    "z": "2"
  },
  "windows": [
    {
      "label": "main",
      "folder": "/w/one",
      "account": "user_01"
    },
    {
      "label": "w2"
    }
  ],
  "update": {
    "staged": {
      "version": "0.70.0",
      "from": null,
      "channel": "stable"
    },
    "lastCheckAt": 5,
    "lastRuntimeCheckAt": 6,
    "lastUsageCheckAt": 18446744073709551615
  },
  "legacyKeysAdopted": true,
  "legacyCopy": {
    "machine": true,
    "account": "user_01",
    "records": true
  }
})");
}

TEST(InstallText, TheBlockKeepsNullsOnlyInsideStaged) {
    machine::UpdateState block;
    EXPECT_EQ(machine::update_to_json(block).dump(), "{}");
    block.staged = machine::StagedUpdate{"1.0.0", std::nullopt, std::nullopt};
    block.last_usage_check_at = 9;
    // The two unset check times are left out, but from and channel stay as nulls because they
    // belong to a staged entry that exists.
    EXPECT_EQ(machine::update_to_json(block).dump(),
              R"({"staged":{"version":"1.0.0","from":null,"channel":null},"lastUsageCheckAt":9})");
}

using InstallRead = MachineTest;

// Together with the exact text above this ties writer and reader: what the writer leaves out must
// read back as empty, and the largest 64-bit number must survive the trip.
TEST_F(InstallRead, AWrittenRecordReadsBackTheSame) {
    fs::create_directories(machine_folder());
    ASSERT_TRUE(machine::write_file(install_json(), full_record()));
    auto read = machine::read(install_json());
    ASSERT_TRUE(read) << read.error().error;
    EXPECT_EQ(*read, full_record());
}

TEST_F(InstallRead, AcceptedShapes) {
    struct Case {
        const char* text;
        Install expected;
    };
    // Reading keeps the 0 it finds, whereas a file without a version gets the default, which is
    // the current one.
    Install version0;
    version0.version = 0;
    Install unknown_dropped;
    unknown_dropped.account = "a";
    // Null counts as absent for the optional ids, the staged entry and the check times. Unknown
    // keys are dropped both at the top level and inside the update block, and whitespace around
    // the object is allowed.
    const Case cases[] = {
        {"{}", Install{}},
        {" {\"version\": 1}\n\n", Install{}},
        {R"({"version":0})", version0},
        {R"({"installId":null,"account":null,"update":{"staged":null,"lastCheckAt":null},"legacyCopy":{"account":null}})",
         Install{}},
        {R"({"account":"a","future":{"x":[1,2]},"update":{"other":true},"windows":[]})", unknown_dropped},
    };
    for (const Case& c : cases) {
        put_install(c.text);
        auto read = machine::read(install_json());
        ASSERT_TRUE(read) << c.text << ": " << read.error().error;
        EXPECT_EQ(*read, c.expected) << c.text;
    }
}

TEST_F(InstallRead, AnythingElseIsUnreadable) {
    // The cases cover empty text, trailing content, keys repeated at any of three depths, wrong
    // types and numbers out of range. 1.0 is refused although its value is whole, and null is
    // refused where a field is not optional. 4294967296 is one past the 32-bit maximum, so it is
    // unreadable and not a newer version.
    for (const char* text : {
             "",
             " \n\t",
             "{",
             "[]",
             "{} {}",
             "{}x",
             R"({"windows":[],"windows":[]})",
             R"({"update":{"lastCheckAt":1,"lastCheckAt":2}})",
             R"({"windows":[{"label":"a","label":"b"}]})",
             R"({"version":-1})",
             R"({"version":1.0})",
             R"({"version":"1"})",
             R"({"version":null})",
             R"({"version":4294967296})",
             R"({"installId":5})",
             R"({"account":true})",
             R"({"backendAccounts":{"a":1}})",
             R"({"backendAccounts":null})",
             R"({"windows":null})",
             R"({"windows":{}})",
             R"({"windows":[{}]})",
             R"({"windows":[{"label":null}]})",
             R"({"windows":[{"label":"w","folder":1}]})",
             R"({"update":null})",
             R"({"update":[]})",
             R"({"update":{"staged":{"from":"0.69.0"}}})",
             R"({"update":{"staged":{"version":null}}})",
             R"({"update":{"staged":"0.70.0"}})",
             R"({"update":{"lastCheckAt":-1}})",
             R"({"update":{"lastCheckAt":1.5}})",
             R"({"update":{"lastCheckAt":"5"}})",
             R"({"update":{"lastUsageCheckAt":18446744073709551616}})",
             R"({"legacyKeysAdopted":null})",
             R"({"legacyKeysAdopted":1})",
             R"({"legacyCopy":null})",
             R"({"legacyCopy":{"machine":"yes"}})",
         }) {
        put_install(text);
        // A new capture for each text, so a message left by an earlier case cannot satisfy the
        // check below.
        testing_support::LogCapture log;
        auto read = machine::read(install_json());
        ASSERT_FALSE(read) << text;
        // The kind matters to callers: an Unreadable file may be set aside and rebuilt, while
        // Newer and Failed files are left in place.
        EXPECT_EQ(read.error().kind, UnreadKind::Unreadable) << text;
        EXPECT_TRUE(log.contains(install_json().string() + ": unreadable (")) << text;
    }
}

TEST_F(InstallRead, ANewerFileIsNotJudgedFurther) {
    // Both the windows value and the repeated "a" would be faults in a version 1 file, so the
    // version has to be looked at before the strict rules are applied.
    put_install(R"({"version":2,"windows":"not a list","a":1,"a":2})");
    testing_support::LogCapture log;
    auto read = machine::read(install_json());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, UnreadKind::Newer);
    EXPECT_TRUE(log.contains(install_json().string() +
                             ": version 2 is newer than supported 1; the defaults apply and saves are kept off"));
    EXPECT_FALSE(log.contains("unreadable"));
}

TEST_F(InstallRead, MissingIsSilentAndAReadFailureCarriesItsText) {
    {
        // Scoped so that this capture ends before the next one starts. An absent file is reported
        // through the kind alone, without a log line.
        testing_support::LogCapture log;
        auto missing = machine::read(install_json());
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().kind, UnreadKind::Missing);
        EXPECT_TRUE(log.lines().empty());
    }
    // A folder at the file's own path exists but cannot be read as a file, which gives Failed
    // rather than Missing. The call also creates the parent folders.
    fs::create_directories(install_json());
    testing_support::LogCapture log;
    auto failed = machine::read(install_json());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, UnreadKind::Failed);
    EXPECT_FALSE(failed.error().error.empty());
    EXPECT_TRUE(log.contains(install_json().string() + ": not read (" + failed.error().error +
                             "); the defaults apply and saves are kept off"));
}

}  // namespace
