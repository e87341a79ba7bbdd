// The archive road's network and checking steps, all in memory.
#include "runtime/artifact.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "ground/utf8.h"
#include "minisign/minisign.h"

namespace runtime {
namespace {

using ArtifactStage = http::StreamError::Stage;

// A declared length beyond this is not reserved up front (the buffer still grows as data comes),
// so a lying Content-Length cannot make one allocation fail before a byte has arrived.
constexpr std::uint64_t MAX_ARTIFACT_RESERVE = std::uint64_t(1) << 30;

// The whole value must be one number that fits 64 bits. Anything else, such as "12, 12", counts as
// no declared length, and the size limit then rests on counting the chunks.
std::optional<std::uint64_t> artifact_declared_length(const http::Head& head) {
    const auto it = head.headers.find("content-length");
    if (it == head.headers.end()) return std::nullopt;
    std::uint64_t n = 0;
    const auto& v = it->second;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

std::string too_large_text(std::uint64_t max_bytes) { return "too large (over " + std::to_string(max_bytes) + " bytes)"; }

}  // namespace

// Collects the body in memory and gives it back only when the stream ended without error, the
// status was 2xx and the size stayed within `max_bytes`. The handlers record why they stopped, and
// the text for the caller is chosen after the request returns.
tolvane::Result<std::string> download_artifact(const HttpClient& client, const std::string& url,
                                               const DownloadProgress& progress, std::uint64_t max_bytes) {
    std::string body;
    std::optional<std::uint64_t> total;
    bool too_large = false;
    http::StreamHandlers handlers;
    handlers.on_head = [&](const http::Head& head) {
        // Tested before the length, so an error page with a huge declared length is reported by
        // its HTTP status and not as too large.
        if (head.status < 200 || head.status > 299) return false;
        total = artifact_declared_length(head);
        if (total && *total > max_bytes) {
            too_large = true;
            return false;
        }
        if (total) body.reserve(static_cast<std::size_t>(std::min(*total, MAX_ARTIFACT_RESERVE)));
        return true;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
        // The body never grows past `max_bytes`, so the subtraction cannot wrap, as a sum of the
        // two sizes could. With a limit of 10 and 8 bytes held, a chunk of 3 stops the download
        // before it is appended.
        if (chunk.size() > max_bytes - body.size()) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        if (progress) progress(body.size(), total);
        return true;
    };
    auto head = http::request_streamed(client.get(url), handlers);
    // Read before the stream's own result, so the size text wins whatever the request reports
    // after a handler has stopped it.
    if (too_large) return tolvane::fail("download " + url + ": " + too_large_text(max_bytes));
    if (!head) {
        const auto& e = head.error();
        if (e.stage == ArtifactStage::body) return tolvane::fail("download body: " + error_chain(e));
        return tolvane::fail("download " + url + ": " + e.cause);
    }
    if (head->status < 200 || head->status > 299)
        return tolvane::fail("download " + url + ": HTTP " + std::to_string(head->status) + " " +
                             std::string(http::reason_phrase(head->status)));
    return body;
}

// A declared size can only lower the limit: one above MAX_ARTIFACT_BYTES is cut down to it, and a
// missing one leaves that maximum.
std::uint64_t artifact_cap(const Artifact& artifact) {
    return artifact.size ? std::min(*artifact.size, MAX_ARTIFACT_BYTES) : MAX_ARTIFACT_BYTES;
}

std::string sha256_hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    // The high half of each byte comes first, so 0x0F is written as "0f". The digits are lower
    // case, which verify_sha256 relies on.
    for (unsigned int i = 0; i < len; ++i) {
        out += HEX[md[i] >> 4];
        out += HEX[md[i] & 0xF];
    }
    return out;
}

tolvane::Status verify_sha256(std::string_view data, std::string_view expected) {
    const std::string got = sha256_hex(data);
    const std::string_view want = utf8::trim_white_space(expected);
    // The sizes are compared first because std::equal reads as many characters from `got` as
    // `want` has. Only the expected side is lower-cased, so a digest listed in capitals still
    // matches.
    const bool same = want.size() == got.size() &&
                      std::equal(want.begin(), want.end(), got.begin(), [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) == b;
                      });
    if (same) return {};
    return tolvane::fail("sha256 mismatch (expected " + std::string(expected) + ", got " + got + ")");
}

tolvane::Result<std::string> fetch_signature(const HttpClient& client, const std::string& url) {
    std::string body;
    bool too_large = false;
    http::StreamHandlers handlers;
    handlers.on_head = [&](const http::Head& head) {
        const auto declared = artifact_declared_length(head);
        too_large = declared && *declared > MAX_SIGNATURE_BYTES;
        return !too_large;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
        // Counts what really arrives, since the declared length may be missing or too small. The
        // body stays within the limit, so the subtraction cannot wrap.
        if (chunk.size() > MAX_SIGNATURE_BYTES - body.size()) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    // Passes the client's `signature_total` limit, which the artifact download does not.
    auto head = http::request_streamed(client.get(url, client.limits.signature_total), handlers);
    if (too_large) return tolvane::fail("read sig: " + too_large_text(MAX_SIGNATURE_BYTES));
    if (!head) {
        const auto& e = head.error();
        if (e.stage == ArtifactStage::body) return tolvane::fail("read sig: " + error_chain(e));
        return tolvane::fail("fetch sig: " + error_chain(e));
    }
    return body;
}

// Runs the local digest check first, so data that does not match costs no request for the
// signature. Success needs both the digest and the minisign signature to hold over the same
// `data`.
tolvane::Status verify_artifact(const HttpClient& client, std::string_view tool, const Artifact& artifact,
                                std::string_view data, std::string_view pubkey_b64) {
    if (auto digest = verify_sha256(data, artifact.sha256); !digest) return digest;
    // A matching digest alone is not enough: an artifact without a signature address is refused
    // here.
    if (!artifact.sig) return tolvane::fail(std::string(tool) + " artifact is unsigned; refusing to install");
    auto sig = fetch_signature(client, *artifact.sig);
    if (!sig) return tolvane::fail(std::move(sig).error());
    return minisign::verify_minisign(data, pubkey_b64, *sig, minisign::LegacySignatures::refuse);
}

}  // namespace runtime
