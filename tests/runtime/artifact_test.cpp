/*
 * Downloads artifacts from a local fake server and checks which ones are accepted, and with what
 * error text the others are refused. DownloadFake serves the bytes, and the mode set for a path
 * decides how its answer misbehaves, so a mode has to be set before the request that relies on it.
 * The full route under test runs from the parsed manifest through version and target selection to
 * download_artifact and then verify_artifact, which checks the digest before it asks for a
 * signature. Time and size limits come from the client and the cap argument, and are set low where
 * a test must reach them.
 */
#include "runtime/artifact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bindings/bindings.h"
#include "fakes/download_fake.h"
#include "fakes/test_archives.h"

namespace {
namespace artifact_test {

using testing_support::ArtifactMode;
using testing_support::DownloadFake;

// Builds a client in which only the stall limit differs from the defaults. A failure is recorded
// with EXPECT because gtest's ASSERT macros work only in functions returning void.
runtime::HttpClient artifact_client(std::chrono::milliseconds stall = std::chrono::milliseconds(5000)) {
    runtime::ClientLimits limits;
    limits.stall = stall;
    auto c = runtime::http_client(limits);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
}

// One call of the progress callback: the bytes received so far, and the full length, or nullopt
// when the answer declares none.
struct Progress {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
};

// The expected digest may come in either case and with white space around it, but it must be 64
// hex digits once trimmed: 63, 65 or none at all are refused as a mismatch, not as a separate
// format error.
TEST(RuntimeArtifact, DigestFollowsTheTable) {
    const std::string data = "payload";
    const std::string hex = testing_support::sha256_hex(data);
    std::string upper = hex;
    // toupper is undefined for a negative char, hence the step through unsigned char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(runtime::sha256_hex(data), hex);
    for (const std::string& ok : {hex, upper, "  " + upper + "\n", "\t" + hex + " "}) {
        SCOPED_TRACE(ok);
        EXPECT_TRUE(runtime::verify_sha256(data, ok).ok());
    }
    for (const std::string& bad : {std::string(" ") + std::string(testing_support::BAD_SHA256) + "\n", hex.substr(1),
                                   std::string(), hex + "0"}) {
        SCOPED_TRACE(bad);
        auto r = runtime::verify_sha256(data, bad);
        ASSERT_FALSE(r.ok());
        // The message quotes the expected text untrimmed, so the first bad value appears with its
        // leading space and newline.
        EXPECT_EQ(r.error(), "sha256 mismatch (expected " + bad + ", got " + hex + ")");
    }
}

TEST(RuntimeArtifact, DownloadReportsEachChunkWithAndWithoutALength) {
    for (const auto mode : {ArtifactMode::ok, ArtifactMode::no_length}) {
        SCOPED_TRACE(mode == ArtifactMode::ok ? "with length" : "without length");
        DownloadFake fake;
        // 3 MiB (3145728 bytes), large enough to arrive in several pieces, which the check for at
        // least two reports needs.
        const std::string big(3 << 20, 'x');
        fake.serve_artifact("/artifacts/big-1.0.0.tar.gz", big);
        fake.set_artifact_mode("big", "1.0.0", mode);
        std::vector<Progress> seen;
        auto body = runtime::download_artifact(artifact_client(), fake.base() + "/artifacts/big-1.0.0.tar.gz",
                                               [&](std::uint64_t r, std::optional<std::uint64_t> t) {
                                                   seen.push_back({r, t});
                                               });
        ASSERT_TRUE(body.ok()) << body.error();
        EXPECT_EQ(*body, big);
        ASSERT_GE(seen.size(), 2u);
        // Counts must rise strictly: they are running totals, not piece sizes, and no total is
        // reported twice.
        for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].received, seen[i - 1].received);
        EXPECT_EQ(seen.back().received, big.size());
        for (const auto& p : seen) {
            if (mode == ArtifactMode::ok) {
                EXPECT_EQ(p.total, big.size());
            } else {
                EXPECT_EQ(p.total, std::nullopt);
            }
        }
    }
}

// One URL is requested again and again while its mode changes in between, so the difference in
// wording comes from the step that failed: "download" for a refused address or a bad status,
// "download body" once the body has begun.
TEST(RuntimeArtifact, DownloadFailuresNameTheirStep) {
    DownloadFake fake;
    const std::string path = DownloadFake::artifact_path("claude-code", "1.0.0");
    const std::string url = fake.base() + path;

    fake.set_artifact_mode("claude-code", "1.0.0", ArtifactMode::not_found);
    auto missing = runtime::download_artifact(artifact_client(), url, {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "download " + url + ": HTTP 404 Not Found");

    fake.set_artifact_mode("claude-code", "1.0.0", ArtifactMode::cut_short);
    std::uint64_t last = 0;
    auto cut = runtime::download_artifact(artifact_client(), url,
                                          [&](std::uint64_t r, std::optional<std::uint64_t>) { last = r; });
    ASSERT_FALSE(cut.ok());
    // Only the start is compared, because the reason that follows comes from the transport. It
    // names the server's base address, not the whole URL.
    EXPECT_TRUE(cut.error().starts_with("download body: GET " + fake.base() + ": ")) << cut.error();
    // Part of the body had arrived and been reported before the cut, so progress alone does not
    // mean success.
    EXPECT_GT(last, 0u);

    fake.set_artifact_mode("claude-code", "1.0.0", ArtifactMode::stall);
    const auto started = std::chrono::steady_clock::now();
    auto stalled = runtime::download_artifact(artifact_client(std::chrono::milliseconds(300)), url, {});
    // Called ahead of the assertions, since a failing ASSERT leaves the test at once and would
    // skip it.
    fake.release_stalls();
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error(), "download body: GET " + fake.base() + ": timed out");
    // Four seconds is below the default stall limit of five, so passing shows that the 300 ms
    // given to this client was used.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));

    auto refused = runtime::download_artifact(artifact_client(), "http://example.invalid/a.tar.gz", {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "download http://example.invalid/a.tar.gz: address refused: neither https nor http to this machine");
}

// The manifest that names an artifact is not signed: an answer without end, or declaring more than
// the cap, must stop at the cap before anything is checked, with no more than the cap held.
TEST(RuntimeArtifact, ADownloadStopsAtItsCap) {
    DownloadFake fake;
    // 4 << 20 is 4194304, the number the error message below must contain.
    constexpr std::uint64_t cap = 4u << 20;
    const std::string big(3 << 20, 'x');
    // Exactly the cap is still accepted: the limit is inclusive, and the first byte beyond it is
    // refused.
    fake.serve_artifact("/artifacts/exact.tar.gz", std::string(cap, 'x'));
    fake.serve_artifact("/artifacts/endless.tar.gz", big);
    fake.set_path_mode("/artifacts/endless.tar.gz", ArtifactMode::endless);
    fake.serve_artifact("/artifacts/declared.tar.gz", big);
    fake.set_path_mode("/artifacts/declared.tar.gz", ArtifactMode::endless_declared);
    // One byte over and with no declared length, so only counting the bytes as they arrive can
    // catch it.
    fake.serve_artifact("/artifacts/unsized.tar.gz", std::string(cap + 1, 'x'));
    fake.set_path_mode("/artifacts/unsized.tar.gz", ArtifactMode::no_length);

    auto exact = runtime::download_artifact(artifact_client(), fake.base() + "/artifacts/exact.tar.gz", {}, cap);
    ASSERT_TRUE(exact.ok()) << exact.error();
    EXPECT_EQ(exact->size(), cap);

    for (const std::string path : {"/artifacts/endless.tar.gz", "/artifacts/declared.tar.gz", "/artifacts/unsized.tar.gz"}) {
        SCOPED_TRACE(path);
        std::uint64_t most = 0;
        const std::string url = fake.base() + path;
        auto r = runtime::download_artifact(artifact_client(), url,
                                            [&](std::uint64_t received, std::optional<std::uint64_t>) {
                                                // Keeps the highest count reported, to show that
                                                // bytes beyond the cap are refused before progress
                                                // is reported for them.
                                                most = std::max(most, received);
                                            },
                                            cap);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "download " + url + ": too large (over 4194304 bytes)");
        EXPECT_LE(most, cap);
        if (path == "/artifacts/declared.tar.gz") {
            EXPECT_EQ(most, 0u) << "the declared length alone refuses it";
        }
    }
    // The default cap is the one an install uses when the manifest names no size.
    EXPECT_EQ(runtime::MAX_ARTIFACT_BYTES, std::uint64_t(1) << 30);
    runtime::Artifact artifact{"u", "s", std::nullopt, std::nullopt};
    EXPECT_EQ(runtime::artifact_cap(artifact), runtime::MAX_ARTIFACT_BYTES);
    // The cap is the smaller of the manifest's size and the fixed maximum: 1234 lowers it to 1234,
    // while 5 GiB leaves it at 1 GiB.
    artifact.size = 1234;
    EXPECT_EQ(runtime::artifact_cap(artifact), 1234u);
    artifact.size = std::uint64_t(5) << 30;
    EXPECT_EQ(runtime::artifact_cap(artifact), runtime::MAX_ARTIFACT_BYTES) << "a manifest cannot raise the cap";
}

TEST(RuntimeArtifact, ASignatureStopsAtAFewKilobytes) {
    DownloadFake fake;
    const std::string data = "payload";
    // The digest matches the data on purpose. With a wrong one verification would stop there and
    // never request the signature.
    runtime::Artifact artifact{"unused", testing_support::sha256_hex(data), std::nullopt, std::nullopt};
    for (const auto mode : {ArtifactMode::endless, ArtifactMode::endless_declared}) {
        const std::string path = mode == ArtifactMode::endless ? "/sig/endless" : "/sig/declared";
        fake.serve_artifact(path, "x", false);
        fake.set_path_mode(path, mode);
        artifact.sig = fake.base() + path;
        SCOPED_TRACE(path);
        auto r = runtime::verify_artifact(artifact_client(), "t", artifact, data, fake.public_key_b64());
        ASSERT_FALSE(r.ok());
        // The signature has its own limit of 8 KiB, apart from the artifact's cap, and gives the
        // same error whether the excess is declared or only sent.
        EXPECT_EQ(r.error(), "read sig: too large (over 8192 bytes)");
    }
}

// A signature that trickles (a byte well within the stall limit, never all of it) would hold the
// install, and the tool's slot in the install registry, for as long as the service sends: it is a
// small text, read whole within its own limit.
TEST(RuntimeArtifact, ASignatureThatTricklesEndsAtItsWholeRequestLimit) {
    DownloadFake fake;
    const std::string data = "payload";
    // At a byte each 100 ms, the whole would take over three minutes.
    fake.serve_artifact("/sig/trickle", std::string(2000, 'x'), false);
    fake.set_path_mode("/sig/trickle", ArtifactMode::trickle);
    const runtime::Artifact artifact{"unused", testing_support::sha256_hex(data), fake.base() + "/sig/trickle",
                                     std::nullopt};
    runtime::ClientLimits limits;
    // Far longer than the gaps between bytes, so the stall limit cannot end this read and the
    // timeout has to come from signature_total.
    limits.stall = std::chrono::seconds(60);
    limits.signature_total = std::chrono::milliseconds(500);
    auto client = runtime::http_client(limits);
    ASSERT_TRUE(client.ok());
    const auto started = std::chrono::steady_clock::now();
    auto r = runtime::verify_artifact(*client, "t", artifact, data, fake.public_key_b64());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "read sig: GET " + fake.base() + ": timed out");
    // Far past the limit, so only a read that waits for the whole body fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    // Checks the default on a fresh ClientLimits, because the client above replaced it with 500
    // ms.
    EXPECT_EQ(runtime::ClientLimits{}.signature_total, std::chrono::seconds(20));
}

TEST(RuntimeArtifact, TheManifestsSizeIsReadWhenItIsAWholeNumber) {
    // Pastes the size into the manifest as raw JSON, so "\"123\"" arrives as a string and null as
    // a null. An empty argument leaves the key out altogether.
    const auto read = [](const std::string& size) {
        const std::string text = R"({"tools":{"t":{"versions":{"1.0.0":{"layout":"tree","artifacts":{"p":{"url":"u","sha256":"s")" +
                                 (size.empty() ? "" : ",\"size\":" + size) + "}}}}}}}";
        auto manifest = runtime::parse_manifest(text);
        EXPECT_TRUE(manifest.ok()) << manifest.error() << " " << text;
        // A manifest that fails to parse also gives nullopt here, but the expectation above has
        // then already failed the test, so it cannot pass for a size that was ignored.
        return manifest.ok() ? manifest->tools.at("t").versions.at("1.0.0").artifacts.at("p").size : std::nullopt;
    };
    EXPECT_EQ(read("123"), 123u);
    EXPECT_EQ(read(""), std::nullopt);
    // Any other value is passed over, as an unknown key is.
    for (const std::string other : {"-1", "1.5", "\"123\"", "null", "[1]"}) EXPECT_EQ(read(other), std::nullopt) << other;
}

struct VerifyCase {
    std::string tool;
    std::string error;  // empty: passes; "...": prefix
    // How many times the signature may be requested. Zero means the artifact has to be refused
    // before that request is made.
    std::size_t signature_gets;
};

TEST(RuntimeArtifact, VerificationRefusesEveryBadArtifact) {
    DownloadFake fake;
    auto manifest = runtime::parse_manifest(fake.manifest_text());
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    const std::string failed = "signature verification failed: ";
    // The order of checks shows in the counts: a wrong digest or a missing signature entry ends
    // with no request, while the other refusals need the signature's content. Text that is not a
    // signature at all, as for html-sig-tool, already fails at decoding and so lacks the
    // "signature verification failed" prefix.
    const std::vector<VerifyCase> cases = {
        {"claude-code", "", 1},
        {"upper-sha-tool", "", 1},
        {"bad-sha-tool", "sha256 mismatch (expected " + std::string(testing_support::BAD_SHA256) + ", got ", 0},
        {"unsigned-tool", "unsigned-tool artifact is unsigned; refusing to install", 0},
        {"legacy-sig-tool", failed + "legacy (not pre-hashed) signatures are refused", 1},
        {"wrong-key-tool", failed + "signed with key " + fake.other_key().id_hex(), 1},
        {"altered-comment-tool", failed + "the trusted comment does not match its signature", 1},
        {"html-sig-tool", "decode sig: invalid base64", 1},
    };
    const auto client = artifact_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        const auto& entry = manifest->tools.at(c.tool);
        const std::string version = *runtime::select_version(entry, "0.69.0");
        auto artifact = runtime::artifact_for(c.tool, entry.versions.at(version), bindings::build_target());
        ASSERT_TRUE(artifact.ok()) << artifact.error();
        auto data = runtime::download_artifact(client, artifact->url, {});
        ASSERT_TRUE(data.ok()) << data.error();
        const auto sig_path = DownloadFake::artifact_path(c.tool, version) + ".minisig";
        // The count is taken as a difference around the call, so earlier requests for the same
        // path do not matter.
        const auto before = fake.gets(sig_path);
        auto r = runtime::verify_artifact(client, c.tool, *artifact, *data, fake.public_key_b64());
        EXPECT_EQ(fake.gets(sig_path) - before, c.signature_gets);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << r.error();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        }
        // The table holds only the start of this message, because the actual digest is known only
        // after the download. Here the whole text is compared.
        if (c.tool == "bad-sha-tool") {
            EXPECT_EQ(r.error(), "sha256 mismatch (expected " + std::string(testing_support::BAD_SHA256) + ", got " +
                                     testing_support::sha256_hex(*data) + ")");
        }
    }
}

TEST(RuntimeArtifact, ASignatureThatCannotBeFetchedSaysSo) {
    // The digest is that of "x", so verification gets as far as the signature, whose address is
    // expected to have nothing listening.
    runtime::Artifact artifact{"unused", testing_support::sha256_hex("x"), "http://127.0.0.1:9/none.minisig"};
    DownloadFake fake;  // only for a free key
    auto r = runtime::verify_artifact(artifact_client(), "t", artifact, "x", fake.public_key_b64());
    ASSERT_FALSE(r.ok());
    // A request that gets no answer is reported as "fetch sig", unlike the "read sig" of a body
    // that is too large or too slow. The system's reason after the address is not compared.
    EXPECT_TRUE(r.error().starts_with("fetch sig: GET http://127.0.0.1:9: ")) << r.error();
}

}  // namespace artifact_test
}  // namespace
