// The send's attachment step before attachments exist: no ids gives the conversation's folder
// (made) and nothing else; any id is gone, since nothing can have been staged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "attachments/attachments.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

const std::string KEY = "0a1b2c3d";
const std::string CONVERSATION = "4f1c2e9a-0000-4000-8000-000000000001";

TEST(PrepareForSend, WithoutIdsItAnswersTheConversationsAttachmentsFolderMadeAndNothingElse) {
    testing_support::TempDir root;
    auto sent = attachments::prepare_for_send(root.path(), KEY, CONVERSATION, {});
    ASSERT_TRUE(sent.ok()) << sent.error();
    const fs::path expected = root.path() / KEY / "conversations" / CONVERSATION / "attachments";
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(sent->dir, fs::canonical(expected));
    EXPECT_TRUE(sent->records.empty());
    EXPECT_TRUE(sent->values.empty());
    EXPECT_TRUE(fs::is_empty(expected));

    // Again, with the folder already there.
    auto again = attachments::prepare_for_send(root.path(), KEY, CONVERSATION, {});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->dir, sent->dir);
}

TEST(PrepareForSend, EachFailureNamesItsCause) {
    testing_support::TempDir root;
    const fs::path blocked = root.path() / "blocked";
    std::ofstream(blocked) << "a file where the workspaces folder should be";
    struct Case {
        const char* name;
        fs::path root;
        std::string key;
        std::string conversation;
        std::vector<std::string> ids;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"any id", root.path(), KEY, CONVERSATION, {"0190a1b2c3d4e5f6"}, "The attachment is gone"},
        {"a key that is not one folder", root.path(), "../x", CONVERSATION, {}, "invalid conversation id or project hash"},
        {"a conversation id that is not one folder", root.path(), KEY, "a/b", {"01"},
         "invalid conversation id or project hash"},
        {"a folder that cannot be made", blocked, KEY, CONVERSATION, {}, "Failed to create the attachments folder: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sent = attachments::prepare_for_send(c.root, c.key, c.conversation, c.ids);
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().rfind(c.error, 0), 0u) << sent.error();
    }
    // A send whose attachments are gone makes no folder for them.
    EXPECT_FALSE(fs::exists(root.path() / KEY));
}

}  // namespace
