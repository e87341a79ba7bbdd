#include "lib/command_reference.h"

namespace tolvane {

extern const std::string_view COMMAND_REFERENCE_TEXT;

std::string_view command_reference() { return COMMAND_REFERENCE_TEXT; }

std::optional<std::string> command_reference_entry(std::string_view name) {
    const std::string_view text = COMMAND_REFERENCE_TEXT;
    const std::string heading = "\n## " + std::string(name) + "\n";
    const std::size_t start = text.find(heading);
    if (name.empty() || start == std::string_view::npos) return std::nullopt;
    std::size_t end = text.find("\n## ", start + heading.size() - 1);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(start + 1, end - start - 1);
    while (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
    return std::string(entry);
}

}  // namespace tolvane
