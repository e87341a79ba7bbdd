// machine::mark_copied and machine::data_copy against a real install.json: only the asked field changes, the first
// account claims the earlier data, and a file this build must not write stays byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "legacy_layout/legacy_layout.h"
#include "machine/legacy_progress.h"
#include "machine/machine.h"
#include "platform/calls.h"
#include "platform/folders.h"
#include "support/event_recorder.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using legacy_layout::DataCopy;
using legacy_layout::Step;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempHome;

// Runs the two calls against a file under a temporary home. Tests put exact bytes in place, call,
// then compare the bytes and the number of recorded events, so both a stray write and a stray
// event are noticed.
class ProgressStore : public ::testing::Test {
protected:
    // The folder is made first because the output stream in put does not create missing folders
    // and would fail without any report.
    void SetUp() override {
        fs::create_directories(machine_folder());
        platform::add_event_sink(events_);
    }
    // Removes the same shared sink that SetUp added, so events of later tests do not reach a
    // recorder that belongs to this one.
    void TearDown() override { platform::remove_event_sink(events_); }

    fs::path machine_folder() const { return platform::app_data_dir() / "machine"; }
    fs::path file() const { return machine_folder() / "install.json"; }
    void put(const std::string& bytes) const { std::ofstream(file(), std::ios::binary) << bytes; }
    // A parsed file without the block gives an empty object, while a file that does not parse
    // records a failure and gives a JSON null. EXPECT is used because the ASSERT macros cannot
    // return from a function that has a result.
    nlohmann::json legacy_copy() const {
        auto value = json::parse(read_file(file()));
        EXPECT_TRUE(value.ok()) << read_file(file());
        return value.ok() ? value->value("legacyCopy", nlohmann::json::object()) : nlohmann::json();
    }
    std::size_t changes() const { return events_->named("install-changed").size(); }

    // As a member it exists before SetUp makes the folder and outlives TearDown, so both work
    // inside the same home.
    TempHome home_;
    std::shared_ptr<testing_support::RecordingEventSink> events_ = std::make_shared<testing_support::RecordingEventSink>();
};

TEST_F(ProgressStore, MarkingAStepAddsOnlyItsFieldAndSendsOneEvent) {
    put(R"({"version":1,"installId":"abc","windows":[{"label":"main"}],"update":{"lastCheckAt":5}})");

    machine::mark_copied(Step::Records);
    // The compact input comes back indented by two spaces with its keys in the same order and the
    // new block at the end. The steps not yet marked are absent rather than written as false.
    EXPECT_EQ(read_file(file()),
              "{\n  \"version\": 1,\n  \"installId\": \"abc\",\n  \"windows\": [\n    {\n      \"label\": \"main\"\n"
              "    }\n  ],\n  \"update\": {\n    \"lastCheckAt\": 5\n  },\n  \"legacyCopy\": {\n"
              "    \"records\": true\n  }\n}");
    ASSERT_EQ(changes(), 1u);
    // The payload is the update block alone, even though the change was made in legacyCopy.
    EXPECT_EQ(events_->named("install-changed")[0].payload, nlohmann::json({{"lastCheckAt", 5}}));

    machine::mark_copied(Step::Data);
    machine::mark_copied(Step::Machine);
    machine::mark_copied(Step::Machine);  // marking again changes nothing
    // This text is sorted by key because nlohmann::json keeps objects in a sorted map. It says
    // nothing about the order in the file, which the next check reads from the raw bytes.
    EXPECT_EQ(json::compact(legacy_copy()), R"({"data":true,"machine":true,"records":true})");
    EXPECT_NE(read_file(file()).find("\"machine\": true,\n    \"records\": true,\n    \"data\": true"), std::string::npos);
    // One event for each of the four marks, including the repeated one: a mark that changes
    // nothing is still announced.
    EXPECT_EQ(changes(), 4u);
}

TEST_F(ProgressStore, TheFirstAccountClaimsTheEarlierData) {
    // No install.json yet: the claim creates it.
    EXPECT_EQ(machine::data_copy("user_a"), DataCopy::RecordsPending);
    // The claim writes the account and no step marks, so the copy starts out as pending.
    EXPECT_EQ(legacy_copy(), nlohmann::json({{"account", "user_a"}}));
    EXPECT_EQ(changes(), 1u);

    const std::string claimed = read_file(file());
    // The account stored by the first call decides this answer; asking does not move the claim to
    // user_b.
    EXPECT_EQ(machine::data_copy("user_b"), DataCopy::NotThisAccount);
    EXPECT_EQ(machine::data_copy("user_a"), DataCopy::RecordsPending);
    EXPECT_EQ(read_file(file()), claimed) << "an answered claim writes nothing";
    EXPECT_EQ(changes(), 1u);

    // Each mark moves the owner one stage on, from RecordsPending to RecordsCopied to AllCopied,
    // while user_b gets the same answer as before.
    machine::mark_copied(Step::Records);
    EXPECT_EQ(machine::data_copy("user_a"), DataCopy::RecordsCopied);
    machine::mark_copied(Step::Data);
    EXPECT_EQ(machine::data_copy("user_a"), DataCopy::AllCopied);
    EXPECT_EQ(machine::data_copy("user_b"), DataCopy::NotThisAccount);
    EXPECT_EQ(machine::data_copy("USER_A"), DataCopy::NotThisAccount) << "compared byte for byte";
}

TEST_F(ProgressStore, StageFollowsTheRecordedMarks) {
    struct Case {
        const char* legacy_copy;
        const char* account;
        DataCopy expected;
    };
    // The data mark alone is enough for AllCopied, even without the records mark. The machine mark
    // does not count towards the account's stage, so {"machine":true,"account":"a"} is still
    // RecordsPending.
    for (const Case& c : {
             Case{R"({"account":"a","data":true})", "a", DataCopy::AllCopied},
             Case{R"({"account":"a","records":true,"data":true})", "a", DataCopy::AllCopied},
             Case{R"({"account":"a","records":true})", "a", DataCopy::RecordsCopied},
             Case{R"({"machine":true,"account":"a"})", "a", DataCopy::RecordsPending},
             Case{R"({"account":"a","records":true,"data":true})", "b", DataCopy::NotThisAccount},
         }) {
        SCOPED_TRACE(c.legacy_copy);
        // The block is spliced into compact text, which differs from the indented form a save
        // would write, so even a rewrite with equal content would fail the byte comparison below.
        const std::string bytes = std::string(R"({"version":1,"legacyCopy":)") + c.legacy_copy + "}";
        put(bytes);
        EXPECT_EQ(machine::data_copy(c.account), c.expected);
        EXPECT_EQ(read_file(file()), bytes);
    }
    EXPECT_EQ(changes(), 0u);
}

// A file this build may not write is never rewritten: the claim fails (the account copies
// nothing) and the mark stays unset, each with its warning.
TEST_F(ProgressStore, NewerFileIsLeftAsItIs) {
    // The repeated key "a" would make a file of a supported version unparsable. Version 2 has to
    // be recognised first, or the file would be moved aside as damaged.
    const std::string bytes = R"({"version":2,"legacyCopy":{},"a":1,"a":2})";
    put(bytes);
    LogCapture logs;

    // The block names no account, so user_a could have claimed it; when the claim cannot be
    // stored, the answer is the one another account would get.
    EXPECT_EQ(machine::data_copy("user_a"), DataCopy::NotThisAccount);
    machine::mark_copied(Step::Records);

    EXPECT_EQ(read_file(file()), bytes);
    EXPECT_FALSE(fs::exists(machine_folder() / "install.json.unreadable"));
    EXPECT_EQ(changes(), 0u);
    const std::string refusal = file().string() + " is from a newer build; this build does not write it";
    EXPECT_TRUE(logs.contains("legacy layout: the earlier data is not claimed: " + refusal));
    EXPECT_TRUE(logs.contains("legacy layout: the Records copy runs again on the next start: " + refusal));
}

TEST_F(ProgressStore, UnparsableFileThatCannotBeSetAsideIsLeftAsItIs) {
    put("{");
    // A folder with a file in it takes the name the damaged file would be moved to, so the move
    // fails and the original must stay.
    fs::create_directories(machine_folder() / "install.json.unreadable");
    std::ofstream(machine_folder() / "install.json.unreadable" / "keep") << "an older copy";
    LogCapture logs;

    machine::mark_copied(Step::Machine);
    EXPECT_EQ(machine::data_copy("user_a"), DataCopy::NotThisAccount);

    EXPECT_EQ(read_file(file()), "{");
    EXPECT_EQ(read_file(machine_folder() / "install.json.unreadable" / "keep"), "an older copy");
    EXPECT_EQ(changes(), 0u);
    // The message is matched in pieces because the text between the brackets is the reason for the
    // failed move, which the test does not fix.
    EXPECT_TRUE(logs.contains("legacy layout: the Machine copy runs again on the next start: " + file().string() +
                              " could not be set aside ("));
    EXPECT_TRUE(logs.contains("legacy layout: the earlier data is not claimed: " + file().string() +
                              " could not be set aside ("));
    EXPECT_TRUE(logs.contains("); it is not written"));

    // Once it can be set aside, the next mark starts from a fresh record.
    fs::remove_all(machine_folder() / "install.json.unreadable");
    // No restart is needed after the obstacle is gone: this call tries the move again, puts "{"
    // under the other name and writes a new file holding just this mark.
    machine::mark_copied(Step::Machine);
    EXPECT_EQ(read_file(machine_folder() / "install.json.unreadable"), "{");
    EXPECT_EQ(legacy_copy(), nlohmann::json({{"machine", true}}));
}

}  // namespace
