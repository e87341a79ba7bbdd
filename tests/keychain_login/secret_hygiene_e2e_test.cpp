// Secret hygiene end to end: the built app, with the real keychain, goes through every flow that
// handles a secret — the browser sign-in (authorization code, verifier, two token pairs: the
// provisioning refresh is the token refresh), a provider key stored and read back for a chat with
// the fake sidecar, an API proxy call whose answer carries a token, a shared page fetched from a
// signed address, an analytics batch, and, after a restart that finds the session in the keychain,
// a crash report. Then no secret, nor its base64 or URL-encoded form, may stand in any file under
// the temporary HOME (git objects inflated), in the app's standard output or error, or in any
// request a fake received, except where the secret must go: the identity provider's token
// endpoint, the API's Authorization header, the signed address's own query, the provider key in
// the sidecar's binding and the analytics key in its batch.
// Binds the fixed port 8920 (this group holds its CTest resource lock).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/analytics_fake.h"
#include "fakes/crash_ingest.h"
#include "fakes/fake_api.h"
#include "fakes/fake_idp.h"
#include "keychain/keychain_fixture.h"
#include "process/process.h"
#include "support/app_process.h"
#include "support/base64.h"
#include "support/build_paths.h"
#include "support/cli_call.h"
#include "support/fake_sidecar.h"
#include "support/files.h"
#include "support/fixed_port.h"
#include "support/installed_harness.h"
#include "support/temp_home.h"
#include "support/uri_component.h"

namespace {
namespace secret_hygiene_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::base64;
using testing_support::TempDir;
using testing_support::TempHome;

// Distinctive values the test chooses; the others come from the fakes and the app. The provider
// key holds '/', '+' and '=', so that its URL-encoded and base64 forms differ from it.
const std::string PROVIDER_KEY = "sk-ant-hyg/5e1c+9b7d=4a02f8";
const std::string PROXIED_TOKEN = "upl-hygiene-3f9a61c07d2e48b5";
const std::string SIGNATURE = "sig-hygiene-b41d7e02c6a95f38";
const std::string ANALYTICS_KEY = "phc_hygiene_82c5f0d3a7e1946b";

struct Secret {
    std::string name;
    std::string value;
};

// The forms a secret can take in a file or a request: as it is, URL-encoded (either hex case),
// and base64 in both alphabets at each of the three offsets it can start at inside a longer
// encoded text (only the characters that depend on the secret alone).
std::vector<std::pair<std::string, std::string>> forms_of(const std::string& secret) {
    std::vector<std::pair<std::string, std::string>> forms = {{"as it is", secret}};
    const std::string encoded = testing_support::uri_component(secret);
    if (encoded != secret) {
        forms.push_back({"URL-encoded", encoded});
        std::string lower = encoded;
        for (std::size_t at = lower.find('%'); at != std::string::npos; at = lower.find('%', at + 1))
            for (std::size_t i = at + 1; i < at + 3 && i < lower.size(); ++i)
                lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
        if (lower != encoded) forms.push_back({"URL-encoded", lower});
    }
    // A JSON writer may escape the solidus.
    std::string escaped;
    for (char c : secret) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    if (escaped != secret) forms.push_back({"JSON-escaped", escaped});
    for (bool url_safe : {false, true}) {
        for (std::size_t offset = 0; offset < 3; ++offset) {
            std::string text = base64(std::string(offset, '\0') + secret, url_safe);
            const std::size_t skip = (offset * 8 + 5) / 6;
            if ((offset + secret.size()) % 3 != 0) text.pop_back();
            forms.push_back({url_safe ? "base64url" : "base64", text.substr(skip)});
        }
    }
    return forms;
}

// Each secret, in each form, found in `text`: one line per finding, naming `where`.
std::vector<std::string> findings(const std::vector<Secret>& secrets, const std::string& where, const std::string& text) {
    std::vector<std::string> found;
    for (const auto& secret : secrets)
        for (const auto& [form, value] : forms_of(secret.value))
            if (text.find(value) != std::string::npos) found.push_back(secret.name + " (" + form + ") in " + where);
    return found;
}

// Every regular file under `root` by its path, and the objects of every git repository there
// inflated (a secret committed would otherwise hide in zlib).
std::vector<std::pair<std::string, std::string>> everything_under(const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> texts;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_symlink(ec)) continue;
        if (it->is_regular_file(ec)) texts.push_back({it->path().string(), testing_support::read_file(it->path())});
        if (it->is_directory(ec) && fs::exists(it->path() / "objects") && fs::exists(it->path() / "HEAD")) {
            auto objects = process::run({.argv = {"git", "--git-dir", it->path().string(), "cat-file",
                                                  "--batch-all-objects", "--batch"}},
                                        60s);
            if (objects && objects->status.success())
                texts.push_back({"objects of " + it->path().string(), std::move(objects->out)});
            else
                ADD_FAILURE() << "git cat-file of " << it->path();
        }
    }
    return texts;
}

// A request as text: method, path, query, headers but `skip_header`, body.
std::string request_text(const testing_support::ApiRequest& request, const std::string& skip_header) {
    std::string text = request.method + " " + request.path + "?" + request.query + "\n";
    for (const auto& [name, value] : request.headers)
        if (name != skip_header) text += name + ": " + value + "\n";
    return text + request.body;
}

// The app started through a shell that sends its standard output and error to files.
class CapturedApp {
public:
    CapturedApp(const TempHome& home, const std::map<std::string, std::string>& env, const fs::path& folder,
                const std::string& run)
        : out_(folder / (run + ".stdout")), err_(folder / (run + ".stderr")) {
        const fs::path shell = folder / (run + ".sh");
        testing_support::write_file(shell, "#!/bin/sh\nexec '" + testing_support::tolvane_binary().string() +
                                               "' \"$@\" >>'" + out_.string() + "' 2>>'" + err_.string() + "'\n");
        fs::permissions(shell, fs::perms::owner_all);
        app_.emplace(home, env, 20s, std::vector<std::string>{}, shell);
    }
    AppProcess& operator*() { return *app_; }
    AppProcess* operator->() { return &*app_; }
    std::string out() const { return testing_support::read_file(out_); }
    std::string err() const { return testing_support::read_file(err_); }

private:
    fs::path out_;
    fs::path err_;
    std::optional<AppProcess> app_;
};

// The payload of the next event called `name` (null when none comes).
json next_event(bridge::Client& client, const std::string& name) {
    for (;;) {
        auto message = client.next_message(60s);
        if (!message) {
            ADD_FAILURE() << "no " << name << ": " << message.error();
            return nullptr;
        }
        if ((*message).value("event", "") == name) return (*message)["payload"];
    }
}

json call(bridge::Client& client, const std::string& command, const json& args) {
    auto answer = client.call(command, args, 120s);
    if (!answer) {
        ADD_FAILURE() << command << ": " << answer.error();
        return nullptr;
    }
    EXPECT_TRUE(answer->ok) << command << ": " << answer->value;
    return answer->value;
}

// The search itself: each form a secret can take inside a longer text is found, and a text
// holding only part of it is not.
TEST(SecretHygiene, EachEncodedFormIsFoundInsideALongerText) {
    const std::vector<Secret> secrets = {{"key", PROVIDER_KEY}};
    struct Case {
        const char* name;
        std::string text;
        bool found;
    };
    const std::vector<Case> cases = {
        {"as it is", "key=" + PROVIDER_KEY + ";", true},
        {"URL-encoded", "a?k=" + testing_support::uri_component(PROVIDER_KEY) + "&b", true},
        {"URL-encoded, lower-case hex", "k=sk-ant-hyg%2f5e1c%2b9b7d%3d4a02f8", true},
        {"JSON-escaped solidus", R"({"k":"sk-ant-hyg\/5e1c+9b7d=4a02f8"})", true},
        {"base64 at offset 0", base64(PROVIDER_KEY + "!", false), true},
        {"base64 at offset 1", base64("a" + PROVIDER_KEY, false), true},
        {"base64 at offset 2", "==" + base64("ab" + PROVIDER_KEY + "cd", false), true},
        {"base64url at offset 1", base64("{" + PROVIDER_KEY + "}", true), true},
        {"a part only", PROVIDER_KEY.substr(0, PROVIDER_KEY.size() - 1), false},
        {"base64 of a part only", base64(PROVIDER_KEY.substr(1), false), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!findings(secrets, "text", c.text).empty(), c.found) << c.text;
    }
}

TEST(SecretHygiene, NoSecretReachesAFileAnOutputOrAFakeThatNeedNotHoldIt) {
    SKIP_OUTSIDE_KEYCHAIN_SESSION();
    if (auto taken = testing_support::fixed_port_taken(8920)) GTEST_SKIP() << *taken;
    TempHome home;
    TempDir scratch;
    testing_support::FakeIdp idp;
    idp.set_claims({{"userId", "user_01"}, {"firstName", "Ada"}});
    idp.set_user(json{{"id", "user_01"}, {"email", "ada@example.com"}});
    // Tokens that live less than the app's freshness margin: every later lookup of the token is a
    // refresh, so the API call and the page download each go through one.
    idp.set_lifetime(30s);
    testing_support::FakeApi api;
    api.script("POST", "/onboarding/provision", 200, R"({"organization":{"workOsOrganizationId":"org_1"}})");
    api.script("GET", "/hygiene/upload-token", 200, json{{"uploadToken", PROXIED_TOKEN}}.dump());
    api.script("GET", "/custom-context-pages/page_h", 200,
               json{{"signedDownloadUrl", api.signed_base() + "/pages/page_h?X-Signature=" + SIGNATURE}}.dump());
    api.put_page("page_h", "<html><body>Shared notes</body></html>");
    fakes::AnalyticsFake analytics;
    testing_support::CrashIngest ingest;
    // Where the restart looks for a managed git: nothing there, and no token may go there.
    testing_support::FakeApi downloads;
    testing_support::FakeSidecar sidecar;
    testing_support::install_claude_harness(home);
    const fs::path folder = home.root() / "Site";
    testing_support::write_file(folder / "index.md", "# Site\n");

    auto env = sidecar.env();
    const char* path = std::getenv("PATH");
    env["PATH"] = testing_support::tests_dir().string() + "/fakes/browser:" + (path ? path : "/usr/bin:/bin");
    env["FAKE_BROWSER_PAGE"] = (scratch.path() / "page.txt").string();
    env["TOLVANE_IDP_BASE"] = idp.base();
    env["TOLVANE_API_BASE"] = api.base();
    env["TOLVANE_DSN"] = ingest.dsn();
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    // Every line the app can write: a secret in a debug line is a leak too.
    env["TOLVANE_LOG"] = "debug";
    CapturedApp first(home, env, scratch.path(), "first");
    auto client = first->client();

    call(client, "analytics_init", {{"key", ANALYTICS_KEY}, {"host", analytics.host()}, {"version", "0.69.0"}});

    // The sign-in: a code for the verifier, then the provisioning refresh for the organization.
    ASSERT_TRUE(call(client, "start_tolvane_login", {{"source", "settings"}}).is_number());
    ASSERT_EQ(next_event(client, "tolvane-login-done"), true);
    ASSERT_GE(idp.request_bodies().size(), 2u);
    ASSERT_EQ(idp.request_bodies()[0]["grant_type"], "authorization_code");
    const auto provisions = api.requests_to("POST", "/onboarding/provision");
    ASSERT_EQ(provisions.size(), 1u);
    ASSERT_EQ(provisions[0].header("authorization").value_or("").rfind("Bearer ", 0), 0u);

    // A provider key stored, known, and read back for the chat's binding.
    call(client, "set_provider_credential",
         {{"access", "anthropic-api-key"}, {"fields", {{"ANTHROPIC_API_KEY", PROVIDER_KEY}}}});
    EXPECT_EQ(call(client, "has_provider_credential", {{"access", "anthropic-api-key"}}), true);
    call(client, "set_access_choice", {{"provider", "claude"}, {"access", "anthropic-api-key"}});
    call(client, "set_working_directory", {{"path", folder.string()}});
    const json created = call(client, "create_session", json::object());
    ASSERT_TRUE(created.contains("id")) << created;
    call(client, "switch_session", {{"sessionId", created["id"]}});
    const json init = call(client, "get_window_init", json::object());
    ASSERT_TRUE(init["active_conversation_id"].is_string()) << init;
    call(client, "send_chat_message",
         {{"conversationId", init["active_conversation_id"]}, {"message", "@fake hello"}, {"provider", "claude"}});
    for (bool closed = false; !closed;) {
        const json payload = next_event(client, "session-event");
        ASSERT_FALSE(payload.is_null());
        closed = payload.dump().find("turn_close") != std::string::npos;
    }

    // An API call through the proxy whose answer is a token for the window alone.
    const json proxied = call(client, "tolvane_api_fetch", {{"req", {{"path", "/hygiene/upload-token"}, {"method", "GET"}}}});
    EXPECT_EQ(proxied.value("status", 0), 200) << proxied;
    EXPECT_NE(proxied.value("body", "").find(PROXIED_TOKEN), std::string::npos) << proxied;

    // A shared page downloaded from its signed address.
    const json saved = call(client, "download_shared_page", {{"pageId", "page_h"}, {"slug", "notes"}});
    ASSERT_TRUE(saved.is_string()) << saved;
    EXPECT_EQ(testing_support::read_file(saved.get<std::string>()), "<html><body>Shared notes</body></html>");

    // An analytics batch of the signed-in user.
    call(client, "analytics_identify",
         {{"distinctId", "user_01"}, {"set", {{"email", "ada@example.com"}}}, {"setOnce", json::object()}});
    call(client, "analytics_capture", {{"event", "hygiene_checked"}, {"properties", {{"step", "last"}}}});
    EXPECT_TRUE(analytics.wait_for_events(2));
    first->terminate();

    // The restart finds the session in the keychain; its git setup, told to use only a managed git
    // that cannot be downloaded, sends a crash report.
    env["TOLVANE_GIT_MANAGED_ONLY"] = "1";
    env["TOLVANE_DOWNLOAD_BASE"] = downloads.base();
    CapturedApp second(home, env, scratch.path(), "second");
    auto again = second->client();
    EXPECT_EQ(call(again, "check_tolvane_auth", json::object()).value("userId", ""), "user_01");
    call(again, "sentry_set_user", {{"id", "user_01"}, {"email", "ada@example.com"}});
    EXPECT_TRUE(ingest.wait_for(1)) << "no crash report arrived";
    second->terminate();

    // Every token pair the provider issued: each refresh names the refresh token it spends, each
    // API request the access token it holds.
    const auto grants = idp.request_bodies();
    std::vector<Secret> secrets = {
        {"authorization code", grants[0].value("code", "")},
        {"code verifier", grants[0].value("code_verifier", "")},
        {"last access token", idp.last_access_token()},
        {"last refresh token", idp.refresh_token()},
    };
    int refreshes = 0;
    for (const auto& grant : grants)
        if (grant["grant_type"] == "refresh_token")
            secrets.push_back({"refresh token " + std::to_string(++refreshes), grant.value("refresh_token", "")});
    EXPECT_GE(refreshes, 3) << "the provisioning, the API call and the page download each refresh";
    for (const auto& request : api.requests()) {
        const std::string bearer = request.header("authorization").value_or("");
        if (bearer.rfind("Bearer ", 0) == 0) secrets.push_back({"access token sent to " + request.path, bearer.substr(7)});
    }
    secrets.insert(secrets.end(), {
        {"provider key", PROVIDER_KEY},
        {"proxied token", PROXIED_TOKEN},
        {"signed address signature", SIGNATURE},
        {"analytics key", ANALYTICS_KEY},
    });
    for (const auto& secret : secrets) ASSERT_GE(secret.value.size(), 16u) << secret.name;

    std::vector<std::string> found;
    const auto add = [&](const std::string& where, const std::string& text) {
        auto more = findings(secrets, where, text);
        found.insert(found.end(), more.begin(), more.end());
    };
    const auto files = everything_under(home.root());
    EXPECT_FALSE(files.empty());
    for (const auto& [where, text] : files) add(where, text);
    for (CapturedApp* run : {&first, &second}) {
        add("the app's standard output", run->out());
        add("the app's standard error", run->err());
    }
    EXPECT_FALSE(first.out().empty()) << "the log lines go to standard output";

    // The API gets the token in its Authorization header only.
    for (const auto& request : api.requests()) add("API request " + request.path, request_text(request, "authorization"));
    // The signed address carries its signature, and nothing else secret.
    bool fetched = false;
    for (auto request : api.signed_requests()) {
        if (request.path == "/pages/page_h" && request.query == "X-Signature=" + SIGNATURE) {
            request.query.clear();
            fetched = true;
        }
        add("signed-address request " + request.path, request_text(request, ""));
    }
    EXPECT_TRUE(fetched);
    EXPECT_FALSE(downloads.requests().empty()) << "the restart never looked for a managed git";
    for (const auto& request : downloads.requests()) add("download request " + request.path, request_text(request, ""));
    // The browser is shown the listener's answer page only.
    add("the sign-in page the browser was shown", testing_support::read_file(scratch.path() / "page.txt"));
    // The sidecar gets the provider key in the query's binding, and nothing else secret.
    bool bound = false;
    for (const auto& line : sidecar.record_lines()) {
        json command = json::parse(line, nullptr, false);
        if (command.is_object() && command.value("cmd", "") == "query" && command.contains("binding")) {
            bound = bound || command["binding"]["credential"] == json{{"ANTHROPIC_API_KEY", PROVIDER_KEY}};
            command["binding"].erase("credential");
            add("sidecar command query", command.dump());
        } else {
            add("sidecar command line", line);
        }
    }
    EXPECT_TRUE(bound) << "the chat's query never carried the stored key";
    // Its command line and environment path, as each start saw them.
    for (const auto& line : sidecar.start_lines()) add("sidecar start", line);
    // A batch names its project by the analytics key, and holds no other secret.
    for (json batch : analytics.batches()) {
        EXPECT_EQ(batch.value("api_key", ""), ANALYTICS_KEY);
        batch.erase("api_key");
        add("analytics batch", batch.dump());
    }
    for (const auto& envelope : ingest.envelopes())
        add("crash report " + envelope.type, envelope.header.dump() + "\n" + envelope.payload.dump() + "\n" + envelope.auth);

    std::string report;
    for (const auto& line : found) report += "\n  " + line;
    EXPECT_TRUE(found.empty()) << found.size() << " leak(s):" << report;
}

}  // namespace secret_hygiene_e2e_test
}  // namespace
