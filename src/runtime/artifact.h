// The archive road's network and checking steps: download an artifact into memory, check its
// SHA-256 digest, fetch its minisign signature and verify it. Nothing here touches the disk: a
// failure at any step leaves the previous install and its stamp as they were.
//
// Thread-safety: blocking calls on the caller's own client; nothing shared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "runtime/http_client.h"
#include "runtime/manifest.h"

namespace runtime {

// Called once per received chunk: the running count and the declared length (none without a
// Content-Length).
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// GETs `url` with no size cap and no whole-request limit (the client's stall limit applies) and
// answers the body, reserved once from the declared length. Errors: "download <url>: <error
// chain>" (no response), "download <url>: HTTP <status> <reason>" (a status outside 200-299),
// "download body: <error chain>" (the body broke off; what was read is dropped).
tolvane::Result<std::string> download_artifact(const HttpClient& client, const std::string& url,
                                               const DownloadProgress& progress);

// Success when the lower-case hex SHA-256 of `data` equals `expected` with surrounding white space
// removed, ignoring ASCII case. Error: "sha256 mismatch (expected <as written>, got <hex>)".
tolvane::Status verify_sha256(std::string_view data, std::string_view expected);

// The lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// GETs the signature text; the status is not looked at. Errors: "fetch sig: <error chain>" (no
// response), "read sig: <error chain>" (the body broke off).
tolvane::Result<std::string> fetch_signature(const HttpClient& client, const std::string& url);

// The checks after the download, in order: the digest (`verify_sha256`); an artifact without
// `sig` fails "<tool> artifact is unsigned; refusing to install"; the signature's fetch
// (`fetch_signature`) and its verification with `pubkey_b64`, legacy signatures refused
// (`verify_minisign`'s texts).
tolvane::Status verify_artifact(const HttpClient& client, std::string_view tool, const Artifact& artifact,
                                std::string_view data, std::string_view pubkey_b64);

}  // namespace runtime
