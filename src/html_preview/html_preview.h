// Workspace file previews behind the `tolvanepreview` scheme, and the one rule that tells whether
// a path lies in a folder some open window works on.
//
// A preview URL is "tolvanepreview://localhost/" followed by a file's canonical path with its
// leading "/" dropped, split only at "/" and every byte but A-Z, a-z and 0-9 written "%XX" (a
// backslash is "%5C", a byte that is not UTF-8 stays that byte). A request's path is decoded back
// to the same raw bytes, so every file name a Linux folder can hold has a URL that serves it.
//
// Thread-safety: every function may run on any thread but the main one (they do file-system
// work); the handler itself returns at once and answers once, from a blocking pool thread.
// `is_within_open_workspace` holds the window map's lock for its whole check, the file-system
// calls that make each root canonical included: callers must not hold that lock.
//
// - File previews (`src/html_preview`): `get_preview_url` makes the path canonical, checks it is a
//   regular file inside an open workspace (`is_within_open_workspace`, the one such rule: every
//   root of every window made canonical at each call, whole components compared) and answers the
//   URL and "mtime-ns-size". URLs carry raw name bytes: split only at "/", every byte but A-Z a-z
//   0-9 as "%XX", decoded back to the same bytes by the handler, so `\` and non-UTF-8 names are
//   served. The `tolvanepreview` handler repeats every check per request on a blocking pool thread
//   (nothing cached; the workspace rule judges the opened descriptor's own path, so a link or pipe
//   swapped in after the path was resolved is refused, and the open never waits on a pipe), serves
//   one "bytes=" range of at most 16 MiB or a whole file of at most 256 MiB, and reads a whole file
//   only up to the size it saw at open, sending the count read as Content-Length. The bodies of all
//   its requests together hold at most `BODY_BUDGET` (512 MiB) from before the read until the
//   answer is handed over: a page can ask for one large file many times over. A request that does
//   not fit waits in a first-come queue without a thread or a descriptor, and is checked afresh
//   when it is admitted; a body above the whole budget is served alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"
#include "platform/calls.h"

namespace tolvane {
struct AppState;
}

namespace html_preview {

// A whole-file answer carries at most this many bytes; a range answer at most `RANGE_LIMIT`.
inline constexpr std::uint64_t WHOLE_FILE_LIMIT = 268'435'456;
inline constexpr std::uint64_t RANGE_LIMIT = 16'777'216;
// The bytes of bodies the handler's requests hold at once (two whole files at their limit): a
// page can ask for one large file many times over, and each answer is read whole into memory.
inline constexpr std::uint64_t BODY_BUDGET = 2 * WHOLE_FILE_LIMIT;

// The answer of `get_preview_url`: the URL, and the file's version (mtime in nanoseconds since
// the epoch, "-", the size in bytes) that the UI appends as "?v=" so a changed file gets a new URL.
struct PreviewUrl {
    std::string url;
    std::string version;
};

// The preview URL of `canonical` (an absolute canonical path), as described above.
std::string build_url(const std::filesystem::path& canonical);

// The URL and version of a path the caller made canonical and found inside an open workspace.
// Fails with "Cannot inspect file: " and the system's error text when its metadata cannot be read.
tolvane::Result<PreviewUrl> preview_url(const std::filesystem::path& canonical);

// The command's body, with its errors in the order of the checks: "Cannot open file: " and the
// system's error text (no canonical form: missing, unreadable, a NUL in the path), "Path is not a
// file", "File is outside any open workspace", then `preview_url`'s error.
tolvane::Result<PreviewUrl> get_preview_url(const std::string& path, tolvane::AppState& state);

// The file path a request URL names: its path (from the first "/" after the authority, up to a
// "?" or "#"), with every "%XX" turned back into its raw byte; a "%" not followed by two hex
// digits, and a "+", stay as they are. The host is not looked at.
std::string request_file_path(std::string_view url);

// Answers a request for `file` with an optional Range header value. A bare status (no headers, no
// body): 404 when the path has no canonical form, is not a regular file, or cannot be opened or
// inspected; 403 outside every open workspace; 413 for a whole file above `WHOLE_FILE_LIMIT`;
// 500 when a read fails. A usable "bytes=" range (only the first of a list) answers 206 with at
// most `RANGE_LIMIT` bytes and "Content-Range", or 416 with "Content-Range: bytes */<size>"; a
// header that does not parse is ignored. A whole file is read up to the size seen when it was
// opened, and "Content-Length" is the count actually read, so a file that changes meanwhile never
// yields a body that disagrees with its header. Every answer with headers carries "Content-Type"
// (by extension) and "Accept-Ranges: bytes"; none carries a caching or cross-origin header.
platform::SchemeResponse serve(tolvane::AppState& state, const std::string& file,
                               const std::optional<std::string>& range);

// The `tolvanepreview` scheme handler: takes the URL's file path and the "range" header (any
// case; only when it is visible ASCII, space and tab), runs `serve` on a blocking pool thread with
// the registered `AppState` (none registered: nothing is open, so 403 for an existing file), and
// answers from there. Every method is answered as a GET. The bodies of all its requests together
// hold at most BODY_BUDGET bytes, from before the read until the answer is handed over: a request
// whose body does not fit waits its turn in a queue, first come first served, holding neither a
// thread nor its file, and is checked afresh when its turn comes. A body larger than the whole
// budget is served when nothing else is held. (`serve` itself is not held to the budget.)
void handle_request(platform::SchemeRequest request, platform::SchemeResponder responder);

namespace detail {
// Test seam: replaces BODY_BUDGET for the rest of the process.
void set_body_budget(std::uint64_t bytes);
}  // namespace detail

// Whether `path` (made canonical by the caller; compared unchanged) equals or lies below an open
// workspace root, compared whole component by whole component (a root /a/b holds /a/b and /a/b/c,
// not /a/bc). The roots, per window in label order: the workspace folder, each referenced folder's
// `path`, each session's `worktree_path`; each is made canonical at every call and skipped when
// that fails. Changes nothing.
bool is_within_open_workspace(const std::filesystem::path& path, tolvane::AppState& state);

}  // namespace html_preview
