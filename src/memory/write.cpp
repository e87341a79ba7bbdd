// The memory write's defaults until memory is built: they write nothing and move or bind no
// cursor, so the turns are still new when the real write first runs.
#include "memory/write.h"

#include "logging/logging.h"

namespace memory::write {

tolvane::Hook<void(const std::string&, const std::string&, bool)> write_new_turns{
    [](const std::string&, const std::string& conversation_id, bool) {
        logging::debug("tolvane_desktop_lib::memory",
                       std::string("[memory] not built yet; no write of ").append(conversation_id));
    }};

tolvane::Hook<void(const std::string&, const std::string&, std::uint64_t)> bind_to_sender{
    [](const std::string&, const std::string& conversation_id, std::uint64_t) {
        logging::debug("tolvane_desktop_lib::memory",
                       std::string("[memory] not built yet; no sender bound for ").append(conversation_id));
    }};

}  // namespace memory::write
