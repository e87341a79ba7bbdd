// Activity-request replies; until the requests are built, no request can be waiting.
#include "activity_capture/call.h"

#include <nlohmann/json.hpp>

#include "logging/logging.h"

namespace activity_capture::call {
namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::activity_capture";

bool well_formed(const nlohmann::json& reply) {
    if (!reply.is_object()) return false;
    const auto event = reply.find("event");
    return event != reply.end() && event->is_string() && reply.contains("entryId");
}

}  // namespace

tolvane::Hook<void(const nlohmann::json&)> on_reply{[](const nlohmann::json& reply) {
    if (!well_formed(reply)) {
        logging::warn(TARGET, "[activity-capture] a reply is malformed; dropped");
        return;
    }
    logging::info(TARGET, "[activity-capture] a reply arrived for an entry nobody waits on (late or unknown)");
}};

}  // namespace activity_capture::call
