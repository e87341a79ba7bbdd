// Window persistence: the save hook's default and the texts of a save that failed.
#include "persistence/persistence.h"

#include <string>

#include "persistence/save.h"

namespace persistence {

// Starts the save hook on `save_every_window` and turns a report's errors into user text. The
// lookups pick one folder's or one conversation's error, and `not_kept_text` shortens such an
// error through `disk_reason`.
tolvane::Hook<SaveReport()> save_windows{save_every_window};

std::optional<std::string> SaveReport::record_error(const std::string& folder) const {
    const auto found = records.find(folder);
    if (found == records.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> SaveReport::conversation_error(const std::string& folder, const std::string& id) const {
    const auto in_folder = conversations.find(folder);
    if (in_folder == conversations.end()) return std::nullopt;
    const auto found = in_folder->second.find(id);
    if (found == in_folder->second.end()) return std::nullopt;
    return found->second;
}

std::string disk_reason(std::string_view error) {
    // The last separator wins: "a: b: c" gives "c". A text ending in ": " gives an empty reason,
    // since `substr` accepts a start equal to the size.
    const std::size_t cut = error.rfind(": ");
    return std::string(cut == std::string_view::npos ? error : error.substr(cut + 2));
}

std::string not_kept_text(std::string_view what, std::string_view error) {
    return "Couldn't save " + std::string(what) + ": " + disk_reason(error) +
           ". Your change was not kept \xE2\x80\x94 free some space and try again.";
}

}  // namespace persistence
