// The memory write's entry points: binding the sender is the cursor's (memory/owner.h); the write
// itself writes nothing and moves no cursor until it is built, so the turns are still new when the
// real write first runs.
#include "memory/write.h"

#include "logging/logging.h"
#include "memory/owner.h"

namespace memory::write {

tolvane::Hook<void(const std::string&, const std::string&, bool)> write_new_turns{
    [](const std::string&, const std::string& conversation_id, bool) {
        logging::debug("tolvane_desktop_lib::memory",
                       std::string("[memory] not built yet; no write of ").append(conversation_id));
    }};

tolvane::Hook<void(const std::string&, const std::string&, std::uint64_t)> bind_to_sender{&cursor::bind_to_sender};

}  // namespace memory::write
