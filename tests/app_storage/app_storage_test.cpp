// Application storage through its two commands, on real files in a temporary account folder:
// round trips, the file's form, files that are not an object, and the signed-out answers.
#include "app_storage/app_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "accounts/accounts.h"
#include "commands/commands.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace app_storage_app_storage_test {

namespace app_storage_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::call_command;

// Drives the get and set commands against a registry built afresh for each test, with user_01
// signed in and the storage path taken from that account's data folder. Tests go in through get
// and set and then read storage.json directly, or plant bytes in it first with write, so the
// answers and the file on disk are checked against each other. The signed-in account is state
// outside the fixture, so it is set before each test and cleared after it.
class AppStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_storage::register_commands(commands);
        // Has to come before data_dir(), whose value is taken on the next line without a check. A
        // failed assertion here also keeps the test body from running.
        ASSERT_TRUE(accounts::set_current(std::string("user_01")));
        file = accounts::data_dir().value() / "storage.json";
    }
    // Runs before the members are destroyed, so no account is current by the time home goes.
    void TearDown() override { accounts::set_current(std::nullopt); }

    // Uses EXPECT because ASSERT cannot return from a function with a result. A failed command is
    // recorded, and its error value still reaches the caller's comparison.
    json get(const std::string& key) {
        auto answer = call_command(commands, "get_app_storage", {{"key", key}});
        EXPECT_TRUE(answer.ok) << answer.value;
        return answer.value;
    }
    // Hands back the whole answer, so callers can check refusals too. Passing nullptr sends a
    // value of JSON null, not a call without a value.
    testing_support::CommandAnswer set(const std::string& key, json value) {
        return call_command(commands, "set_app_storage", {{"key", key}, {"value", std::move(value)}});
    }
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next command runs.
    void write(const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

    testing_support::TempHome home;
    tolvane::Commands commands;
    fs::path file;
};

TEST_F(AppStorageTest, ValuesRoundTripAndTheFileIsPrettyWithSortedKeys) {
    // "list" stands before "deep", and zeta is stored before alpha, so sorted output cannot come
    // from insertion order. The null inside the list is data and must survive.
    const json nested = {{"list", {1, "two", nullptr}}, {"deep", {{"x", true}}}};
    ASSERT_TRUE(set("zeta", nested).ok);
    ASSERT_TRUE(set("alpha", 3).ok);
    EXPECT_EQ(get("zeta"), nested);
    EXPECT_EQ(get("alpha"), 3);
    EXPECT_EQ(get("missing"), nullptr);
    EXPECT_EQ(testing_support::read_file(file),
              "{\n  \"alpha\": 3,\n  \"zeta\": {\n    \"deep\": {\n      \"x\": true\n    },\n"
              "    \"list\": [\n      1,\n      \"two\",\n      null\n    ]\n  }\n}");

    // Null removes a member; removing one that is not there keeps the others.
    ASSERT_TRUE(set("alpha", nullptr).ok);
    ASSERT_TRUE(set("theme", nullptr).ok);
    EXPECT_EQ(get("alpha"), nullptr);
    EXPECT_EQ(json::parse(testing_support::read_file(file)), (json{{"zeta", nested}}));
}

TEST_F(AppStorageTest, AFileThatIsNotAnObjectIsSetAsideOnTheNextWrite) {
    const struct {
        const char* name;
        const char* bytes;
        // The parse cases stop at the bracket, which leaves the parser's own wording unpinned.
        const char* logged;
    } cases[] = {
        {"array", "[1, 2]", "data/storage.json: not an object"},
        {"not JSON", "{\"a\":", "Failed to parse data/storage.json ("},
        {"repeated key", R"({"a":1,"a":2})", "Failed to parse data/storage.json ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's copy, so the copy checked below must come from this case.
        // Removing a path that does not exist is no error, which covers the first pass.
        fs::remove(file.string() + ".unreadable");
        write(c.bytes);
        // For the repeated key this rules out both 1 and 2: the whole file counts as unreadable.
        EXPECT_EQ(get("a"), nullptr);
        EXPECT_EQ(testing_support::read_file(file), c.bytes) << "a read leaves the file alone";

        testing_support::LogCapture logs;
        ASSERT_TRUE(set("theme", "dark").ok);
        EXPECT_TRUE(logs.contains(c.logged));
        EXPECT_EQ(testing_support::read_file(file.string() + ".unreadable"), c.bytes);
        EXPECT_EQ(json::parse(testing_support::read_file(file)), (json{{"theme", "dark"}}));
    }
}

TEST_F(AppStorageTest, AFileThatCannotBeSetAsideIsNeverOverwritten) {
    write("[\"only copy\"]");
    // A non-empty folder where the set-aside copy would go makes the rename fail, even for root.
    fs::create_directories(file.string() + ".unreadable/inside");
    const auto answer = set("theme", "dark");
    ASSERT_FALSE(answer.ok);
    const std::string text = answer.value.get<std::string>();
    // Only the two ends are compared, since the reason between the brackets comes from the failed
    // rename.
    EXPECT_TRUE(text.starts_with("data/storage.json could not be set aside (")) << text;
    EXPECT_TRUE(text.ends_with("); it is not written")) << text;
    EXPECT_EQ(testing_support::read_file(file), "[\"only copy\"]");
}

TEST_F(AppStorageTest, AnUnreadableFileFailsTheWriteAndAnswersNullToReads) {
    fs::create_directories(file);  // a folder in the file's place cannot be read as a file
    EXPECT_EQ(get("a"), nullptr);
    const auto answer = set("a", 1);
    ASSERT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.get<std::string>().starts_with("read data/storage.json: ")) << answer.value;
}

TEST_F(AppStorageTest, SignedOutReadsAnswerNullAndWritesFail) {
    ASSERT_TRUE(set("a", 1).ok);
    accounts::set_current(std::nullopt);
    // The value 1 was stored while signed in, so null here shows that signing out hides it.
    EXPECT_EQ(get("a"), nullptr);
    const auto answer = set("a", 2);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "no account has signed in");
}

TEST_F(AppStorageTest, AMissingValueIsAnArgumentErrorAndAnExplicitNullIsNot) {
    const auto missing = call_command(commands, "set_app_storage", {{"key", "a"}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "command set_app_storage missing required key value");
    EXPECT_TRUE(set("a", nullptr).ok);
}

}  // namespace app_storage_test

}  // namespace app_storage_app_storage_test
}  // namespace
