/*
 * Checks how manifest JSON becomes tools, versions and artifacts, how it is fetched over HTTP, and
 * which paths and artifacts of a version are accepted. The parsing, fetching and path tests are
 * tables: a row holds an input and the expected error text, and an empty text means success. The
 * fetch table runs a client with short limits against a loopback fake whose mode picks the answer,
 * then compares the result, the number of requests and the logged warnings. Many messages are
 * compared whole, so rewording one in the runtime fails a row here.
 */
#include "runtime/manifest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/download_fake.h"
#include "support/log_capture.h"

namespace {
namespace manifest_test {

using testing_support::DownloadFake;
using testing_support::ManifestMode;
using testing_support::ManifestVariant;

struct ParseCase {
    std::string name;
    std::string body;
    std::string error;  // empty: parses
};

// Leaves the error empty, which is what sends the row down the success branch of the loop.
ParseCase reads(std::string name, std::string body) { return {std::move(name), std::move(body), ""}; }
ParseCase refuses(std::string name, std::string body, std::string error) {
    return {std::move(name), std::move(body), std::move(error)};
}

// Unknown keys are ignored, even when repeated, while a known key repeated in a record is an
// error. The path in a message names the record for a missing or duplicate field, but the field
// itself for a wrong type: a missing `url` ends at /artifacts/p, a numeric layout ends at
// /versions/1/layout. Null counts as absent for the optional fields tried here, but not for env,
// which must be a map when given.
TEST(RuntimeManifest, ReadingFollowsTheTable) {
    const std::string artifact = R"({"url":"https://h/a.tgz","sha256":"ab"})";
    const std::vector<ParseCase> cases = {
        reads("unknown keys at every level",
              R"({"x":1,"tools":{"t":{"y":[1],"versions":{"1.0":{"z":{},"artifacts":{"p":{"url":"u","sha256":"s","w":null}}}},"source":{"kind":"npm","q":2}}}})"),
        reads("null optionals are absent",
              R"({"tools":{"t":{"delivery":null,"source":null,"versions":{"1.0":{"entrypoint":null,"layout":null,"minAppVersion":null}}}}})"),
        reads("a repeated unknown key in a record is ignored", R"({"tools":{"t":{"versions":{},"extra":1,"extra":2}}})"),
        reads("white space after the value", "{\"tools\":{}}\n \n"),
        refuses("no tools", R"({"other":{}})", "parse manifest: missing field `tools` at /"),
        refuses("a tool without versions", R"({"tools":{"t":{}}})", "parse manifest: missing field `versions` at /tools/t"),
        refuses("an artifact without url", R"({"tools":{"t":{"versions":{"1":{"artifacts":{"p":{"sha256":"s"}}}}}}})",
                "parse manifest: missing field `url` at /tools/t/versions/1/artifacts/p"),
        refuses("an artifact without sha256", R"({"tools":{"t":{"versions":{"1":{"artifacts":{"p":{"url":"u"}}}}}}})",
                "parse manifest: missing field `sha256` at /tools/t/versions/1/artifacts/p"),
        refuses("a key repeated in a version", R"({"tools":{"t":{"versions":{"1":{"layout":"tree","layout":"flat"}}}}})",
                "parse manifest: duplicate field `layout` at /tools/t/versions/1"),
        refuses("tools repeated at the top", R"({"tools":{},"tools":{}})", "parse manifest: duplicate field `tools` at /"),
        refuses("a key repeated in an artifact",
                R"({"tools":{"t":{"versions":{"1":{"artifacts":{"p":{"url":"u","url":"v","sha256":"s"}}}}}}})",
                "parse manifest: duplicate field `url` at /tools/t/versions/1/artifacts/p"),
        refuses("a wrong type", R"({"tools":{"t":{"versions":{"1":{"layout":3}}}}})",
                "parse manifest: invalid type: integer `3`, expected a string at /tools/t/versions/1/layout"),
        refuses("env given as null", R"({"tools":{"t":{"versions":{"1":{"env":null}}}}})",
                "parse manifest: invalid type: null, expected a map at /tools/t/versions/1/env"),
        refuses("a cut-off document", R"({"tools":{)", "parse manifest: "),
        refuses("not an object", R"([])", "parse manifest: invalid type: sequence, expected a record at /"),
    };
    // The ASSERT lines return from the whole test, so a document that parses when it should not
    // also stops the rows after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = runtime::parse_manifest(c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error());
        } else if (c.name == "a cut-off document") {
            ASSERT_FALSE(m.ok());
            EXPECT_TRUE(m.error().starts_with(c.error)) << m.error();
            EXPECT_NE(m.error().find("line 1"), std::string::npos) << m.error();
        } else {
            ASSERT_FALSE(m.ok());
            EXPECT_EQ(m.error(), c.error);
        }
    }
}

// Tools, versions, artifacts and env are maps keyed by free names, so a repeated key is accepted
// there and the later value wins, unlike a repeated field of a record. The input repeats the tool
// t, the env name Z and the artifact p to show this at three levels.
TEST(RuntimeManifest, MapsKeepTheLastValueAndEnvKeepsDocumentOrder) {
    auto m = runtime::parse_manifest(R"({"tools":{
        "t":{"versions":{"1":{}}},
        "t":{"delivery":"upstream","source":{"kind":"uv","package":"p","bin":"b"},"versions":{
            "2.0":{"minAppVersion":"0.1.0","layout":"tree","integrity":"sha512-x",
                   "entrypoint":{"unix":"bin/t","windows":"bin/t.exe"},
                   "env":{"Z":"z","A":"a","Z":"zz"},
                   "artifacts":{"p":{"url":"u1","sha256":"s1"},"p":{"url":"u2","sha256":"s2","sig":"g"}}}}}}})");
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_EQ(m->tools.size(), 1u);
    const auto& t = m->tools.at("t");
    EXPECT_EQ(t.delivery, "upstream");
    ASSERT_TRUE(t.source);
    EXPECT_EQ(t.source->kind, "uv");
    EXPECT_EQ(t.source->bin, "b");
    // The second t replaces the first as a whole. Were the two merged, version 1 of the first
    // would still be here.
    ASSERT_EQ(t.versions.count("1"), 0u);
    const auto& v = t.versions.at("2.0");
    EXPECT_EQ(v.min_app_version, "0.1.0");
    EXPECT_EQ(v.integrity, "sha512-x");
    ASSERT_TRUE(v.entrypoint);
    EXPECT_EQ(v.entrypoint->unix_path, "bin/t");
    EXPECT_EQ(v.entrypoint->windows_path, "bin/t.exe");
    // A repeated env name keeps its first position but takes its last value: Z=z, A=a, Z=zz reads
    // as Z=zz, A=a. A sorted map would put A first, so the order is compared as a list of pairs.
    const std::vector<std::pair<std::string, std::string>> env = {{"Z", "zz"}, {"A", "a"}};
    EXPECT_EQ(v.env, env);
    EXPECT_EQ(v.artifacts.at("p").url, "u2");
    EXPECT_EQ(v.artifacts.at("p").sig, "g");
}

// Ties the fake's manifest texts to the parser, so that other tests can use a variant by name and
// know how it reads.
TEST(RuntimeManifest, TheFakesVariantsReadAsTheirNamesSay) {
    DownloadFake fake;
    auto standard = runtime::parse_manifest(fake.manifest_text(ManifestVariant::standard));
    ASSERT_TRUE(standard.ok()) << standard.error();
    const auto& claude = standard->tools.at("claude-code").versions.at("1.0.0");
    EXPECT_TRUE(claude.artifacts.empty() == false);
    const std::vector<std::pair<std::string, std::string>> env = {{"CLAUDE_DATA", "share/data"}, {"ABS", "/usr/share"}};
    EXPECT_EQ(claude.env, env);
    // The same tool gives different versions to different apps: 0.69.0 gets 1.0.0, while 0.0.0-dev
    // gets 9.0.0. The development version is therefore not treated as merely the lowest number.
    EXPECT_EQ(runtime::select_version(standard->tools.at("claude-code"), "0.69.0"), "1.0.0");
    EXPECT_EQ(runtime::select_version(standard->tools.at("claude-code"), "0.0.0-dev"), "9.0.0");

    auto twice = runtime::parse_manifest(fake.manifest_text(ManifestVariant::tool_twice));
    ASSERT_TRUE(twice.ok()) << twice.error();
    EXPECT_EQ(runtime::select_version(twice->tools.at("llama-server"), "0.69.0"), testing_support::LLAMA_VERSION);

    auto no_tools = runtime::parse_manifest(fake.manifest_text(ManifestVariant::no_tools));
    ASSERT_FALSE(no_tools.ok());
    EXPECT_EQ(no_tools.error(), "parse manifest: missing field `tools` at /");
    // Only the start of the message is compared, which leaves the artifact's key at the end of the
    // path open.
    auto no_url = runtime::parse_manifest(fake.manifest_text(ManifestVariant::artifact_without_url));
    ASSERT_FALSE(no_url.ok());
    EXPECT_TRUE(no_url.error().starts_with("parse manifest: missing field `url` at /tools/claude-code/versions/1.0.0/artifacts/"))
        << no_url.error();
    auto repeated = runtime::parse_manifest(fake.manifest_text(ManifestVariant::repeated_key));
    ASSERT_FALSE(repeated.ok());
    EXPECT_EQ(repeated.error(), "parse manifest: duplicate field `layout` at /tools/claude-code/versions/1.0.0");
}

// A client whose limits keep the failing rows short. The whole-request limit of 700 ms is far
// below the stall limit of 5000 ms, so a silent server is cut off by the former. With one retry
// and a 50 ms pause, such a row takes about 1.45 seconds; raising the total above the stall limit
// would change which limit the row exercises.
runtime::HttpClient quick_client() {
    runtime::ClientLimits limits;
    limits.retry_pause = std::chrono::milliseconds(50);
    limits.manifest_total = std::chrono::milliseconds(700);
    limits.stall = std::chrono::milliseconds(5000);
    auto c = runtime::http_client(limits);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
}

// One answer of the fake and what the fetch must make of it. The retryable flag is compared only
// for failures and describes the last error, so it stays true after the single retry is used up,
// as in "503 twice".
struct FetchCase {
    std::string name;
    ManifestMode mode;
    std::string error;  // empty: succeeds; a text ending in "..." is a prefix
    bool retryable;
    std::size_t gets;
    bool warned;
};

// A 503, a body cut short and a timeout are tried a second time, since the next answer may differ.
// A 404, unreadable JSON and a body over the cap of 8388608 bytes (8 * 1024 * 1024) end after one
// request.
TEST(RuntimeManifest, FetchRetriesOnceOnlyWhatMayPass) {
    const std::vector<FetchCase> cases = {
        {"ok", ManifestMode::ok, "", false, 1, false},
        {"503 then 200", ManifestMode::unavailable_once, "", false, 2, true},
        {"503 twice", ManifestMode::unavailable_twice, "fetch manifest: HTTP 503 Service Unavailable", true, 2, true},
        {"404", ManifestMode::not_found, "fetch manifest: HTTP 404 Not Found", false, 1, false},
        {"incomplete JSON", ManifestMode::truncated_json, "parse manifest: ...", false, 1, false},
        {"cut short", ManifestMode::cut_short, "fetch manifest: GET http://127.0.0.1...", true, 2, true},
        {"stall past the whole-request limit", ManifestMode::stall, "fetch manifest: GET http://127.0.0.1...", true, 2, true},
        // A body past the cap stops there, and the same service is not asked twice.
        {"endless body", ManifestMode::endless, "fetch manifest: too large (over 8388608 bytes)", false, 1, false},
        {"declared length past the cap", ManifestMode::endless_declared, "fetch manifest: too large (over 8388608 bytes)",
         false, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each row starts the request count at zero and lets the "once" and "twice"
        // modes begin with their first answer.
        DownloadFake fake;
        fake.set_manifest_mode(c.mode);
        testing_support::LogCapture log(logging::Level::warn);
        auto m = runtime::fetch_manifest(quick_client(), fake.manifest_url());
        // Comes after the fetch has returned, so in the stall row it is the client's own limit
        // that ends the request and not the fake letting go.
        fake.release_stalls();
        EXPECT_EQ(fake.manifest_gets(), c.gets);
        // Counts the lines instead of looking for one, so a second retry warning would fail the
        // row too.
        std::size_t warnings = 0;
        for (const auto& line : log.messages()) {
            if (line.ends_with("; retrying once")) ++warnings;
        }
        EXPECT_EQ(warnings, c.warned ? 1u : 0u);
        if (c.error.empty()) {
            ASSERT_TRUE(m.ok()) << m.error().message;
            EXPECT_TRUE(m->tools.count("claude-code"));
            // The only row that succeeds after a warning is "503 then 200", which is why the 503
            // text can be fixed here.
            if (c.warned) {
                EXPECT_TRUE(log.contains("fetch manifest: HTTP 503 Service Unavailable; retrying once"));
            }
            continue;
        }
        ASSERT_FALSE(m.ok());
        // Drops the three dots and compares the rest as a prefix: "parse manifest: ..." asks for a
        // message that starts with "parse manifest: ".
        if (c.error.ends_with("...")) {
            EXPECT_TRUE(m.error().message.starts_with(c.error.substr(0, c.error.size() - 3))) << m.error().message;
        } else {
            EXPECT_EQ(m.error().message, c.error);
        }
        EXPECT_EQ(m.error().retryable, c.retryable);
    }
}

// The message names the scheme and host but not the path. The .invalid domain is reserved and
// never resolves, so the expected text can come only from the address check and not from a failed
// connection.
TEST(RuntimeManifest, AnAddressOtherThanHttpsOrLoopbackIsRefusedWithoutRetry) {
    auto m = runtime::fetch_manifest_once(quick_client(), "http://example.invalid/runtimes/providers.json");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message,
              "fetch manifest: GET http://example.invalid: address refused: neither https nor http to this machine");
    EXPECT_FALSE(m.error().retryable);
}

struct PathCase {
    std::string name;
    std::optional<std::string> entry;
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;
};

// The entrypoint must be relative and must not climb out: bin/../../x goes into bin, back to the
// install folder, then above it. Of the env values, those under names starting with LD_ are held
// to the same rule, because the dynamic loader reads such variables; ABS=/usr/share and A=/x pass.
// Two dots count only as a whole path part, so bin/..t and lib/a..b are accepted.
TEST(RuntimeManifest, PathsThatLeaveTheInstallFolderAreRefused) {
    const std::vector<PathCase> cases = {
        {"plain", "bin/t", {{"CLAUDE_DATA", "share/data"}, {"ABS", "/usr/share"}}, ""},
        {"LD_ relative inside", "bin/t", {{"LD_LIBRARY_PATH", "lib"}}, ""},
        {"dots inside a name", "bin/..t", {{"LD_X", "lib/a..b"}}, ""},
        {"no entrypoint", std::nullopt, {}, "t: manifest has no entrypoint for this OS"},
        {"absolute entrypoint", "/usr/bin/true", {}, "t: manifest entrypoint leaves the install folder"},
        {"dot-dot entrypoint", "../outside/bin/x", {}, "t: manifest entrypoint leaves the install folder"},
        {"inner dot-dot", "bin/../../x", {}, "t: manifest entrypoint leaves the install folder"},
        {"LD_PRELOAD absolute", "bin/t", {{"LD_PRELOAD", "/tmp/evil.so"}}, "t: manifest env LD_PRELOAD leaves the install folder"},
        {"LD_ dot-dot", "bin/t", {{"A", "/x"}, {"LD_LIBRARY_PATH", "lib/../../lib"}},
         "t: manifest env LD_LIBRARY_PATH leaves the install folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::ToolVersion v;
        // The first field is the Unix path and the second the Windows one. A row without an entry
        // leaves the entrypoint unset altogether.
        if (c.entry) v.entrypoint = runtime::Entrypoint{c.entry, std::nullopt};
        v.env = c.env;
        auto checked = runtime::check_archive_paths("t", v);
        if (c.error.empty()) {
            EXPECT_TRUE(checked.ok()) << checked.error();
        } else {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
    // An entrypoint that is present but has only the Windows path gives the same error as none at
    // all. This expects the tests to run on a Unix system.
    runtime::ToolVersion windows_only;
    windows_only.entrypoint = runtime::Entrypoint{std::nullopt, "bin/t.exe"};
    EXPECT_EQ(runtime::check_archive_paths("t", windows_only).error(), "t: manifest has no entrypoint for this OS");
}

// The target is passed in, so the result does not depend on the machine running the test. A lone
// artifact for another target is not used as a fallback.
TEST(RuntimeManifest, TheArtifactIsTheTargetsOwn) {
    runtime::ToolVersion v;
    v.artifacts["x86_64-apple-darwin"] = runtime::Artifact{"u", "s", std::nullopt};
    EXPECT_EQ(runtime::artifact_for("t", v, "x86_64-apple-darwin")->url, "u");
    auto missing = runtime::artifact_for("t", v, "x86_64-unknown-linux-gnu");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "t: no artifact for x86_64-unknown-linux-gnu");
}

}  // namespace manifest_test
}  // namespace
