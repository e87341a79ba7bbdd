// The agent label of the records a Save hands to Save recording.
#include "activity_capture/save_context.h"

namespace activity_capture {

std::string agent_label(const std::optional<std::string>& provider, const std::optional<std::string>& model) {
    return (provider ? *provider : std::string("claude")) + " (" + (model ? *model : std::string("default")) + ")";
}

}  // namespace activity_capture
