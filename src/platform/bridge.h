// The command bridge: a private Unix socket through which the UI, `tolvane call`, `tolvane listen`
// and the end-to-end tests call commands and hear events, one JSON object per line.
//
// Security: the folder is 0700, the socket 0600, and every client's peer uid (SO_PEERCRED) must be
// the server's own; the attach answer carries a launch key that every later frame sends back. A
// frame with another key is dropped unanswered, with one line on standard error that shows
// neither key. Then the access check judges each call (platform/access.h).
// The server registers an exit handler (platform/loop.h) that stops it, so the socket is released
// before the process ends or restarts.
// Robustness: a frame over its cap, a line that is not JSON, or a call for a missing window gets
// an error answer; one client's failure never stops the server serving the others.
// The protocol is written down in docs/architecture.md.
// Thread-safety: `Server` is started and stopped from one thread; it serves clients on its own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace platform::bridge {

struct Options {
    std::filesystem::path socket_path;  // empty: default_socket_path()
    // A JSON line may be this long (a 256 MiB text argument, escaped, fits).
    std::size_t max_line_bytes = std::size_t(640) << 20;
    // A raw body may be this long (a whole 1 GiB file upload, with headroom).
    std::size_t max_body_bytes = (std::size_t(1) << 30) + (std::size_t(1) << 20);
    // A client may fall this far behind (bytes queued for it, not yet written) before it is
    // disconnected, so one that stops reading cannot make the server grow without end. A frame
    // is always queued when nothing else waits, whatever its size.
    std::size_t max_queued_bytes = std::size_t(2) << 30;
};

std::filesystem::path default_socket_path();

// Z85, the base-85 text of ZeroMQ (RFC 32), of `bytes`; their count must be a multiple of 4 (a
// trailing partial group is left out). The launch key is the Z85 of 16 random bytes: 20
// characters, none of which needs escaping in JSON.
std::string z85_encode(std::string_view bytes);

class Server {
public:
    // Binds the socket (replacing a stale one no server answers on) and starts serving. Fails when
    // another instance answers on it ("another instance is running") or the folder cannot be made
    // private.
    static tolvane::Result<std::unique_ptr<Server>> start(Options options);
    ~Server();
    void stop();
    const std::string& launch_key() const;
    const std::filesystem::path& socket_path() const;

    struct Impl;

private:
    explicit Server(std::shared_ptr<Impl> impl);
    // Shared with the exit handler, which may stop the server on the main thread.
    std::shared_ptr<Impl> impl_;
};

// Single instance: when a server answers on the socket, hands it this launch's argv and folder and
// answers true; answers false when none runs.
tolvane::Result<bool> hand_over_to_running_instance(const std::filesystem::path& socket_path,
                                                    const std::vector<std::string>& argv,
                                                    const std::string& cwd);

}  // namespace platform::bridge
