// A message's attachments at send time, on real folders: committed pending ones, moves from
// another conversation of the workspace, repeated sends, failures that change nothing, and the
// metadata kept when the commit cannot be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "attachments/attachments.h"
#include "attachments/store.h"
#include "streamed_write/streams.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/temp_home.h"
#include "transcript/record.h"

namespace {
namespace prepare_for_send_test {

namespace fs = std::filesystem;
using transcript::AttachmentKind;

// The workspace's folder name under the root. X and Y are two conversations inside it, so a test
// can stage in one and send from the other.
const std::string KEY = "0a1b2c3d";
const std::string X = "4f1c2e9a-0000-4000-8000-000000000001";
const std::string Y = "4f1c2e9a-0000-4000-8000-000000000002";

// The records as the transcript writes them into a request record.
std::string att_json(const std::vector<transcript::AttachmentRecord>& records) {
    // Going through the real record writer checks the stored field names and their order, not just
    // the values in the structs.
    transcript::RequestRecord request;
    request.att = records;
    auto line = transcript::write_line(1, transcript::Record{request});
    // The error text is returned in place of the JSON, so the caller's comparison fails and shows
    // the cause.
    if (!line) return line.error();
    const auto start = line->find("\"att\":");
    // Cuts out the array with its brackets: the key with its quotes and colon is 6 characters
    // long. In {"att":[1]} the key starts at 1, the array at 7 and the last bracket is at 9, so
    // the length is 9 + 1 - 1 - 6 = 3, which is "[1]". This relies on no "]" following the array
    // in the line.
    return start == std::string::npos ? "" : line->substr(start + 6, line->rfind(']') + 1 - start - 6);
}

// Each test gets its own temporary folder and stream registry, so nothing staged in one test is
// visible to another.
class PrepareForSend : public ::testing::Test {
protected:
    // Spells out the expected disk layout independently of the code under test. It reads root on
    // each call, so a test that reassigns root gets paths below the new one.
    fs::path folder_of(const std::string& conversation) const {
        return root / KEY / "conversations" / conversation / "attachments";
    }
    // Adds a finished, still pending attachment of the given size and returns its id. A failure is
    // recorded with EXPECT and answered with an empty id, because ASSERT cannot be used in a
    // function that returns a value.
    std::string staged_file(const std::string& conversation, const std::string& name, std::uint64_t bytes) {
        auto ref = attachments::add_bytes(folder_of(conversation), name, AttachmentKind::file, std::string(bytes, 'r'));
        EXPECT_TRUE(ref.ok()) << ref.error();
        return ref.ok() ? ref->id : "";
    }

    testing_support::TempDir temp;
    // Built from temp, so it must stay declared after it: members are initialised in declaration
    // order. The folder itself is not created here.
    fs::path root = temp.path() / "workspaces";
    streamed_write::Streams streams;
};

TEST_F(PrepareForSend, CommitsAPendingFileIntoTheRecordTheQueryAndASentMetadataFile) {
    // 9437184 bytes is 9 * 1024 * 1024, the number expected again as "sz" in the record.
    const std::string id = staged_file(Y, "résumé.pdf", 9437184);
    auto sent = attachments::prepare_for_send(root, KEY, Y, {id});
    ASSERT_TRUE(sent.ok()) << sent.error();

    // The record's path starts at "attachments/" and so holds no machine-specific folder, while
    // the value for the query below carries the full path.
    EXPECT_EQ(att_json(sent->records), "[{\"id\":\"" + id + "\",\"nm\":\"résumé.pdf\",\"k\":\"file\",\"sz\":9437184,"
                                       "\"path\":\"attachments/" + id + "/résumé.pdf\"}]");
    EXPECT_EQ(sent->dir, fs::canonical(folder_of(Y)));
    ASSERT_EQ(sent->values.size(), 1u);
    // Both sides are dumped by the same library, which sorts object keys, so the order in which
    // the keys are written here does not matter.
    EXPECT_EQ(sent->values[0].dump(),
              nlohmann::json({{"kind", "file"}, {"path", (sent->dir / id / "résumé.pdf").string()}}).dump());
    // The exact list also proves that the ".pending" file is gone: a commit replaces it with
    // ".json" and does not leave both.
    EXPECT_EQ(testing_support::relative_entries(folder_of(Y)), (std::vector<std::string>{id, id + ".json", id + "/résumé.pdf"}));
    EXPECT_EQ(testing_support::read_file(folder_of(Y) / (id + ".json")), "{\"kind\":\"file\",\"name\":\"résumé.pdf\"}");

    // Still listed, now sent: `remove` no longer deletes it.
    ASSERT_EQ(attachments::list(folder_of(Y)).size(), 1u);
    // Removing a sent attachment answers success too, so only the entry count below shows that
    // nothing was deleted.
    ASSERT_TRUE(attachments::remove(folder_of(Y), id, streams).ok());
    EXPECT_EQ(testing_support::relative_entries(folder_of(Y)).size(), 3u);
}

// A remove of a pending attachment races the send of its message: the send, which commits it, wins
// the attachment, and the remove leaves the sent attachment whole.
TEST_F(PrepareForSend, ARemoveRacingTheSendLeavesTheSentAttachmentWhole) {
    const std::string id = staged_file(Y, "a.txt", 5);
    // Empty until the hook has run. It is declared before the override because the lambda holds a
    // reference to it.
    std::optional<tolvane::Result<attachments::SendAttachments>> sent;
    // The hook fires inside remove, before it discards anything, which places the send exactly in
    // the middle of the removal.
    testing_support::HookOverride race(attachments::detail::before_discard,
                                       [&](const fs::path&, std::string_view) {
                                           // The guard keeps it to one send even if the hook is
                                           // called more than once.
                                           if (!sent) sent.emplace(attachments::prepare_for_send(root, KEY, Y, {id}));
                                       });
    ASSERT_TRUE(attachments::remove(folder_of(Y), id, streams).ok());
    // Shows that the hook really ran, and must come before the optional is dereferenced.
    ASSERT_TRUE(sent.has_value());
    ASSERT_TRUE(sent->ok()) << sent->error();
    EXPECT_EQ(testing_support::relative_entries(folder_of(Y)), (std::vector<std::string>{id, id + ".json", id + "/a.txt"}));
    EXPECT_EQ(testing_support::read_file(folder_of(Y) / id / "a.txt"), "rrrrr");
}

TEST_F(PrepareForSend, AFolderRecordCountsFilesAndHasNoSize) {
    auto docs = attachments::begin(folder_of(Y), "docs", AttachmentKind::folder, streams);
    ASSERT_TRUE(docs.ok());
    // The second and third files lie in "docs/sub", which no make_dir call has created: append has
    // to make the parent folder itself.
    for (const char* relative : {"docs/a.txt", "docs/sub/b.txt", "docs/sub/c.txt"}) {
        ASSERT_TRUE(attachments::append(folder_of(Y), docs->id, relative, "12345", streams).ok());
    }
    ASSERT_TRUE(attachments::finish(folder_of(Y), docs->id, streams).ok());

    auto sent = attachments::prepare_for_send(root, KEY, Y, {docs->id});
    ASSERT_TRUE(sent.ok()) << sent.error();
    // Three files of 5 bytes each give "files":3, and no "sz" key appears for a folder.
    EXPECT_EQ(att_json(sent->records), "[{\"id\":\"" + docs->id + "\",\"nm\":\"docs\",\"k\":\"folder\",\"files\":3,"
                                       "\"path\":\"attachments/" + docs->id + "/docs\"}]");
    EXPECT_EQ(sent->values[0]["kind"], "folder");
}

TEST_F(PrepareForSend, TheFolderComesBackCanonicalWhenTheDataFolderIsReachedThroughALink) {
    const fs::path real = temp.path() / "real";
    fs::create_directories(real);
    fs::create_symlink(real, temp.path() / "linked");
    // Must be set before staging, so that both the staging and the send reach the folder through
    // the link.
    root = temp.path() / "linked" / "workspaces";
    const std::string id = staged_file(Y, "a.txt", 3);

    auto sent = attachments::prepare_for_send(root, KEY, Y, {id});
    ASSERT_TRUE(sent.ok()) << sent.error();
    // The real folder is made canonical as well, because the temporary folder's own path may
    // contain a link. The rest is the usual layout.
    const fs::path expected = fs::canonical(real) / "workspaces" / KEY / "conversations" / Y / "attachments";
    EXPECT_EQ(sent->dir, expected);
    const std::string path = sent->values.at(0)["path"];
    EXPECT_EQ(path, (expected / id / "a.txt").string());
}

TEST_F(PrepareForSend, AnAttachmentStagedInAnotherConversationMovesHereWholly) {
    const std::string id = staged_file(X, "a.txt", 5);
    auto sent = attachments::prepare_for_send(root, KEY, Y, {id});
    ASSERT_TRUE(sent.ok()) << sent.error();
    // The path has the same form as for a file staged here, so the record does not tell that the
    // attachment came from X.
    EXPECT_EQ(sent->records.at(0).path, "attachments/" + id + "/a.txt");
    EXPECT_EQ(sent->records.at(0).sz, 5u);
    // A move, not a copy: neither the content folder nor the metadata stays behind in X.
    EXPECT_TRUE(testing_support::relative_entries(folder_of(X)).empty());
    EXPECT_EQ(testing_support::relative_entries(folder_of(Y)), (std::vector<std::string>{id, id + ".json", id + "/a.txt"}));
}

TEST_F(PrepareForSend, SendingTheSameIdsAgainChangesNothing) {
    const std::string a = staged_file(Y, "a.txt", 1);
    // This one lives in X, so the first send moves it and the second must find it, already
    // committed, in Y.
    const std::string b = staged_file(X, "b.txt", 2);
    auto first = attachments::prepare_for_send(root, KEY, Y, {a, b});
    ASSERT_TRUE(first.ok()) << first.error();
    // Taken over the whole root, so a change in X's folder would show as well as one in Y's.
    const auto disk = testing_support::relative_entries(root);

    auto again = attachments::prepare_for_send(root, KEY, Y, {a, b});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->records, first->records);
    EXPECT_EQ(again->values, first->values);
    EXPECT_EQ(again->dir, first->dir);
    EXPECT_EQ(testing_support::relative_entries(root), disk);
}

TEST_F(PrepareForSend, WithoutIdsNoFolderIsMade) {
    auto sent = attachments::prepare_for_send(root, KEY, Y, {});
    ASSERT_TRUE(sent.ok()) << sent.error();
    // The path comes back as plainly joined, not canonical, for the folder does not exist.
    EXPECT_EQ(sent->dir, folder_of(Y));
    EXPECT_TRUE(sent->records.empty());
    EXPECT_TRUE(sent->values.empty());
    // Not even the workspace folder above the conversation was made.
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(PrepareForSend, AFailingIdChangesNothingPlannedBeforeIt) {
    // Placed first in most rows, so that the failing id comes after one that could have been
    // committed.
    const std::string earlier = staged_file(Y, "a.txt", 1);
    // Pending elsewhere, but its metadata there does not read.
    const std::string unreadable = staged_file(X, "u.txt", 1);
    // The metadata file keeps its name and place; only its content no longer parses.
    std::ofstream(folder_of(X) / (unreadable + ".pending"), std::ios::trunc) << "{not json";
    // A folder here with neither metadata file nor content.
    fs::create_directories(folder_of(Y) / "abcdef");
    // A file where this conversation's attachments folder belongs, for a move from X.
    const std::string Z = "4f1c2e9a-0000-4000-8000-00000000000z";
    const std::string movable = staged_file(X, "m.txt", 1);
    // Only the parent is made: the stream below creates a plain file at the attachments path and
    // cannot create folders on its way.
    fs::create_directories(folder_of(Z).parent_path());
    std::ofstream(folder_of(Z)) << "in the way";

    struct Case {
        const char* why;
        std::string conversation;
        std::vector<std::string> ids;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"unknown", Y, {earlier, "0123456789abcdef0123456789abcdef"}, "The attachment is gone"},
        {"malformed", Y, {earlier, "a-b"}, "Invalid attachment"},
        {"empty folder", Y, {earlier, "abcdef"}, "The attachment is empty"},
        {"unreadable elsewhere", Y, {earlier, unreadable}, "The attachment belongs to another chat"},
        {"bad key", "../x", {earlier}, "invalid conversation id or project hash"},
        {"no folder to move into", Z, {movable}, "Failed to create the attachments folder: Not a directory (os error 20)"},
    };
    // Taken once, after the obstacles are in place. Each row is compared with this same state, so
    // leftovers from an earlier row would be caught too.
    const auto before = testing_support::relative_entries(root);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto sent = attachments::prepare_for_send(root, KEY, c.conversation, c.ids);
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error(), c.error);
        EXPECT_EQ(testing_support::relative_entries(root), before);
        // Ids are checked before the first commit: the good id is still pending although it stands
        // ahead of the failing one.
        EXPECT_TRUE(attachments::is_pending(folder_of(Y), earlier));
    }
}

TEST_F(PrepareForSend, ACommitThatCannotBeWrittenKeepsThePendingMetadata) {
    const std::string id = staged_file(Y, "a.txt", 4);
    // A folder at the target name makes the final rename fail, since a file cannot replace a
    // directory.
    fs::create_directories(folder_of(Y) / (id + ".json") / "occupied");

    auto sent = attachments::prepare_for_send(root, KEY, Y, {id});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), "Failed to commit the attachment: rename: Is a directory");
    // The commit must not give up the pending file before its replacement stands, or a failed send
    // would lose the name and kind.
    EXPECT_EQ(testing_support::read_file(folder_of(Y) / (id + ".pending")), "{\"kind\":\"file\",\"name\":\"a.txt\"}");
    // The listing still finds the metadata through the ".pending" file, although something named
    // ".json" exists beside it.
    auto listed = attachments::list(folder_of(Y));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "a.txt");
    EXPECT_EQ(listed[0].kind, AttachmentKind::file);

    // Once the way is clear, the same send goes through.
    fs::remove_all(folder_of(Y) / (id + ".json"));
    auto retried = attachments::prepare_for_send(root, KEY, Y, {id});
    ASSERT_TRUE(retried.ok()) << retried.error();
    EXPECT_FALSE(attachments::is_pending(folder_of(Y), id));
}

}  // namespace prepare_for_send_test
}  // namespace
