// The image cache behind the `tolvanecache` scheme, and the small texts the UI keeps with
// `keep_cached_data`: one disk cache under the machine folder, `cache/<scope>/files|data/<sha-256
// hex of the key>`, each entry fresh for an hour after its file was last written. Images are
// downloaded over https only, from globally routable addresses only (loopback only when the test
// setting admits it), at most 10 MiB and of five image types; a sweeper thread deletes expired
// entries.
//
// Thread-safety: every function may be called from any thread. Downloads of one entry happen one
// at a time (a lock per entry path); readers and the sweeper take no lock, as every write is a
// rename. The handler returns at once and answers from a pool task.
//
// - Image cache (`src/resource_cache`): entries on disk only,
//   `machine/cache/<scope>/files|data/<sha-256 hex of the key>`, fresh while the file's mtime is
//   under an hour old (a future mtime is expired). The key of an image is its https URL as the web
//   view writes it back (`parse_https_url`, a small WHATWG serialiser: IDNA through libidn2,
//   IPv4/IPv6 forms, dot segments, the engine's percent-encode sets; the fragment is in the key,
//   never sent). The `tolvanecache` handler answers from a pool task; one `std::mutex` per entry
//   path (a map pruned on each lookup) makes concurrent requests for one image one download.
//   Downloads use `http::request_streamed`, https only, at most 9 redirects, 30 s, with status,
//   type and Content-Length judged at the head and the 10 MiB cap while reading; every connected
//   address must be globally routable (`is_public_address`: every block of the IANA special-purpose
//   registries that is not globally reachable is refused, for IPv6 anything outside 2000::/3, and
//   every IPv6 form that carries an IPv4 address, mapped, compatible, translated, NAT64 or 6to4, is
//   judged by that address; through a proxy named by the environment, every hop's resolved
//   addresses instead, an unresolved host refused, and the hop is pinned to the first of them
//   (`pin_address`), so neither the proxy nor a `no_proxy` exception looks the name up again: a
//   name that answers a public address to the check and a private one to the next lookup leads
//   nowhere inside; loopback only with TOLVANE_IMAGE_CACHE_ALLOW_LOOPBACK=1, extra CAs from
//   TOLVANE_IMAGE_CACHE_CA_FILE, both for tests). The sweeper is one thread on a condition variable
//   (first sweep at once, then every 600 s), stopped and joined by an exit handler.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"
#include "lib/hook.h"
#include "platform/calls.h"

namespace resource_cache {

inline constexpr std::size_t MAX_IMAGE_BYTES = 10'485'760;
inline constexpr std::chrono::seconds FRESH_FOR{3600};
inline constexpr std::chrono::seconds SWEEP_EVERY{600};

enum class Side { files, data };

// A scope: 1 to 64 characters, each of a-z, 0-9 and "-".
bool is_scope(std::string_view scope);

// `root`/<scope>/files|data/<64 lower-case hex digits of the SHA-256 of `key`>; nothing when
// `scope` is not a scope.
std::optional<std::filesystem::path> entry_path(const std::filesystem::path& root, std::string_view scope, Side side,
                                                std::string_view key);

// A Content-Type value cut at its first ";", trimmed and lower-cased, when it is one of
// image/png, image/jpeg, image/gif, image/webp, image/avif; else nothing.
std::optional<std::string> image_type(std::string_view content_type);

// Expired: 3,600 s old or more at `now`, modified in the future, or its time unreadable.
bool is_expired(const std::filesystem::path& path, std::chrono::system_clock::time_point now);

// The bytes of a fresh regular file. Nothing when it is not a regular file, cannot be read, or
// is expired (then it is deleted; a failed delete is logged).
std::optional<std::string> read_fresh(const std::filesystem::path& path, std::chrono::system_clock::time_point now);

// Writes `bytes` atomically, creating the missing folders. Errors: "the copy has no folder", the
// folder creation's text, or `write_atomic`'s.
tolvane::Status keep(const std::filesystem::path& path, std::string_view bytes);

// Deletes the expired files under `folder`, at any depth; folders and symbolic links stay.
void sweep(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

// True only for a globally routable address: every block of the IANA special-purpose registries
// that is not globally reachable is refused (private, shared 100.64/10, link-local, documentation,
// benchmarking, IETF assignments, multicast, reserved, broadcast; for IPv6 anything outside
// 2000::/3, and Teredo, documentation and benchmarking inside it), loopback too unless
// `admit_loopback`. An IPv6 address that carries an IPv4 one (mapped, compatible, translated,
// NAT64 64:ff9b::/96, 6to4 2002::/16) is judged by that IPv4 address; loopback is admitted that
// way only in the mapped form. Text that is no numeric address is refused.
bool is_public_address(std::string_view numeric, bool admit_loopback = false);

// Finds the machine folder and starts the sweeper on its `cache` folder (a first sweep at once,
// then one every 600 s); an exit handler stops it. Without a machine folder it logs
// "[resource-cache] no cache folder: <error>" and starts nothing.
extern tolvane::Hook<void()> prepare;

// Stops and joins the sweeper, if one runs (the exit handler does this; tests too).
void stop_sweeper();

// The `tolvanecache` scheme handler: the path is "<scope>/<https URL>", percent-encoded. Answers
// 200 with the image, or 400, 413, 415, 500 or 502 with an empty "text/plain" body; every answer
// carries `content-type` and `x-content-type-options: nosniff`.
void handle_request(platform::SchemeRequest request, platform::SchemeResponder responder);

}  // namespace resource_cache
