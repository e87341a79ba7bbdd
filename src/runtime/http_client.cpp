/*
 * Builds the installer's HTTP requests and their error texts: `http_client` makes one connection
 * cache, and each `get` puts the client's limits, the address rule and that shared cache into a
 * request the caller still has to send.
 */
#include "runtime/http_client.h"

#include <utility>

#include "config/settings.h"

namespace runtime {

http::Request HttpClient::get(std::string url, std::chrono::milliseconds total) const {
    http::Request r;
    r.method = "GET";
    r.url = std::move(url);
    r.total_timeout = total;
    r.stall_timeout = limits.stall;
    r.connect_timeout = limits.connect;
    r.follow_redirects = true;
    r.connections = connections;
    r.allow_url = [](std::string_view hop) { return allowed_url(hop); };
    return r;
}

tolvane::Result<HttpClient> http_client(ClientLimits limits) {
    auto cache = http::make_connection_cache();
    if (!cache) return tolvane::fail("http client: " + cache.error());
    return HttpClient{limits, std::move(cache).value()};
}

bool allowed_url(std::string_view url) { return config::is_allowed_base(std::string(url)); }

std::string error_chain(std::string_view message, std::span<const std::string> causes) {
    std::string text(message);
    for (const auto& cause : causes) {
        // Keeps a cause from appearing twice: "connect: refused" with the cause "refused" stays as
        // it is. An empty cause is skipped too, since every text ends with it.
        if (text.ends_with(cause)) continue;
        text += ": ";
        text += cause;
    }
    return text;
}

std::string error_chain(const http::StreamError& error) {
    const std::string causes[] = {error.cause};
    return error_chain(error.message, causes);
}

}  // namespace runtime
