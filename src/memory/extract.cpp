// Memory-extraction replies; until extraction is built, no extraction can be waiting.
#include "memory/extract.h"

#include <nlohmann/json.hpp>

#include "logging/logging.h"

namespace memory::extract {
namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::memory";

bool well_formed(const nlohmann::json& reply) {
    if (!reply.is_object()) return false;
    const auto event = reply.find("event");
    return event != reply.end() && event->is_string() && reply.contains("id");
}

}  // namespace

tolvane::Hook<void(const nlohmann::json&)> on_reply{[](const nlohmann::json& reply) {
    if (!well_formed(reply)) {
        logging::warn(TARGET, "[memory] an extraction reply is malformed; dropped");
        return;
    }
    logging::info(TARGET, "[memory] an extraction reply arrived that nobody waits on (late or unknown)");
}};

}  // namespace memory::extract
