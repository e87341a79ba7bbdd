/*
 * Looks commands up in one constant text by its Markdown layout, with no index or parsed form
 * kept. An entry is found by its heading line and cut off at the next heading; the argument keys
 * are then picked out of that cut, so both lookups agree on where a command ends. A change to the
 * headings, the "Arguments:" line or the key lines of the document has to be matched here.
 */
#include "lib/command_reference.h"

namespace tolvane {

// A const at namespace scope is private to its file by default; `extern` lets this name link to a
// definition elsewhere.
extern const std::string_view COMMAND_REFERENCE_TEXT;

std::string_view command_reference() { return COMMAND_REFERENCE_TEXT; }

std::optional<std::string> command_reference_entry(std::string_view name) {
    const std::string_view text = COMMAND_REFERENCE_TEXT;
    // The newlines on both sides make the whole line match, so "open" does not find "## open_all".
    const std::string heading = "\n## " + std::string(name) + "\n";
    const std::size_t start = text.find(heading);
    if (name.empty() || start == std::string_view::npos) return std::nullopt;
    // The search starts on the heading's own last newline, so an entry without a body ends right
    // there: in "\n## a\n## b\n" the entry for "a" is "## a".
    std::size_t end = text.find("\n## ", start + heading.size() - 1);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(start + 1, end - start - 1);
    while (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
    return std::string(entry);
}

std::optional<std::vector<std::string>> command_argument_keys(std::string_view name) {
    const auto entry = command_reference_entry(name);
    // The marker text sets a command without a handler apart from one that takes no arguments: the
    // first gives none, the second an empty list.
    if (!entry || entry->find("; no handler:") != std::string::npos) return std::nullopt;
    std::vector<std::string> keys;
    // The keys are the "- `key`: ..." lines right under "Arguments:".
    const std::string_view text = *entry;
    const std::size_t list = text.find("\nArguments:\n");
    if (list == std::string_view::npos) return keys;
    std::size_t at = list + std::string_view("\nArguments:\n").size();
    // The first line that does not begin with a key ends the list, so later bullets in the entry
    // are not taken for arguments.
    while (at < text.size() && text.substr(at, 3) == "- `") {
        const std::size_t end = text.find('`', at + 3);
        if (end == std::string_view::npos) break;
        keys.emplace_back(text.substr(at + 3, end - at - 3));
        const std::size_t next = text.find('\n', end);
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    return keys;
}

}  // namespace tolvane
