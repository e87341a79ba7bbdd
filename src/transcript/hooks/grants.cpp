// The event hook's grant steps. Sends do not record a permission mode yet, so `send_modes` stays
// empty, every turn opens without a mode and no ask is answered from a remembered grant: the ask
// reaches the window waiting, without `grantKey`.
#include "transcript/hooks/grants.h"

#include "transcript/hooks/state.h"

namespace transcript::hooks::grants {

// Interim until the grants are built: no mode is kept, so no turn runs under one.
void keep_send_mode(const std::string&, const std::string&, const std::string&, const std::string&) {}

void open_turn(OpenWriter& open, const std::string& turn_id) {
    auto recorded = open.send_modes.find(turn_id);
    if (recorded == open.send_modes.end()) {
        open.send_mode.reset();
        return;
    }
    open.send_mode = recorded->second;
    open.send_modes.erase(recorded);
}

bool apply(const std::string&, const std::string&) { return false; }

bool answer_new_card(const std::string&, const std::string&, const std::string&, const std::string&) {
    return false;
}

}  // namespace transcript::hooks::grants
