// Comments pinned to HTML artifacts and their page binding, through the dispatcher and the real
// workspace record: replacing in place, the stored form of a comment, comments the dispatcher
// refuses, the bind / apply / rebind cycle, one key from the folder and from the session, and
// the window and record failures.
#include "html_comments/html_comments.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "html_comments/commands.h"
#include "json/json.h"
#include "support/own_process.h"
#include "workspaces/record.h"
#include "workspaces/store_fixture.h"

namespace {
namespace comments_test {

namespace fs = std::filesystem;
using nlohmann::json;

// This path and the one below are the same report seen from the workspace folder and from the
// session's worktree. Their prefixes must match the folders set in SetUp, since both are expected
// to reduce to the key "reports/q3.html".
const std::string FILE_IN_FOLDER = "/tmp/w/reports/q3.html";
const std::string FILE_IN_SESSION = "/wt/session-1/reports/q3.html";

// Has the members a save requires and leaves out remoteId and origin, which are optional. listed()
// spells out the same values as text, so a change here needs the same change there.
json comment(const std::string& id, const std::string& body = "b") {
    return {{"id", id},
            {"selector", "#" + id},
            {"preview", "p"},
            {"body", body},
            {"author", {{"name", "Ann"}, {"initials", "A"}, {"color", "#f00"}}},
            {"createdAt", "2024-05-01T10:00:00.000Z"}};
}

// Works on its own copy, so the argument stays as it was and calls can be nested. It sets or
// replaces a top-level member only; members of "author" have to be changed directly.
json with(json value, const std::string& key, json member) {
    value[key] = std::move(member);
    return value;
}

// The tests go in through the dispatcher, so argument parsing and error texts are covered together
// with the commands. They then check the outcome twice, through list() and through the record on
// disk.
class CommentsTest : public workspace_tests::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        html_comments::register_commands(commands);
        // "main" has a workspace and an active session. "bare" exists but has no workspace folder,
        // since indexing the map creates a default entry. A name that is not in the map at all
        // stands for a closed window.
        app->windows.with([](auto& map) {
            map["main"].workspace_folder = "/tmp/w";
            map["main"].sessions = {{.id = "s1", .worktree_path = "/wt/session-1"}};
            map["main"].active_session_id = "s1";
            map["bare"];
        });
    }

    // The answer as the UI sees it: compact text in the command's key order.
    testing_support::OrderedAnswer call(const std::string& name, json args, const std::string& window = "main") {
        platform::Call c;
        c.name = name;
        c.args = std::move(args);
        c.window = window;
        return testing_support::dispatch_call(commands, std::move(c));
    }
    testing_support::OrderedAnswer save(json stored, const std::string& file = FILE_IN_FOLDER) {
        return call("save_html_comment", {{"artifactKey", file}, {"comment", std::move(stored)}});
    }
    // Returns compact text, so a comparison covers member order as well as values. A refused call
    // is reported here but does not stop the test; its error text is returned and fails the
    // comparison too.
    std::string list(const std::string& file = FILE_IN_FOLDER) {
        auto answer = call("list_html_comments", {{"artifactKey", file}});
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        return answer.value.dump();
    }
    // Binds the artifact to the page and answers the cursor stored for it, or null when there is
    // none yet.
    testing_support::OrderedAnswer prepare(const std::string& page) {
        return call("prepare_html_comments_sync", {{"artifactKey", FILE_IN_FOLDER}, {"pageId", page}});
    }
    // Answers the artifact's whole comment list after the plan, not just what changed, even when
    // the plan was ignored.
    testing_support::OrderedAnswer apply(json plan) {
        return call("apply_html_comments_sync", {{"artifactKey", FILE_IN_FOLDER}, {"plan", std::move(plan)}});
    }
    // The record as written, keys in file order.
    nlohmann::ordered_json written() { return nlohmann::ordered_json::parse(bytes_of(record_of())); }
};

// The stored and listed form of comment(id) with the given body, remote id and origin.
std::string listed(const std::string& id, const std::string& body, const std::string& remote = "",
                   const std::string& origin = "local") {
    // remoteId is left out when empty, while origin is always written, "local" by default.
    // Arguments go in unescaped, so they must not hold quotes or backslashes.
    return R"({"id":")" + id + R"(","selector":"#)" + id + R"(","preview":"p","body":")" + body +
           R"(","author":{"name":"Ann","initials":"A","color":"#f00"},"createdAt":"2024-05-01T10:00:00.000Z",)" +
           (remote.empty() ? "" : R"("remoteId":")" + remote + "\",") + R"("origin":")" + origin + "\"}";
}

TEST_F(CommentsTest, ASavedIdIsReplacedInPlaceAndOnlyKnownKeysAreKept) {
    json first = comment("c1");
    // A null in an optional member and members the record does not know are no reason to refuse
    // the save.
    first["remoteId"] = nullptr;
    first["unread"] = true;
    first["author"]["avatarUrl"] = nullptr;
    first["author"]["id"] = "u1";
    ASSERT_TRUE(save(first).ok);
    ASSERT_TRUE(save(with(comment("c2"), "origin", "remote")).ok);
    // c2 was saved in between, so the order shows the replacement: an edit that removed and
    // appended would list c2 first.
    ASSERT_TRUE(save(with(comment("c1", "edited"), "remoteId", "r1")).ok);

    EXPECT_EQ(list(), "[" + listed("c1", "edited", "r1") + "," + listed("c2", "b", "", "remote") + "]");
    const std::string bytes = bytes_of(record_of());
    // Checks the raw bytes, because parsing would hide the indentation and the member order. The
    // comma after the closing brace shows that another comment follows.
    EXPECT_NE(bytes.find("  \"comments\": {\n    \"reports/q3.html\": [\n      {\n        \"id\": \"c1\",\n"
                         "        \"selector\": \"#c1\",\n        \"preview\": \"p\",\n        \"body\": \"edited\",\n"
                         "        \"author\": {\n          \"name\": \"Ann\",\n          \"initials\": \"A\",\n"
                         "          \"color\": \"#f00\"\n        },\n        \"createdAt\": \"2024-05-01T10:00:00.000Z\",\n"
                         "        \"remoteId\": \"r1\",\n        \"origin\": \"local\"\n      },"),
              std::string::npos)
        << bytes;
    EXPECT_EQ(bytes.find("unread"), std::string::npos);
    EXPECT_EQ(bytes.find("avatarUrl"), std::string::npos);

    // A replaced comment takes every field from the new one: its remote id goes when the new one has none.
    ASSERT_TRUE(save(comment("c1", "again")).ok);
    EXPECT_EQ(list(), "[" + listed("c1", "again") + "," + listed("c2", "b", "", "remote") + "]");
}

// Saving replaces only the first comment with the id, while deleting removes every one. From dup,
// x, dup the save gives the new dup, x and the old dup, and the delete then leaves x alone.
TEST_F(CommentsTest, AHandEditedRepeatedIdIsReplacedOnceAndDeletedWhole) {
    auto record = workspaces::WorkspaceFile{};
    record.version = 3;
    record.path = "/tmp/w";
    auto c = comment_records::comment_from_json(comment("dup")).value();
    // Saving replaces an id already present, so a list with a repeat has to be written straight to
    // the record.
    record.comments["reports/q3.html"] = {c, comment_records::comment_from_json(comment("x")).value(), c};
    // No command has written anything yet, so the record's folder may not exist.
    fs::create_directories(record_of().parent_path());
    ASSERT_TRUE(workspaces::write_file(record_of(), record));

    ASSERT_TRUE(save(comment("dup", "new")).ok);
    EXPECT_EQ(list(), "[" + listed("dup", "new") + "," + listed("x", "b") + "," + listed("dup", "b") + "]");
    ASSERT_TRUE(call("delete_html_comment", {{"artifactKey", FILE_IN_FOLDER}, {"id", "dup"}}).ok);
    EXPECT_EQ(list(), "[" + listed("x", "b") + "]");
}

// The rows with a missing or mistyped member expect the argument parser's text, which names the
// innermost field: a missing author colour is reported as `color` alone. One malformed upsert
// refuses the whole plan. The empty page id is well formed as a string and gets the short
// "bad_request" instead.
TEST_F(CommentsTest, MalformedArgumentsAreRefusedAndNothingIsWritten) {
    json no_selector = comment("c1");
    no_selector.erase("selector");
    json no_color = comment("c1");
    no_color["author"].erase("color");
    const struct {
        const char* name;
        std::string command;
        json args;
        std::string error;
    } cases[] = {
        {"no selector", "save_html_comment", {{"artifactKey", FILE_IN_FOLDER}, {"comment", no_selector}},
         "invalid args `comment` for command `save_html_comment`: missing field `selector`"},
        {"another origin", "save_html_comment",
         {{"artifactKey", FILE_IN_FOLDER}, {"comment", with(comment("c1"), "origin", "other")}},
         "invalid args `comment` for command `save_html_comment`: unknown variant `other`, expected `local` or "
         "`remote`"},
        {"an author without colour", "save_html_comment", {{"artifactKey", FILE_IN_FOLDER}, {"comment", no_color}},
         "invalid args `comment` for command `save_html_comment`: missing field `color`"},
        {"a remote id of another type", "save_html_comment",
         {{"artifactKey", FILE_IN_FOLDER}, {"comment", with(comment("c1"), "remoteId", 7)}},
         "invalid args `comment` for command `save_html_comment`: invalid type: integer `7`, expected a string"},
        {"a plan without removals", "apply_html_comments_sync",
         {{"artifactKey", FILE_IN_FOLDER}, {"plan", {{"pageId", "P"}, {"upserts", json::array()}}}},
         "invalid args `plan` for command `apply_html_comments_sync`: missing field `removeIds`"},
        {"a plan with a malformed upsert", "apply_html_comments_sync",
         {{"artifactKey", FILE_IN_FOLDER},
          {"plan", {{"pageId", "P"}, {"upserts", {no_selector}}, {"removeIds", json::array()}}}},
         "invalid args `plan` for command `apply_html_comments_sync`: missing field `selector`"},
        {"an empty page id", "prepare_html_comments_sync", {{"artifactKey", FILE_IN_FOLDER}, {"pageId", ""}},
         "bad_request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call(c.command, c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error);
        // No row succeeds, so the record should not exist after any of them; checking inside the
        // loop ties a stray write to its row.
        EXPECT_FALSE(fs::exists(record_of()));
    }
}

TEST_F(CommentsTest, APageBindingKeepsItsCursorUntilAnotherPageTakesIt) {
    ASSERT_TRUE(save(with(with(comment("c1"), "remoteId", "r-old"), "origin", "remote")).ok);

    // The first binding has no cursor, so the answer is null, and the binding is still written
    // with an explicit null. Remote ids are stripped because c1 got its own before the artifact
    // was bound to this page.
    auto first = prepare("P");
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value, nullptr);
    EXPECT_EQ(written()["comment_sync"].dump(), R"({"reports/q3.html":{"pageId":"P","cursor":null}})");
    EXPECT_EQ(list(), "[" + listed("c1", "b", "", "remote") + "]") << "binding strips the remote id, not the origin";
    EXPECT_EQ(prepare("P").value, nullptr);

    // c2 is new and goes to the end of the list, and it keeps its remote id because the plan is
    // for the bound page. The cursor is stored with the binding, so the next prepare for P answers
    // "C".
    auto applied = apply({{"pageId", "P"},
                          {"upserts", {with(comment("c2"), "remoteId", "r2")}},
                          {"removeIds", json::array()},
                          {"cursor", "C"}});
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(applied.value.dump(), "[" + listed("c1", "b", "", "remote") + "," + listed("c2", "b", "r2") + "]");
    EXPECT_EQ(prepare("P").value, "C");

    // No cursor in the plan leaves the stored one; an id both upserted and removed ends up removed.
    applied = apply({{"pageId", "P"}, {"upserts", {comment("c9")}}, {"removeIds", {"c1", "c9", "unknown"}}});
    // c1 is removed, c9 is added and then removed, and "unknown" matches nothing, which is no
    // error. Only c2 remains.
    EXPECT_EQ(applied.value.dump(), "[" + listed("c2", "b", "r2") + "]");
    EXPECT_EQ(prepare("P").value, "C");

    // Moving to Q drops P's cursor and strips "r2" from c2, while the comment itself stays.
    EXPECT_EQ(prepare("Q").value, nullptr);
    EXPECT_EQ(list(), "[" + listed("c2", "b") + "]");

    // A plan for the page the artifact was bound to before changes nothing.
    const std::string before = bytes_of(record_of());
    applied = apply({{"pageId", "P"}, {"upserts", {comment("c3")}}, {"removeIds", {"c2"}}, {"cursor", "X"}});
    ASSERT_TRUE(applied.ok);
    EXPECT_EQ(applied.value.dump(), "[" + listed("c2", "b") + "]");
    // Comparing bytes also shows that the late plan's cursor "X" was not stored, which the comment
    // list alone would not reveal.
    EXPECT_EQ(bytes_of(record_of()), before);
    EXPECT_EQ(prepare("Q").value, nullptr);

    auto refused = prepare("");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "bad_request");
    EXPECT_EQ(bytes_of(record_of()), before);

    // The move to Q took c2's remote id away, so it is given one again for the clear to strip.
    ASSERT_TRUE(save(with(comment("c2"), "remoteId", "r5")).ok);
    auto cleared = call("clear_html_comments_sync", {{"artifactKey", FILE_IN_FOLDER}});
    ASSERT_TRUE(cleared.ok);
    EXPECT_EQ(cleared.value, nullptr);
    // With the last binding gone the whole member disappears from the record; no empty object is
    // left behind.
    EXPECT_FALSE(written().contains("comment_sync"));
    EXPECT_EQ(list(), "[" + listed("c2", "b") + "]");
}

TEST_F(CommentsTest, TheFolderAndTheSessionShareOneKeyAndTheLastDeleteRemovesIt) {
    // Saved through the session's path and listed through the folder's: both lead to one entry,
    // and the record holds the path relative to the workspace.
    ASSERT_TRUE(save(comment("c1"), FILE_IN_SESSION).ok);
    EXPECT_EQ(list(FILE_IN_FOLDER), "[" + listed("c1", "b") + "]");
    EXPECT_EQ(written()["comments"].begin().key(), "reports/q3.html");
    // A file outside both folders has its own list, so the same comment id can be used there
    // without touching the report's c1.
    ASSERT_TRUE(save(comment("c1"), "/elsewhere/page.html").ok);
    EXPECT_EQ(list("/elsewhere/page.html"), "[" + listed("c1", "b") + "]");

    // An apply on an artifact with no binding changes nothing.
    auto unbound = apply({{"pageId", "P"}, {"upserts", {comment("c7")}}, {"removeIds", json::array()}});
    EXPECT_EQ(unbound.value.dump(), "[" + listed("c1", "b") + "]");
    EXPECT_FALSE(written().contains("comment_sync"));

    // The second path is wrapped in std::string so that both elements have one type, which the
    // braced list needs to be deduced.
    for (const auto& file : {FILE_IN_FOLDER, std::string("/elsewhere/page.html")}) {
        auto deleted = call("delete_html_comment", {{"artifactKey", file}, {"id", "c1"}});
        ASSERT_TRUE(deleted.ok);
        EXPECT_EQ(deleted.value, nullptr);
    }
    // Once the last comment of the last artifact is deleted, the "comments" member goes too, and
    // listing answers an empty array instead of an error.
    EXPECT_FALSE(written().contains("comments"));
    EXPECT_EQ(list(FILE_IN_SESSION), "[]");
    ASSERT_TRUE(call("delete_html_comment", {{"artifactKey", FILE_IN_FOLDER}, {"id", "c1"}}).ok)
        << "deleting for an artifact without comments is no error";
}

// Reading the newer record turns state saving off for the rest of the process.
TEST_F(CommentsTest, WindowsWithoutAWorkspaceAndNewerRecordsAreRefused) {
    // The rest of the body runs in a process of its own, so the switched-off saving cannot reach
    // other tests. Where the helper answers true there is nothing left to do.
    if (testing_support::ran_in_own_process()) return;
    // json::array() spells out an empty array, which empty braces would not give.
    const json plan = {{"pageId", "P"}, {"upserts", json::array()}, {"removeIds", json::array()}};
    const std::pair<std::string, json> calls[] = {
        {"save_html_comment", {{"artifactKey", FILE_IN_FOLDER}, {"comment", comment("c1")}}},
        {"list_html_comments", {{"artifactKey", FILE_IN_FOLDER}}},
        {"delete_html_comment", {{"artifactKey", FILE_IN_FOLDER}, {"id", "c1"}}},
        {"prepare_html_comments_sync", {{"artifactKey", FILE_IN_FOLDER}, {"pageId", "P"}}},
        {"apply_html_comments_sync", {{"artifactKey", FILE_IN_FOLDER}, {"plan", plan}}},
        {"clear_html_comments_sync", {{"artifactKey", FILE_IN_FOLDER}}},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        // Both kinds of window are refused for every command, the read-only listing included, and
        // each gets its own error text.
        for (const auto& [window, error] : {std::pair{"bare", "the window has no workspace"},
                                            std::pair{"closed", "the window is gone"}}) {
            auto answer = call(name, args, window);
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.value, error);
        }
        // Checked after each command, so a refused call that still created a record is caught
        // under that command's name.
        EXPECT_FALSE(fs::exists(record_of()));
    }

    // Version 4 is one above the version 3 that these tests write. Its comment has only an id,
    // which a save would refuse as incomplete.
    const std::string newer = R"({"version":4,"path":"/tmp/w","comments":{"reports/q3.html":[{"id":"c0"}]}})";
    put(record_of(), newer);
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        auto answer = call(name, args);
        // Reading is the exception: the list succeeds but shows nothing, not even c0. The five
        // commands that write are refused with a message naming the record.
        if (name == "list_html_comments") {
            EXPECT_TRUE(answer.ok);
            EXPECT_EQ(answer.value.dump(), "[]");
        } else {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.value,
                      "data/workspaces/6cc129dd/workspace.json is from a newer build; this build does not write it");
        }
    }
    // After all six commands the newer record is still the same byte for byte, so its contents are
    // kept for the build that wrote it.
    EXPECT_EQ(bytes_of(record_of()), newer);
}

}  // namespace comments_test
}  // namespace
