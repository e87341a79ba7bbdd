// The memory write's default until memory is built: it writes nothing and moves no cursor, so the
// turns are still new when the real write first runs.
#include "memory/write.h"

#include "logging/logging.h"

namespace memory::write {

tolvane::Hook<void(const std::string&, const std::string&, bool)> write_new_turns{
    [](const std::string&, const std::string& conversation_id, bool) {
        logging::debug("tolvane_desktop_lib::memory",
                       std::string("[memory] not built yet; no write of ").append(conversation_id));
    }};

}  // namespace memory::write
