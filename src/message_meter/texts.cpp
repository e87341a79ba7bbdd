// Text forms of the message meter's log lines.
#include "message_meter/texts.h"

#include "ground/utf8.h"

namespace message_meter {

std::string turn_id_list(const std::vector<MessageEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ", ";
        out += utf8::debug_quoted(entries[i].turn_id);
    }
    out += ']';
    return out;
}

}  // namespace message_meter
