// The HTTP client of the installer: the settings every manifest fetch and artifact download of
// the runtime component uses, over the core's one HTTP client (`http::request_streamed`).
//
// Settings: connect time-out 15 s; 30 s without a byte fails a read (the stall limit); no limit
// on a whole request, except the manifest's and the signature's, 20 s each; redirects followed;
// every address, the first and each redirect's target, must be https or http to this machine
// (`config::is_allowed_base`).
// The durations are parameters so tests can shorten them.
//
// Thread-safety: a client is a plain value; each caller builds its own (none is shared or kept).
// Its calls block and run on pool threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ground/result.h"
#include "http/http.h"

namespace runtime {

struct ClientLimits {
    std::chrono::milliseconds connect{15'000};
    // The longest wait for a further byte of an open response.
    std::chrono::milliseconds stall{30'000};
    // The whole manifest request, body included.
    std::chrono::milliseconds manifest_total{20'000};
    // The whole signature request, body included: a small text that trickles must not hold the
    // install (and the tool's slot) for as long as the service keeps sending.
    std::chrono::milliseconds signature_total{20'000};
    // The pause before the manifest fetch's one retry.
    std::chrono::milliseconds retry_pause{1'000};
};

struct HttpClient {
    ClientLimits limits;
    // Kept for this client's own requests only (a signature fetch reuses the download's connection).
    std::shared_ptr<http::ConnectionCache> connections;

    // A GET of `url` with this client's settings and the given whole-request limit (0: none).
    http::Request get(std::string url, std::chrono::milliseconds total = std::chrono::milliseconds{0}) const;
};

// A new client. Error: "http client: " and the HTTP library's message.
tolvane::Result<HttpClient> http_client(ClientLimits limits = {});

// Whether the installer may request `url`: https, or http to a loopback host.
bool allowed_url(std::string_view url);

// `message`, then ": " and each cause in order (innermost last), skipping a cause that the text
// built so far already ends with.
std::string error_chain(std::string_view message, std::span<const std::string> causes);
// The chain of a streamed request's failure: its message, then its cause.
std::string error_chain(const http::StreamError& error);

}  // namespace runtime
