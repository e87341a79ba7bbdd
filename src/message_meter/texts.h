// The message meter's log target and the text forms its log lines share (internal).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "message_meter/message_meter.h"

namespace message_meter {

inline constexpr std::string_view LOG_TARGET = "tolvane_desktop_lib::message_meter";

// The turn ids as a bracketed list of quoted texts: ["t1", "t2"].
std::string turn_id_list(const std::vector<MessageEntry>& entries);

}  // namespace message_meter
