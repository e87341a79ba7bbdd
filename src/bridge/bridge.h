// The command bridge: a private Unix socket through which the UI, `tolvane call`, `tolvane listen`
// and the end-to-end tests call commands and hear events, one JSON object per line.
//
// Security: the folder is a folder of the user's, 0700, never reached through a link
// (platform::ensure_runtime_folder), the socket 0600; every client's peer uid (SO_PEERCRED) must be
// the server's own, and every client, the hand-over included, checks the same of the server before
// it sends anything; the attach answer carries a launch key that every later frame sends back. A
// frame with another key is dropped unanswered, with one line on standard error that shows
// neither key. Then the access check judges each call (platform/access.h).
// The server registers an exit handler (platform/loop.h) that stops it, so the socket is released
// before the process ends or restarts.
// Robustness: a frame over its cap, a line that is not JSON, or a call for a missing window gets
// an error answer; one client's failure never stops the server serving the others. Input is held
// only as it arrives, under caps per connection and for all connections together; a body is
// taken in only from a client that attached and sent the launch key. A client that closes its
// output still gets the answers of the calls it made; one that goes away still has every call it
// sent run (answers that cannot be written are dropped, its input is read to its end). Back-pressure: a client with too many calls
// unanswered or waiting for the main thread, or too much queued for it, or anything queued while
// all queues together hold too much, is read no further until they drain (nothing is refused); the
// loop reads at most FRAMES_PER_ROUND frames of a client before it serves the next.
// The protocol is written down in docs/bridge.md.
// Thread-safety: `Server` is started and stopped from one thread; it serves every client from one
// thread of its own (a poll loop over non-blocking sockets), so a client costs no thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

namespace bridge {

// What a queued frame costs beyond its bytes, as the queue caps count it: its place in the queue,
// the shared text's block and the allocator's headers (a 24-byte answer holds about 180 bytes).
inline constexpr std::size_t QUEUED_FRAME_COST = 160;
// Frames the bridge's loop reads from one client in a round before it serves the next, so a
// client sending many small frames cannot keep the others waiting; a client left with whole
// lines read is served again in the next round without waiting on its socket.
inline constexpr std::size_t FRAMES_PER_ROUND = 32;

struct Options {
    // Empty: `bridge.sock` in the folder platform::prepare_runtime_folder() makes ready.
    std::filesystem::path socket_path;
    // A JSON line may be this long (a 256 MiB text argument, escaped, fits).
    std::size_t max_line_bytes = std::size_t(640) << 20;
    // A raw body may be this long (a whole 1 GiB file upload, with headroom).
    std::size_t max_body_bytes = (std::size_t(1) << 30) + (std::size_t(1) << 20);
    // Back-pressure: the bridge reads no further frame of a client while it holds this many calls
    // handed over and not yet answered, or while more than `pause_queued_bytes` wait in its queue
    // (counted as memory, as the caps below count it); it reads on as they drain. The pause falls
    // between frames (a frame begun is read to its end) and refuses nothing: the client's socket
    // simply stops taking its bytes, so a client that sends calls and never reads its answers
    // costs a bounded queue and stays connected.
    std::size_t pause_awaited_calls = 256;
    std::size_t pause_queued_bytes = std::size_t(16) << 20;
    // The same for all clients together: while the queues of every client hold more than this,
    // counted the same way, the bridge reads no further frame of a client that has anything queued
    // (one whose answers go out as they come reads on), so many clients that never read, each
    // within its own bound, cannot hold that bound many times over between them.
    std::size_t pause_queued_total = std::size_t(64) << 20;
    // The same while this many of the client's calls wait for the main thread, which takes every
    // client's calls in turn: one client's flood then puts at most this many calls ahead of
    // another client's call there.
    std::size_t pause_calls_for_main_thread = 8;
    // What a pause cannot stop (events, channel messages and dialog questions for a client that
    // never reads) is capped: a client may fall this far behind before it is disconnected, so one
    // that stops reading cannot make the server grow without end. What waits counts as memory: a
    // frame's bytes and QUEUED_FRAME_COST for each frame, the frame part way out included. A frame
    // is always queued when nothing else waits, whatever its size.
    std::size_t max_queued_bytes = std::size_t(2) << 30;
    // What the queues of all clients may hold together (two clients at their own cap), counted
    // the same way. A push that would pass this, to a client whose queue is not empty,
    // disconnects that client as if it had passed its own cap.
    std::size_t max_queued_total = std::size_t(4) << 30;
    // Input the bridge holds while a frame arrives (a line not yet ended, a body not yet whole) is
    // reserved as its bytes come, never by a declared size. One connection may hold this much:
    // the largest body with its line, or the largest line, fits. A frame that needs more is
    // answered "frame exceeds this connection's limit of N bytes in flight; ..." and its
    // connection is closed.
    std::size_t max_in_flight_per_client = (std::size_t(1) << 30) + (std::size_t(4) << 20);
    // All connections together may hold this much (two of the largest frames); a frame that
    // would go past it is answered "the bridge is holding its limit of N bytes in flight for all
    // clients; ..." and its connection is closed.
    std::size_t max_in_flight_total = (std::size_t(2) << 30) + (std::size_t(8) << 20);
    // Connections served at once, and never more than a quarter of the process's limit on open
    // files or of its limit on tasks (platform::task_limit), read at the start, so idle clients
    // cannot starve git, the watchers and the app's files. One more gets the line
    // {"err":"refused: the bridge already serves its limit of N clients; close one and try again"}
    // and is closed; the first refusal of a full house is logged, the others until a client
    // leaves are not.
    std::size_t max_clients = 256;
    // After a client closes its output, its connection stays open until every call it made has
    // answered, or this long; then what is queued is written and the connection closed.
    std::chrono::milliseconds answer_wait_after_input_ends{60'000};
};

// Where a client finds the app's socket: `bridge.sock` in platform::find_runtime_folder().
std::filesystem::path default_socket_path();

// Z85, the base-85 text of ZeroMQ (RFC 32), of `bytes`; their count must be a multiple of 4 (a
// trailing partial group is left out). The launch key is the Z85 of 16 random bytes: 20
// characters, none of which needs escaping in JSON.
std::string z85_encode(std::string_view bytes);

// A new launch key: the Z85 of 16 bytes from /dev/urandom. Fails with the system's reason.
tolvane::Result<std::string> make_launch_key();

class Server {
public:
    // Binds the socket (replacing a stale one no server answers on, and one another user serves)
    // and starts serving. Fails "another instance is running" when another instance holds the
    // lock beside the socket or answers on it, or when the folder is not a private folder of the
    // user's (platform::ensure_runtime_folder's texts).
    static tolvane::Result<std::unique_ptr<Server>> start(Options options);
    ~Server();
    void stop();
    const std::string& launch_key() const;
    const std::filesystem::path& socket_path() const;
    // The warnings of the start, one line each, for the app's log (they are logged at the start
    // too, before the app's log may be set up): the runtime folder passed over (with an empty
    // `socket_path`), another user's socket or lock file replaced.
    const std::vector<std::string>& start_notes() const;
    // Bytes the server holds for frames still arriving, on every connection together, counted as
    // reserved (a read buffer, a body grown as its bytes came).
    std::size_t bytes_in_flight() const;
    // What the queues of every connection hold together, counted as memory as the caps count it.
    std::size_t bytes_queued() const;

    struct Impl;

private:
    explicit Server(std::shared_ptr<Impl> impl);
    // Shared with the exit handler, which may stop the server on the main thread.
    std::shared_ptr<Impl> impl_;
};

// Single instance: when a server answers on the socket, hands it this launch's argv and folder and
// answers true once its loop took them; answers false when none runs. An instance that is quitting
// refuses the launch ("Tolvane is quitting": its links would be lost with it): this launch then waits
// for it to end (up to 120 s) and tries again, so that it starts in its place, with its links.
tolvane::Result<bool> hand_over_to_running_instance(const std::filesystem::path& socket_path,
                                                    const std::vector<std::string>& argv,
                                                    const std::string& cwd);

// One instance per user, for a launch: hands it to the running instance, or starts this one's
// server on `options.socket_path` (required) when none runs. A launch that finds the lock held
// while nobody answers on the socket yet (an instance between taking the lock and binding its
// socket, say one launched at the same moment) keeps trying both for up to 5 s; after that it
// fails "another instance holds <lock> but did not answer on <socket> within 5 s". Answers the
// server, or none when the launch was handed over.
tolvane::Result<std::unique_ptr<Server>> hand_over_or_start(Options options, const std::vector<std::string>& argv,
                                                            const std::string& cwd);

}  // namespace bridge
