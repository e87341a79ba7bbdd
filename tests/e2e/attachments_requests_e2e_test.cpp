// Attachment requests the built program refuses, made over its bridge as the web UI makes them
// (raw bodies with their headers as sent): each is answered with its text and writes nothing. The
// accepted spellings beside them (a `+` and a lone `%` kept, `entry-kind` compared exactly) are
// checked through what lands on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/chat_window.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {
namespace attachments_requests_e2e_test {

namespace fs = std::filesystem;
using nlohmann::json;
using bridge::Client;
using testing_support::AppProcess;
using testing_support::ChatWindow;
using testing_support::TempHome;

// Used both to record the account before the app starts and to work out where its files lie; the
// two must agree for the snapshots to look in the right place.
constexpr const char* ACCOUNT = "requests-u1";
using Headers = std::map<std::string, std::string>;

// The answer's value as the core wrote it, or "error: <text>".
std::string answer_text(tolvane::Result<Client::Answer> answer) {
    // A failure of the connection gets its own prefix, so it cannot pass for one of the "error: "
    // answers that the tests expect.
    if (!answer) return "bridge: " + answer.error();
    // An error that is not a string is shown as the whole frame, since get<std::string>() would
    // throw on it.
    if (!answer->ok) return "error: " + (answer->value.is_string() ? answer->value.get<std::string>() : answer->frame);
    return answer->value_text();
}

// `mode` after this process's file-creation mask, as the snapshot writes it ("0755").
std::string masked(::mode_t mode) {
    // umask can only be read by setting it, so it is set to 0 and put back at once. No other
    // thread of the test should create files in between. With a mask of 022, 0777 gives "0755" and
    // 0666 gives "0644".
    const ::mode_t mask = ::umask(0);
    ::umask(mask);
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & ~mask));
    return text;
}

// Opens two folders in two windows of one app, each with a conversation of its own, so that a test
// can name a conversation which exists but belongs to the other window.
class AttachmentsRequestsE2e : public ::testing::Test {
protected:
    void SetUp() override {
        // The account and both folders are in place before the app starts and the windows open on
        // them.
        testing_support::record_current_account(home, ACCOUNT);
        fs::create_directories(folder);
        fs::create_directories(other_folder);
        app.emplace(home);
        mine = testing_support::open_chat_window(*app, folder);
        theirs = testing_support::open_chat_window(*app, other_folder);
        // A fatal failure in SetUp keeps the test body from running, so the paths below are not
        // built from an empty conversation.
        ASSERT_FALSE(mine.conversation.empty());
        ASSERT_FALSE(theirs.conversation.empty());
        attachments = testing_support::attachments_folder(home, ACCOUNT, folder, mine.conversation);
        other_attachments = testing_support::attachments_folder(home, ACCOUNT, other_folder, theirs.conversation);
    }

    // Everything the account holds for both workspaces' conversations.
    testing_support::TreeSnapshot stored() const {
        // Taken from the root above both workspaces, so a refused request that wrote into the
        // other window's folder would show as well.
        return testing_support::tree_snapshot(testing_support::workspaces_root(home, ACCOUNT));
    }

    // The order of the members matters: the folders are initialised from `home`, and as members
    // are destroyed in reverse, the app goes before the temporary home it runs in.
    TempHome home;
    const fs::path folder = home.root() / "projects" / "Mine";
    const fs::path other_folder = home.root() / "projects" / "Theirs";
    std::optional<AppProcess> app;
    ChatWindow mine, theirs;
    fs::path attachments, other_attachments;
};

TEST_F(AttachmentsRequestsE2e, RefusedRequestsAnswerTheirTextAndWriteNothing) {
    struct Case {
        const char* name;
        std::string window;
        std::string command;
        Headers headers;  // a raw-body call; with none and `args` given, a JSON call
        json args;
        std::string answer;
    };
    const std::string C = mine.conversation;
    // The rows come in near pairs. Raw UTF-8 in a header counts as missing, while "%FF" decodes to
    // a byte that UTF-8 does not contain and counts as invalid. A well-formed id without an upload
    // is "gone", while "..%2F..", which decodes to "../..", is refused as an id.
    const std::vector<Case> cases = {
        {"a name in raw UTF-8", mine.label, "add_attachment_bytes",
         Headers{{"conversation-id", C}, {"attachment-name", "r\xC3\xA9sum\xC3\xA9.pdf"}, {"attachment-kind", "file"}},
         nullptr, "error: Missing header: attachment-name"},
        {"a name that decodes to no UTF-8", mine.label, "add_attachment_bytes",
         Headers{{"conversation-id", C}, {"attachment-name", "%FF"}, {"attachment-kind", "file"}}, nullptr,
         "error: Invalid header: attachment-name"},
        {"no headers", mine.label, "add_attachment_bytes", Headers{}, nullptr,
         "error: Missing header: conversation-id"},
        {"a kind in capitals", mine.label, "add_attachment_bytes",
         Headers{{"conversation-id", C}, {"attachment-name", "a.png"}, {"attachment-kind", "Image"}}, nullptr,
         "error: Invalid attachment kind"},
        {"a kind in capitals as an argument", mine.label, "begin_attachment", Headers{},
         json{{"conversationId", C}, {"name", "a.png"}, {"kind", "Image"}},
         "error: invalid args `kind` for command `begin_attachment`: unknown variant `Image`, expected one of "
         "`file`, `folder`, `text`, `image`"},
        {"another window's conversation", mine.label, "add_attachment_bytes",
         Headers{{"conversation-id", theirs.conversation}, {"attachment-name", "a.txt"}, {"attachment-kind", "file"}},
         nullptr, "error: Conversation not found"},
        {"another window's conversation as an argument", mine.label, "add_attachment_text", Headers{},
         json{{"conversationId", theirs.conversation}, {"name", "a.txt"}, {"text", "x"}},
         "error: Conversation not found"},
        {"the empty window", "main", "add_attachment_text", Headers{},
         json{{"conversationId", C}, {"name", "a.txt"}, {"text", "x"}}, "error: No folder is open"},
        {"a chunk of no upload", mine.label, "append_attachment_bytes",
         Headers{{"conversation-id", C}, {"attachment-id", "0190f3a1b2c37d4e8f9a0b1c2d3e4f50"},
                 {"relative-path", "a.txt"}},
         nullptr, "error: The attachment is gone"},
        {"a chunk of an id that names a path", mine.label, "append_attachment_bytes",
         Headers{{"conversation-id", C}, {"attachment-id", "..%2F.."}, {"relative-path", "a.txt"}}, nullptr,
         "error: Invalid attachment"},
        {"an import chunk without its token", mine.label, "append_workspace_import_bytes",
         Headers{{"relative-path", "a.txt"}}, nullptr, "error: Missing header: import-token"},
    };
    // Taken once, after the windows have opened. Each row is compared with it, so the first row
    // that writes something is the first to fail.
    const auto before = stored();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = app->client(c.window);
        // The null `args` picks the raw call, not the empty headers: the "no headers" row is still
        // sent as raw bytes.
        const std::string got = c.args.is_null() ? answer_text(client.call_raw(c.command, c.headers, "bytes"))
                                                 : answer_text(client.call(c.command, c.args));
        EXPECT_EQ(got, c.answer);
        EXPECT_TRUE(testing_support::tree_differences(before, stored()).empty())
            << ::testing::PrintToString(testing_support::tree_differences(before, stored()));
    }
}

TEST_F(AttachmentsRequestsE2e, APlusAndALonePercentStayAndOnlyALowerCaseDirMakesAFolderEntry) {
    auto client = app->client(mine.label);
    auto added = client.call_raw(
        "add_attachment_bytes",
        Headers{{"conversation-id", mine.conversation}, {"attachment-name", "a+b%.txt"}, {"attachment-kind", "text"}},
        "plus");
    // answer_text is evaluated only when the assertion fails, so `added` has not been moved from
    // when the lines below read it.
    ASSERT_TRUE(added && added->ok) << answer_text(std::move(added));
    // Decoding the name as a form field would turn the `+` into a blank. The `%` has no two hex
    // digits after it, so it stands for itself.
    EXPECT_EQ(added->value.value("name", ""), "a+b%.txt");
    EXPECT_EQ(testing_support::read_file(attachments / added->value.value("id", "") / "a+b%.txt"), "plus");

    auto begun = client.call("begin_attachment",
                             json{{"conversationId", mine.conversation}, {"name", "docs"}, {"kind", "folder"}});
    ASSERT_TRUE(begun && begun->ok) << answer_text(std::move(begun));
    const std::string id = begun->value.value("id", "");
    // Sends one chunk of the folder upload and returns the answer as text. An empty `kind` leaves
    // the header out altogether.
    const auto chunk = [&](const std::string& path, const std::string& kind, const std::string& body) {
        Headers headers{{"conversation-id", mine.conversation}, {"attachment-id", id}, {"relative-path", path}};
        if (!kind.empty()) headers["entry-kind"] = kind;
        return answer_text(client.call_raw("append_attachment_bytes", headers, body));
    };
    // The answer is the number of bytes stored: a folder entry stores none, even when a body comes
    // with it. `DIR` is not `dir`, so the next line makes a file of 3 bytes.
    EXPECT_EQ(chunk("docs/sub", "dir", "ignored"), "0");
    EXPECT_EQ(chunk("docs/sub/DIR.txt", "DIR", "abc"), "3");
    EXPECT_EQ(chunk("docs/plain.txt", "", "abcd"), "4");
    // The paths must lie below the attachment's own folder: `docs` itself is refused as an entry,
    // and so is a path that begins with another name.
    EXPECT_EQ(chunk("docs", "dir", ""), "error: The folder is not part of this attachment");
    EXPECT_EQ(chunk("other/x", "", "x"), "error: The file is not part of this attachment");
    // ordered_json keeps the keys as listed, where plain json would sort `kind` before `name`. The
    // comparison therefore fixes the order of the answer too.
    EXPECT_EQ(answer_text(client.call("finish_attachment", json{{"conversationId", mine.conversation}, {"id", id}})),
              (nlohmann::ordered_json{{"id", id},
                                      {"name", "docs"},
                                      {"kind", "folder"},
                                      {"path", (attachments / id / "docs").string()}}
                   .dump()));
    EXPECT_EQ(chunk("docs/late.txt", "", "x"), "error: The item is gone");

    // Folders 0777 and files 0666 before the file-creation mask the app inherited from this test.
    const std::string dir = "dir " + masked(0777), file = "file " + masked(0666) + " ";
    // The whole tree is compared, so the refused chunks, `other/x` and `docs/late.txt`, must have
    // left nothing behind.
    EXPECT_EQ(testing_support::tree_snapshot(attachments / id),
              (testing_support::TreeSnapshot{{"docs", dir},
                                             {"docs/plain.txt", file + "abcd"},
                                             {"docs/sub", dir},
                                             {"docs/sub/DIR.txt", file + "abc"}}));
}

// The UI gives up on an upload: `remove_attachment` closes its stream and deletes what arrived, the
// next chunk is refused, and removing again (or an id that names nothing) still answers null.
TEST_F(AttachmentsRequestsE2e, ARemovedUploadTakesNoMoreChunksAndLeavesNothing) {
    auto client = app->client(mine.label);
    const json args{{"conversationId", mine.conversation}, {"name", "a.txt"}, {"kind", "file"}};
    auto begun = client.call("begin_attachment", args);
    ASSERT_TRUE(begun && begun->ok) << answer_text(std::move(begun));
    const std::string id = begun->value.value("id", "");
    // Used for the chunk before the removal and for the one after it, so only the removal can
    // explain the different answers.
    const Headers headers{{"conversation-id", mine.conversation}, {"attachment-id", id}, {"relative-path", "a.txt"}};
    EXPECT_EQ(answer_text(client.call_raw("append_attachment_bytes", headers, "first")), "5");
    // "a.txt%2Fx" decodes to a.txt/x, a path below the one file of this upload, and is refused
    // while the upload is still open.
    EXPECT_EQ(answer_text(client.call_raw("append_attachment_bytes",
                                          Headers{{"conversation-id", mine.conversation},
                                                  {"attachment-id", id},
                                                  {"relative-path", "a.txt%2Fx"}},
                                          "x")),
              "error: The file is not part of this attachment");

    const json remove{{"conversationId", mine.conversation}, {"id", id}};
    EXPECT_EQ(answer_text(client.call("remove_attachment", remove)), "null");
    EXPECT_EQ(answer_text(client.call_raw("append_attachment_bytes", headers, "second")),
              "error: The attachment is gone");
    EXPECT_EQ(answer_text(client.call("remove_attachment", remove)), "null");
    // "a-b" is not in the form of an id, so it is refused as invalid, while the well-formed id
    // that is already gone answers null.
    const json unusable{{"conversationId", mine.conversation}, {"id", "a-b"}};
    EXPECT_EQ(answer_text(client.call("remove_attachment", unusable)), "error: Invalid attachment");
    // The conversation's attachments folder itself stays; is_empty would throw if it were missing.
    EXPECT_TRUE(fs::is_empty(attachments));
    EXPECT_EQ(answer_text(client.call("list_attachments", json{{"conversationId", mine.conversation}})), "[]");
}

}  // namespace attachments_requests_e2e_test
}  // namespace
