// Settling entries left waiting: the registry of passes, when a worktree is certainly gone, the
// scan for waiting entries on a real folder (too recent, another session, a quoted "none", final
// entries), settling one entry into a new activity, a folder with a file that is not UTF-8, and a
// pass without the account's flag.
#include "activity_capture/settle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <memory>
#include <nlohmann/json.hpp>

#include "accounts/accounts.h"
#include "activity_capture/entry.h"
#include "auth/session.h"
#include "fakes/fake_idp.h"
#include "fakes/memory_secret_store.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "activity_capture/requests/section.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace settle_test {

namespace fs = std::filesystem;
namespace settle = activity_capture::settle;
namespace entry = activity_capture::entry;
namespace requests = activity_capture::requests;
using Clock = std::chrono::system_clock;

TEST(SettlePasses, ClaimOncePerKeyUntilReleased) {
    settle::Passes registry;
    EXPECT_FALSE(registry.claim(false, "a\n/w"));  // the feature is off
    EXPECT_TRUE(registry.claim(true, "a\n/w"));
    EXPECT_FALSE(registry.claim(true, "a\n/w"));  // running or done
    EXPECT_TRUE(registry.claim(true, "b\n/w"));   // another account
    registry.release("a\n/w");
    EXPECT_TRUE(registry.claim(true, "a\n/w"));
}

TEST(SettleWorktree, OnlyAMissingPathOrANonFolderIsGone) {
    testing_support::TempDir dir;
    testing_support::write_file(dir.path() / "file", "x");
    fs::create_directories(dir.path() / "tree");
    EXPECT_FALSE(settle::worktree_confirmed_missing(dir.path() / "tree"));
    EXPECT_TRUE(settle::worktree_confirmed_missing(dir.path() / "file"));
    EXPECT_TRUE(settle::worktree_confirmed_missing(dir.path() / "none"));
    EXPECT_TRUE(settle::worktree_confirmed_missing(dir.path() / "file" / "below"));
}

// A workspace "ws" with entries of "docs" written waiting as the recorder writes them.
class SettleFolder : public ::testing::Test {
protected:
    fs::path ws() const { return dir_.path() / "ws"; }
    // Writes a waiting entry of `session_id` saved at `at`; answers its path relative to ws().
    std::string waiting(const std::string& id_tail, const std::string& session_id, Clock::time_point at) {
        entry::SaveMeta meta;
        meta.save_id = "0190a1b2-c3d4-7e5f-8a9b-0000000000" + id_tail.substr(0, 2);
        meta.workspace = "ws";
        meta.session = "Fix the docs";
        meta.session_id = session_id;
        meta.author = {"u-1", "Zoë"};
        meta.agents = {"claude (m1)"};
        meta.saved_at = at;
        meta.commit = "abc123";
        meta.app_version = "0.69.0";
        entry::Entry e;
        e.folder = "docs";
        e.id = "0190a1b2-c3d4-7e5f-8a9b-0c1d" + id_tail;
        e.files = {{"docs/a.md", entry::Change::added(), 1, 0, std::string("@@ -0,0 +1 @@\n+a")}};
        const std::string relative = e.relative_path(meta);
        testing_support::write_file(ws() / relative, requests::render(e, meta, {}));
        return relative;
    }
    testing_support::TempDir dir_;
    const Clock::time_point start_ = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{5};
};

TEST_F(SettleFolder, ScanFindsOnlyOwnedEntriesSavedBeforeTheStart) {
    const auto before = waiting("2e3f4a5b", "s-1", start_ - std::chrono::seconds(1));
    const auto at_start = waiting("2e3f4a6c", "s-1", start_);
    const auto other = waiting("2e3f4a7d", "s-9", start_ - std::chrono::seconds(5));
    const auto quoted = waiting("2e3f4a8e", "s-1", start_ - std::chrono::seconds(7));
    std::string text = testing_support::read_file(ws() / quoted);
    const auto at = text.find("\nrequests_by: none\n");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 19, "\nrequests_by: \"none\"\n");
    testing_support::write_file(ws() / quoted, text);

    const auto scan = settle::waiting_before(ws(), start_, {{"s-1", "Fix the docs"}});
    EXPECT_TRUE(scan.complete);
    ASSERT_EQ(scan.waiting.size(), 1u);
    EXPECT_EQ(scan.waiting[0].path, before);
    EXPECT_EQ(scan.waiting[0].session_name, "Fix the docs");
    // With no owned session nothing waits.
    EXPECT_TRUE(settle::waiting_before(ws(), start_, {}).waiting.empty());

    // Settling it: failed, no requests, one new activity; the others stay byte for byte.
    const auto untouched = std::vector<std::string>{testing_support::read_file(ws() / at_start), testing_support::read_file(ws() / other), testing_support::read_file(ws() / quoted)};
    auto settled = settle::settle(ws(), scan.waiting[0], "0.69.0");
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_TRUE(*settled);
    const std::string final_text = testing_support::read_file(ws() / before);
    EXPECT_NE(final_text.find("\nrequests_by: none\n"), std::string::npos) << final_text;
    EXPECT_NE(final_text.find("\nrequests_missing: failed\n"), std::string::npos) << final_text;
    EXPECT_NE(final_text.find("\nrequest_activities: []\n"), std::string::npos) << final_text;
    EXPECT_NE(final_text.find("No requests recorded."), std::string::npos) << final_text;
    EXPECT_EQ(final_text.find("\nactivities: []\n"), std::string::npos) << final_text;
    int activities = 0;
    for (const auto& item : fs::directory_iterator(ws() / "docs/.tolvane/activity"))
        activities += item.path().filename().string().rfind("activity-", 0) == 0 ? 1 : 0;
    EXPECT_EQ(activities, 1);
    EXPECT_EQ((std::vector<std::string>{testing_support::read_file(ws() / at_start), testing_support::read_file(ws() / other), testing_support::read_file(ws() / quoted)}),
              untouched);

    // Settled once, it no longer waits.
    auto again = settle::settle(ws(), scan.waiting[0], "0.69.0");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_TRUE(settle::waiting_before(ws(), start_, {{"s-1", "Fix the docs"}}).waiting.empty());
}

// Final entries are told by their first 4,096 bytes: one whose diff runs past the reader's 32 MiB
// cap is skipped as final, not read whole and counted as a file the scan could not read.
TEST_F(SettleFolder, AFinalEntryIsToldByItsHeadWhateverItsSize) {
    const auto before = waiting("2e3f4a5b", "s-1", start_ - std::chrono::seconds(1));
    const fs::path big = ws() / "docs/.tolvane/activity/big.md";
    testing_support::write_file(big, "---\ntype: activity\nkind: save\nrequests_by: none\nrequests_missing: failed\n---\n");
    fs::resize_file(big, 33 * 1024 * 1024);

    const auto scan = settle::waiting_before(ws(), start_, {{"s-1", "Fix the docs"}});
    EXPECT_TRUE(scan.complete);
    ASSERT_EQ(scan.waiting.size(), 1u);
    EXPECT_EQ(scan.waiting[0].path, before);
}

TEST_F(SettleFolder, AFileThatIsNotUtf8FailsTheWholeFolder) {
    const auto before = waiting("2e3f4a5b", "s-1", start_ - std::chrono::seconds(1));
    testing_support::write_file(ws() / "docs/.tolvane/activity/bad.md", "caf\xe9\n");
    const auto scan = settle::waiting_before(ws(), start_, {{"s-1", "Fix the docs"}});
    ASSERT_EQ(scan.waiting.size(), 1u);
    const std::string text = testing_support::read_file(ws() / before);
    auto settled = settle::settle(ws(), scan.waiting[0], "0.69.0");
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error(), "read bad.md: Invalid or incomplete multibyte or wide character (os error 84)");
    EXPECT_EQ(testing_support::read_file(ws() / before), text);
}

TEST_F(SettleFolder, WithoutTheFlagNothingIsReadOrLogged) {
    const auto before = waiting("2e3f4a5b", "s-1", start_ - std::chrono::seconds(1));
    const std::string text = testing_support::read_file(ws() / before);
    testing_support::LogCapture logs;
    settle::pass(ws().string(), start_);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(testing_support::read_file(ws() / before), text);
}

// Signed in with "desktop-activity-capture" and a window on the folder showing session s-1: the
// pass settles the entry left waiting, logs it, and a second pass for the same folder (the first
// one succeeded) starts nothing.
TEST_F(SettleFolder, APassWithTheFlagSettlesOnceAndKeepsItsPlace) {
    const auto before = waiting("2e3f4a5b", "s-1", start_ - std::chrono::seconds(1));
    const auto data = dir_.path() / "data";
    accounts::data_dir.set([data]() -> tolvane::Result<std::filesystem::path> { return data; });
    tolvane::managed::clear();
    auto app = std::make_shared<tolvane::AppState>();
    tolvane::WindowState window;
    window.workspace_folder = ws();
    tolvane::Session live;
    live.id = "s-1";
    live.name = "Fix the docs";
    window.sessions.push_back(live);
    app->windows.with([&](auto& windows) { windows.emplace("main", std::move(window)); });
    tolvane::managed::manage(app);
    const auto account = accounts::current();
    ASSERT_TRUE(accounts::set_current("tester"));
    testing_support::ScopedMemoryStore store;
    *auth::SESSION_CACHE.lock() = {};
    const nlohmann::json claims{
        {"userId", "tester"}, {"exp", 4102444800}, {"feature_flags", {"desktop-activity-capture"}}};
    store->put("tester:workos-session",
               auth::encode_session({testing_support::FakeIdp::make_token(claims), "rt", std::nullopt}).value());
    {
        testing_support::LogCapture logs(logging::Level::info);
        settle::pass(ws().string(), start_);
        const std::string id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
        EXPECT_EQ(logs.messages(), (std::vector<std::string>{"[activity-capture] settled entry " + id +
                                                              " of 'Fix the docs', left waiting by an earlier run, "
                                                              "as a failed call"}));
        EXPECT_NE(testing_support::read_file(ws() / before).find("\nrequests_missing: failed\n"), std::string::npos);
    }
    {
        testing_support::LogCapture logs(logging::Level::info);
        settle::pass(ws().string(), start_);
        EXPECT_TRUE(logs.lines().empty());
    }
    *auth::SESSION_CACHE.lock() = {};
    accounts::set_current(account);
    tolvane::managed::clear();
    accounts::data_dir.reset();
}

}  // namespace settle_test
}  // namespace
