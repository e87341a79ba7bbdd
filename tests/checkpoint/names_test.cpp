// Checkpoint names and descriptions on real files: the file format, renames that never lose each
// other, names files that cannot be read (kept, checked with privileges dropped) or parsed (set
// aside, or refused when they cannot be moved), and the strict descriptions file.
#include "checkpoint/names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "process/process.h"
#include "support/as_nobody.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace names_test {

namespace fs = std::filesystem;
using checkpoint::TextMap;
using nlohmann::json;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

class CheckpointNames : public ::testing::Test {
protected:
    TempDir dir;
    fs::path gitdir = dir.path() / "git";
    fs::path names = gitdir / "checkpoint-names.json";
    fs::path descriptions = gitdir / "checkpoint-descriptions.json";
};

TEST_F(CheckpointNames, RenamesWriteOnePrettyObjectThatReadsBack) {
    // No file and no gitdir folder yet: the first rename makes both.
    EXPECT_TRUE(checkpoint::load_name_overrides(gitdir).empty());
    ASSERT_TRUE(checkpoint::rename_checkpoint(gitdir, "abcd1234", "First").ok());
    EXPECT_EQ(read_file(names), "{\n  \"abcd1234\": \"First\"\n}");

    ASSERT_TRUE(checkpoint::rename_checkpoint(gitdir, "abcd1234", "Second").ok());
    ASSERT_TRUE(checkpoint::rename_checkpoint(gitdir, "0000ffff", "").ok());
    EXPECT_EQ(checkpoint::load_name_overrides(gitdir), (TextMap{{"abcd1234", "Second"}, {"0000ffff", ""}}));

    ASSERT_TRUE(checkpoint::save_name_overrides(gitdir, {}).ok());
    EXPECT_EQ(read_file(names), "{}");
    // Whatever order the members stand in, the same map comes back.
    write_file(names, R"({"b":"2","a":"1"})");
    EXPECT_EQ(checkpoint::load_name_overrides(gitdir), (TextMap{{"a", "1"}, {"b", "2"}}));
}

TEST_F(CheckpointNames, TwoThreadsRenamingAtOnceLoseNoName) {
    auto rename_fifty = [&](char prefix) {
        for (int i = 0; i < 50; ++i) {
            auto renamed = checkpoint::rename_checkpoint(gitdir, std::string(1, prefix) + std::to_string(i), "n");
            EXPECT_TRUE(renamed.ok()) << renamed.error();
        }
    };
    std::thread a(rename_fifty, 'a');
    std::thread b(rename_fifty, 'b');
    a.join();
    b.join();
    EXPECT_EQ(json::parse(read_file(names)).size(), 100u);
}

TEST_F(CheckpointNames, ABrokenFileIsSetAsideAndTheNewFileHoldsOnlyTheNewName) {
    write_file(names, "[]");
    {
        LogCapture logs;
        EXPECT_TRUE(checkpoint::load_name_overrides(gitdir).empty());
        EXPECT_TRUE(logs.contains("Failed to parse checkpoint name overrides at " + names.string() + " ("));
    }
    ASSERT_TRUE(checkpoint::rename_checkpoint(gitdir, "abcd1234", "Fresh").ok());
    EXPECT_EQ(read_file(names.string() + ".unreadable"), "[]");
    EXPECT_EQ(checkpoint::load_name_overrides(gitdir), (TextMap{{"abcd1234", "Fresh"}}));
}

TEST_F(CheckpointNames, ABrokenFileThatCannotBeSetAsideIsNotWritten) {
    write_file(names, R"({"abcd1234": 5})");
    // The set-aside name is taken by a folder that is not empty: the rename cannot replace it.
    write_file(names.string() + ".unreadable" + "/inside", "x");
    auto renamed = checkpoint::rename_checkpoint(gitdir, "abcd1234", "Fresh");
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().rfind(names.string() + " could not be set aside (", 0), 0u) << renamed.error();
    EXPECT_NE(renamed.error().find("); it is not written"), std::string::npos) << renamed.error();
    EXPECT_EQ(read_file(names), R"({"abcd1234": 5})");
}

TEST_F(CheckpointNames, AFileThatCannotBeReadIsReadAsEmptyForTheHistoryAndNeverReplaced) {
    // A folder in the file's place cannot be read, whoever runs the test.
    fs::create_directories(names);
    LogCapture logs;
    EXPECT_TRUE(checkpoint::load_name_overrides(gitdir).empty());
    EXPECT_TRUE(logs.contains("Failed to read checkpoint name overrides at " + names.string() + " ("));
    auto renamed = checkpoint::rename_checkpoint(gitdir, "abcd1234", "Fresh");
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().rfind("read " + names.string() + ": ", 0), 0u) << renamed.error();
    EXPECT_TRUE(fs::is_directory(names));
}

// Runs the rename on the gitdir named by this variable in this very test binary, as "nobody" (CI
// runs as root, for whom mode 000 refuses nothing), and prints its answer.
constexpr const char* CHILD_GITDIR = "TOLVANE_RENAME_GITDIR";

TEST(CheckpointNamesUnreadable, ARenameOfAFileWithoutReadPermissionFailsAndKeepsItsBytes) {
    if (const char* child_gitdir = std::getenv(CHILD_GITDIR)) {
        auto renamed = checkpoint::rename_checkpoint(child_gitdir, "abcd1234", "Fresh");
        std::cout << "ANSWER[" << (renamed.ok() ? std::string("ok") : renamed.error()) << "]" << std::endl;
        return;
    }
    TempDir dir;
    const fs::path gitdir = dir.path() / "git";
    const fs::path names = gitdir / "checkpoint-names.json";
    const std::string bytes = R"({"0000ffff":"Kept"})";
    write_file(names, bytes);
    // Writable by anyone: only the file's own mode may stop the rename.
    ::chmod(dir.path().c_str(), 0777);
    ::chmod(gitdir.c_str(), 0777);
    ::chmod(names.c_str(), 0);

    std::string answer;
    if (::geteuid() == 0) {
        auto out = testing_support::rerun_as_nobody("CheckpointNamesUnreadable.*", {{CHILD_GITDIR, gitdir.string()}});
        ASSERT_TRUE(out.ok()) << out.error();
        ASSERT_TRUE(out->status.success()) << out->out << out->err;
        const auto printed = testing_support::printed_answer(out->out);
        ASSERT_TRUE(printed) << out->out << out->err;
        answer = *printed;
    } else {
        auto renamed = checkpoint::rename_checkpoint(gitdir, "abcd1234", "Fresh");
        answer = renamed.ok() ? "ok" : renamed.error();
    }
    EXPECT_EQ(answer, "read " + names.string() + ": Permission denied");
    ::chmod(names.c_str(), 0600);
    EXPECT_EQ(read_file(names), bytes);
    EXPECT_FALSE(fs::exists(names.string() + ".unreadable"));
}

TEST_F(CheckpointNames, DescriptionsMergeOnImportAndRewriteOnAnEmptyImport) {
    auto none = checkpoint::load_descriptions(gitdir);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    ASSERT_TRUE(checkpoint::set_checkpoint_description(gitdir, "x", "old x").ok());
    ASSERT_TRUE(checkpoint::set_checkpoint_description(gitdir, "y", "y's own").ok());
    ASSERT_TRUE(checkpoint::import_descriptions(gitdir, {{"x", "imported"}}).ok());
    EXPECT_EQ(*checkpoint::load_descriptions(gitdir), (TextMap{{"x", "imported"}, {"y", "y's own"}}));

    write_file(descriptions, R"({"y":"y's own","x":"imported"})");
    ASSERT_TRUE(checkpoint::import_descriptions(gitdir, {}).ok());
    EXPECT_EQ(read_file(descriptions), "{\n  \"x\": \"imported\",\n  \"y\": \"y's own\"\n}");
}

TEST_F(CheckpointNames, ABrokenDescriptionsFileFailsEveryOperationAndStaysUntouched) {
    const std::string bytes = R"({"x": 1})";
    write_file(descriptions, bytes);
    const std::string prefix = "parse " + descriptions.string() + ": ";
    auto loaded = checkpoint::load_descriptions(gitdir);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().rfind(prefix, 0), 0u) << loaded.error();
    auto set = checkpoint::set_checkpoint_description(gitdir, "x", "new");
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().rfind(prefix, 0), 0u) << set.error();
    auto imported = checkpoint::import_descriptions(gitdir, {{"y", "new"}});
    ASSERT_FALSE(imported.ok());
    EXPECT_EQ(imported.error().rfind(prefix, 0), 0u) << imported.error();
    EXPECT_EQ(read_file(descriptions), bytes);

    // A folder in the file's place: "read <path>: …".
    fs::remove(descriptions);
    fs::create_directories(descriptions);
    auto unreadable = checkpoint::load_descriptions(gitdir);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().rfind("read " + descriptions.string() + ": ", 0), 0u) << unreadable.error();
}

}  // namespace names_test
}  // namespace
