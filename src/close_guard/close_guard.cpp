// The close guard's defaults until it is built.
#include "close_guard/close_guard.h"

#include "logging/logging.h"

namespace close_guard {
namespace {
constexpr std::string_view TARGET = "tolvane_desktop_lib::close_guard";
}

tolvane::Hook<void(const std::string&, const std::vector<std::string>&)> WorkingChats::set{
    [](const std::string& label, const std::vector<std::string>&) {
        logging::debug(TARGET, "close guard: not built yet; no working chats are kept for " + label);
    }};

// No response can be running before the sidecar exists, so there is nothing to guard.
tolvane::Hook<void(platform::WindowEvent&)> on_close_requested{[](platform::WindowEvent& request) {
    logging::debug(TARGET, "close guard: not built yet; the close of " + request.label() + " proceeds");
}};

}  // namespace close_guard
