// Deep links (`tolvane-app:` and `tolvane-app-dev:`): which links are accepted, which workspace
// window takes one, the queue of links waiting for each window, and passing a session's link on to
// the window that holds the session. A link is never interpreted here: the window's page takes its
// queue with `take_waiting_links` when told `link-arrived`, and reads each link itself.
//
// Every problem is logged at warning level with a "[links] " text and never reaches the user; a
// dropped or undelivered link is not retried.
//
// Thread-safety: `start`, `receive` and the work `pass_to_folder` posts run on the main thread;
// `deliver` and `pass_link_to_session` may run on any thread. `WaitingLinks` has one mutex, held
// only while a queue is edited, taken or dropped; the window map and the set of retired sessions
// are each locked only while copying, and no two of these locks are held at once. Bringing a window
// to the front and emitting happen after every lock is released.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"

namespace tolvane {
struct AppState;
class Commands;
}  // namespace tolvane

namespace links {

// A window holds at most this many waiting links; an accepted link's text is at most this long.
inline constexpr std::size_t MAX_WAITING_LINKS = 8;
inline constexpr std::size_t MAX_LINK_BYTES = 2048;

// The two accepted schemes, as the URL parser gives them (lower case).
inline constexpr std::string_view APP_SCHEME = "tolvane-app";
inline constexpr std::string_view DEV_SCHEME = "tolvane-app-dev";

// The event that tells one window its queue may hold links; its payload is null.
inline constexpr std::string_view LINK_ARRIVED = "link-arrived";

// A parsed URL: its scheme in lower case and its text as the URL parser writes it out.
struct Url {
    std::string scheme;
    std::string text;
    bool operator==(const Url&) const = default;
};

// Parses an absolute URL strictly, keeping its %-escapes as written (only the scheme is folded to
// lower case, and dot segments of the path are resolved). Errors: "the URL holds a NUL byte", "the
// URL has no host but its path begins with \"//\"" (it would read back with another host), "the
// URL cannot be written out", else the parser's own text.
tolvane::Result<Url> parse_url(std::string_view text);

// Whether the URL is accepted: scheme exactly "tolvane-app" or "tolvane-app-dev", text at most
// MAX_LINK_BYTES bytes.
bool is_tolvane_link(const Url& url);

// Whether `text` begins with one of the two schemes and its colon ("tolvane-app:",
// "tolvane-app-dev:"), in any mix of case: URL schemes are matched without regard to case, as the
// URL parser folds them. For the command line, before any URL is parsed.
bool begins_with_link_scheme(std::string_view text);

// The links waiting for each window, oldest first. A managed state, registered empty by `start`.
class WaitingLinks {
public:
    // Appends `link` to the label's queue (made on first use) when it holds fewer than
    // MAX_WAITING_LINKS; answers whether it was kept.
    bool push(const std::string& label, const std::string& link);
    // Removes and answers the label's queue; an empty list when there is none.
    std::vector<std::string> take(const std::string& label);

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> queues_;
};

// A window that can take a link, built fresh for each choice.
struct Candidate {
    std::string label;
    bool focused = false;     // a failed focus query counts as not focused
    bool has_folder = false;  // its WindowState names a workspace folder
    bool operator==(const Candidate&) const = default;
};

// Starts deep-link handling, once, from the setup hook on the main thread: registers
// `WaitingLinks` (when it is not yet), adds an open-URL listener that posts each list of links to
// the main thread for `receive` (a list holding a URL that does not parse is ignored without a
// log line), then receives the links the app was started with, in order.
extern tolvane::Hook<void()> start;

// Accepts the URL (else "[links] ignored a URL that is not a Tolvane link"), chooses the window
// with `workspace_window` (none: opens an empty workspace window and chooses again; still none:
// "[links] no workspace window can take the link") and delivers the URL's text to it.
void receive(tolvane::AppState& app, const Url& url);

// The window that takes a link: among the registered windows the platform still has, the one
// `pick_window` picks; none when there is no such window.
std::optional<std::string> workspace_window(tolvane::AppState& app);

// The candidate with the smallest key (no folder, not focused, label is not "main", label),
// compared part by part, false before true and labels in byte order; none for an empty list.
std::optional<std::string> pick_window(const std::vector<Candidate>& candidates);

// Queues the link for the window (a full queue keeps its links and drops this one: "[links]
// dropped a link: the window holds 8 already"), brings the window to the front when the platform
// has it ("[links] could not bring the window to the front: <error>") and emits `link-arrived`
// to it, also for a dropped link ("[links] could not tell the window about the link: <error>").
void deliver(tolvane::AppState& app, const std::string& label, const std::string& link);

// Drops the links waiting for window `label`; a later window under that label starts empty.
extern tolvane::Hook<void(const std::string& label)> forget_window;

// Owner (a window label or a folder path) and the session ids it holds, in order.
using SessionOwners = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Every registered window (label order) with the ids of its sessions in the window's order.
SessionOwners sessions_by_window(tolvane::AppState& app);

// Every folder of the workspace list (list order) whose `workspace.json` can be read, with the
// ids of its saved sessions in saved order, the retired ones left out (the list may be empty).
SessionOwners sessions_by_saved_folder(tolvane::AppState& app);

// Posts to the main thread: opens or brings forward the folder's window
// (`workspace_open::open_project_window`), then delivers the link to the window that shows the
// folder. Failures: "[links] could not open the workspace of the session: <error>", "[links] the
// workspace of the session has no window".
void pass_to_folder(tolvane::AppState& app, const std::string& folder, const std::string& link);

// Passes a link to the session `session_id` on: delivered as sent to another window that holds the
// session (true), else handed to `pass_to_folder` for the first listed folder that saved it when
// that folder can be reached and is not the calling window's own (true). False for a link that is
// not accepted, or when no window and no folder can take it. Logs nothing of its own.
bool pass_link_to_session(tolvane::AppState& app, const std::string& calling_window, const std::string& session_id,
                          const std::string& link);

// take_waiting_links (synchronous), pass_link_to_session (asynchronous)
void register_commands(tolvane::Commands& commands);

}  // namespace links
