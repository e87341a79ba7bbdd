// The attachment commands through the real dispatcher, with JSON arguments or raw bodies and
// headers as the bridge hands them over: one table of request errors (each answered with its exact
// text, the disk left as it was), the folder-entry rule of `entry-kind`, and a streamed upload,
// the one-request adds and removal on real folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "attachments/attachments.h"
#include "attachments/commands.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "platform/calls.h"
#include "private_folders/private_folders.h"
#include "private_folders/project_hash.h"
#include "streamed_write/streams.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {
namespace commands_test {

namespace fs = std::filesystem;
using nlohmann::json;
using Headers = std::map<std::string, std::string>;

const std::string C = "3b6f0a52-9d4e-4f7a-8c21-5e9d0b7a1c43";  // the window's own chat
const std::string D = "8d2c4e61-0f3b-4a9e-b5c7-1e2f3a4b5c6d";  // a chat of the window's session
const std::string E = "5e1d7c3a-2b4f-4e6a-9d8c-0f1e2d3c4b5a";  // a chat of another window

// The value is the command's result when ok is true and its error text otherwise, so a test can
// compare either one as JSON.
struct Answer {
    bool ok = false;
    json value;
};

// Just the id is filled in; the commands under test find a chat by that.
tolvane::Conversation attach_chat(const std::string& id) {
    tolvane::Conversation c;
    c.id = id;
    return c;
}

// Sets up three windows that differ in what they may reach: w1 has a folder, chat C and a session
// with chat D, w2 has a folder of its own with chat E, and main has no folder at all. Tests send
// their calls through dispatch, and dir_of gives the place on disk where the result should be.
class AttachmentCommands : public ::testing::Test {
protected:
    void SetUp() override {
        tolvane::managed::manage(std::make_shared<tolvane::AppState>());
        tolvane::managed::manage(std::make_shared<streamed_write::Streams>());
        // The account has to be current before data_dir is read further down, since the workspaces
        // root is derived from it.
        ASSERT_TRUE(accounts::set_current("tester"));
        tolvane::managed::get<tolvane::AppState>().windows.with([&](auto& windows) {
            tolvane::WindowState w;
            w.workspace_folder = folder.path();
            w.conversations.conversations.push_back(attach_chat(C));
            w.conversations.open = {C};
            // The session has a worktree of its own, which lets a test show that its chat is still
            // stored under the window's folder and not under the worktree.
            tolvane::Session s1{.id = "s1", .worktree_path = worktree.path()};
            s1.conversations.conversations.push_back(attach_chat(D));
            s1.conversations.open = {D};
            w.sessions.push_back(std::move(s1));
            windows["w1"] = std::move(w);
            tolvane::WindowState other;
            other.workspace_folder = other_folder.path();
            other.conversations.conversations.push_back(attach_chat(E));
            other.conversations.open = {E};
            windows["w2"] = std::move(other);
            // A window that exists without a folder answers differently from one that is unknown,
            // and the error table covers both.
            windows["main"] = tolvane::WindowState{};
        });
        attachments::commands::register_commands(commands);
        auto root = private_folders::root_in(*accounts::data_dir());
        ASSERT_TRUE(root);
        workspaces_root = *root;
    }

    // The managed state and the current account outlive a single test, so both are reset here. The
    // temporary folders are members and are removed after this has run.
    void TearDown() override {
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
    }

    // The attachments folder of a chat of window w1 (its sessions' chats share the window's key).
    fs::path dir_of(const std::string& conversation_id) const {
        // Builds the expected path with the same root and hash functions the program offers, from
        // the window's folder and the chat id. The result is dereferenced unchecked, so the id has
        // to be one that attachments_dir accepts.
        return *attachments::attachments_dir(workspaces_root, private_folders::project_hash_str(folder.path().string()),
                                             conversation_id);
    }

    Answer dispatch(platform::Call call) {
        testing_support::OrderedAnswer answer = testing_support::dispatch_call(commands, std::move(call));
        return Answer{answer.ok, json(answer.value)};
    }
    // Sends JSON arguments and leaves the body unset; call_raw below does the reverse. The
    // commands tell the two kinds of request apart, as the "Expected the file's bytes" cases show.
    Answer call(const std::string& window, const std::string& name, json args, Headers headers = {}) {
        platform::Call c;
        c.name = name;
        c.window = window;
        c.args = std::move(args);
        c.headers = std::move(headers);
        return dispatch(std::move(c));
    }
    Answer call_raw(const std::string& window, const std::string& name, Headers headers, const std::string& body) {
        platform::Call c;
        c.name = name;
        c.window = window;
        c.body = platform::Bytes(body.begin(), body.end());
        c.headers = std::move(headers);
        return dispatch(std::move(c));
    }
    // Reports the error text when a call fails but still returns the value, so the test goes on
    // and later comparisons can fail as well.
    json ok(const Answer& a) {
        EXPECT_TRUE(a.ok) << a.value.dump();
        return a.value;
    }

    // The fixture's members are built before SetUp runs, so the temporary home is already in place
    // when the account is set.
    testing_support::TempHome home;
    testing_support::TempDir folder;
    testing_support::TempDir worktree;
    testing_support::TempDir other_folder;
    tolvane::Commands commands;
    fs::path workspaces_root;
};

// ---- Request errors ----

struct RequestCase {
    std::string name;
    std::string window;
    std::string command;
    std::optional<std::string> body;  // raw body; none: JSON arguments
    json args;
    Headers headers;
    std::string error;
    // Makes the test loop drop the current account for this one call and restore it afterwards.
    bool signed_out = false;
};

// A request with a body from window w1. The JSON arguments stay null, because the loop does not
// use them when a body is present.
RequestCase raw(std::string name, std::string command, Headers headers, std::string body, std::string error) {
    return {std::move(name), "w1", std::move(command), std::move(body), json(), std::move(headers), std::move(error)};
}
// A request with JSON arguments and no headers. The empty body is what makes the loop choose call
// over call_raw.
RequestCase args(std::string name, std::string window, std::string command, json arguments, std::string error) {
    return {std::move(name), std::move(window), std::move(command), std::nullopt, std::move(arguments), {},
            std::move(error)};
}

// Each case spoils one part of a request and expects the exact text. The home and the picked
// folder are compared before and after, so a request that is refused only after it has created
// something fails here too.
TEST_F(AttachmentCommands, RequestErrorsAnswerTheirTextAndWriteNothing) {
    // A complete, valid set of headers. The cases take it and change or drop one, so the error can
    // come from that one alone.
    const Headers add{{"conversation-id", C}, {"attachment-name", "a.txt"}, {"attachment-kind", "file"}};
    // Takes the headers by value, so the shared base set stays intact for the next case.
    auto with = [](Headers h, const std::string& key, const std::string& value) {
        h[key] = value;
        return h;
    };
    auto without = [](Headers h, const std::string& key) {
        h.erase(key);
        return h;
    };
    // The id is well formed but was not handed out by begin_attachment, so a chunk with these
    // headers gets past the id check and fails because there is no such attachment.
    const Headers chunk{{"conversation-id", C}, {"attachment-id", "0123abcd"}, {"relative-path", "a.txt"}};
    // A bad kind in JSON arguments is refused with this text, which names the argument and the
    // command, while the same word in a header gives the short "Invalid attachment kind".
    const std::string image_kind_refusal =
        "invalid args `kind` for command `begin_attachment`: unknown variant `Image`, expected one of `file`, "
        "`folder`, `text`, `image`";

    // A header with raw non-ASCII bytes counts as missing, while one whose decoded bytes are not
    // UTF-8 counts as invalid. With no headers at all, the conversation id is the first to be
    // reported. Another window's chat gets the same answer as one that does not exist. The NUL
    // path gives its length of 3 explicitly, because a plain literal would end at the NUL and
    // leave a valid path.
    std::vector<RequestCase> cases = {
        raw("raw UTF-8 name", "add_attachment_bytes", with(add, "attachment-name", "r\xC3\xA9sum\xC3\xA9.pdf"), "x",
            "Missing header: attachment-name"),
        raw("name decodes to 0xFF", "add_attachment_bytes", with(add, "attachment-name", "%FF"), "x",
            "Invalid header: attachment-name"),
        raw("no headers on add", "add_attachment_bytes", {}, "x", "Missing header: conversation-id"),
        raw("no headers on a chunk", "append_attachment_bytes", {}, "x", "Missing header: conversation-id"),
        raw("chunk without attachment-id", "append_attachment_bytes", without(chunk, "attachment-id"), "x",
            "Missing header: attachment-id"),
        raw("chunk without relative-path", "append_attachment_bytes", without(chunk, "relative-path"), "x",
            "Missing header: relative-path"),
        raw("add without kind", "add_attachment_bytes", without(add, "attachment-kind"), "x",
            "Missing header: attachment-kind"),
        raw("kind Image", "add_attachment_bytes", with(add, "attachment-kind", "Image"), "x",
            "Invalid attachment kind"),
        raw("kind IMAGE", "add_attachment_bytes", with(add, "attachment-kind", "IMAGE"), "x",
            "Invalid attachment kind"),
        raw("kind with a space", "add_attachment_bytes", with(add, "attachment-kind", "file%20"), "x",
            "Invalid attachment kind"),
        {"JSON body on add", "w1", "add_attachment_bytes", std::nullopt, json::object(), add,
         "Expected the file's bytes"},
        {"JSON body on a chunk", "w1", "append_attachment_bytes", std::nullopt, json::object(), chunk,
         "Expected the file's bytes"},
        {"JSON body on a folder entry", "w1", "append_attachment_bytes", std::nullopt, json::object(),
         with(chunk, "entry-kind", "dir"), "Expected the file's bytes"},
        raw("chunk for an id never begun", "append_attachment_bytes", chunk, "x", "The attachment is gone"),
        raw("chunk for a malformed id", "append_attachment_bytes", with(chunk, "attachment-id", "a-b"), "x",
            "Invalid attachment"),
        args("begin with kind Image", "w1", "begin_attachment",
             {{"conversationId", C}, {"name", "a.png"}, {"kind", "Image"}}, image_kind_refusal),
        args("begin without kind", "w1", "begin_attachment", {{"conversationId", C}, {"name", "a.png"}},
             "command begin_attachment missing required key kind"),
        raw("another window's conversation", "add_attachment_bytes", with(add, "conversation-id", E), "x",
            "Conversation not found"),
        args("another window's conversation, listed", "w1", "list_attachments", {{"conversationId", E}},
             "Conversation not found"),
        args("the empty window", "main", "add_attachment_text", {{"conversationId", C}, {"name", "n"}, {"text", "t"}},
             "No folder is open"),
        args("an unknown window", "nowhere", "list_attachments", {{"conversationId", C}}, "Window state not found"),
        args("remove a malformed id", "w1", "remove_attachment", {{"conversationId", C}, {"id", "../x"}},
             "Invalid attachment"),
        args("remove an empty id", "w1", "remove_attachment", {{"conversationId", C}, {"id", ""}},
             "Invalid attachment"),
        args("finish an id never begun", "w1", "finish_attachment", {{"conversationId", C}, {"id", "abc"}},
             "The attachment is gone"),
        args("a picked path with a NUL", "w1", "add_attachment_from_path",
             {{"conversationId", C}, {"sourcePath", folder.path().string() + std::string("\0/x", 3)}},
             "The file is gone"),
        args("a relative picked path", "w1", "add_attachment_from_path",
             {{"conversationId", C}, {"sourcePath", "notes.txt"}}, "The file is gone"),
        args("a picked path that is gone", "w1", "add_attachment_from_path",
             {{"conversationId", C}, {"sourcePath", (folder.path() / "missing.txt").string()}}, "The file is gone"),
    };
    // The arguments are otherwise valid, so the missing account is the sole reason to refuse. The
    // raw variant below checks the same for a request with a body.
    RequestCase signed_out = args("no current account", "w1", "add_attachment_text",
                                  {{"conversationId", C}, {"name", "n"}, {"text", "t"}}, "no account has signed in");
    signed_out.signed_out = true;
    cases.push_back(signed_out);
    RequestCase signed_out_raw = raw("no current account, raw", "add_attachment_bytes", add, "x",
                                     "no account has signed in");
    signed_out_raw.signed_out = true;
    cases.push_back(signed_out_raw);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both snapshots are taken with the test account current, so switching the account off and
        // on in between is not part of what is compared.
        const auto before = testing_support::tree_snapshot(home.root());
        const auto folder_before = testing_support::tree_snapshot(folder.path());
        if (c.signed_out) {
            ASSERT_TRUE(accounts::set_current(std::nullopt));
        }
        const Answer a = c.body ? call_raw(c.window, c.command, c.headers, *c.body)
                                : call(c.window, c.command, c.args, c.headers);
        // Restored before the checks, so a failed expectation cannot leave the following cases
        // without an account.
        if (c.signed_out) {
            ASSERT_TRUE(accounts::set_current("tester"));
        }
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, json(c.error));
        EXPECT_EQ(testing_support::tree_differences(before, testing_support::tree_snapshot(home.root())),
                  std::vector<std::string>{});
        EXPECT_EQ(testing_support::tree_differences(folder_before, testing_support::tree_snapshot(folder.path())),
                  std::vector<std::string>{});
    }
    // After the whole table, even the chat's attachments folder must not exist: a refused request
    // does not create it in passing.
    EXPECT_FALSE(fs::exists(dir_of(C)));
}

// `+` and a lone `%` stay as sent; percent-encoded UTF-8 is the stored name; header names are
// matched in any case.
TEST_F(AttachmentCommands, HeaderValuesDecodeIntoTheStoredName) {
    struct NameCase {
        std::string sent;
        std::string stored;
    };
    // Decoding comes before the name is cut to its last component: ..%2F..%2Freport.pdf becomes
    // ../../report.pdf and is stored as report.pdf. A percent sign without two hex digits after it
    // stays, and %25 is decoded once, to a single percent sign.
    const std::vector<NameCase> cases = {
        {"a+b%.txt", "a+b%.txt"},
        {"r%C3%A9sum%C3%A9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
        {"..%2F..%2Freport.pdf", "report.pdf"},
        {"100%25", "100%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        const json ref = ok(call_raw("w1", "add_attachment_bytes",
                                     {{"Conversation-Id", C}, {"ATTACHMENT-NAME", c.sent}, {"attachment-kind", "image"}},
                                     "pixels"));
        EXPECT_EQ(ref["name"], c.stored);
        EXPECT_EQ(ref["kind"], "image");
        // The size counts the bytes of the body: pixels has 6.
        EXPECT_EQ(ref["size"], 6);
        const fs::path content = dir_of(C) / ref["id"].get<std::string>() / c.stored;
        EXPECT_EQ(ref["path"], content.string());
        EXPECT_EQ(testing_support::read_file(content), "pixels");
        // The metadata is compared as exact text: two keys in this order, no spaces, the decoded
        // name in UTF-8. The size is not stored in it.
        EXPECT_EQ(testing_support::read_file(dir_of(C) / (ref["id"].get<std::string>() + ".pending")),
                  "{\"kind\":\"image\",\"name\":\"" + c.stored + "\"}");
    }
}

// Only a decoded `entry-kind` of exactly "dir" makes a folder entry (answered 0, the body ignored);
// "DIR", another value, a refused value or none make a file chunk.
TEST_F(AttachmentCommands, EntryKindDirAloneMakesAFolderEntry) {
    const json begun = ok(call("w1", "begin_attachment", {{"conversationId", C}, {"name", "docs"}, {"kind", "folder"}}));
    const std::string id = begun["id"];
    const fs::path item = dir_of(C) / id / "docs";
    // A folder attachment exists on disk as soon as it is begun, before the first entry is sent.
    EXPECT_TRUE(fs::is_directory(item));
    // The answer is the size of the file after the call, 4 for the word body, or 0 when a folder
    // was made.
    struct EntryCase {
        std::string name;
        std::optional<std::string> entry_kind;
        std::string path;
        json answer;
        bool folder;
    };
    const std::vector<EntryCase> cases = {
        {"dir", "dir", "docs/sub", 0, true},
        {"dir, percent-encoded", "%64ir", "docs/sub2", 0, true},
        {"DIR", "DIR", "docs/upper", 4, false},
        {"no entry-kind", std::nullopt, "docs/plain", 4, false},
        {"refused entry-kind", "%FF", "docs/refused", 4, false},
        {"raw UTF-8 entry-kind", "d\xC3\xAFr", "docs/raw", 4, false},
        {"dir with a space", "dir ", "docs/spaced", 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Headers h{{"conversation-id", C}, {"attachment-id", id}, {"relative-path", c.path}};
        // Sent just when the case has a value, so that a missing header is tested apart from a
        // refused one.
        if (c.entry_kind) h["entry-kind"] = *c.entry_kind;
        const json answer = ok(call_raw("w1", "append_attachment_bytes", h, "body"));
        EXPECT_EQ(answer, c.answer);
        const fs::path made = dir_of(C) / id / c.path;
        // The kind of the entry is checked on disk as well as in the answer, since the answer
        // alone would not show what was created.
        EXPECT_EQ(fs::is_directory(made), c.folder);
        if (!c.folder) {
            EXPECT_EQ(testing_support::read_file(made), "body");
        }
    }
    const json listed = ok(call("w1", "list_attachments", {{"conversationId", C}}));
    ASSERT_EQ(listed.size(), 1u);
    // The entries belong to one attachment, so the listing has a single item. Being a folder, it
    // has no size key, and the exact comparison would fail on an extra one.
    EXPECT_EQ(listed[0], json({{"id", id}, {"name", "docs"}, {"kind", "folder"}, {"path", item.string()}}));
}

// Accepts exactly 32 characters from 0-9 and a-f, so uppercase digits and dashes are refused.
bool attach_lower_hex_id(const std::string& id) {
    if (id.size() != 32) return false;
    for (char ch : id)
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    return true;
}

// begin, three chunks, finish: the sizes after each chunk, the reference without and with its
// size, the pending metadata, the listing; then a chunk after finish, removal, and what follows it.
TEST_F(AttachmentCommands, StreamedUploadAnswersSizesAndStaysPending) {
    const std::string name = "r\xC3\xA9sum\xC3\xA9.pdf";
    const json begun = ok(call("w1", "begin_attachment", {{"conversationId", C}, {"name", name}, {"kind", "file"}}));
    const std::string id = begun["id"];
    EXPECT_TRUE(attach_lower_hex_id(id)) << id;
    const fs::path content = dir_of(C) / id / name;
    // The answer to begin has no size yet; the size joins the same reference at finish.
    EXPECT_EQ(begun, json({{"id", id}, {"name", name}, {"kind", "file"}, {"path", content.string()}}));

    const Headers chunk{{"conversation-id", C}, {"attachment-id", id}, {"relative-path", "r%C3%A9sum%C3%A9.pdf"}};
    // Two chunks of 4 MiB and one of 1 MiB. The answer is the running total and not the length of
    // the chunk: 4194304, then 8388608, then 9437184.
    const std::string four(4194304, 'a');
    EXPECT_EQ(ok(call_raw("w1", "append_attachment_bytes", chunk, four)), 4194304);
    EXPECT_EQ(ok(call_raw("w1", "append_attachment_bytes", chunk, four)), 8388608);
    EXPECT_EQ(ok(call_raw("w1", "append_attachment_bytes", chunk, std::string(1048576, 'b'))), 9437184);

    const json finished = ok(call("w1", "finish_attachment", {{"conversationId", C}, {"id", id}}));
    const json expected = {{"id", id}, {"name", name}, {"kind", "file"}, {"path", content.string()}, {"size", 9437184}};
    EXPECT_EQ(finished, expected);
    EXPECT_EQ(fs::file_size(content), 9437184u);
    // Finishing an upload does not send it, so the metadata is still under its .pending name.
    EXPECT_EQ(testing_support::read_file(dir_of(C) / (id + ".pending")), "{\"kind\":\"file\",\"name\":\"" + name + "\"}");
    EXPECT_EQ(ok(call("w1", "list_attachments", {{"conversationId", C}})), json::array({expected}));

    // The upload is closed but the attachment is still there, so this refusal reads differently
    // from the one after removal further down. The size check shows that nothing was appended.
    const Answer late = call_raw("w1", "append_attachment_bytes", chunk, "more");
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.value, "The item is gone");
    EXPECT_EQ(fs::file_size(content), 9437184u);

    // Removal deletes both the attachment's folder and the metadata file next to it, which the two
    // checks below confirm.
    EXPECT_EQ(ok(call("w1", "remove_attachment", {{"conversationId", C}, {"id", id}})), json(nullptr));
    EXPECT_FALSE(fs::exists(dir_of(C) / id));
    EXPECT_FALSE(fs::exists(dir_of(C) / (id + ".pending")));
    // Both calls are made while the list is being built, before the first pass of the loop; the
    // loop just compares the answers.
    for (const auto& [what, a] :
         std::vector<std::pair<std::string, Answer>>{
             {"finish", call("w1", "finish_attachment", {{"conversationId", C}, {"id", id}})},
             {"chunk", call_raw("w1", "append_attachment_bytes", chunk, "more")}}) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, "The attachment is gone");
    }
    // A late chunk must not bring back the folder of a removed attachment.
    EXPECT_FALSE(fs::exists(dir_of(C) / id));
}

// The upload's path rule, empty uploads, the one-request adds, a session's chat, and removal of a
// sent attachment.
TEST_F(AttachmentCommands, UploadsAndAddsFollowTheStoreRules) {
    // Listing a chat without attachments answers an empty array and leaves the disk alone, without
    // creating the folder first.
    EXPECT_EQ(ok(call("w1", "list_attachments", {{"conversationId", C}})), json::array());
    EXPECT_FALSE(fs::exists(dir_of(C)));

    // The kept name, not the sent one, starts every relative path.
    const json notes = ok(call("w1", "begin_attachment", {{"conversationId", C}, {"name", "../notes.txt"}, {"kind", "text"}}));
    EXPECT_EQ(notes["name"], "notes.txt");
    const std::string notes_id = notes["id"];
    // Decoded, these are ../notes.txt, a different name, and a path below the file itself. The
    // first shows that the name as it was sent to begin is no longer valid once it has been cut to
    // notes.txt.
    for (const std::string path : {"..%2Fnotes.txt", "other.txt", "notes.txt%2Fx"}) {
        SCOPED_TRACE(path);
        const Answer a = call_raw("w1", "append_attachment_bytes",
                                  {{"conversation-id", C}, {"attachment-id", notes_id}, {"relative-path", path}}, "x");
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, "The file is not part of this attachment");
    }
    // An empty chunk still counts as content: it makes the file, so finish succeeds with size 0.
    // The upload below that sends no chunk at all is refused as empty.
    EXPECT_EQ(ok(call_raw("w1", "append_attachment_bytes",
                          {{"conversation-id", C}, {"attachment-id", notes_id}, {"relative-path", "notes.txt"}}, "")),
              0);
    EXPECT_EQ(ok(call("w1", "finish_attachment", {{"conversationId", C}, {"id", notes_id}}))["size"], 0);

    // A file upload with no chunk is empty; a folder upload with nothing is its empty folder.
    const json empty = ok(call("w1", "begin_attachment", {{"conversationId", C}, {"name", "e.bin"}, {"kind", "file"}}));
    const Answer empty_finish = call("w1", "finish_attachment", {{"conversationId", C}, {"id", empty["id"]}});
    EXPECT_FALSE(empty_finish.ok);
    EXPECT_EQ(empty_finish.value, "The attachment is empty");
    const json pics = ok(call("w1", "begin_attachment", {{"conversationId", C}, {"name", "pics"}, {"kind", "folder"}}));
    const json pics_done = ok(call("w1", "finish_attachment", {{"conversationId", C}, {"id", pics["id"]}}));
    // Finishing a folder gives back the very reference that begin gave, with nothing added.
    EXPECT_EQ(pics_done, pics);
    EXPECT_FALSE(pics_done.contains("size"));

    // A text, even an empty one, is a `text` attachment of its name, no extension added.
    const json text = ok(call("w1", "add_attachment_text", {{"conversationId", C}, {"name", "pasted"}, {"text", ""}}));
    EXPECT_EQ(text["name"], "pasted");
    EXPECT_EQ(text["kind"], "text");
    EXPECT_EQ(text["size"], 0);

    // A picked file and a picked folder.
    testing_support::TempDir picked;
    testing_support::write_file(picked.path() / "plan.md", "# plan\n");
    fs::create_directory(picked.path() / "shots");
    testing_support::write_file(picked.path() / "shots" / "a.png", "png");
    const json file = ok(call("w1", "add_attachment_from_path",
                              {{"conversationId", C}, {"sourcePath", (picked.path() / "plan.md").string()}}));
    EXPECT_EQ(file["kind"], "file");
    EXPECT_EQ(file["name"], "plan.md");
    // The content is 7 bytes long: six characters and the line break.
    EXPECT_EQ(file["size"], 7);
    const json shots = ok(call("w1", "add_attachment_from_path",
                               {{"conversationId", C}, {"sourcePath", (picked.path() / "shots").string()}}));
    EXPECT_EQ(shots["kind"], "folder");
    // A picked folder is copied with its contents, which keep their names below the stored folder.
    EXPECT_EQ(testing_support::read_file(fs::path(shots["path"].get<std::string>()) / "a.png"), "png");

    // Pending ones all listed, by id (ids made in one millisecond share their leading time only).
    std::vector<std::string> ids;
    for (const auto& ref : ok(call("w1", "list_attachments", {{"conversationId", C}}))) ids.push_back(ref["id"]);
    // Includes the upload whose finish was refused as empty, since that refusal does not delete
    // it. The session's chat is not in the list, as its attachment is made later and in a chat of
    // its own.
    std::vector<std::string> made{notes_id, empty["id"], pics["id"], text["id"], file["id"], shots["id"]};
    // Sorted here because the order of creation is not reliable: two ids from the same millisecond
    // can sort either way.
    std::sort(made.begin(), made.end());
    EXPECT_EQ(ids, made);

    // A session's chat stores under the window's workspace key.
    const json in_session = ok(call("w1", "add_attachment_text", {{"conversationId", D}, {"name", "s.txt"}, {"text", "hi"}}));
    // The expected path comes from dir_of, which uses the window's folder, so storing under the
    // session's worktree would fail here.
    EXPECT_EQ(in_session["path"], (dir_of(D) / in_session["id"].get<std::string>() / "s.txt").string());

    // A sent attachment is left alone by remove, which still answers null.
    const std::string sent = file["id"];
    // Stands in for sending the message: a pending attachment has a .pending file, a sent one a
    // .json file with the same id.
    fs::rename(dir_of(C) / (sent + ".pending"), dir_of(C) / (sent + ".json"));
    EXPECT_EQ(ok(call("w1", "remove_attachment", {{"conversationId", C}, {"id", sent}})), json(nullptr));
    // The null answer is the same as for a real removal, so the disk is what shows that both the
    // content and the metadata were kept.
    EXPECT_TRUE(fs::exists(dir_of(C) / sent / "plan.md"));
    EXPECT_TRUE(fs::exists(dir_of(C) / (sent + ".json")));
}

}  // namespace commands_test
}  // namespace
