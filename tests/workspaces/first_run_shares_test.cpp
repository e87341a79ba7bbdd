// The older shares and comments moved into the records of their workspaces, on real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "comment_records/comment_records.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/own_process.h"
#include "store_fixture.h"
#include "private_folders/project_hash.h"
#include "workspaces/first_run/shares.h"
#include "private_folders/private_folders.h"
#include "workspaces/record.h"

namespace {
namespace first_run_shares_test {

namespace fs = std::filesystem;
namespace shares = workspaces::first_run::shares;
using workspaces::first_run::Spellings;

// Only the id and the publishing time vary, because the tests tell shares apart by the one and
// rank them by the other. The token and address follow from the id.
nlohmann::json share(const std::string& id, std::int64_t published_at) {
    return {{"id", id},         {"token", "t-" + id},       {"url", "https://pages.example/" + id},
            {"scopeType", "org"}, {"scopeId", "o1"}, {"contentHash", "h"}, {"publishedAt", published_at}};
}

// Without a remote id the field is left out entirely, not written as null.
nlohmann::json comment(const std::string& id, const std::optional<std::string>& remote = std::nullopt) {
    nlohmann::json c = {{"id", id},
                        {"selector", "#a"},
                        {"preview", "p"},
                        {"body", "b " + id},
                        {"author", {{"name", "Ann"}, {"initials", "A"}, {"color", "red"}}},
                        {"createdAt", "2025-01-01T00:00:00Z"},
                        {"origin", "local"}};
    if (remote) c["remoteId"] = *remote;
    return c;
}

// Tests write the two older files into `legacy`, call `adopt` with the known spellings, and check
// the records under `root`. Workspaces such as `/w` are never created on disk, so pages are
// matched to them by path text alone.
class SharesTest : public workspace_tests::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        legacy = home.root() / "legacy";
        fs::create_directories(legacy);
    }
    void shares_file(const nlohmann::json& by_artifact) const {
        testing_support::write_file(legacy / "published-artifacts.json", nlohmann::json{{"byArtifact", by_artifact}}.dump());
    }
    // The sync map is written even when a test gives none, as an empty object.
    void comments_file(const nlohmann::json& by_artifact, const nlohmann::json& sync = nlohmann::json::object()) const {
        testing_support::write_file(legacy / "html-comments.json",
                                    nlohmann::json{{"byArtifact", by_artifact}, {"syncByArtifact", sync}}.dump());
    }
    // A page path inside the older session worktree of the workspace spelled `spelling`.
    std::string session_page(const std::string& spelling, const std::string& inside) const {
        // The worktree folder is named by a hash of the spelling, so a page can be traced back
        // only by hashing the known spellings and comparing. An empty `inside` leaves the session
        // folder itself with a trailing slash.
        return (legacy / "worktrees" / private_folders::project_hash_str(spelling) / "session-abc" / inside).string();
    }
    workspaces::WorkspaceFile record(const std::string& path) const {
        auto file = workspaces::load_in(root, path);
        // A missing record fails the test with its path, and the empty record returned keeps the
        // caller from reading an empty optional.
        EXPECT_TRUE(file) << path;
        return file ? *file : workspaces::WorkspaceFile{};
    }
    // The result is true even when shares are dropped, since those are settled for good. It is
    // false when a share has to stay in the old file.
    bool adopt(const Spellings& known) const { return shares::adopt_shares(legacy, root, known); }
    // The adoption's own warnings, sorted when the order is not the point.
    static std::vector<std::string> warnings(const testing_support::LogCapture& logs, bool sorted = false) {
        std::vector<std::string> out;
        for (const auto& line : logs.lines()) {
            if (line.target == shares::TARGET) out.push_back(line.message);
        }
        if (sorted) std::sort(out.begin(), out.end());
        return out;
    }

    fs::path legacy;
};

TEST_F(SharesTest, EachShareLandsUnderItsPageKey) {
    // One workspace lies inside another, so `/p/sub/x.html` fits both. It must go to the inner one
    // under the key `x.html`, not to `/p` as `sub/x.html`.
    const Spellings known = {{"/p/sub", "/p/sub"}, {"/p", "/p"}, {"/w", "/w"}};
    // Pages s1 and s3 reach `/w` by the folder and by a session worktree, and both keys are
    // relative to the workspace. The hash in s4 matches no known spelling, and s6 is the workspace
    // folder itself, which leaves no page path.
    shares_file({{"/w/docs/a.html", share("s1", 10)},
                 {"/p/sub/x.html", share("s2", 10)},
                 {session_page("/w", "site/index.html"), share("s3", 10)},
                 {session_page("/nowhere", "a.html"), share("s4", 10)},
                 {session_page("/w", ""), share("s5", 10)},
                 {"/w", share("s6", 10)}});
    testing_support::LogCapture logs;
    EXPECT_TRUE(adopt(known));
    const auto w = record("/w");
    ASSERT_EQ(w.artifacts.size(), 2u);
    EXPECT_EQ(w.artifacts.at("docs/a.html").id, "s1");
    EXPECT_EQ(w.artifacts.at("site/index.html").id, "s3");
    const auto sub = record("/p/sub");
    ASSERT_EQ(sub.artifacts.size(), 1u);
    EXPECT_EQ(sub.artifacts.at("x.html").id, "s2");
    // Nothing landed in `/p`, so it gets no record, not even an empty one.
    EXPECT_FALSE(workspaces::load_in(root, "/p"));
    // The session worktree itself (s5) has nothing after the session folder.
    std::vector<std::string> expected = {
                           "workspaces: the share of /w has no workspace and is dropped",
                           "workspaces: the share of " + session_page("/nowhere", "a.html") +
                               " has no workspace and is dropped",
                           "workspaces: the share of " + session_page("/w", "") +
                               " has no workspace and is dropped",
    };
    // The session paths contain a hash and a temporary folder, so their sorted place cannot be
    // written down by hand.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(warnings(logs, true), expected);
}

TEST_F(SharesTest, TheNewestShareOfAPageWinsAndTheWorkspaceCopyBreaksTies) {
    struct Case {
        const char* name;
        std::int64_t in_folder;
        std::int64_t in_session;
        std::string kept;
    };
    // Both paths lead to the one key `index.html`, so only one share can stay. With times 100 and
    // 200 the session's share wins; at 100 and 100 the copy in the workspace folder does.
    for (const Case& c : {Case{"session copy newer", 100, 200, "from-session"},
                          Case{"folder copy newer", 200, 100, "from-folder"},
                          Case{"equal times", 100, 100, "from-folder"}}) {
        SCOPED_TRACE(c.name);
        // A record left by the previous case would compete as a third share for the page.
        fs::remove_all(root);
        shares_file({{"/w/index.html", share("from-folder", c.in_folder)},
                     {session_page("/w", "index.html"), share("from-session", c.in_session)}});
        testing_support::LogCapture logs;
        EXPECT_TRUE(adopt({{"/w", "/w"}}));
        EXPECT_EQ(record("/w").artifacts.at("index.html").id, c.kept);
        // The warning names the loser and its path. When the session copy wins, for example, it
        // speaks of `/w/index.html` and `from-folder`.
        const std::string other = c.kept == "from-folder" ? "from-session" : "from-folder";
        const std::string other_path = c.kept == "from-folder" ? session_page("/w", "index.html") : "/w/index.html";
        EXPECT_EQ(warnings(logs), std::vector<std::string>{"workspaces: the page of " + other_path +
                                                            " has another share; share " + other + " is dropped"});
    }
}

TEST_F(SharesTest, CommentsOfTheSharedPageComeFirstAndOthersAddNewIds) {
    // This share makes `/w/a.html` the source whose comments go first, ahead of those from the
    // session copy of the same page.
    shares_file({{"/w/a.html", share("s1", 5)}});
    // The shared page's list goes in as it is, with c1 twice. From the session copy, c1 is refused
    // because that id is present, and c2 is added, which makes three.
    comments_file({{"/w/a.html", {comment("c1", "r1"), comment("c1", "r1b")}},
                   {session_page("/w", "a.html"), {comment("c1", "r9"), comment("c2", "r2")}},
                   {"/w/b.html", {comment("c3", "r3")}}},
                  {{"/w/a.html", {{"pageId", "page-1"}, {"cursor", "x"}}},
                   {session_page("/w", "a.html"), {{"pageId", "page-2"}, {"cursor", nullptr}}},
                   {"/w/none.html", {{"pageId", "page-3"}, {"cursor", nullptr}}}});
    EXPECT_TRUE(adopt({{"/w", "/w"}}));
    const auto w = record("/w");
    const auto& list = w.comments.at("a.html");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].remote_id, std::optional<std::string>("r1"));
    EXPECT_EQ(list[1].remote_id, std::optional<std::string>("r1b"));  // the first list is stored whole
    EXPECT_EQ(list[2].id, "c2");
    // The added comment loses its remote id r2. The sync state of the page it came from, page-2,
    // is not kept either.
    EXPECT_EQ(list[2].remote_id, std::nullopt);
    // Only the shared page keeps its sync state; `none.html` has neither a share nor comments and
    // leaves no entry.
    EXPECT_EQ(w.comment_sync.size(), 1u);
    EXPECT_EQ(w.comment_sync.at("a.html").page_id, "page-1");
    // A page without a share still brings its comments.
    EXPECT_EQ(w.comments.at("b.html").size(), 1u);

    // Again: nothing is added twice, and every stored share says once that the page has one.
    const auto before = workspaces::to_bytes(w).value();
    testing_support::LogCapture logs;
    EXPECT_TRUE(adopt({{"/w", "/w"}}));
    // Both sides are compared in serialized form, so a repeated comment or a changed field would
    // show.
    EXPECT_EQ(workspaces::to_bytes(record("/w")).value(), before);
    // The old file still lists s1, and the record now holds it, so the second pass meets its own
    // earlier result as the other share. The times are equal and the stored one stays.
    EXPECT_EQ(warnings(logs), std::vector<std::string>{"workspaces: the page of /w/a.html has another share; "
                                                        "share s1 is dropped"});
}

TEST_F(SharesTest, AnUnreadableSharesFileIsSetAsideAndTheCommentsStillCome) {
    // This is valid JSON without the required field, so a wrong shape is treated like text that
    // cannot be parsed.
    testing_support::write_file(legacy / "published-artifacts.json", "{}");
    comments_file({{"/w/a.html", {comment("c1")}}});
    testing_support::LogCapture logs;
    // A file set aside does not count as a failure, so the adoption still reports success.
    EXPECT_TRUE(adopt({{"/w", "/w"}}));
    EXPECT_FALSE(fs::exists(legacy / "published-artifacts.json"));
    // The file is kept under a new name with its content unchanged, so nothing in it is lost.
    EXPECT_EQ(testing_support::read_file(legacy / "published-artifacts.json.unreadable"), "{}");
    EXPECT_TRUE(logs.contains((legacy / "published-artifacts.json").string() + ": unreadable (missing field `byArtifact`)"));
    EXPECT_EQ(record("/w").comments.at("a.html").size(), 1u);
}

TEST_F(SharesTest, TheFileFormIsReadStrictly) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: read
    };
    const std::string s = share("s1", 1).dump();
    // The accepted forms allow unknown fields, trailing blanks, and an array giving the fields by
    // position with the second left out. A repeated page path is fine, and its earlier value 1 is
    // not even checked as a share, but a repeated top-level field is an error. A bad sync map
    // fails the whole text although `byArtifact` is good.
    const std::vector<Case> cases = {
        {"object", "{\"byArtifact\": {\"/a\": " + s + "}, \"other\": [1]} \n", ""},
        {"array of one", "[{\"/a\": " + s + "}]", ""},
        {"page path twice keeps the last", "{\"byArtifact\": {\"/a\": 1, \"/a\": " + s + "}}", ""},
        {"key twice", "{\"byArtifact\": {}, \"byArtifact\": {}}", "duplicate field `byArtifact`"},
        {"no byArtifact", "{\"syncByArtifact\": {}}", "missing field `byArtifact`"},
        {"empty array", "[]", "invalid length 0, expected struct LegacyShares with 2 elements"},
        {"long array", "[{}, {}, {}]", "invalid length 3, expected struct LegacyShares with 2 elements"},
        {"a number", "7", "invalid type: integer `7`, expected struct LegacyShares"},
        {"bad sync", "{\"byArtifact\": {}, \"syncByArtifact\": {\"/a\": 1}}", "invalid type: integer `1`, expected struct SyncState"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = shares::parse_artifacts(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error();
            // Every accepted text holds the same share at `/a`, so one check serves all of them.
            EXPECT_EQ(read->by_artifact.at("/a").id, "s1");
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

// Reading the newer record turns state saving off for the rest of the process.
TEST_F(SharesTest, ANewerRecordKeepsTheShareInTheOldFile) {
    // The calling process stops here and leaves the body to a separate one, so later tests can
    // still save.
    if (testing_support::ran_in_own_process()) return;
    testing_support::write_file(private_folders::workspace_dir_in(root, "/w").value() / "workspace.json", "{\"version\": 9}");
    shares_file({{"/w/a.html", share("s1", 1)}});
    testing_support::LogCapture logs;
    // False tells the caller that something is still waiting in the old file, unlike a dropped
    // share.
    EXPECT_FALSE(adopt({{"/w", "/w"}}));
    const auto messages = warnings(logs);
    // The count must be certain before `back()` is used, which is undefined on an empty vector.
    ASSERT_EQ(messages.size(), 1u);
    // A reverse search limited to position 0 succeeds only when the message starts with this text;
    // the reason that follows is checked separately.
    EXPECT_EQ(messages.back().rfind("workspaces: the share of /w/a.html stays in the old file: ", 0), 0u);
    EXPECT_NE(messages.back().find("is from a newer build; this build does not write it"), std::string::npos);
}

}  // namespace first_run_shares_test
}  // namespace
