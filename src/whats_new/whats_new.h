// Release notes: the list of releases of one update channel, fetched from the download service for
// the what's-new window and for the main window's "updated" notice. The core checks the feed's
// shape and hands the entries over in the feed's order; it adds nothing and keeps nothing.
//
// A fetch fails when the server sends no byte for the stall limit or more than the size limit
// (config::whats_new_limits), so a hung or runaway server cannot pin a pool thread.
//
// Thread-safety: every function may be called from any thread; calls share nothing and may
// overlap. The fetches block, so they run on pool threads.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app_updates/app_updates.h"
#include "ground/result.h"

namespace tolvane {
class Commands;
}

namespace whats_new {

struct ReleaseNote {
    std::string version;  // as the application reports its own version (no leading "v")
    std::string date;     // the day of the release, as the feed writes it
    std::string notes;    // Markdown
    friend bool operator==(const ReleaseNote&, const ReleaseNote&) = default;
};

// "<download base>/desktop/whats-new-<channel name>.json"
std::string feed_address(app_updates::UpdateChannel channel);

// Reads a feed: one JSON array (only JSON white space around it) whose elements are objects with
// the string keys `version`, `date` and `notes` (other keys skipped, a repeated one of the three
// refused) or arrays of exactly three strings, read in that order. Any element that breaks the
// rules fails the whole document; nothing inside the texts is checked. The error text names
// `address` (without credentials or query).
tolvane::Result<std::vector<ReleaseNote>> read_feed(std::string_view body, std::string_view address);

// Fetches and reads one feed with a fresh client and no headers of our own. A status outside
// 200-299 (a missing feed, a failing server) is an empty list, not a failure. Fails with the HTTP
// client's text (network, stall, size) or the decoding text of `read_feed`.
tolvane::Result<std::vector<ReleaseNote>> fetch_notes(const std::string& address);

// The command's body: parses the channel (nothing is fetched for a text that names none) and
// fetches its feed; a fetch failure becomes the update error carrying the failure's text.
tolvane::Result<std::vector<ReleaseNote>, app_updates::Error> fetch_whats_new(std::string_view channel);

// The answer to the UI: an array of {"version","date","notes"} objects in the feed's order, each
// object's keys in that order too.
nlohmann::ordered_json to_json(const std::vector<ReleaseNote>& notes);

// Registers `fetch_whats_new`.
void register_commands(tolvane::Commands& commands);

}  // namespace whats_new
