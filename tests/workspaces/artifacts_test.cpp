// Published-artifact records through their commands: page keys from a window's session or folder,
// windows without a workspace, records the dispatcher refuses, and the record file after deletes.
#include "workspaces/artifacts.h"

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "support/own_process.h"
#include "workspaces/record.h"

namespace {
namespace artifacts_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::call_command;
using workspace_tests::StoreTest;

// Compared whole with what `get_published_artifact` answers, so a field that is lost, renamed or
// added on the way through the record file fails the test. Key order plays no part, as `json`
// keeps its keys sorted.
const json ARTIFACT = {{"id", "p1"},          {"token", "tok"},  {"url", "https://x.test/tok"}, {"scopeType", "org"},
                       {"scopeId", "o1"},     {"contentHash", "ab"}, {"publishedAt", 1700000000}};

class ArtifactsTest : public StoreTest {
protected:
    void SetUp() override {
        // Must run first, since the lines below use the `app` it sets up.
        StoreTest::SetUp();
        app->windows.with([](auto& map) {
            // The workspace and its session's worktree are separate roots, so one page can be
            // named by two paths. Both are plain text here, and no file has to exist under them.
            map["main"].workspace_folder = "/tmp/w";
            map["main"].sessions = {{.id = "s1", .worktree_path = "/wt/session-1"}};
            map["main"].active_session_id = "s1";
            // `operator[]` adds a default state, which is a window without a workspace folder.
            map["bare"];
        });
    }
    testing_support::CommandAnswer save(const std::string& file, json artifact, const std::string& window = "main") {
        return call_with(window, "save_published_artifact", {{"artifactKey", file}, {"artifact", std::move(artifact)}});
    }
    testing_support::CommandAnswer fetch(const std::string& file, const std::string& window = "main") {
        return call_with(window, "get_published_artifact", {{"artifactKey", file}});
    }
    testing_support::CommandAnswer remove(const std::string& file, const std::string& window = "main") {
        return call_with(window, "delete_published_artifact", {{"artifactKey", file}});
    }
    // The fixture's calls come from "main"; a window without a workspace is reached by moving
    // the bare window's state under that label for the call.
    testing_support::CommandAnswer call_with(const std::string& window, const std::string& name, json args) {
        // Any other label takes the detour below: "main" borrows that window's state, the command
        // runs, and the saved state is put back. Changes the command makes to the borrowed state
        // are lost with it.
        if (window == "main") return call_command(commands, name, std::move(args));
        tolvane::WindowState saved;
        app->windows.with([&](auto& map) {
            saved = map["main"];
            map["main"] = map[window];
        });
        // Runs between the two locked steps, not inside one, because the command has to reach the
        // window state itself.
        auto answer = call_command(commands, name, std::move(args));
        app->windows.with([&](auto& map) { map["main"] = saved; });
        return answer;
    }
};

TEST_F(ArtifactsTest, OneFileHasOneKeyFromItsSessionAndFromTheFolder) {
    // The key is the path below the root it lies in: "/wt/session-1/reports/q3.html" and
    // "/tmp/w/reports/q3.html" both become "reports/q3.html". That is why the fetch through the
    // folder finds what the session saved.
    ASSERT_TRUE(save("/wt/session-1/reports/q3.html", ARTIFACT).ok);
    auto same = fetch("/tmp/w/reports/q3.html");
    ASSERT_TRUE(same.ok);
    EXPECT_EQ(same.value, ARTIFACT);

    json second = ARTIFACT;
    second["id"] = "p2";
    ASSERT_TRUE(save("/tmp/w/reports/q3.html", second).ok);
    EXPECT_EQ(fetch("/wt/session-1/reports/q3.html").value, second);
    ASSERT_TRUE(save("/outside/page.html", ARTIFACT).ok);

    auto record = workspaces::read(record_of());
    ASSERT_TRUE(record);
    // Three saves give two records: the second replaced the first under the shared key, and the
    // page outside both roots is kept under its full path.
    EXPECT_EQ(record->artifacts.size(), 2u);
    EXPECT_EQ(record->artifacts.at("reports/q3.html").id, "p2");
    EXPECT_EQ(record->artifacts.count("/outside/page.html"), 1u);
    const std::string written = bytes_of(record_of());
    // Checks the text of the file, where `id`, `token` and `url` must stand in this order with
    // this indentation; the parsed record above can't show that.
    EXPECT_NE(written.find("\"reports/q3.html\": {\n      \"id\": \"p2\",\n      \"token\": \"tok\",\n      \"url\""),
              std::string::npos)
        << written;
}

TEST_F(ArtifactsTest, AWindowWithoutAWorkspaceGetsNoRecord) {
    // The braces evaluate the calls from left to right, so the fetch and the delete are refused
    // even after an attempted save.
    for (const auto& answer : {save("/tmp/w/a.html", ARTIFACT, "bare"), fetch("/tmp/w/a.html", "bare"),
                               remove("/tmp/w/a.html", "bare")}) {
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "the window has no workspace");
    }
    EXPECT_FALSE(fs::exists(record_of()));
}

TEST_F(ArtifactsTest, RecordsTheDispatcherRefuses) {
    // Each case spoils a good record in a single way. The last uses the array form, where six
    // values leave out the seventh, `publishedAt`.
    const std::pair<const char*, json> cases[] = {
        {"no publishedAt", [] { json a = ARTIFACT; a.erase("publishedAt"); return a; }()},
        {"publishedAt as text", [] { json a = ARTIFACT; a["publishedAt"] = "1"; return a; }()},
        {"publishedAt with a fraction", [] { json a = ARTIFACT; a["publishedAt"] = 1.5; return a; }()},
        {"six values", json::array({"p1", "tok", "u", "org", "o1", "ab"})},
    };
    for (const auto& [name, artifact] : cases) {
        auto refused = save("/tmp/w/a.html", artifact);
        ASSERT_FALSE(refused.ok) << name;
        EXPECT_EQ(refused.value.get<std::string>().rfind("invalid args `artifact` for command `save_published_artifact`: ", 0),
                  0u)
            << refused.value;
    }
    // Relies on the first entry of the table being the one without `publishedAt`.
    EXPECT_NE(save("/tmp/w/a.html", cases[0].second).value.get<std::string>().find("missing field `publishedAt`"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(record_of()));

    // Seven values in order, and an extra key, are taken.
    ASSERT_TRUE(save("/tmp/w/b.html", json::array({"p1", "tok", "u", "org", "o1", "ab", 7})).ok);
    json extra = ARTIFACT;
    extra["note"] = "dropped";
    ASSERT_TRUE(save("/tmp/w/c.html", extra).ok);
    // Equal to the plain `ARTIFACT`, so the additional "note" was accepted and not stored.
    EXPECT_EQ(fetch("/tmp/w/c.html").value, ARTIFACT);
    // In the array form the position decides the field: the seventh value, 7, comes back as
    // `publishedAt`.
    EXPECT_EQ(fetch("/tmp/w/b.html").value["publishedAt"], 7);
}

// Reading the newer record turns state saving off for the rest of the process.
TEST_F(ArtifactsTest, DeletingTheLastRecordDropsTheKeyButStillWrites) {
    // Returns when the body has already run in a process of its own, which keeps the switched-off
    // saving away from other tests.
    if (testing_support::ran_in_own_process()) return;
    auto nothing = fetch("/tmp/w/a.html");
    ASSERT_TRUE(nothing.ok);
    // A page without a record is a successful answer with JSON null, not an error.
    EXPECT_EQ(nothing.value, nullptr);
    ASSERT_TRUE(remove("/tmp/w/a.html").ok);
    EXPECT_TRUE(fs::exists(record_of())) << "a delete of nothing writes the record";

    ASSERT_TRUE(save("/tmp/w/a.html", ARTIFACT).ok);
    EXPECT_NE(bytes_of(record_of()).find("\"artifacts\""), std::string::npos);
    ASSERT_TRUE(remove("/tmp/w/a.html").ok);
    // With its last entry gone the whole key is left out, rather than written as an empty object.
    EXPECT_EQ(bytes_of(record_of()).find("\"artifacts\""), std::string::npos);
    EXPECT_EQ(fetch("/tmp/w/a.html").value, nullptr);

    // A record that does not load reads as none.
    put(record_of(), "{\"version\":9}");
    EXPECT_EQ(fetch("/tmp/w/a.html").value, nullptr);
}

}  // namespace artifacts_test
}  // namespace
