// Page sharing and shared-page downloads through their commands, against the loopback fake API and
// its second server (the signed download host): argument checks before anything is sent, the
// requests' exact form, where the token goes, the size limit, and refused addresses.
#include "sharing/sharing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/auth_fixture.h"
#include "commands/commands.h"
#include "fakes/fake_api.h"
#include "support/command_call.h"
#include "support/files.h"
#include "tolvane_http/tolvane_http.h"

namespace {
namespace sharing_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ApiAnswer;
using testing_support::call_command;

// Each test calls a command by name with JSON arguments and judges it by its answer, the requests
// the fake recorded and the files on disk. The fixture points TOLVANE_API_BASE at the fake and
// registers the commands, but stores a token only when a test calls sign_in; until then the test
// runs signed out. Scripted answers and pages have to be in place before the command that meets
// them. A download takes two steps: the API's page record names a signed address, and the page
// fetched from there is saved under the account's shared-pages folder.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

class SharingTest : public auth_testing::AuthTest {
protected:
    void SetUp() override {
        AuthTest::SetUp();
        // The HTTP client outlives a single test, so it is dropped here and again in TearDown;
        // otherwise one test could go on using a client made during another.
        tolvane_http::forget_client_for_tests();
        sharing::register_commands(commands);
    }
    void TearDown() override {
        tolvane_http::forget_client_for_tests();
        AuthTest::TearDown();
    }
    // Stores whatever token it is given without checking it, which lets a test sign in with an
    // expired one.
    void sign_in(const std::string& token) { keep_in_keychain({token, "refresh-1", std::nullopt}); }

    testing_support::CommandAnswer call(const std::string& name, json args) {
        return call_command(commands, name, std::move(args));
    }
    // Only scope and title vary, so a refusal in the argument table can come from nothing else.
    json share_args(const std::string& scope, const std::string& title) {
        return {{"htmlGzB64", "H4sIAAAA"}, {"sizeBytes", 8}, {"scopeType", scope}, {"scopeId", "team_9"}, {"title", title}};
    }
    testing_support::CommandAnswer download(const std::string& id, const std::string& slug = "Notes") {
        return call("download_shared_page", {{"pageId", id}, {"slug", slug}});
    }
    fs::path pages_dir() { return accounts::data_dir().value() / "shared-pages"; }

    testing_support::FakeApi api;
    // Declared after `api` because it needs api.base(), and destroyed before it, so the variable
    // stops naming the fake before the fake goes away.
    testing_support::ScopedEnv base{"TOLVANE_API_BASE", api.base()};
    tolvane::Commands commands;
    std::string access = auth_testing::fresh_token();
};

TEST_F(SharingTest, ArgumentsAreCheckedBeforeTheSession) {
    // 200 characters but 400 bytes. As a title it gets past the checks to "not_signed_in" at the
    // end of this test, while one more letter is a bad_request: the limit counts characters, not
    // bytes.
    const std::string two_hundred = repeat("\u00e9", 200);
    // The third case breaks both rules and must report the scope, which is therefore checked
    // first. 199 letters between two blanks make 201 characters, so the length is taken before any
    // trimming; three blanks are short enough but still refused as a title.
    const struct {
        const char* name;
        std::string scope;
        std::string title;
        std::string error;
    } refused[] = {
        {"capitalised scope", "Team", "Notes", "invalid_scope_type"},
        {"scope with a blank", "team ", "Notes", "invalid_scope_type"},
        {"bad scope and empty title", "x", "", "invalid_scope_type"},
        {"201 characters", "org", two_hundred + "e", "bad_request"},
        {"199 letters between blanks", "org", " " + repeat("a", 199) + " ", "bad_request"},
        {"blanks only", "team", "   ", "bad_request"},
    };
    // Signed out: the argument errors still come first.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto answer = call("share_current_html", share_args(c.scope, c.title));
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error);
    }
    // Each id is empty or holds something other than ASCII letters, digits, dash and underscore.
    // An id becomes part of a request path and of a folder name, where "../x" would lead
    // elsewhere.
    for (const char* id : {"../x", "a b", "a.b", "", "caf\u00e9"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(call("unpublish_shared_html", {{"id", id}}).value, "bad_request");
        EXPECT_EQ(call("update_shared_html", {{"id", id}, {"htmlGzB64", "x"}, {"sizeBytes", 1}}).value, "bad_request");
        EXPECT_EQ(download(id).value, "bad_request");
    }
    EXPECT_TRUE(api.requests().empty());
    EXPECT_EQ(call("share_current_html", share_args("org", two_hundred)).value, "not_signed_in");
    EXPECT_EQ(download("p1").value, "not_signed_in");
}

TEST_F(SharingTest, PublishingSendsTheBodyInOrderWithTheStoredToken) {
    sign_in(access);
    const std::string title = " " + repeat("\u00e9", 198) + " ";  // 200 characters, 398 bytes
    const auto answer = call("share_current_html", share_args("team", title));
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value.dump(), json({{"id", "page_1"}, {"token", "tok_1"}, {"url", api.base() + "/s/tok_1"}}).dump());
    const auto sent = api.requests_to("POST", "/htmlshare");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"htmlGzB64":"H4sIAAAA","sizeBytes":8,"scopeType":"team","scopeId":"team_9","title":")" +
                                title + "\"}");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer " + access);
    EXPECT_EQ(sent[0].header("content-type"), "application/json");

    // Both update names send the same request and give the same answer; unpublishing answers null.
    const json update = {{"id", "abc-_9"}, {"htmlGzB64", "Zm9v"}, {"sizeBytes", 3}};
    const auto first = call("update_current_html", update);
    const auto second = call("update_shared_html", update);
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value, second.value);
    const auto puts = api.requests_to("PUT", "/htmlshare/abc-_9");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0].body, R"({"htmlGzB64":"Zm9v","sizeBytes":3})");
    EXPECT_EQ(puts[0].body, puts[1].body);
    const auto removed = call("unpublish_shared_html", {{"id", "abc-_9"}});
    ASSERT_TRUE(removed.ok) << removed.value;
    EXPECT_EQ(removed.value, nullptr);
}

TEST_F(SharingTest, UnsuccessfulAnswersBecomeCodes) {
    const std::string expired = auth_testing::expired_token();
    sign_in(expired);
    api.script("POST", "/htmlshare", 401, R"({"error":"token expired"})");
    // The text after the code is taken from the "error" field of the answer's body.
    EXPECT_EQ(call("share_current_html", share_args("org", "Notes")).value, "unauthenticated: token expired");
    // Stops the test here if the count is wrong, since the next line indexes the first request.
    ASSERT_EQ(api.requests().size(), 1u) << "the stored token is sent as is, with no refresh";
    EXPECT_EQ(api.requests()[0].header("authorization"), "Bearer " + expired);

    api.script("PUT", "/htmlshare/p1", 200, R"({"id":"p1","token":"t","extra":1})");
    // Status 200 is not enough: the answer has no "url", so it cannot be decoded. Only the start
    // of the error is compared.
    const auto no_url = call("update_shared_html", {{"id", "p1"}, {"htmlGzB64", "x"}, {"sizeBytes", 1}});
    ASSERT_FALSE(no_url.ok);
    EXPECT_TRUE(no_url.value.get<std::string>().starts_with("decode_error: ")) << no_url.value;
    // With an empty body there is no detail to add, so the code stands alone without a colon.
    api.script("DELETE", "/htmlshare/p2", 404, "");
    EXPECT_EQ(call("unpublish_shared_html", {{"id", "p2"}}).value, "not_found");
}

TEST_F(SharingTest, ADownloadIsSavedUnderItsSlugAndTheSignedHostGetsNoToken) {
    sign_in(access);
    api.put_page("pg_1", "<html>hello \u00e9</html>");
    const auto answer = download("pg_1", "Weekly Report: v2!");
    ASSERT_TRUE(answer.ok) << answer.value;
    const fs::path file = pages_dir() / "pg_1" / "WeeklyReportv2.html";
    EXPECT_EQ(answer.value, file.string());
    EXPECT_EQ(testing_support::read_file(file), "<html>hello \u00e9</html>");
    const auto record = api.requests_to("GET", "/custom-context-pages/pg_1");
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0].header("authorization"), "Bearer " + access);
    ASSERT_EQ(api.signed_requests().size(), 1u);
    EXPECT_EQ(api.signed_requests()[0].query, "X-Signature=sig-pg_1");
    // The signature in the query is what admits this request; the account's token must not reach a
    // second host.
    EXPECT_FALSE(api.signed_requests()[0].header("authorization"));

    // The same page again replaces the file; clearing removes the folder, twice over.
    api.put_page("pg_1", "<p>new</p>");
    EXPECT_EQ(download("pg_1", "Weekly Report: v2!").value, file.string());
    EXPECT_EQ(testing_support::read_file(file), "<p>new</p>");
    EXPECT_EQ(call("clear_downloaded_shared_pages", json::object()).value, nullptr);
    EXPECT_FALSE(fs::exists(pages_dir()));
    EXPECT_TRUE(call("clear_downloaded_shared_pages", json::object()).ok);
}

TEST_F(SharingTest, ThePageSizeLimitHoldsWithOrWithoutAnAnnouncedLength) {
    sign_in(access);
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "announced" : "chunked");
        // Files from the announced round would otherwise still be there and could satisfy the size
        // check of the chunked round.
        fs::remove_all(pages_dir());
        api.put_page("fits", std::string(sharing::MAX_PAGE_BYTES, 'a'), announced);
        // One byte past the limit. When no length is announced, the excess can only be noticed by
        // counting the bytes as they arrive.
        api.put_page("big", std::string(sharing::MAX_PAGE_BYTES + 1, 'a'), announced);
        const auto fits = download("fits");
        ASSERT_TRUE(fits.ok) << fits.value;
        EXPECT_EQ(fs::file_size(pages_dir() / "fits" / "Notes.html"), sharing::MAX_PAGE_BYTES);
        EXPECT_EQ(download("big").value, "too_large");
        // Not even the page's folder may be left behind, let alone a partial file.
        EXPECT_FALSE(fs::exists(pages_dir() / "big"));
    }
}

TEST_F(SharingTest, RefusedAddressesAndBadPagesWriteNothingAndShowNoAddress) {
    sign_in(access);
    api.script("GET", "/custom-context-pages/local", 200, R"({"signedDownloadUrl":"file:///etc/passwd"})");
    api.script("GET", "/custom-context-pages/plain", 200, R"({"signedDownloadUrl":"http://example.com/x?sig=1"})");
    api.script("GET", "/custom-context-pages/empty", 200, R"({"signedDownloadUrl":""})");
    api.script("GET", "/custom-context-pages/notjson", 200, "<html>");
    // Here the first address is acceptable and the refused one comes only through a redirect, so
    // the check has to cover each hop as well.
    api.put_redirect("hop", "file:///etc/passwd");
    // A lone 0xE9 byte is not valid UTF-8, so the page arrives whole but is refused as text.
    api.put_page("latin", "caf\xE9");
    const struct {
        const char* id;
        std::string error;
    } cases[] = {
        {"local", "network_error: "},
        {"plain", "network_error: "},
        {"hop", "network_error: "},
        {"missing", "unexpected_status: 404 Not Found"},
        {"empty", "decode_error"},
        {"notjson", "decode_error: "},
        {"latin", "decode_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto answer = download(c.id);
        ASSERT_FALSE(answer.ok);
        const std::string text = answer.value.get<std::string>();
        // An expected error ending in ": " is only a prefix, as the detail after it may vary; the
        // others must match exactly, so a plain "decode_error" may carry no detail.
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(text.starts_with(c.error)) << text;
        } else {
            EXPECT_EQ(text, c.error);
        }
        // Pieces of the addresses used above: file path, host, signature, page path and loopback
        // port. A signed address is enough to fetch the page, so no error text may repeat one.
        for (const char* shown : {"passwd", "example.com", "sig-", "/pages/", "127.0.0.1:"})
            EXPECT_EQ(text.find(shown), std::string::npos) << text;
    }
    // Checked once after all the failures: none of them may have created even the parent folder.
    EXPECT_FALSE(fs::exists(pages_dir()));
    api.script("GET", "/custom-context-pages/gone", 404, R"({"message":"no such page"})");
    // The detail can also come from a "message" field, not just from "error".
    EXPECT_EQ(download("gone").value, "not_found: no such page");
}

}  // namespace sharing_test
}  // namespace
