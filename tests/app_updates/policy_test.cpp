// A channel's forced-minimum policy: the program's reading of the manifest, the macOS rule, and
// the command against a loopback download service (missing manifests, broken ones, bad channels
// that must not reach the network).
#include "app_updates/policy.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_updates/commands.h"
#include "commands/commands.h"
#include "support/command_call.h"
#include "support/loopback_server.h"
#include "tolvane_http/tolvane_http.h"

namespace {
namespace policy_test {

using app_updates::ChannelPolicy;

// The floor 0.60.0 differs from the served 0.70.0, so a reading that mixed up the two versions
// would show in the cases that use this text.
const std::string FORCED = R"({"version":"0.70.0","tolvane":{"force":{"minVersion":"0.60.0"}}})";

// A policy counts only if the build it would force can run here. A minimum that cannot be read
// drops the policy even when no macOS version is given, while a running version that cannot be
// read ("Sonoma") keeps it. Versions compare by number with missing parts as zero: "14" meets
// "14.0", "13.6.9" does not.
TEST(FloorFromManifest, ReadsThePolicyOnlyWhereTheBuildRuns) {
    const ChannelPolicy none;
    const struct {
        const char* name;
        std::string manifest;
        std::optional<std::string_view> macos;
        // The braces fill the forced minimum, the message and the served version, in that order.
        // `none` leaves them at their defaults, so a dropped policy must also lose the served
        // version that the manifest names.
        ChannelPolicy policy;
    } cases[] = {
        {"forced, no message", FORCED, std::nullopt, {"0.60.0", std::nullopt, "0.70.0"}},
        {"forced with message, no version",
         R"({"tolvane":{"force":{"minVersion":"0.60.0","message":"Please update."}},"notes":"x"})", std::nullopt,
         {"0.60.0", "Please update.", std::nullopt}},
        {"nulls count as absent", R"({"version":null,"tolvane":{"force":{"minVersion":"1","message":null}}})",
         std::nullopt, {"1", std::nullopt, std::nullopt}},
        {"no tolvane", R"({"version":"0.70.0","platforms":{}})", std::nullopt, none},
        {"tolvane without force", R"({"version":"0.70.0","tolvane":{"minimumSystemVersion":"13"}})", std::nullopt,
         none},
        {"minimum is a word", R"({"version":"0.70.0","tolvane":{"force":{"minVersion":"0.60.0"},
            "minimumSystemVersion":"fourteen"}})", std::nullopt, none},
        {"running below the minimum", R"({"tolvane":{"force":{"minVersion":"1"},"minimumSystemVersion":"14.0"}})",
         "13.6.9", none},
        {"running at the minimum", R"({"tolvane":{"force":{"minVersion":"1"},"minimumSystemVersion":"14.0"}})", "14",
         {"1", std::nullopt, std::nullopt}},
        {"running version unreadable", R"({"tolvane":{"force":{"minVersion":"1"},"minimumSystemVersion":"14.0"}})",
         "Sonoma", {"1", std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto policy = app_updates::floor_from_manifest(c.manifest, c.macos);
        // ASSERT leaves the test here on an error, so the dereference below is reached only with a
        // policy in hand.
        ASSERT_TRUE(policy.ok()) << policy.error().text();
        EXPECT_EQ(*policy, c.policy);
    }
}

// The whole text is compared, position included. Columns count from 1: in the duplicate key case
// the second "version" fills columns 21 to 29, and the error names its closing quote. Errors of
// shape give the dotted path to the field instead, or the word manifest when the top level itself
// is not a map.
TEST(FloorFromManifest, UnreadableManifestsNameWhatIsWrong) {
    const struct {
        const char* manifest;
        const char* text;
    } cases[] = {
        {R"({"tolvane":{"force":{"message":"x"}}})",
         "the update manifest could not be read: tolvane.force: missing field `minVersion`"},
        {R"({"version":"0.70.0","version":"0.71.0"})",
         "the update manifest could not be read: duplicate key \"version\" at line 1, column 29"},
        {R"({"version":)", "the update manifest could not be read: syntax error while parsing value - unexpected end of input; "
                        "expected '[', '{', or a literal at line 1, column 12"},
        {R"({"version":"0.70.0"} x)", "the update manifest could not be read: syntax error while parsing value - invalid literal; last read: "
                                     "'\"0.70.0\"} x'; expected end of input at line 1, column 22"},
        {R"({"version":7})",
         "the update manifest could not be read: version: invalid type: integer `7`, expected a string"},
        {R"({"tolvane":{"force":{"minVersion":1}}})",
         "the update manifest could not be read: tolvane.force.minVersion: invalid type: integer `1`, expected a string"},
        {R"({"tolvane":[]})", "the update manifest could not be read: tolvane: invalid type: sequence, expected a map"},
        {R"([])", "the update manifest could not be read: manifest: invalid type: sequence, expected a map"},
    };
    for (const auto& c : cases) {
        auto policy = app_updates::floor_from_manifest(c.manifest, std::nullopt);
        ASSERT_FALSE(policy.ok()) << c.manifest;
        // Syntax errors, duplicate keys and fields of the wrong type all share this one kind; only
        // the text tells them apart.
        EXPECT_EQ(policy.error().kind(), app_updates::Error::Kind::manifest_unreadable);
        EXPECT_EQ(policy.error().text(), c.text);
    }
}

// The rule under the policy, asked directly. Without a running version, or with one that is not a
// plain version such as "12 (Debian)", the update counts as able to run, although 12 is below 14.
// An unreadable minimum or a malformed manifest answers false whatever is running.
TEST(UpdateRunsOn, TheMinimumSystemVersionRule) {
    const struct {
        const char* manifest;
        std::optional<std::string_view> macos;
        bool runs;
    } cases[] = {
        {R"({"tolvane":{"minimumSystemVersion":"14.0"}})", "13.6.9", false},
        {R"({"tolvane":{"minimumSystemVersion":"14.0"}})", "14", true},
        {R"({"tolvane":{"minimumSystemVersion":"14.0"}})", "14.0.0", true},
        {R"({"tolvane":{"minimumSystemVersion":"14.0"}})", std::nullopt, true},
        {R"({"tolvane":{"minimumSystemVersion":"14.0"}})", "12 (Debian)", true},
        {R"({"tolvane":{"minimumSystemVersion":"fourteen"}})", std::nullopt, false},
        {R"({"tolvane":{"minimumSystemVersion":"fourteen"}})", "15", false},
        {R"({"tolvane":{}})", "1", true},
        {R"({"version":"0.70.0"})", std::nullopt, true},
        {R"({"version":1})", std::nullopt, false},
        {R"("text")", std::nullopt, false},
    };
    // The rule takes parsed JSON, not text, so the malformed rows here are valid JSON of the wrong
    // shape: a numeric version, or a bare string at the top.
    for (const auto& c : cases)
        EXPECT_EQ(app_updates::update_runs_on(nlohmann::json::parse(c.manifest), c.macos), c.runs) << c.manifest;
}

// The download service's manifests: one status and body per test, every request counted.
class ManifestService {
public:
    // The route is in place before the server starts, so no request can arrive ahead of it. The
    // handler runs on a server thread while the test reads and sets the same fields, which is why
    // both sides take the mutex.
    ManifestService() {
        server_.routes().Get(R"(/desktop/(stable|beta|canary)\.json)",
                             [this](const httplib::Request& req, httplib::Response& res) {
                                 std::lock_guard<std::mutex> lock(mutex_);
                                 paths_.push_back(req.path);
                                 headers_ = req.headers.size();
                                 authorization_ = req.has_header("Authorization");
                                 res.status = status_;
                                 res.set_content(body_, "application/json");
                             });
        server_.start();
    }
    // Sets what later requests get, until the next call. Status and body change under one lock, so
    // a request cannot see the new status with the old body.
    void serve(int status, std::string body) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    // Hands out a copy made under the lock, so a test can compare it while the server goes on
    // recording.
    std::vector<std::string> paths() {
        std::lock_guard<std::mutex> lock(mutex_);
        return paths_;
    }
    // Tells about the latest recorded request only, as each one overwrites the flag; false before
    // the first.
    bool sent_authorization() {
        std::lock_guard<std::mutex> lock(mutex_);
        return authorization_;
    }
    std::string base() const { return server_.base(); }

private:
    testing_support::LoopbackServer server_;
    std::mutex mutex_;
    int status_ = 200;
    std::string body_;
    std::vector<std::string> paths_;
    std::size_t headers_ = 0;
    bool authorization_ = false;
};

// Runs the registered command against the loopback service, which it finds through the environment
// variable. The server must be up before that variable is set, since its value is the server's
// address.
class FetchUpdatePolicy : public ::testing::Test {
protected:
    void SetUp() override {
        // Called on both sides of a test, so that neither a client from an earlier test nor one
        // made here is carried over.
        tolvane_http::forget_client_for_tests();
        app_updates::register_commands(commands);
    }
    void TearDown() override { tolvane_http::forget_client_for_tests(); }
    testing_support::CommandAnswer fetch(nlohmann::json args) {
        return testing_support::call_command(commands, "fetch_update_policy", std::move(args));
    }

    ManifestService service;
    // Must stay below `service`: members are initialised in order of declaration, and this one
    // calls service.base().
    testing_support::ScopedEnv base{"TOLVANE_DOWNLOAD_BASE", service.base()};
    tolvane::Commands commands;
};

// A status outside the 2xx range means no policy, not a failure. The 500 case sends "{", which
// would be a syntax error if the body were read.
TEST_F(FetchUpdatePolicy, AnswersThePolicyOfTheChannelsManifest) {
    // Without a policy the keys are still there, each null. That includes servedVersion, even when
    // the manifest has a version.
    const nlohmann::json nulls = {{"minVersion", nullptr}, {"message", nullptr}, {"servedVersion", nullptr}};
    const struct {
        const char* channel;
        int status;
        std::string body;
        nlohmann::json answer;
    } cases[] = {
        {"beta", 200, FORCED, {{"minVersion", "0.60.0"}, {"message", nullptr}, {"servedVersion", "0.70.0"}}},
        {"stable", 404, "no such file", nulls},
        {"canary", 500, "{", nulls},
        {"beta", 200, R"({"version":"0.70.0","tolvane":{"force":{"minVersion":"0.60.0"},"minimumSystemVersion":"fourteen"}})",
         nulls},
        {"canary", 200, R"({"version":"0.70.0"})", nulls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.channel) + " " + std::to_string(c.status));
        service.serve(c.status, c.body);
        // Each call must add exactly one path, so neither a retry after the 500 nor an answer
        // remembered from the first beta case would pass.
        const auto before = service.paths().size();
        auto answer = fetch({{"channel", c.channel}});
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, c.answer);
        const auto paths = service.paths();
        ASSERT_EQ(paths.size(), before + 1);
        EXPECT_EQ(paths.back(), "/desktop/" + std::string(c.channel) + ".json");
    }
    EXPECT_FALSE(service.sent_authorization());
    // The answer's keys stand in this order.
    service.serve(200, FORCED);
    platform::Call call;
    call.name = "fetch_update_policy";
    call.args = nlohmann::json{{"channel", "beta"}};
    auto ordered = testing_support::dispatch_call(commands, std::move(call));
    ASSERT_TRUE(ordered.ok);
    // The loop above compares JSON objects, where the order of keys plays no part; only the dumped
    // text shows it. Sorted keys would put message first.
    EXPECT_EQ(ordered.value.dump(), R"({"minVersion":"0.60.0","message":null,"servedVersion":"0.70.0"})");
}

// Any 2xx status promises a manifest, so 203 is read just like 200, and a body that cannot be read
// is an error instead of the null answer a 404 gets.
TEST_F(FetchUpdatePolicy, AServedManifestThatCannotBeReadFails) {
    const struct {
        int status;
        std::string body;
        const char* text;
    } cases[] = {
        {200, R"({"tolvane":{"force":{}}})", "the update manifest could not be read: tolvane.force: missing field `minVersion`"},
        {203, R"({"version":"0.70.0","tolvane":{},"tolvane":{}})",
         "the update manifest could not be read: duplicate key \"tolvane\" at line 1, column 42"},
        {200, "<html>not json</html>", "the update manifest could not be read: syntax error while parsing value"},
        // A success without a body is no manifest (only the update check reads 204 as "nothing").
        {204, "", "the update manifest could not be read: syntax error while parsing value"},
    };
    for (const auto& c : cases) {
        service.serve(c.status, c.body);
        auto answer = fetch({{"channel", "stable"}});
        ASSERT_FALSE(answer.ok) << c.body;
        ASSERT_TRUE(answer.value.is_string());
        // rfind with position 0 can match only at the start, so this is a prefix test; the syntax
        // error rows leave out the parser's details that follow.
        EXPECT_EQ(answer.value.get<std::string>().rfind(c.text, 0), 0u) << answer.value;
    }
}

// Channel names match exactly, without trimming or folding case. "../beta" shows why the check
// comes before the URL is built: in the path it would climb out of /desktop/. A missing or
// non-string channel gets the argument error, not the unknown channel one.
TEST_F(FetchUpdatePolicy, BadChannelsAndMissingArgumentsSendNothing) {
    const struct {
        // The extra pair of braces in the rows matters: {{"channel", "Stable"}} builds an object,
        // while {"channel", "Stable"} would build an array of two strings.
        nlohmann::json args;
        const char* text;
    } cases[] = {
        {{{"channel", "Stable"}}, "unknown update channel 'Stable'"},
        {{{"channel", " beta"}}, "unknown update channel ' beta'"},
        {{{"channel", ""}}, "unknown update channel ''"},
        {{{"channel", "../beta"}}, "unknown update channel '../beta'"},
        {nlohmann::json::object(), "command fetch_update_policy missing required key channel"},
        {{{"channel", 1}}, "invalid args `channel` for command `fetch_update_policy`: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        auto answer = fetch(c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.text) << c.args;
    }
    EXPECT_TRUE(service.paths().empty());
}

// The command passes on the HTTP client's own message, which names the server but not the path
// asked for.
TEST_F(FetchUpdatePolicy, ATransportFailureIsTheClientsMessage) {
    std::string closed;
    {
        testing_support::LoopbackServer gone;
        gone.start();
        // The address is taken while the server runs and used after the block has destroyed it,
        // which gives a well-formed loopback address with nobody listening.
        closed = gone.base();
    }
    // Replaces the address the fixture set, for the rest of this test; it has to come before the
    // fetch.
    testing_support::ScopedEnv unreachable("TOLVANE_DOWNLOAD_BASE", closed);
    auto answer = fetch({{"channel", "stable"}});
    ASSERT_FALSE(answer.ok);
    ASSERT_TRUE(answer.value.is_string());
    // The prefix stops before the port, which is not known in advance.
    EXPECT_EQ(answer.value.get<std::string>().rfind("GET http://127.0.0.1:", 0), 0u) << answer.value;
    EXPECT_EQ(answer.value.get<std::string>().find("/desktop"), std::string::npos) << answer.value;
}

}  // namespace policy_test
}  // namespace
