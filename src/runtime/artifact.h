// The archive road's network and checking steps: download an artifact into memory, check its
// SHA-256 digest, fetch its minisign signature and verify it. Nothing here touches the disk: a
// failure at any step leaves the previous install and its stamp as they were.
//
// Thread-safety: blocking calls on the caller's own client; nothing shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"
#include "runtime/http_client.h"
#include "runtime/manifest.h"

namespace runtime {

// Called once per received chunk: the running count and the declared length (none without a
// Content-Length).
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// The most an artifact may hold in memory, and its signature: the manifest that names them is not
// signed, so an endless answer must end before anything is checked.
inline constexpr std::uint64_t MAX_ARTIFACT_BYTES = std::uint64_t(1) << 30;
inline constexpr std::size_t MAX_SIGNATURE_BYTES = 8192;

// GETs `url` with no whole-request limit (the client's stall limit applies) and answers the body,
// reserved once from the declared length. At most `max_bytes` are held: a declared length above
// it fails before the body is read, a body that grows past it fails as soon as it does. Errors:
// "download <url>: <error chain>" (no response), "download <url>: HTTP <status> <reason>" (a
// status outside 200-299), "download <url>: too large (over <max_bytes> bytes)", "download body:
// <error chain>" (the body broke off; what was read is dropped).
tolvane::Result<std::string> download_artifact(const HttpClient& client, const std::string& url,
                                               const DownloadProgress& progress,
                                               std::uint64_t max_bytes = MAX_ARTIFACT_BYTES);
// The cap of one artifact: the manifest's `size` when it gives one below MAX_ARTIFACT_BYTES.
std::uint64_t artifact_cap(const Artifact& artifact);

// Success when the lower-case hex SHA-256 of `data` equals `expected` with surrounding white space
// removed, ignoring ASCII case. Error: "sha256 mismatch (expected <as written>, got <hex>)".
tolvane::Status verify_sha256(std::string_view data, std::string_view expected);

// The lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// GETs the signature text; the status is not looked at. Errors: "fetch sig: <error chain>" (no
// response), "read sig: <error chain>" (the body broke off), "read sig: too large (over
// <MAX_SIGNATURE_BYTES> bytes)" (declared or read).
tolvane::Result<std::string> fetch_signature(const HttpClient& client, const std::string& url);

// The checks after the download, in order: the digest (`verify_sha256`); an artifact without
// `sig` fails "<tool> artifact is unsigned; refusing to install"; the signature's fetch
// (`fetch_signature`) and its verification with `pubkey_b64`, legacy signatures refused
// (`verify_minisign`'s texts).
tolvane::Status verify_artifact(const HttpClient& client, std::string_view tool, const Artifact& artifact,
                                std::string_view data, std::string_view pubkey_b64);

}  // namespace runtime
