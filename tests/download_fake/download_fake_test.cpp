// The fake download service, its signer, archives, npm registry, fake uv and resources, checked
// against the real programs they stand in for or feed: minisign, tar, npm, gzip and node.
#include "fakes/download_fake.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "bindings/bindings.h"
#include "fakes/test_archives.h"
#include "http/http.h"
#include "process/process.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/installer_resources.h"
#include "support/temp_home.h"

namespace {
namespace download_fake_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::DownloadFake;
using testing_support::MinisignKey;
using testing_support::SignatureKind;

// Throws when the program could not be run within 120 s, which ends the calling test as failed. A
// program that ran and exited with an error is still returned, since several tests expect exactly
// that and read its status and standard error.
process::Output run_program(std::vector<std::string> argv, std::map<std::string, std::string> env_set = {},
                            std::optional<fs::path> cwd = std::nullopt) {
    auto out = process::run({.argv = std::move(argv), .env_set = std::move(env_set), .cwd = cwd}, 120s);
    if (!out) throw std::runtime_error(out.error());
    return *out;
}

// Only a failed transfer gives an empty result. An HTTP error status such as 404 or 503 is an
// ordinary answer, so tests check the result first and the status after it. The limit covers the
// whole request, which lets a test give up early on an answer that is being held back.
tolvane::Result<http::Response> get(const std::string& url, std::chrono::milliseconds total = 10s) {
    return http::request({.url = url, .total_timeout = total});
}

std::string decode_b64(const std::string& text) {
    // Four base64 characters give at most three bytes, so a buffer as long as the text is large
    // enough. Newlines are skipped, and because no end pointer is passed, libsodium rejects text
    // with anything left over after the base64. The real length arrives in size, and the buffer is
    // cut to it.
    std::string out(text.size(), '\0');
    std::size_t size = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\n",
                          &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        throw std::runtime_error("not base64: " + text);
    out.resize(size);
    return out;
}

// Lines count from 0 and come back without their newline: for "a\nb\n" and n = 1, start becomes 2,
// the next newline is at 3, and the result is "b". The text must hold at least n newlines, because
// a failed find plus one wraps to 0 and would start again at the first line. A last line without a
// newline works, since substr stops at the end.
std::string line_of(const std::string& text, std::size_t n) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

// --- the signer against the real minisign ---------------------------------------------------

TEST(DownloadFakeSigner, MinisignVerifiesExactlyTheSignaturesMeantToVerify) {
    testing_support::TempDir dir;
    const MinisignKey key = MinisignKey::generate();
    // A second key pair with its own key number, passed to the signer in every case and expected
    // as the signer in the "other key" case.
    const MinisignKey other = MinisignKey::generate();
    const std::string data = testing_support::tool_archive("claude-code", "claude", "1.0.0");
    testing_support::write_file(dir.path() / "artifact", data);
    struct Case {
        const char* name;
        SignatureKind kind;
        bool prehashed_only;  // -H: refuse legacy signatures, as the installer does
        bool verifies;
    };
    // Both kinds verify without -H, and -H turns away the legacy one alone. The last two cases
    // must fail even without -H, so their refusal comes from the wrong key or the changed comment
    // and not from the signature format.
    const Case cases[] = {
        {"prehashed", SignatureKind::prehashed, false, true},
        {"prehashed with -H", SignatureKind::prehashed, true, true},
        {"legacy", SignatureKind::legacy, false, true},
        {"legacy with -H", SignatureKind::legacy, true, false},
        {"other key", SignatureKind::other_key, false, false},
        {"altered trusted comment", SignatureKind::altered_comment, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sig = testing_support::signature_file(key, data, c.kind, &other);
        // Each case overwrites the same signature file; minisign finds it by adding .minisig to
        // the name given with -m.
        testing_support::write_file(dir.path() / "artifact.minisig", sig);
        std::vector<std::string> argv = {"minisign", "-V", "-P", key.public_key_line(), "-m",
                                         (dir.path() / "artifact").string()};
        if (c.prehashed_only) argv.push_back("-H");
        const auto out = run_program(argv);
        EXPECT_EQ(out.status.success(), c.verifies) << out.out << out.err;
        // The trusted comment is looked for only where verification should succeed, as minisign
        // prints it after accepting the signature.
        if (c.verifies) {
            EXPECT_NE(out.out.find("Trusted comment: " + std::string(testing_support::DEFAULT_TRUSTED_COMMENT)),
                      std::string::npos)
                << out.out;
        }
        // The algorithm and key number as minisign reads them.
        const std::string line = decode_b64(line_of(sig, 1));
        ASSERT_EQ(line.size(), 74u);
        // The case of the second letter is the whole difference: "Ed" marks a signature over the
        // file itself, "ED" one over its BLAKE2b hash. The other-key and altered-comment cases are
        // expected to be prehashed too.
        EXPECT_EQ(line.substr(0, 2), c.kind == SignatureKind::legacy ? "Ed" : "ED");
        const MinisignKey& signer = c.kind == SignatureKind::other_key ? other : key;
        // The key number is raw binary, so the length 8 is given explicitly; without it the string
        // would end at the first zero byte.
        EXPECT_EQ(line.substr(2, 8), std::string(reinterpret_cast<const char*>(signer.id.data()), 8));
    }
}

TEST(DownloadFakeSigner, MinisignSignsWithTheSecretKeyFileAndTheKeyFilesAreMinisigns) {
    testing_support::TempDir dir;
    // The reverse of the test above: here minisign does the signing, so the secret key file has to
    // be one it can load, and the public key files must match what it signed with.
    const MinisignKey key = MinisignKey::generate();
    const fs::path data = dir.path() / "data.bin";
    testing_support::write_file(data, "bytes signed by the real minisign\n");
    testing_support::write_file(dir.path() / "key.sec", key.secret_key_file());
    testing_support::write_file(dir.path() / "key.pub", key.public_key_file());

    // With no output name given, minisign writes the signature beside the data as
    // data.bin.minisig, which is read back below.
    const auto signed_out = run_program({"minisign", "-S", "-s", (dir.path() / "key.sec").string(), "-m",
                                         data.string(), "-t", "signed by minisign"});
    ASSERT_TRUE(signed_out.status.success()) << signed_out.out << signed_out.err;
    const std::string sig = testing_support::read_file(dir.path() / "data.bin.minisig");
    // The first ten bytes are the algorithm and the key number, which shows that minisign took the
    // number from the secret key file and signed in the prehashed form.
    EXPECT_EQ(decode_b64(line_of(sig, 1)).substr(0, 10),
              "ED" + std::string(reinterpret_cast<const char*>(key.id.data()), 8));
    EXPECT_EQ(line_of(sig, 2), "trusted comment: signed by minisign");

    // Verified with the public key file, and with the key line the updater form carries.
    const auto by_file = run_program({"minisign", "-V", "-H", "-p", (dir.path() / "key.pub").string(), "-m",
                                      data.string()});
    EXPECT_TRUE(by_file.status.success()) << by_file.out << by_file.err;
    const std::string b64 = key.public_key_b64();
    EXPECT_EQ(b64.size(), 152u);
    EXPECT_EQ(decode_b64(b64), key.public_key_file());
    EXPECT_EQ(key.public_key_file(),
              "untrusted comment: minisign public key " + key.id_hex() + "\n" + key.public_key_line() + "\n");
    const auto by_line = run_program({"minisign", "-V", "-P", line_of(decode_b64(b64), 1), "-m", data.string()});
    EXPECT_TRUE(by_line.status.success()) << by_line.out << by_line.err;
}

// --- the manifest ------------------------------------------------------------------------

TEST(DownloadFakeManifest, EachModeAnswersItsSequence) {
    DownloadFake fake;
    // Kept as the reference body for the modes that end in a normal answer, and for the released
    // stall at the end.
    const std::string standard = fake.manifest_text();
    struct Case {
        const char* name;
        testing_support::ManifestMode mode;
        std::vector<int> statuses;  // of three requests in a row; 0: the transfer fails
        std::string body_of_last;
    };
    using testing_support::ManifestMode;
    const Case cases[] = {
        {"ok", ManifestMode::ok, {200, 200, 200}, standard},
        {"503 once", ManifestMode::unavailable_once, {503, 200, 200}, standard},
        {"503 twice", ManifestMode::unavailable_twice, {503, 503, 200}, standard},
        {"404", ManifestMode::not_found, {404, 404, 404}, "Not Found\n"},
        {"cut short", ManifestMode::cut_short, {0, 0, 0}, ""},
        {"incomplete JSON", ManifestMode::truncated_json, {200, 200, 200}, "{\"tools\":{"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.set_manifest_mode(c.mode);
        // The same fake serves all the cases and its counter keeps growing, so each case measures
        // the difference from here.
        const std::size_t before = fake.manifest_gets();
        std::string last;
        // The order matters: in "503 twice" the first two requests get 503 and the third gets 200
        // with the standard document. Setting the mode again for the next case starts a new
        // sequence.
        for (int expected : c.statuses) {
            auto answer = get(fake.manifest_url());
            if (expected == 0) {
                // The message is evaluated only when the expectation fails, that is when there is
                // an answer, so reading its status there is valid.
                EXPECT_FALSE(answer) << "status " << answer->status;
                continue;
            }
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(answer->status, expected);
            last = answer->body;
        }
        // A body is stored only after a completed transfer. For "cut short" nothing is stored and
        // the expected text is empty, whereas "incomplete JSON" is a complete transfer with status
        // 200 whose text stops early.
        EXPECT_EQ(last, c.body_of_last);
        // Requests whose transfer failed count as well, so the total is three in each case. This
        // also shows that the client does not retry by itself, which would shift the sequences
        // above.
        EXPECT_EQ(fake.manifest_gets() - before, 3u);
    }

    // A stall holds the answer back until released.
    fake.set_manifest_mode(ManifestMode::stall);
    // The client gives up after 300 ms, yet the fake has seen the request, so the wait on the next
    // line succeeds at once or soon after.
    EXPECT_FALSE(get(fake.manifest_url(), 300ms));
    EXPECT_TRUE(fake.wait_for_stall(1s));
    // The request runs on its own thread because this one has to do the releasing. The pause below
    // gives it time to reach the fake before the release.
    auto later = std::async(std::launch::async, [&] { return get(fake.manifest_url()); });
    std::this_thread::sleep_for(100ms);
    fake.release_stalls();
    auto released = later.get();
    ASSERT_TRUE(released) << released.error();
    EXPECT_EQ(released->status, 200);
    EXPECT_EQ(released->body, standard);
}

TEST(DownloadFakeManifest, TheStandardDocumentServesEveryArtifactItNames) {
    DownloadFake fake;
    const auto doc = nlohmann::json::parse(fake.manifest_text());
    // The platform key under which the manifest lists artifacts for the machine this test was
    // built for.
    const std::string target(bindings::build_target());
    EXPECT_TRUE(doc.contains("schemaVersion"));  // unknown keys at the top
    std::size_t archives = 0;
    for (const auto& [tool, entry] : doc["tools"].items()) {
        SCOPED_TRACE(tool);
        EXPECT_TRUE(entry.contains("homepage"));
        for (const auto& [version, record] : entry["versions"].items()) {
            EXPECT_TRUE(record.contains("releaseNotes"));
            // Upstream tools are installed by npm or uv from their source entry and have no
            // archive to fetch here. value() supplies an empty string for entries that have no
            // delivery key.
            if (entry.value("delivery", "") == "upstream") continue;
            EXPECT_TRUE(record["artifacts"].contains("x86_64-apple-darwin"));
            // Leaves before the lookup below: on a const JSON object, operator[] with a missing
            // key is undefined, so the target's presence has to be settled first.
            if (tool == "darwin-only-tool") {
                EXPECT_FALSE(record["artifacts"].contains(target));
                continue;
            }
            const auto& artifact = record["artifacts"][target];
            // The oversized tool is the one artifact that states no size.
            EXPECT_EQ(artifact.contains("size"), tool != "oversized-tool");
            // An endless answer is read only up to a small cap.
            const auto endless = [](const std::string& url) {
                // The cap is 2^20 bytes, 1 MiB. Passing it ends the transfer with an error, which
                // is the only way a request for an endless body can finish before its time limit.
                auto cut = http::request({.url = url, .max_body_bytes = std::size_t(1) << 20});
                // A failed ASSERT here leaves only the lambda; the loop over the tools goes on and
                // the test is still marked as failed.
                ASSERT_FALSE(cut);
                EXPECT_TRUE(cut.error().ends_with(": too large")) << cut.error();
            };
            if (tool == "endless-tool" || tool == "oversized-tool") {
                endless(artifact["url"]);
                ++archives;
                continue;
            }
            auto bytes = get(artifact["url"]);
            ASSERT_TRUE(bytes) << bytes.error();
            ASSERT_EQ(bytes->status, 200);
            EXPECT_EQ(bytes->body, fake.artifact_bytes(tool, version));
            // Computed from the bytes that came over the connection, so the digest in the manifest
            // is held against what a client would really receive.
            const std::string actual = testing_support::sha256_hex(bytes->body);
            std::string written = artifact["sha256"];
            if (tool == "bad-sha-tool") {
                EXPECT_EQ(written, testing_support::BAD_SHA256);
            } else if (tool == "upper-sha-tool") {
                std::string up = actual;
                // The cast to unsigned char is required because toupper is undefined for negative
                // values, which a plain char may hold.
                for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                // The digest itself is right but written in capitals, with two spaces before it
                // and a newline after it, so it matches only once trimmed and compared without
                // regard to case.
                EXPECT_EQ(written, "  " + up + "\n");
            } else {
                EXPECT_EQ(written, actual);
            }
            if (tool == "unsigned-tool") {
                EXPECT_FALSE(artifact.contains("sig"));
            } else if (tool == "endless-sig-tool") {
                endless(artifact["sig"]);
            } else {
                auto sig = get(artifact["sig"]);
                ASSERT_TRUE(sig);
                // The HTML case answers 404 with a web page as its body, so a client that ignored
                // the status would take the page for a signature.
                EXPECT_EQ(sig->status, tool == "html-sig-tool" ? 404 : 200);
                if (tool == "html-sig-tool") {
                    EXPECT_EQ(sig->body.rfind("<!DOCTYPE html>", 0), 0u);
                } else {
                    ASSERT_EQ(sig->body.back(), '\n');
                    const std::string file = decode_b64(sig->body.substr(0, sig->body.size() - 1));
                    EXPECT_EQ(file.rfind("untrusted comment: ", 0), 0u) << file;
                    // The altered file has a tab and another file name added after the default
                    // comment. The rest of the line is unchanged, so only a check of the signature
                    // over the comment can tell them apart.
                    EXPECT_EQ(line_of(file, 2), "trusted comment: " + std::string(testing_support::DEFAULT_TRUSTED_COMMENT) +
                                                    (tool == "altered-comment-tool" ? "\tfile:another.tar.gz" : ""));
                }
            }
            ++archives;
        }
    }
    // Counts versions with an artifact for this target, not tools, and includes the endless and
    // oversized ones; upstream and darwin-only entries were skipped. It guards against a loop that
    // silently checks nothing, and must be changed whenever such a version is added or removed.
    EXPECT_EQ(archives, 25u);
    // The entries the tests rely on, as written.
    const std::string text = fake.manifest_text();
    // Searched in the raw text because the order of the keys is part of the check: nlohmann::json
    // sorts object keys, so after parsing ABS would come before CLAUDE_DATA.
    EXPECT_NE(text.find("\"env\":{\"CLAUDE_DATA\":\"share/data\",\"ABS\":\"/usr/share\"}"), std::string::npos);
    const auto& claude = doc["tools"]["claude-code"]["versions"];
    EXPECT_EQ(claude["1.0.0"]["minAppVersion"], "0.1.0");
    EXPECT_EQ(claude["9.0.0"]["minAppVersion"], "99.0.0");
    EXPECT_EQ(claude["1.0.0"]["entrypoint"]["unix"], "bin/claude");
    EXPECT_FALSE(doc["tools"]["noentry-tool"]["versions"]["1.0.0"].contains("entrypoint"));
    EXPECT_EQ(doc["tools"]["gemini"]["source"], (nlohmann::json{{"kind", "uv"}, {"package", "gemini"}, {"bin", "gemini"}}));
    EXPECT_FALSE(doc["tools"]["nokind-tool"]["source"].contains("kind"));
    EXPECT_EQ(doc["tools"]["pip-tool"]["source"]["kind"], "pip");
    EXPECT_EQ(doc["tools"]["codex"]["versions"]["0.5.0"]["integrity"].get<std::string>().rfind("sha512-", 0), 0u);
}

TEST(DownloadFakeManifest, VariantsChangeOnlyWhatTheyName) {
    DownloadFake fake;
    using testing_support::ManifestVariant;
    const auto standard = nlohmann::json::parse(fake.manifest_text());

    EXPECT_FALSE(nlohmann::json::parse(fake.manifest_text(ManifestVariant::no_tools)).contains("tools"));

    auto without_url = nlohmann::json::parse(fake.manifest_text(ManifestVariant::artifact_without_url));
    for (const auto& [platform, artifact] : without_url["tools"]["claude-code"]["versions"]["1.0.0"]["artifacts"].items())
        EXPECT_FALSE(artifact.contains("url")) << platform;
    // Puts the standard artifacts back, so that comparing the whole documents proves nothing
    // besides the removed addresses was changed.
    without_url["tools"]["claude-code"]["versions"]["1.0.0"]["artifacts"] =
        standard["tools"]["claude-code"]["versions"]["1.0.0"]["artifacts"];
    EXPECT_EQ(without_url, standard);

    // Checked as text, since parsing keeps a single value for a repeated key and would hide the
    // repetition.
    const std::string repeated = fake.manifest_text(ManifestVariant::repeated_key);
    const auto claude_at = repeated.find("\"claude-code\":");
    const auto twice = repeated.find("\"layout\":\"tree\",\"layout\":\"tree\"");
    // Must stop the test when nothing is found: npos is the largest value and would pass the
    // comparison on the next line.
    ASSERT_NE(twice, std::string::npos);
    EXPECT_GT(twice, claude_at);
    // Together with the line above, this places the repeated key after the start of claude-code
    // and before its 9.0.0 version, so it lies inside that tool's entry.
    EXPECT_LT(twice, repeated.find("\"9.0.0\":", claude_at));

    const std::string tool_twice = fake.manifest_text(ManifestVariant::tool_twice);
    const auto first = tool_twice.find("\"llama-server\":");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(tool_twice.find("\"llama-server\":", first + 1), std::string::npos);
    EXPECT_NE(tool_twice.find("\"0.1.0\""), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(tool_twice), standard);  // the later entry wins

    auto fails = nlohmann::json::parse(fake.manifest_text(ManifestVariant::gemini_update_fails));
    // The fake uv exits with 1 for the package named "fails", so pointing gemini at it makes the
    // install step fail while the manifest remains valid.
    EXPECT_EQ(fails["tools"]["gemini"]["source"]["package"], "fails");
    EXPECT_TRUE(fails["tools"]["gemini"]["versions"].contains("0.2.0"));
    EXPECT_TRUE(fails["tools"]["gemini"]["versions"].contains("0.3.0"));

    fake.set_manifest(ManifestVariant::no_tools);
    auto served = get(fake.manifest_url());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, fake.manifest_text(ManifestVariant::no_tools));
}

// --- artifacts ---------------------------------------------------------------------------

TEST(DownloadFakeArtifacts, EachModeDeliversAsDescribed) {
    DownloadFake fake;
    using testing_support::ArtifactMode;
    const std::string url = fake.base() + DownloadFake::artifact_path("llama-server", testing_support::LLAMA_VERSION);
    const std::string bytes = fake.artifact_bytes("llama-server", testing_support::LLAMA_VERSION);
    // An empty artifact would make the body comparisons below pass without proving anything.
    ASSERT_FALSE(bytes.empty());

    auto ok = get(url);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, bytes);
    EXPECT_EQ(ok->headers["content-length"], std::to_string(bytes.size()));

    // A mode stays set until the next call replaces it, so each block below sets its own before
    // making its request.
    fake.set_artifact_mode("llama-server", testing_support::LLAMA_VERSION, ArtifactMode::no_length);
    auto chunked = get(url);
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->body, bytes);
    // Without a length the server has to mark the end of the body by chunked encoding, so a client
    // cannot know the total in advance.
    EXPECT_FALSE(chunked->headers.contains("content-length"));
    EXPECT_EQ(chunked->headers["transfer-encoding"], "chunked");

    fake.set_artifact_mode("llama-server", testing_support::LLAMA_VERSION, ArtifactMode::not_found);
    auto missing = get(url);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    fake.set_artifact_mode("llama-server", testing_support::LLAMA_VERSION, ArtifactMode::cut_short);
    // A body that ends early has to surface as a failed transfer, not as a shorter file with
    // status 200.
    EXPECT_FALSE(get(url));

    fake.set_artifact_mode("llama-server", testing_support::LLAMA_VERSION, ArtifactMode::stall);
    // No request has been held yet, so this short wait must time out. That makes the successful
    // wait below evidence of the new request alone.
    EXPECT_FALSE(fake.wait_for_stall(10ms));
    // If an ASSERT below leaves the test early, the future's destructor waits for the request to
    // end, at most its 10 s limit. The fake is declared earlier and therefore destroyed later, so
    // the thread never uses a dead one.
    auto stalled = std::async(std::launch::async, [&] { return get(url); });
    ASSERT_TRUE(fake.wait_for_stall(5s));
    // The request has reached the fake and is still unanswered 200 ms later, which shows that it
    // is held and not merely slow to arrive.
    EXPECT_EQ(stalled.wait_for(200ms), std::future_status::timeout);
    fake.release_stalls();
    auto finished = stalled.get();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->body, bytes);

    // One request for each of the five modes tried: normal, no length, 404, cut short and stalled.
    // The failed ones count as well, and as all went to one path both counters agree.
    EXPECT_EQ(fake.gets(DownloadFake::artifact_path("llama-server", testing_support::LLAMA_VERSION)), 5u);
    EXPECT_EQ(fake.artifact_gets(), 5u);
    const auto log = fake.requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().method, "GET");
}

TEST(DownloadFakeArchives, TarUnpacksToolsGitAndListsTheHostileEntriesInOrder) {
    testing_support::TempDir dir;
    testing_support::write_file(dir.path() / "tool.tar.gz", testing_support::tool_archive("claude-code", "claude", "1.0.0"));
    testing_support::write_file(dir.path() / "git.tar.gz", testing_support::git_archive());
    fs::create_directories(dir.path() / "tool");
    fs::create_directories(dir.path() / "git");
    ASSERT_TRUE(run_program({"tar", "-xzf", (dir.path() / "tool.tar.gz").string(), "-C", (dir.path() / "tool").string()})
                    .status.success());
    ASSERT_TRUE(run_program({"tar", "-xzf", (dir.path() / "git.tar.gz").string(), "-C", (dir.path() / "git").string()})
                    .status.success());

    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "tool/bin/claude").c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits along with the permissions, so
    // equality with 0755 also shows that none of the three is set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(run_program({(dir.path() / "tool/bin/claude").string()}).out, "claude-code 1.0.0\n");
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "tool/share/data/README"));
    const auto git = run_program({(dir.path() / "git/bin/git").string(), "--version"});
    EXPECT_EQ(git.out.rfind("git version ", 0), 0u) << git.out << git.err;

    // The symlink and the absolute entry point into this test's own temporary folder, so even a
    // tool that followed them would write nowhere else.
    const fs::path outside = dir.path() / "outside";
    testing_support::write_file(dir.path() / "hostile.tar.gz", testing_support::hostile_archive(outside));
    // The archive is only listed (-t), never unpacked.
    const auto listing = run_program({"tar", "-tvzf", (dir.path() / "hostile.tar.gz").string()});
    ASSERT_TRUE(listing.status.success()) << listing.err;
    std::vector<std::string> lines;
    std::stringstream in(listing.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 7u) << listing.out;
    // The order is part of the check: lib must come as a symlink before lib/victim, so that an
    // unpacker which follows the link would write victim into the outside folder. In the modes, an
    // s in place of the owner's x means setuid, and in place of the group's x setgid.
    const std::pair<std::string, std::string> expected[] = {
        {"drwxr-xr-x", " bin/"},
        {"-rwsr-xr-x", " bin/hostile"},
        {"-rwxr-sr-x", " bin/setgid"},
        {"lrwxrwxrwx", " lib -> " + outside.string()},
        {"-rw-r--r--", " lib/victim"},
        {"-rw-r--r--", " ../escape"},
        {"-rw-r--r--", " " + (outside / "absolute-victim").string()},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(lines[i].substr(0, 10), expected[i].first);
        // Owner, size and date vary between machines, so only the end of the line is compared. The
        // leading space in each expected name stops a longer path from matching, as "x/bin/" would
        // match "bin/".
        EXPECT_TRUE(lines[i].ends_with(expected[i].second));
    }
}

// --- npm, uv and the resources --------------------------------------------------------------

TEST(DownloadFakeNpm, NpmInstallsTheFakePackagesAndFailsTheMissingOne) {
    DownloadFake fake;
    testing_support::TempHome home;
    // npm reads npm_config_ variables as settings, so packages are asked for at the fake registry.
    // HOME points to a temporary folder, which keeps the user's own npm settings and cache out of
    // the test.
    const std::map<std::string, std::string> env = {{"npm_config_registry", fake.npm_registry()},
                                                    {"npm_config_update_notifier", "false"},
                                                    {"HOME", home.home().string()}};
    // With -g and --prefix, npm links a package's commands into bin under the prefix. Each install
    // gets its own prefix so that the results cannot mix.
    const auto install = [&](const std::string& spec, const fs::path& prefix) {
        return run_program({"npm", "install", "-g", spec, "--prefix", prefix.string(), "--no-audit", "--no-fund",
                            "--loglevel=error"},
                           env);
    };
    const fs::path codex = home.root() / "codex";
    const auto codex_out = install("fake-codex@0.5.0", codex);
    ASSERT_TRUE(codex_out.status.success()) << codex_out.err;
    EXPECT_EQ(run_program({"node", (codex / "bin/codex").string()}).out, "fake-codex 0.5.0\n");

    const fs::path native = home.root() / "native";
    const auto native_out = install("fake-native@1.0.0", native);
    ASSERT_TRUE(native_out.status.success()) << native_out.err;
    // The first four bytes of an ELF file, showing that the command is a native program and not a
    // script. The literal is split because a hex escape takes as many hex digits as follow, and
    // the E of ELF would otherwise be read as part of it.
    EXPECT_EQ(testing_support::read_file(native / "bin/fake-native").substr(0, 4), "\x7f" "ELF");
    EXPECT_TRUE(run_program({(native / "bin/fake-native").string()}).status.success());

    const auto missing = install("fake-missing@1.0.0", home.root() / "missing");
    EXPECT_FALSE(missing.status.success());
    EXPECT_NE(missing.err.find("404"), std::string::npos) << missing.err;
    // Exactly one request shows that npm treats the 404 as final and does not retry. For the
    // package that exists only a minimum is checked, as npm may ask for its document again.
    EXPECT_EQ(fake.gets("/npm/fake-missing"), 1u);
    EXPECT_GE(fake.gets("/npm/fake-codex"), 1u);
}

TEST(DownloadFakeUv, AcceptsOnlyTheInstallCallAndLogsEveryCall) {
    testing_support::TempDir dir;
    const fs::path install = dir.path() / "install";
    const fs::path log = dir.path() / "uv.log";
    // The complete set that the fake uv accepts. Cases change single entries of a copy, and PATH
    // is fixed so that the logged value can be compared exactly.
    const std::map<std::string, std::string> uv_env = {
        {"UV_TOOL_DIR", (install / "tools").string()},       {"UV_TOOL_BIN_DIR", (install / "bin").string()},
        {"UV_PYTHON_INSTALL_DIR", (install / "python").string()}, {"UV_CACHE_DIR", (install / ".cache").string()},
        {"UV_PYTHON_PREFERENCE", "only-managed"},              {"FAKE_UV_LOG", log.string()},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    const std::string uv = testing_support::fake_uv_script().string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env_change;
        int code;
        std::string err_starts;  // standard error begins with this
    };
    // Exit code 1 stands for a package that cannot be installed, 2 for a call made wrongly. The
    // fake checks its arguments and its environment, and an empty UV_CACHE_DIR counts as not set.
    const Case cases[] = {
        {"installs", {"tool", "install", "--force", "gemini==0.2.0"}, {}, 0, ""},
        {"fails", {"tool", "install", "--force", "fails==0.3.0"}, {}, 1, "error: Because fails==0.3.0"},
        {"no --force", {"tool", "install", "gemini==0.2.0"}, {}, 2, "fake-uv: expected"},
        {"no version", {"tool", "install", "--force", "gemini"}, {}, 2, "fake-uv: expected <package>==<version>"},
        {"wrong preference", {"tool", "install", "--force", "gemini==0.2.0"}, {{"UV_PYTHON_PREFERENCE", "system"}}, 2,
         "fake-uv: UV_PYTHON_PREFERENCE is 'system'"},
        {"no cache folder", {"tool", "install", "--force", "gemini==0.2.0"}, {{"UV_CACHE_DIR", ""}}, 2,
         "fake-uv: UV_CACHE_DIR is not set"},
    };
    std::size_t calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case without the files of the one before; otherwise the gemini from the
        // first case would make the refused calls look successful. The log lies outside this
        // folder and so survives.
        fs::remove_all(install);
        std::vector<std::string> argv = {uv};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto env = uv_env;
        for (const auto& [k, v] : c.env_change) env[k] = v;
        const auto out = run_program(argv, env);
        EXPECT_EQ(out.status.code, c.code) << out.err;
        // Compares only as many characters as the case gives, so the empty text of the successful
        // case accepts whatever standard error holds.
        EXPECT_EQ(out.err.substr(0, c.err_starts.size()), c.err_starts);
        EXPECT_EQ(fs::exists(install / "bin/gemini"), c.code == 0);
        const auto logged = testing_support::fake_uv_calls(log);
        // Refused calls must be logged too, so the log grows by one line in each case whatever the
        // exit code.
        ASSERT_EQ(logged.size(), ++calls);
        EXPECT_EQ(logged.back()["args"], nlohmann::json(c.args));
        EXPECT_EQ(logged.back()["PATH"], "/usr/local/bin:/usr/bin:/bin");
    }
    // The successful call, as the installer checks it.
    fs::remove_all(install);
    // The last case of the loop was a refused one and left no installation, so a good call is made
    // again before looking at its results.
    ASSERT_TRUE(run_program({uv, "tool", "install", "--force", "gemini==0.2.0"}, uv_env).status.success());
    EXPECT_EQ(run_program({(install / "bin/gemini").string()}).out, "gemini 0.2.0\n");
    EXPECT_TRUE(fs::is_directory(install / "tools/gemini"));
    EXPECT_TRUE(fs::is_directory(install / "python"));
    EXPECT_FALSE(fs::is_empty(install / ".cache"));
    const auto last = testing_support::fake_uv_calls(log).back();
    EXPECT_EQ(last["UV_TOOL_DIR"], (install / "tools").string());
    EXPECT_EQ(last["UV_TOOL_BIN_DIR"], (install / "bin").string());
    EXPECT_EQ(last["UV_PYTHON_INSTALL_DIR"], (install / "python").string());
    EXPECT_EQ(last["UV_CACHE_DIR"], (install / ".cache").string());
}

TEST(InstallerResources, EachResourceIsRealEmptyCorruptOrAbsentAsAsked) {
    testing_support::TempDir dir;
    const fs::path res = dir.path() / "resources";
    testing_support::make_installer_resources(res);

    // node.gz: a script that runs node.
    testing_support::write_file(dir.path() / "node",
                                run_program({"gzip", "-dc", (res / "node.gz").string()}).out);
    // The script is started directly by its path, which needs the execute bit.
    fs::permissions(dir.path() / "node", fs::perms::owner_all);
    EXPECT_EQ(run_program({(dir.path() / "node").string(), "-e", "console.log('node runs')"}).out, "node runs\n");
    // uv.gz: the fake uv, byte for byte.
    EXPECT_EQ(run_program({"gzip", "-dc", (res / "uv.gz").string()}).out,
              testing_support::read_file(testing_support::fake_uv_script()));
    // npm.tar.gz: npm-cli.js at bin/ of the archive's top, and it runs.
    fs::create_directories(dir.path() / "npm");
    ASSERT_TRUE(run_program({"tar", "-xzf", (res / "npm.tar.gz").string(), "-C", (dir.path() / "npm").string()})
                    .status.success());
    const auto npm_version = run_program({"node", (dir.path() / "npm/bin/npm-cli.js").string(), "--version"});
    EXPECT_TRUE(npm_version.status.success()) << npm_version.err;
    // The packed npm has to report the same version as the npm found on PATH.
    EXPECT_EQ(npm_version.out, run_program({"npm", "--version"}).out);
    // sidecar-runtime.tar.gz: node_modules at its top.
    const auto sidecar = run_program({"tar", "-tzf", (res / "sidecar-runtime.tar.gz").string()});
    EXPECT_NE(sidecar.out.find("node_modules/fake-runtime-dep/index.js\n"), std::string::npos) << sidecar.out;

    // Written over the folder filled above, so "absent" has to remove the node.gz that is already
    // there and the other states have to replace real files.
    testing_support::make_installer_resources(res, {.node = testing_support::ResourceState::absent,
                                                    .uv = testing_support::ResourceState::corrupt,
                                                    .npm = testing_support::ResourceState::empty,
                                                    .sidecar_runtime = testing_support::ResourceState::corrupt});
    EXPECT_FALSE(fs::exists(res / "node.gz"));
    EXPECT_EQ(fs::file_size(res / "npm.tar.gz"), 0u);
    EXPECT_FALSE(run_program({"gzip", "-dc", (res / "uv.gz").string()}).status.success());
    EXPECT_FALSE(run_program({"tar", "-tzf", (res / "sidecar-runtime.tar.gz").string()}).status.success());
}

// --- the standalone program --------------------------------------------------------------

// Reads one line from `fd` within `limit`; empty when none came.
std::string read_line(int fd, std::string& buffer, std::chrono::milliseconds limit) {
    // One deadline for the whole call: a line arriving in pieces gets the remaining time at each
    // poll, not the full limit again.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The buffer belongs to the caller and must be the same one for each call on a descriptor.
        // If a single read brings "a\nb\n", this call returns "a" and "b\n" stays for the next.
        // Looking here before the clock means a line already received is returned even when the
        // limit has passed.
        if (auto nl = buffer.find('\n'); nl != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return {};
        pollfd p{fd, POLLIN, 0};
        // A timeout and a poll error both end the wait with an empty result.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // At end of file or on an error the result is empty, and an unfinished last line stays in
        // the buffer.
        if (n <= 0) return {};
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

TEST(DownloadFakeProgram, PrintsItsAddressAndKeyThenEveryRequest) {
    testing_support::TempDir dir;
    auto child = process::start({.argv = {testing_support::download_fake_binary().string(), "--resources",
                                          (dir.path() / "res").string()}});
    ASSERT_TRUE(child) << child.error();
    std::string buffer;
    // The first line gets a full minute because the program has its resources to prepare as well;
    // the second should follow at once. The files are checked right after these two lines, so they
    // must be complete before the program prints them.
    const std::string base = read_line(child->stdout_fd(), buffer, 60s);
    const std::string key = read_line(child->stdout_fd(), buffer, 5s);
    ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
    // The same 152 characters as in the key file test: the public key file in base64, on one line.
    EXPECT_EQ(key.size(), 152u);
    EXPECT_EQ(decode_b64(key).rfind("untrusted comment: minisign public key ", 0), 0u);
    for (const char* name : {"node.gz", "uv.gz", "npm.tar.gz", "sidecar-runtime.tar.gz"})
        EXPECT_GT(fs::file_size(dir.path() / "res" / name), 0u) << name;

    auto manifest = get(base + "/runtimes/providers.json");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->status, 200);
    EXPECT_NO_THROW(nlohmann::json::parse(manifest->body));
    // Each request is printed as the method, a space and the path, without the host.
    EXPECT_EQ(read_line(child->stdout_fd(), buffer, 5s), "GET /runtimes/providers.json");
    // Only the transfer has to succeed here. The point is that a path the service does not know is
    // printed like any other.
    ASSERT_TRUE(get(base + "/nothing-here"));
    EXPECT_EQ(read_line(child->stdout_fd(), buffer, 5s), "GET /nothing-here");

    ASSERT_TRUE(child->kill(SIGTERM));
    auto ended = child->wait(10s);
    // There are two layers to check: the wait itself may fail, and the value inside it may be
    // empty. Only when both are present is there an exit status to read.
    ASSERT_TRUE(ended && *ended);
    // A process killed by SIGTERM would not count as a success, so the program has to catch the
    // signal and exit normally.
    EXPECT_TRUE((*ended)->success());
}

}  // namespace download_fake_test
}  // namespace
