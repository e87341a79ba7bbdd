// The self-hosted endpoint: what the user types becomes a base URL, the endpoint's models are
// listed and its context window found, against loopback OpenAI-compatible fakes; the key goes out
// trimmed and never to another origin after a redirect; the five commands store, answer and clear
// the configuration.
#include <gtest/gtest.h>

#include <httplib.h>

#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/accounts.h"
#include "credentials/credentials.h"
#include "fakes/memory_secret_store.h"
#include "json/json.h"
#include "commands/commands.h"
#include "platform/calls.h"
#include "preferences/preferences.h"
#include "support/command_call.h"
#include "support/event_recorder.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"
#include "tasks/sync.h"
#include "tolvane_model/commands.h"
#include "tolvane_model/selection.h"
#include "tolvane_model/self_hosted.h"

namespace {
namespace self_hosted_test {

using nlohmann::json;
using testing_support::call_command;

// ---- pure rules ----

TEST(SelfHostedUrl, NormalizeFollowsTheTable) {
    // One column serves both outcomes: ok tells whether expected is compared with the normalized
    // URL or with the error text.
    struct Case {
        std::string typed;
        std::string expected;  // the URL, or the error text
        bool ok;
    };
    const std::vector<Case> cases = {
        {" http://127.0.0.1:8080/ ", "http://127.0.0.1:8080/v1", true},
        {"https://models.example", "https://models.example/v1", true},
        {"http://h:1/v1/", "http://h:1/v1", true},
        {"http://h:1/api/", "http://h:1/api", true},
        {"http://h:1/api///", "http://h:1/api", true},
        {"\thttp://h\n", "http://h/v1", true},
        {"HTTP://x", "The URL must start with http:// or https://", false},
        {"127.0.0.1:8080", "The URL must start with http:// or https://", false},
        {"ftp://h", "The URL must start with http:// or https://", false},
        {"Https://h", "The URL must start with http:// or https://", false},
        {"///", "Enter the endpoint URL.", false},
        {"   ", "Enter the endpoint URL.", false},
        {" / / ", "The URL must start with http:// or https://", false},
        {"", "Enter the endpoint URL.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("typed: \"" + c.typed + "\"");
        const auto got = tolvane_model::normalize_base_url(c.typed);
        // This has to be a fatal check: the next line reads either the value or the error, and
        // reading the one that is not there would be invalid.
        ASSERT_EQ(got.ok(), c.ok);
        EXPECT_EQ(c.ok ? *got : got.error(), c.expected);
    }
}

TEST(SelfHostedUrl, ServerRootDropsOnlyTrailingSlashesAndV1Parts) {
    // "/v1" goes only as a whole last part, so "/xv1" and "/v1/chat" stay, and trailing spaces
    // hide it. The third row shows where the stripping ends: "/v1//v1//" loses its slashes, then
    // one "/v1", then the slashes before it, and the "/v1" that comes to the end by this is kept.
    // In "/v1/v1" the two parts touch, so both go.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://h:1/v1/", "http://h:1"},
        {"http://h:1/v1/v1", "http://h:1"},
        {"http://h:1/v1//v1//", "http://h:1/v1"},
        {"http://h:1/api", "http://h:1/api"},
        {"http://h:1/api/v1", "http://h:1/api"},
        {"http://h:1/xv1", "http://h:1/xv1"},
        {"http://h:1/v1  ", "http://h:1/v1  "},
        {"http://h:1/v1/chat", "http://h:1/v1/chat"},
    };
    for (const auto& [url, root] : cases) EXPECT_EQ(tolvane_model::server_root(url), root) << url;
}

TEST(SelfHostedAnswers, ModelIdsKeepOrderAndDuplicatesAndSkipOtherIds) {
    // Entries without a string id are skipped one by one, and an answer of another shape gives an
    // empty list rather than an error. Duplicates stay because the list is passed on as the
    // endpoint sent it.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"}]})", {"b", "a", "b"}},
        {R"({"data":[{"id":7},{"name":"x"},"y",{"id":"z"}]})", {"z"}},
        {R"({"data":[{"id":1},{"id":2}]})", {}},
        {R"({"data":[]})", {}},
        {R"({"data":{"id":"a"}})", {}},
        {R"({"models":[{"id":"a"}]})", {}},
        {R"([{"id":"a"}])", {}},
    };
    for (const auto& [body, ids] : cases) {
        EXPECT_EQ(tolvane_model::extract_model_ids(json::parse(body)), ids) << body;
    }
}

TEST(SelfHostedAnswers, WindowReadersFollowTheTable) {
    using W = std::optional<std::uint32_t>;
    // A top-level n_ctx decides alone as soon as the key is present: with "4096" as text or null
    // the nested 2048 is not used. Only positive integers count, so 0, -5 and the floating-point
    // 4096.0 give nothing. Values beyond 32 bits are clamped, not wrapped: 4294967296 would wrap
    // to 0 but gives 4294967295.
    const std::vector<std::pair<std::string, W>> props = {
        {R"({"n_ctx":4096})", 4096},
        {R"({"default_generation_settings":{"n_ctx":2048}})", 2048},
        {R"({"n_ctx":"4096","default_generation_settings":{"n_ctx":2048}})", std::nullopt},
        {R"({"n_ctx":null,"default_generation_settings":{"n_ctx":2048}})", std::nullopt},
        {R"({"n_ctx":0})", std::nullopt},
        {R"({"n_ctx":-5})", std::nullopt},
        {R"({"n_ctx":4096.0})", std::nullopt},
        {R"({"n_ctx":4294967296})", 4294967295u},
        {R"({"n_ctx":18446744073709551615})", 4294967295u},
        {R"({"default_generation_settings":{"n_ctx":"2048"}})", std::nullopt},
        {R"({"default_generation_settings":7})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([4096])", std::nullopt},
    };
    for (const auto& [body, window] : props) {
        EXPECT_EQ(tolvane_model::parse_props_window(json::parse(body)), window) << body;
    }
    // A loaded model's length beats a larger maximum of one that is not loaded: 8192 wins over
    // 131072. With no usable loaded length the largest max_context_length is taken. Zero and text
    // differ here: a loaded length of 0 ends the search with nothing, whereas "8192" as text is
    // passed over and the maximum 131072 is used. The state is compared by exact case, so "Loaded"
    // does not count as loaded.
    const std::vector<std::pair<std::string, W>> lmstudio = {
        {R"({"data":[{"state":"loaded","loaded_context_length":8192,"max_context_length":32768},
                     {"state":"not-loaded","max_context_length":131072}]})",
         8192},
        {R"({"data":[{"state":"loaded","loaded_context_length":4096},
                     {"state":"loaded","loaded_context_length":8192}]})",
         8192},
        {R"({"data":[{"state":"not-loaded","max_context_length":131072},{"max_context_length":65536}]})", 131072},
        {R"({"data":[{"state":"Loaded","loaded_context_length":8192,"max_context_length":16384}]})", 16384},
        {R"({"data":[{"state":"loaded","loaded_context_length":0},{"max_context_length":131072}]})", std::nullopt},
        {R"({"data":[{"state":"loaded","loaded_context_length":"8192"},{"max_context_length":131072}]})", 131072},
        {R"({"data":[{"max_context_length":5000000000}]})", 4294967295u},
        {R"({"data":[{"max_context_length":-1}]})", std::nullopt},
        {R"({"data":[]})", std::nullopt},
        {R"({"data":{"max_context_length":4096}})", std::nullopt},
    };
    for (const auto& [body, window] : lmstudio) {
        EXPECT_EQ(tolvane_model::parse_lmstudio_window(json::parse(body)), window) << body;
    }
}

// ---- the loopback endpoint ----

// One request as the fake saw it.
struct Seen {
    std::string path;
    std::string authorization;  // empty when the header was not sent
    // Lets a test compare the whole request list at once, which checks order, paths and keys and
    // also that no further request was made.
    bool operator==(const Seen&) const = default;
};

// An OpenAI-compatible endpoint on 127.0.0.1: `/v1/models` and `/api/models` list three ids,
// `/props` and `/api/v0/models` answer what the test puts in (404 while empty), `/bad/models` is
// not JSON, `/hop/models` redirects to `redirect_to`; every other path is 404.
class FakeEndpoint {
public:
    FakeEndpoint() {
        auto& r = server_.routes();
        // The numeric id 3 and the repeated m-b are there on purpose: the first must vanish from
        // the answer and the second must survive, which gives LISTED.
        const auto listing = [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(R"({"object":"list","data":[{"id":"m-b"},{"id":"m-a"},{"id":3},{"id":"m-b"}]})",
                            "application/json");
        };
        r.Get("/v1/models", listing);
        r.Get("/api/models", listing);
        // The body is handed on by reference and read only inside answer(), under the mutex, so a
        // test may change it between requests while the server is running.
        r.Get("/props", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res, props); });
        r.Get("/api/v0/models",
              [this](const httplib::Request& req, httplib::Response& res) { answer(req, res, lmstudio); });
        r.Get("/bad/models", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("<html>not json</html>", "text/html");
        });
        r.Get("/hop/models", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_redirect(redirect_to, 302);
        });
        // httplib calls this for error statuses, including paths without a route, which is how
        // "/missing/models" or "/api/props" gets into the list. The two excluded paths were
        // already recorded by answer(), and their 404 would otherwise be listed twice.
        r.set_error_handler([this](const httplib::Request& req, httplib::Response&) {
            if (req.path != "/props" && req.path != "/api/v0/models") record(req);
        });
        // Started last, so that all routes are in place before the first request can arrive.
        server_.start();
    }
    // The handlers reach the mutex, the list and the bodies through this, so the server is stopped
    // before those members are destroyed.
    ~FakeEndpoint() { server_.stop(); }

    std::string base() const { return server_.base(); }
    int port() const { return server_.port(); }
    // Returns a copy made under the lock, because requests are recorded on the server's threads
    // while the test reads from its own.
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    void set_props(std::string body) {
        std::lock_guard<std::mutex> lock(mutex_);
        props = std::move(body);
    }
    void set_lmstudio(std::string body) {
        std::lock_guard<std::mutex> lock(mutex_);
        lmstudio = std::move(body);
    }

    // Read by the handler without the mutex, so a test sets it before it sends a request to /hop.
    std::string redirect_to;

private:
    void record(const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({req.path, req.get_header_value("Authorization")});
    }
    void answer(const httplib::Request& req, httplib::Response& res, const std::string& which) {
        // record() takes the mutex itself and has released it on return. The lock below must stay
        // after this call, since std::mutex is not recursive and locking it twice on one thread
        // would hang.
        record(req);
        std::lock_guard<std::mutex> lock(mutex_);
        if (which.empty()) {
            res.status = 404;
            return;
        }
        res.set_content(which, "application/json");
    }

    // Mutable so that the const seen() can lock it.
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::string props;
    std::string lmstudio;
    // Declared last and therefore destroyed first, while the members its handlers use still exist.
    testing_support::LoopbackServer server_;
};

// A temporary home with account "u1", an in-memory keychain, the five commands and a recorder of
// the events they send.
class SelfHostedCommands : public ::testing::Test {
protected:
    // The fixture's members, among them the temporary home and the keychain, are built before this
    // runs. What an earlier test left in preferences and credentials is dropped before the account
    // is set, so each test starts from its own home.
    void SetUp() override {
        preferences::unload();
        credentials::forget_all();
        ASSERT_TRUE(accounts::set_current(std::string("u1")));
        tolvane_model::register_self_hosted_commands(commands);
        platform::add_event_sink(events);
    }
    // The account and the sink are registered outside the fixture, so both are taken back here,
    // before the members are destroyed.
    void TearDown() override {
        platform::remove_event_sink(events);
        credentials::forget_all();
        accounts::set_current(std::nullopt);
        preferences::unload();
    }

    testing_support::CommandAnswer call(const std::string& name, json args = json::object()) {
        return call_command(commands, name, std::move(args));
    }
    testing_support::CommandAnswer save(const std::string& url, std::optional<std::uint32_t> window = std::nullopt) {
        json args = {{"baseUrl", url}};
        // Without a window the key is left out altogether, which is the case where the command
        // looks for one itself. An explicit 0 is still sent, so a test can tell the two apart.
        if (window) args["contextWindow"] = *window;
        return call("tolvane_self_hosted_save", args);
    }
    // Writes through the credential store, which keeps the spaces or line breaks a test puts in.
    // The fatal check needs a void function, and on failure it leaves only this helper, not the
    // calling test.
    void store_key(const std::string& key) {
        const credentials::Credential fields = {{"TOLVANE_SELF_HOSTED_API_KEY", key}};
        ASSERT_TRUE(credentials::set_provider_credential("tolvane-self-hosted", fields));
    }
    // The stored `agents.mastra` entry's value under `key`; null when absent.
    json stored(const std::string& key) const {
        // Held by value, so the entry found below stays valid until the result has been copied
        // out.
        const auto prefs = preferences::get();
        const auto entry = prefs.agents.find("mastra");
        if (entry == prefs.agents.end()) return nullptr;
        // Any key other than "selfHosted" reads the selection.
        const auto& value = key == "selfHosted" ? entry->second.self_hosted : entry->second.selection;
        return value ? *value : json(nullptr);
    }
    // `tolvane_self_hosted_get`'s answer as the UI receives it, keys in the order written.
    std::string config_text() {
        // Dispatched by hand to compare the raw text: nlohmann::json sorts its keys, so a
        // comparison of parsed values could not show that "configured" is written before
        // "baseUrl".
        platform::Call call;
        call.name = "tolvane_self_hosted_get";
        call.args = json::object();
        call.window = "main";
        std::optional<std::string> text;
        // The callback writes into a local variable, so the answer has to arrive before this
        // function returns. If none does, the text stays unset and the result is "no answer"; a
        // failure is marked with "error: ".
        call.responder = platform::Responder(
            [&text](bool ok, const platform::Answer& value) { text = (ok ? "" : "error: ") + value.dump(); });
        EXPECT_TRUE(tolvane::dispatch_command(commands, call));
        return text.value_or("no answer");
    }
    // Counts since SetUp, so a test that causes several changes compares with an earlier count.
    std::size_t model_changes() const { return events->named("tolvane-model-changed").size(); }

    // Declared first, so it is built before the other members and outlives them.
    testing_support::TempHome home;
    testing_support::ScopedMemoryStore keychain;
    testing_support::LogCapture logs;
    tolvane::Commands commands;
    std::shared_ptr<testing_support::RecordingEventSink> events =
        std::make_shared<testing_support::RecordingEventSink>();
};

// What the commands should answer for the fake's listing: the numeric id is dropped, order and the
// duplicate are kept.
const json LISTED = json::array({"m-b", "m-a", "m-b"});
const std::string NOTHING_STORED_WITH_KEY =
    R"({"configured":false,"baseUrl":"","hasApiKey":true,"contextWindow":null})";

TEST_F(SelfHostedCommands, SaveStoresTheNormalizedUrlAndTheWindowOfProps) {
    FakeEndpoint endpoint;
    endpoint.set_props(R"({"n_ctx":32768})");
    // The spaces and the trailing slash check that the typed text is normalized before it is
    // requested and stored.
    const auto answer = save(" " + endpoint.base() + "/ ");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, LISTED);
    EXPECT_EQ(stored("selfHosted"), (json{{"baseUrl", endpoint.base() + "/v1"}, {"contextWindow", 32768}}));
    // The listing comes first, and /props is asked at the server root, without /v1. As it gave a
    // window, /api/v0/models is not asked at all.
    EXPECT_EQ(endpoint.seen(), (std::vector<Seen>{{"/v1/models", ""}, {"/props", ""}}));
    // Saving an endpoint picks no model, so no change is announced.
    EXPECT_EQ(model_changes(), 0u);

    EXPECT_EQ(config_text(), R"({"configured":true,"baseUrl":")" + endpoint.base() +
                                 R"(/v1","hasApiKey":false,"contextWindow":32768})");
}

TEST_F(SelfHostedCommands, ATextNCtxFallsThroughToTheLoadedModelOfLmStudio) {
    FakeEndpoint endpoint;
    // The text value makes /props count as no answer although the nested 2048 looks usable, so the
    // search goes on to /api/v0/models. There the loaded 8192 wins over 131072.
    endpoint.set_props(R"({"n_ctx":"4096","default_generation_settings":{"n_ctx":2048}})");
    endpoint.set_lmstudio(R"({"data":[{"id":"big","state":"not-loaded","max_context_length":131072},
                                     {"id":"m-a","state":"loaded","loaded_context_length":8192}]})");
    const auto answer = save(endpoint.base());
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(stored("selfHosted"), (json{{"baseUrl", endpoint.base() + "/v1"}, {"contextWindow", 8192}}));
    EXPECT_EQ(endpoint.seen(), (std::vector<Seen>{{"/v1/models", ""}, {"/props", ""}, {"/api/v0/models", ""}}));
}

TEST_F(SelfHostedCommands, AGivenWindowIsStoredWithoutProbingAndZeroProbes) {
    FakeEndpoint endpoint;
    endpoint.set_props(R"({"n_ctx":4096})");
    ASSERT_TRUE(save(endpoint.base() + "/v1", 1234).ok);
    EXPECT_EQ(stored("selfHosted"), (json{{"baseUrl", endpoint.base() + "/v1"}, {"contextWindow", 1234}}));
    // The listing is the only request: with a window given, the 4096 that /props would have
    // answered is never asked for.
    EXPECT_EQ(endpoint.seen(), (std::vector<Seen>{{"/v1/models", ""}}));

    // Zero counts as not given, so the window is looked up and 4096 replaces the stored 1234.
    ASSERT_TRUE(save(endpoint.base() + "/v1", 0).ok);
    EXPECT_EQ(stored("selfHosted"), (json{{"baseUrl", endpoint.base() + "/v1"}, {"contextWindow", 4096}}));
}

TEST_F(SelfHostedCommands, AnApiPathIsKeptWithoutV1AndProbedUnderIt) {
    FakeEndpoint endpoint;
    const auto answer = save(endpoint.base() + "/api/");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, LISTED);
    // Neither probe gave a window, and then the contextWindow key is left out rather than stored
    // as null.
    EXPECT_EQ(stored("selfHosted"), (json{{"baseUrl", endpoint.base() + "/api"}}));
    // With no /v1 to drop, the server root is the /api address itself, so both probes are appended
    // to it. That is why the second path has /api twice; the fake has no route for either and
    // answers 404.
    EXPECT_EQ(endpoint.seen(),
              (std::vector<Seen>{{"/api/models", ""}, {"/api/props", ""}, {"/api/api/v0/models", ""}}));
}

// Every failure answers its text and leaves the stored configuration exactly as it was.
TEST_F(SelfHostedCommands, FailuresAnswerTheirTextAndKeepTheEarlierConfiguration) {
    FakeEndpoint endpoint;
    endpoint.set_props(R"({"n_ctx":4096})");
    ASSERT_TRUE(save(endpoint.base()).ok);
    const json before = stored("selfHosted");
    // The first save already made two requests, the listing and /props, so the check at the end
    // counts from here.
    const auto requests_before = endpoint.seen().size();

    // The port belonged to a server that is gone at the end of the block, so nothing should be
    // listening there when the save connects.
    int closed_port = 0;
    {
        testing_support::LoopbackServer gone;
        gone.start();
        closed_port = gone.port();
    }
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);
    // The leading :: picks the project's own json namespace over the nlohmann alias above. Taking
    // the text from that reader keeps the expected message in step with its wording.
    const std::string reader_text = ::json::parse("<html>not json</html>").error().text();

    struct Case {
        std::string typed;
        std::string error;
    };
    // The first two rows fail on the typed text, the next two on the endpoint's answer, the last
    // two on characters a URL may not hold. The length 12 is needed for the NUL row: "/v1/models"
    // has 10 characters, then come the NUL and the x, and without a length the string would end at
    // the NUL. The line break in the last row would otherwise start a header of its own.
    const std::vector<Case> cases = {
        {"HTTP://x", "The URL must start with http:// or https://"},
        {"///", "Enter the endpoint URL."},
        {endpoint.base() + "/missing", "The endpoint returned 404 Not Found."},
        {endpoint.base() + "/bad", "Unexpected response from the endpoint: " + reader_text},
        // Cut at the NUL, the URL would name the listing itself and the save would store the rest.
        {endpoint.base() + std::string("/v1/models\0x", 12),
         "Couldn't reach the endpoint: GET (invalid URL): URL using bad/illegal format or missing URL"},
        {endpoint.base() + "/v1\r\nX-Injected: 1",
         "Couldn't reach the endpoint: GET (invalid URL): URL using bad/illegal format or missing URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const auto answer = save(c.typed);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error);
        // Checked after each row, so a failure that did touch the configuration is pinned to its
        // input.
        EXPECT_EQ(stored("selfHosted"), before);
    }
    // The client's own words follow the fixed prefix and the request's origin.
    const auto unreachable = save(closed);
    ASSERT_FALSE(unreachable.ok);
    const std::string text = unreachable.value.get<std::string>();
    const std::string prefix = "Couldn't reach the endpoint: GET " + closed + ": ";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
    // This part is the client library's wording, so it is only searched for and not compared as a
    // whole.
    EXPECT_NE(text.find("Couldn't connect to server"), std::string::npos) << text;
    EXPECT_EQ(stored("selfHosted"), before);

    // The probe command normalizes its URL too: the trailing slash goes and /missing/models is
    // requested.
    const auto probe = call("tolvane_self_hosted_probe", {{"baseUrl", endpoint.base() + "/missing/"}});
    ASSERT_FALSE(probe.ok);
    EXPECT_EQ(probe.value, "The endpoint returned 404 Not Found.");

    // Only the two listings that reached this endpoint: no probe follows a failed listing.
    EXPECT_EQ(endpoint.seen().size(), requests_before + 3);
    EXPECT_EQ(model_changes(), 0u);
}

// A stored key goes out trimmed; the redirected request to a second port carries none, and no
// log line holds it.
TEST_F(SelfHostedCommands, TheKeyGoesOutTrimmedAndNeverToAnotherOrigin) {
    const std::string secret = "sk-self-hosted-never-logged";
    store_key(" " + secret + " ");
    FakeEndpoint first;
    FakeEndpoint second;
    // The second fake listens on another port, which makes it another origin although the host is
    // the same.
    first.redirect_to = second.base() + "/v1/models";

    const auto probed = call("tolvane_self_hosted_probe", {{"baseUrl", first.base()}});
    ASSERT_TRUE(probed.ok) << probed.value.dump();
    EXPECT_EQ(probed.value, LISTED);
    // One request only: a probe lists the models and does not look for a window.
    EXPECT_EQ(first.seen(), (std::vector<Seen>{{"/v1/models", "Bearer " + secret}}));

    const auto hopped = save(first.base() + "/hop");
    ASSERT_TRUE(hopped.ok) << hopped.value.dump();
    EXPECT_EQ(hopped.value, LISTED);
    // The redirected listing arrives without the key, and it is the only request here: the window
    // probes go to the configured address, not to where the redirect led.
    EXPECT_EQ(second.seen(), (std::vector<Seen>{{"/v1/models", ""}}));
    const auto at_first = first.seen();
    // Fatal, because the indexing below would read past the end of a shorter list. Entry 0 is the
    // earlier probe, entries 1 to 3 belong to this save.
    ASSERT_EQ(at_first.size(), 4u);
    EXPECT_EQ(at_first[1], (Seen{"/hop/models", "Bearer " + secret}));
    EXPECT_EQ(at_first[2], (Seen{"/hop/props", "Bearer " + secret}));
    EXPECT_EQ(at_first[3], (Seen{"/hop/api/v0/models", "Bearer " + secret}));

    const auto got = call("tolvane_self_hosted_get");
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.value["hasApiKey"], true);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
}

// The UI's store refuses a blank key; one written by hand into the keychain item sends nothing.
TEST_F(SelfHostedCommands, ABlankKeySendsNoAuthorization) {
    // Written straight into the account's keychain item, past the check that would refuse a blank
    // key.
    ASSERT_TRUE(keychain->set("u1:cred:tolvane-self-hosted", R"({"TOLVANE_SELF_HOSTED_API_KEY":"   "})").ok());
    FakeEndpoint endpoint;
    ASSERT_TRUE(call("tolvane_self_hosted_probe", {{"baseUrl", endpoint.base()}}).ok);
    EXPECT_EQ(endpoint.seen(), (std::vector<Seen>{{"/v1/models", ""}}));
    // A key of spaces is trimmed to nothing and reads as no key at all, not as an empty one.
    EXPECT_FALSE(tolvane_model::read_self_hosted_key().has_value());
}

// A line break inside the key would forge a header of its own: nothing is sent, the key is not
// named, and a save stores nothing.
TEST_F(SelfHostedCommands, AKeyWithALineBreakSendsNothing) {
    // The break sits inside the key, where trimming the ends does not remove it.
    store_key("k\r\nX-Injected: 1");
    FakeEndpoint endpoint;
    const std::string refused = "Couldn't reach the endpoint: " + std::string(tolvane_model::KEY_REFUSED);
    const auto probed = call("tolvane_self_hosted_probe", {{"baseUrl", endpoint.base()}});
    ASSERT_FALSE(probed.ok);
    EXPECT_EQ(probed.value, refused);
    const auto saved = save(endpoint.base());
    ASSERT_FALSE(saved.ok);
    EXPECT_EQ(saved.value, refused);
    // The refusal comes before any connection: not even a request without the key was made.
    EXPECT_TRUE(endpoint.seen().empty());
    EXPECT_TRUE(stored("selfHosted").is_null());
}

// A window found for one endpoint does not carry over to another; the same endpoint keeps it.
TEST_F(SelfHostedCommands, ASecondEndpointWithoutAWindowDropsTheOldOne) {
    FakeEndpoint first;
    first.set_props(R"({"n_ctx":4096})");
    ASSERT_TRUE(save(first.base()).ok);
    ASSERT_EQ(stored("selfHosted"), (json{{"baseUrl", first.base() + "/v1"}, {"contextWindow", 4096}}));

    // An empty body makes /props answer 404 again, so the next save finds no window.
    first.set_props("");
    // Typed differently, but "/v1/" normalizes to the stored URL. It counts as the same endpoint,
    // and the 4096 found earlier is kept.
    ASSERT_TRUE(save(first.base() + "/v1/").ok);
    EXPECT_EQ(stored("selfHosted"), (json{{"baseUrl", first.base() + "/v1"}, {"contextWindow", 4096}}));

    FakeEndpoint second;
    ASSERT_TRUE(save(second.base()).ok);
    // The port differs, so this is another endpoint. The old window is removed, since a 4096
    // measured elsewhere says nothing about this one.
    EXPECT_EQ(stored("selfHosted"), (json{{"baseUrl", second.base() + "/v1"}}));
    const auto got = call("tolvane_self_hosted_get");
    ASSERT_TRUE(got.ok);
    EXPECT_TRUE(got.value["contextWindow"].is_null());
}

TEST_F(SelfHostedCommands, GetWithNothingStoredStillSeesAStoredKey) {
    store_key("k");
    // hasApiKey does not depend on a configured endpoint, because the key is stored apart from the
    // URL.
    EXPECT_EQ(config_text(), NOTHING_STORED_WITH_KEY);

    // An unreadable stored value reads as nothing stored.
    ASSERT_TRUE(preferences::update({{"agents", {{"mastra", {{"selfHosted", {{"baseUrl", 5}}}}}}}}).ok());
    EXPECT_EQ(config_text(), NOTHING_STORED_WITH_KEY);
}

TEST_F(SelfHostedCommands, SelectStoresTheTrimmedIdOnlyForAConfiguredEndpoint) {
    // The blank id gets the same answer as the good one, which shows that the endpoint is checked
    // before the id. Only with an endpoint configured does a blank id answer "Pick a model."
    for (const std::string id : {"m-a", "   "}) {
        const auto unconfigured = call("tolvane_self_hosted_select", {{"modelId", id}});
        ASSERT_FALSE(unconfigured.ok);
        EXPECT_EQ(unconfigured.value, "No self-hosted endpoint is configured.");
    }
    FakeEndpoint endpoint;
    ASSERT_TRUE(save(endpoint.base()).ok);
    const auto blank = call("tolvane_self_hosted_select", {{"modelId", " \t "}});
    ASSERT_FALSE(blank.ok);
    EXPECT_EQ(blank.value, "Pick a model.");
    EXPECT_EQ(model_changes(), 0u);

    const auto picked = call("tolvane_self_hosted_select", {{"modelId", " m-a "}});
    ASSERT_TRUE(picked.ok) << picked.value.dump();
    EXPECT_TRUE(picked.value.is_null());
    const json selection = stored("selection");
    EXPECT_EQ(selection["models"]["selfHosted"], "m-a");
    // Choosing a model only stores its id; the active source stays "local" and is not switched to
    // the self-hosted one.
    EXPECT_EQ(selection["activeSource"], "local");
    // The refused attempts before this announced nothing, so the one event belongs to the
    // successful pick. The check is fatal because the next line reads the first event.
    ASSERT_EQ(model_changes(), 1u);
    EXPECT_TRUE(events->named("tolvane-model-changed")[0].payload.is_null());
    EXPECT_TRUE(events->named("tolvane-server-status").empty());

    const auto missing = call("tolvane_self_hosted_select");
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "command tolvane_self_hosted_select missing required key modelId");
}

TEST_F(SelfHostedCommands, ClearMovesAnActiveSelfHostedSourceToLocalAndKeepsTheKey) {
    store_key("k");
    FakeEndpoint endpoint;
    ASSERT_TRUE(save(endpoint.base(), 4096).ok);
    const json models = {{"local", "qwen3.5-4b"}, {"selfHosted", "m-a"}, {"cloud", "c1"}};
    struct Case {
        std::string active;
        std::string after;
    };
    // Only an active "self-hosted" source has to move when its endpoint goes; "cloud" does not
    // depend on it and must stay.
    for (const Case& c : {Case{"self-hosted", "local"}, Case{"cloud", "cloud"}}) {
        SCOPED_TRACE(c.active);
        // The whole state is written anew in each round, because the clear of the round before has
        // emptied it.
        ASSERT_TRUE(preferences::update({{"agents",
                                          {{"mastra",
                                            {{"selfHosted", {{"baseUrl", endpoint.base() + "/v1"}}},
                                             {"selection",
                                              {{"activeSource", c.active},
                                               {"models", models},
                                               {"cloudContextWindow", nullptr}}}}}}}})
                        .ok());
        // The recorder keeps the events of the first round, so the second is measured against the
        // count at this point.
        const auto before = model_changes();
        const auto cleared = call("tolvane_self_hosted_clear");
        ASSERT_TRUE(cleared.ok) << cleared.value.dump();
        EXPECT_TRUE(cleared.value.is_null());
        EXPECT_TRUE(stored("selfHosted").is_null());
        const json selection = stored("selection");
        EXPECT_EQ(selection["activeSource"], c.after);
        // Only the self-hosted id is blanked, whichever source is active; the local and cloud
        // picks stay as they were.
        EXPECT_EQ(selection["models"], (json{{"local", "qwen3.5-4b"}, {"selfHosted", ""}, {"cloud", "c1"}}));
        EXPECT_EQ(model_changes(), before + 1);
    }
    EXPECT_EQ(tolvane_model::read_self_hosted_key(), std::optional<std::string>("k"));
    EXPECT_EQ(config_text(), NOTHING_STORED_WITH_KEY);
}

// The clear has written its change before it tells the windows: a window that cannot be told
// changes nothing about the answer, and the other windows are told all the same.
TEST_F(SelfHostedCommands, AWindowThatCannotBeToldDoesNotFailTheClear) {
    struct Refusing final : platform::EventSink {
        void deliver(const std::optional<std::string>&, std::string_view event, const platform::Json&) override {
            // Throws for this one event only, so whatever else is sent during the test goes
            // through.
            if (event == "tolvane-model-changed") throw std::runtime_error("the window is gone");
        }
    };
    FakeEndpoint endpoint;
    ASSERT_TRUE(save(endpoint.base()).ok);
    const auto refusing = std::make_shared<Refusing>();
    platform::add_event_sink(refusing);
    const auto cleared = call("tolvane_self_hosted_clear");
    // Removed before the checks: a failing ASSERT returns at once and would leave the throwing
    // sink registered for later tests.
    platform::remove_event_sink(refusing);
    ASSERT_TRUE(cleared.ok) << cleared.value.dump();
    EXPECT_TRUE(cleared.value.is_null());
    EXPECT_TRUE(stored("selfHosted").is_null());
    EXPECT_EQ(model_changes(), 1u);
}

// A change of the selection elsewhere cannot slip between the clear's read and its write: the
// clear waits for the selection's lock and changes nothing while it waits.
TEST_F(SelfHostedCommands, ClearWaitsForTheSelectionLock) {
    FakeEndpoint endpoint;
    ASSERT_TRUE(save(endpoint.base()).ok);
    auto& lock = tolvane_model::selection_lock();
    // Declared outside the block on purpose. A future from std::async waits for its thread when
    // destroyed; inside the block it would do so with the lock still held, and an early return
    // from the ASSERT would hang forever. Here the lock is released first.
    std::future<testing_support::CommandAnswer> cleared;
    {
        std::lock_guard<tasks::FairMutex> held(lock);
        // std::launch::async forces a thread of its own. A deferred call would run only at get()
        // and would never queue for the lock.
        cleared = std::async(std::launch::async, [this] { return call("tolvane_self_hosted_clear"); });
        // Two means this test as the holder plus the waiting clear. Only from then on do the
        // checks below show that the clear changes nothing while it waits.
        ASSERT_TRUE(testing_support::poll_until([&] { return lock.queued() == 2; }));
        EXPECT_EQ(stored("selfHosted"), (json{{"baseUrl", endpoint.base() + "/v1"}}));
        EXPECT_EQ(model_changes(), 0u);
    }
    // The lock was released at the end of the block, so the clear can now finish, and get() waits
    // for its answer.
    const auto answer = cleared.get();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(stored("selfHosted").is_null());
    EXPECT_EQ(model_changes(), 1u);
}

// Without an account nothing can be written: the save answers the store's text.
TEST_F(SelfHostedCommands, ASaveWithoutAnAccountAnswersTheStoresText) {
    // The endpoint is there and answers, so the error can only come from the missing account.
    FakeEndpoint endpoint;
    accounts::set_current(std::nullopt);
    preferences::unload();
    const auto answer = save(endpoint.base());
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "no account has signed in");
}

}  // namespace self_hosted_test
}  // namespace
