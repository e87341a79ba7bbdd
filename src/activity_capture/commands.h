// The activity commands of the UI, one registration per area.
//
// Thread-safety: every `register_*` runs once at start-up, on the main thread.
#pragma once

namespace tolvane {
class Commands;
}

namespace activity_capture {

// count_activity_entries.
void register_count_commands(tolvane::Commands& commands);
// list_activity_entries, read_activity_entry.
void register_listing_commands(tolvane::Commands& commands);
// read_opened_activity, list_activity_feed.
void register_view_commands(tolvane::Commands& commands);

}  // namespace activity_capture
