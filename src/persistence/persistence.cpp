// Window persistence: the save hook's default and the switch that turns state saving off.
#include "persistence/persistence.h"

#include <atomic>
#include <string>

#include "accounts/accounts.h"
#include "logging/logging.h"
#include "persistence/save.h"

namespace persistence {
namespace {

std::atomic<bool> state_file_newer_than_supported{false};

}  // namespace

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
    const std::size_t cut = error.rfind(": ");
    return std::string(cut == std::string_view::npos ? error : error.substr(cut + 2));
}

std::string not_kept_text(std::string_view what, std::string_view error) {
    return "Couldn't save " + std::string(what) + ": " + disk_reason(error) +
           ". Your change was not kept \xE2\x80\x94 free some space and try again.";
}

void mark_state_unsupported(const std::filesystem::path& path, std::uint64_t version) {
    logging::warn("tolvane_desktop_lib::persistence",
                  accounts::log_path(path) + ": schema version " + std::to_string(version) +
                      " is newer than supported " + std::to_string(WORKSPACE_FILE_VERSION) +
                      "; saves disabled this session to preserve the file.");
    state_file_newer_than_supported.store(true);
}

bool state_saving_off() { return state_file_newer_than_supported.load(); }

}  // namespace persistence
