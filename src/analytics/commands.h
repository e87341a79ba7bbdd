// The UI commands of product analytics: `analytics_init` (the start), six requests handed to the
// client (`analytics_capture`, `analytics_identify`, `analytics_alias`, `analytics_group`,
// `analytics_set_person_props`, `analytics_reset`) and `analytics_recording_state`. Every argument
// is required; each answers null except the last, which answers the recording target last told.
#pragma once

namespace tolvane {
class Commands;
}

namespace analytics {

void register_commands(tolvane::Commands& commands);

}  // namespace analytics
