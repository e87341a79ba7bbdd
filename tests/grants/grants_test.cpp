// Always-allowed grants: the grant key of an ask (MCP server names normalised, tool names kept),
// which asks can be allowed for good, and remembering keys across the windows of one folder with
// one window-list save per real change.
#include "grants/grants.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "persistence/persistence.h"
#include "support/hook_override.h"

namespace {
namespace grants_test {

using nlohmann::json;
using transcript::wire::AskEvent;

TEST(GrantKey, NormalisesTheServerOfAnMcpToolOnly) {
    struct Case {
        json payload;
        std::optional<std::string> key;
    };
    const std::vector<Case> cases = {
        {{{"grantKey", "mcp__Claude-AI-Linear__create_issue"}}, "mcp__linear__create_issue"},
        {{{"grantKey", "mcp__My-Server__do-thing"}}, "mcp__my_server__do-thing"},
        // A server name outside ASCII is kept exactly as received.
        {{{"grantKey", "mcp__ÄRGER-Σ__Run_Tool"}}, "mcp__ÄRGER-Σ__Run_Tool"},
        // The first "__" after the prefix ends the server name.
        {{{"grantKey", "mcp__A__b__c"}}, "mcp__a__b__c"},
        {{{"grantKey", "mcp__no-separator"}}, "mcp__no-separator"},
        {{{"grantKey", "Bash"}}, "Bash"},
        {{{"grantKey", ""}}, std::nullopt},
        {{{"grantKey", 7}}, std::nullopt},
        {{{"other", "Bash"}}, std::nullopt},
        {json::array({"grantKey"}), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(grants::operation(c.payload), c.key) << c.payload.dump();
    }
    EXPECT_EQ(grants::operation(std::nullopt), std::nullopt);
}

// Two distinct servers never share a key: a name that folding could merge with another's is kept
// as received.
TEST(GrantKey, DistinctServersNeverShareAKey) {
    struct Pair {
        std::string first;
        std::string second;
    };
    const std::vector<Pair> pairs = {
        // Server "a-" with tool "b", and server "a" with tool "_b".
        {"mcp__a-__b", "mcp__a___b"},
        {"mcp__a_-__b", "mcp__a____b"},
        // The Kelvin sign is no "K".
        {"mcp__\u212Aagi__search", "mcp__kagi__search"},
        {"mcp__\u212Aagi__search", "mcp__Kagi__search"},
        {"mcp__Ä__x", "mcp__ä__x"},
    };
    auto key = [](const std::string& grant_key) { return grants::operation(json{{"grantKey", grant_key}}); };
    for (const auto& p : pairs) {
        EXPECT_NE(key(p.first), key(p.second)) << p.first << " and " << p.second;
    }
    EXPECT_EQ(key("mcp__a-__b"), std::optional<std::string>("mcp__a-__b"));
    EXPECT_EQ(key("mcp__\u212Aagi__search"), std::optional<std::string>("mcp__\u212Aagi__search"));
}

TEST(GrantKey, OnlyALivePermissionAskIsGrantable) {
    using transcript::GateKind;
    const json payload = {{"grantKey", "mcp__My-Server__do-thing"}};
    auto ask = [&](GateKind kind) { return AskEvent{"r1", "t1", kind, payload, std::nullopt, std::nullopt}; };

    EXPECT_EQ(grants::grantable_request(ask(GateKind::perm)),
              (grants::GrantableRequest{"r1", "mcp__my_server__do-thing"}));
    for (GateKind kind : {GateKind::ask, GateKind::plan}) {
        EXPECT_FALSE(grants::grantable_request(ask(kind))) << transcript::text_of(kind);
    }
    EXPECT_FALSE(grants::grantable_request(AskEvent{std::nullopt, "t1", GateKind::perm, payload, std::nullopt, std::nullopt}));
    EXPECT_FALSE(grants::grantable_request(
        AskEvent{"r1", "t1", GateKind::perm, payload, transcript::Resolution{"allow", std::nullopt}, std::nullopt}));
    EXPECT_FALSE(grants::grantable_request(AskEvent{"r1", "t1", GateKind::perm, json{{"grantKey", 1}}, std::nullopt, std::nullopt}));
    EXPECT_FALSE(grants::grantable_request(AskEvent{"r1", "t1", GateKind::perm, std::nullopt, std::nullopt, std::nullopt}));
}

class RememberTest : public ::testing::Test {
protected:
    void open(const std::string& label, std::optional<std::filesystem::path> folder) {
        windows.with([&](auto& map) { map[label] = tolvane::WindowState{std::move(folder)}; });
    }

    grants::WindowMap windows;
    std::atomic<int> saves{0};
    // The save takes the window map's lock itself, so it must be called with the lock released.
    testing_support::HookOverride<void()> save{persistence::save_windows, [this] {
                                                   windows.with([](auto&) {});
                                                   ++saves;
                                               }};
};

TEST_F(RememberTest, AddsToEveryWindowOnTheFolderAndSavesOncePerChange) {
    open("a", "/work/project");
    open("b", "/work/project");
    open("other", "/work/elsewhere");
    open("empty", std::nullopt);

    grants::remember(windows, "/work/project", "mcp__linear__create_issue");
    EXPECT_EQ(saves, 1);
    grants::remember(windows, "/work/project", "mcp__linear__create_issue");
    EXPECT_EQ(saves, 1) << "a key already held changes nothing and saves nothing";
    grants::remember(windows, "/work/project", "Bash");
    EXPECT_EQ(saves, 2);

    const std::set<std::string> both = {"Bash", "mcp__linear__create_issue"};
    EXPECT_EQ(grants::granted(windows, "a"), both);
    EXPECT_EQ(grants::granted(windows, "b"), both);
    EXPECT_TRUE(grants::granted(windows, "other").empty());
    EXPECT_TRUE(grants::granted(windows, "empty").empty());
    EXPECT_TRUE(grants::granted(windows, "missing").empty());
}

TEST_F(RememberTest, AFolderWithNoWindowKeepsNothingAndSavesNothing) {
    open("a", "/work/project");
    grants::remember(windows, "/work/project/", "Bash");  // not exactly the window's folder
    grants::remember(windows, "/work/none", "Bash");
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(grants::granted(windows, "a").empty());
}

}  // namespace grants_test
}  // namespace
