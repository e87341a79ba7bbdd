// The page-comments client through the command dispatcher against the fake API service: id checks
// before anything is sent, the sign-in, the query's encoding, the strict reading of the answers and
// the error text of every status.
#include "page_comments/page_comments.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "memory/memory_fixture.h"
#include "page_comments/commands.h"
#include "support/command_call.h"
#include "support/log_capture.h"

namespace {
namespace page_comments_test {

using nlohmann::json;
using testing_support::ApiAnswer;
using testing_support::call_command;

// The GET and the POST go to this path as it stands; a delete appends a slash and the comment's
// id, as in PATH + "/c1".
constexpr const char* PATH = "/custom-context-page-comments";

// Holds the six keys a create sends plus "extra", which must not reach the service. This json type
// sorts its keys, so the order seen in the posted body comes from the client and not from here.
// Tests that need a faulty comment change a copy.
const json NEW_COMMENT = {{"pageId", "p1"},          {"selector", "#intro > p"},
                          {"preview", "Intro text"}, {"body", "Reword this"},
                          {"clientId", "p1:c-1"},    {"createdAt", "2026-01-02T03:04:05Z"},
                          {"extra", 1}};

// The answer's value as the UI reads it (keys in the order written), or its error text.
std::string ui_text(const testing_support::OrderedAnswer& answer) {
    // An error must be a JSON string: get throws on any other type, which fails the test. A
    // success with no value reads as "null".
    return answer.ok ? answer.value.dump() : answer.value.get<std::string>();
}

// Every test calls the commands by name through the dispatcher, so a test sees argument errors
// raised before the client runs as well as the client's own answers.
class PageComments : public memory_testing::MemoryApiTest {
protected:
    void SetUp() override {
        // An override replaces the base's SetUp, so it has to be called by hand or the base
        // fixture would not be set up.
        MemoryApiTest::SetUp();
        page_comments::register_commands(commands);
    }

    testing_support::OrderedAnswer call(const std::string& name, json args) {
        platform::Call c;
        c.name = name;
        c.window = "main";
        c.args = std::move(args);
        return testing_support::dispatch_call(commands, std::move(c));
    }

    tolvane::Commands commands;
};

// Being signed out is what proves the order: were the sign-in looked up first, these calls would
// answer not_signed_in instead of bad_request.
TEST_F(PageComments, AnUnsafeIdIsABadRequestBeforeTheSignInIsLookedUp) {
    sign_out();
    // Empty, a slash, a dot, a two-byte UTF-8 letter and a space. The delete puts its id in the
    // path, where a slash would begin another segment.
    for (const std::string id : {"", "a/b", "a.b", "\xC3\xA9", "a b"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(ui_text(call("fetch_page_comments", {{"pageId", id}})), "bad_request");
        EXPECT_EQ(ui_text(call("delete_page_comment", {{"commentId", id}})), "bad_request");
        // Only pageId is changed, so the other fields stay valid and the id alone can cause the
        // refusal.
        json comment = NEW_COMMENT;
        comment["pageId"] = id;
        EXPECT_EQ(ui_text(call("create_page_comment", {{"comment", comment}})), "bad_request");
    }
    EXPECT_TRUE(api.requests().empty());

    // A safe id, signed out.
    EXPECT_EQ(ui_text(call("fetch_page_comments", {{"pageId", "Page_1-x"}})), "not_signed_in");
    // The fetch above passes its id check with an upper-case letter, an underscore, a digit and a
    // hyphen, so both calls get as far as the missing sign-in.
    EXPECT_EQ(ui_text(call("delete_page_comment", {{"commentId", "c1"}})), "not_signed_in");
    EXPECT_TRUE(api.requests().empty());
}

TEST_F(PageComments, AFetchSendsTheTokenAndTheFormEncodedCursor) {
    // Created before the sign-in and the calls, so that the token check at the end covers what
    // they log.
    testing_support::LogCapture log;
    const std::string token = sign_in("u1", "o1");
    // One scripted answer serves all five fetches. The empty object also shows that both rows and
    // nextCursor may be absent: they become [] and null.
    api.script("GET", PATH, 200, "{}");

    // A space becomes + and a literal + becomes %2B, so the two stay apart; * - . _ pass unchanged
    // while ~ is escaped. An empty since is still sent as "since=", but a null one is left out
    // like an absent one.
    const struct {
        json args;
        const char* query;
    } cases[] = {
        {{{"pageId", "p1"}, {"since", "a:b c"}}, "pageId=p1&since=a%3Ab+c"},
        {{{"pageId", "p1"}, {"since", "x+y/*-._~"}}, "pageId=p1&since=x%2By%2F*-._%7E"},
        {{{"pageId", "p1"}, {"since", ""}}, "pageId=p1&since="},
        {{{"pageId", "p1"}, {"since", nullptr}}, "pageId=p1"},
        {{{"pageId", "p1"}}, "pageId=p1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(ui_text(call("fetch_page_comments", c.args)), R"({"rows":[],"nextCursor":null})");
        const auto sent = api.requests().back();
        EXPECT_EQ(sent.method, "GET");
        EXPECT_EQ(sent.path, PATH);
        EXPECT_EQ(sent.query, c.query);
        EXPECT_EQ(sent.header("Authorization"), "Bearer " + token);
    }
    // The token belongs in the Authorization header alone, so no captured message may contain it.
    for (const auto& line : log.messages()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

// Only id is required, in a row and in an author. Absent text fields become "", absent optional
// ones null, and unknown keys are dropped, but an explicit null for a text field such as body is
// an error.
TEST_F(PageComments, RowsAreReadStrictlyAndWrittenWithEveryKey) {
    sign_in("u1", "o1");
    const struct {
        const char* body;
        const char* ui;
    } cases[] = {
        {R"({"rows":[{"id":"c1"}],"nextCursor":"n2","other":[1]})",
         R"({"rows":[{"id":"c1","selector":"","preview":"","body":"","author":null,"guestAuthor":null,"clientId":null,"deletedAt":null,"createdAt":""}],"nextCursor":"n2"})"},
        {R"( {"rows":[{"id":"c2","selector":"#a","preview":"p","body":"b","author":{"id":"u9","name":"Ann","x":0},
             "guestAuthor":{"id":"g1"},"clientId":"p1:c-1","deletedAt":"2026-02-01","createdAt":"2026-01-01"}]} )",
         R"({"rows":[{"id":"c2","selector":"#a","preview":"p","body":"b","author":{"id":"u9","name":"Ann","email":"","avatarUrl":null},"guestAuthor":{"id":"g1","email":""},"clientId":"p1:c-1","deletedAt":"2026-02-01","createdAt":"2026-01-01"}],"nextCursor":null})"},
        {R"({"rows":[{"id":"c1"},{"body":"no id"}]})", "decode_error: missing field `id`"},
        {R"({"rows":[{"id":"c1","id":"c2"}]})", "decode_error: duplicate key"},
        {R"({"rows":[{"id":"c1","body":null}]})", "decode_error: invalid type: null, expected a string"},
        {R"({"rows":[{"id":"c1","author":{"name":"no id"}}]})", "decode_error: missing field `id`"},
        {R"({"rows":[]} x)", "decode_error: "},
        {R"([])", "decode_error: invalid type: sequence, expected struct RemoteCommentsPage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Scripting the same method and path again replaces the previous case's answer.
        api.script("GET", PATH, 200, c.body);
        const std::string got = ui_text(call("fetch_page_comments", {{"pageId", "p1"}}));
        // An expectation that starts with a brace is compared whole. Any other is a prefix, since
        // rfind from position 0 can match only at the start; the "x" after the object needs this,
        // as only "decode_error: " is fixed there.
        if (c.ui[0] == '{') {
            EXPECT_EQ(got, c.ui);
        } else {
            EXPECT_EQ(got.rfind(c.ui, 0), 0u) << got;
        }
    }
}

TEST_F(PageComments, ACreatePostsTheSixKeysAndAnswersTheRow) {
    const std::string token = sign_in("u1", "o1");
    // The row leaves out selector, preview and body, and the expected answer has them empty: the
    // result is built from the service's row, not filled in from the comment that was sent.
    api.script("POST", PATH, 201, R"({"row":{"id":"c7","createdAt":"2026-01-02T03:04:05Z","clientId":"p1:c-1"}})");
    const auto created = call("create_page_comment", {{"comment", NEW_COMMENT}});
    EXPECT_EQ(ui_text(created),
              R"({"id":"c7","selector":"","preview":"","body":"","author":null,"guestAuthor":null,"clientId":"p1:c-1","deletedAt":null,"createdAt":"2026-01-02T03:04:05Z"})");
    const auto sent = api.requests_to("POST", PATH).at(0);
    // Compared as text, so the key order counts as well as the absence of "extra".
    EXPECT_EQ(sent.body,
              R"({"pageId":"p1","selector":"#intro > p","preview":"Intro text","body":"Reword this","clientId":"p1:c-1","createdAt":"2026-01-02T03:04:05Z"})");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), "Bearer " + token);

    // A bare comment is no envelope.
    api.script("POST", PATH, 201, R"({"id":"c7"})");
    EXPECT_EQ(ui_text(call("create_page_comment", {{"comment", NEW_COMMENT}})), "decode_error: missing field `row`");

    // A missing or mistyped field is the dispatcher's argument error; nothing is sent.
    const std::size_t before = api.requests().size();
    json without = NEW_COMMENT;
    without.erase("clientId");
    EXPECT_EQ(ui_text(call("create_page_comment", {{"comment", without}})),
              "invalid args `comment` for command `create_page_comment`: missing field `clientId`");
    json mistyped = NEW_COMMENT;
    mistyped["body"] = 3;
    EXPECT_EQ(ui_text(call("create_page_comment", {{"comment", mistyped}})),
              "invalid args `comment` for command `create_page_comment`: invalid type: integer `3`, expected a string");
    // The count was taken after the two earlier posts, so equality means that neither faulty
    // comment was sent.
    EXPECT_EQ(api.requests().size(), before);
}

// The text is the status's name, then a colon and a detail if the body gives one. A string in
// detail, error or message is used, error before message and a non-string error passed over;
// otherwise the body itself is the detail. Only a POST turns 409 into client_id_conflict.
TEST_F(PageComments, EveryStatusHasItsText) {
    sign_in("u1", "o1");
    const std::string long_html = "<html>\n  <body>\n" + std::string(300, 'x') + "\n</body></html>";
    // Runs of whitespace shrink to one space before the cut at 200 characters: "<html> <body> " is
    // 14, so 186 of the 300 x's remain, then the ellipsis.
    const std::string cut = "<html> <body> " + std::string(186, 'x') + "…";
    // Exactly at the limit, so it must come back whole and without an ellipsis.
    const std::string exact(200, 'y');
    const struct {
        const char* method;
        std::string path;
        int status;
        std::string body;
        std::string text;
    } cases[] = {
        {"POST", PATH, 409, "", "client_id_conflict"},
        {"POST", PATH, 409, R"({"detail":"taken"})", "client_id_conflict: taken"},
        {"GET", PATH, 409, "", "unexpected_status: 409"},
        {"DELETE", std::string(PATH) + "/c1", 409, "", "unexpected_status: 409"},
        {"DELETE", std::string(PATH) + "/c1", 404, R"({"detail":"gone"})", "not_found: gone"},
        {"GET", PATH, 403, R"({"error":"no access","message":"m"})", "forbidden: no access"},
        {"GET", PATH, 403, R"({"error":7,"message":"use message"})", "forbidden: use message"},
        {"GET", PATH, 403, R"({"other":1})", R"(forbidden: {"other":1})"},
        {"GET", PATH, 500, long_html, "server_error: " + cut},
        {"GET", PATH, 500, exact, "server_error: " + exact},
        {"GET", PATH, 401, " \n\t ", "unauthenticated"},
        {"GET", PATH, 418, "", "unexpected_status: 418"},
        {"POST", PATH, 400, "bad selector", "bad_request: bad selector"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status) + " " + c.body);
        api.script(c.method, c.path, c.status, c.body);
        testing_support::OrderedAnswer got;
        // The case's method selects the command, which must then request the very path scripted
        // above to receive this answer.
        if (std::string(c.method) == "GET") got = call("fetch_page_comments", {{"pageId", "p1"}});
        if (std::string(c.method) == "POST") got = call("create_page_comment", {{"comment", NEW_COMMENT}});
        if (std::string(c.method) == "DELETE") got = call("delete_page_comment", {{"commentId", "c1"}});
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(ui_text(got), c.text);
    }
}

TEST_F(PageComments, ADeleteSucceedsOnAny2xxWithoutReadingTheBody) {
    const std::string token = sign_in("u1", "o1");
    // Both ends of the success range are covered near 204 and at 299, and a 200 whose body is not
    // JSON would fail if the body were parsed.
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{{204, ""}, {200, "not json"}, {299, ""}}) {
        SCOPED_TRACE(status);
        api.script("DELETE", std::string(PATH) + "/c-1_A", status, body);
        const auto got = call("delete_page_comment", {{"commentId", "c-1_A"}});
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(got.value, nullptr);
    }
    const auto sent = api.requests().back();
    EXPECT_EQ(sent.method, "DELETE");
    EXPECT_EQ(sent.header("Authorization"), "Bearer " + token);
}

TEST_F(PageComments, NoServiceIsANetworkError) {
    sign_in("u1", "o1");
    // Port 1 of loopback, where nothing listens: no answer head at all.
    testing_support::ScopedEnv nowhere{"TOLVANE_API_BASE", "http://127.0.0.1:1"};
    const std::string got = ui_text(call("fetch_page_comments", {{"pageId", "p1"}}));
    // Only the start is fixed; what follows is the transport's own account of the failure.
    EXPECT_EQ(got.rfind("network_error: GET http://127.0.0.1:1", 0), 0u) << got;
    // The page id travels in the query, so its absence shows that the query is kept out of the
    // error text.
    EXPECT_EQ(got.find("p1"), std::string::npos) << got;
}

}  // namespace page_comments_test
}  // namespace
