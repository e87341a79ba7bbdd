// Window persistence: the switch that turns state saving off, and the JSON of referenced folders.
#include "persistence/persistence.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "accounts/accounts.h"
#include "logging/logging.h"

namespace persistence {
namespace {

std::atomic<bool> state_file_newer_than_supported{false};

}  // namespace

tolvane::Hook<void()> save_windows{save_open_conversations};

void mark_state_unsupported(const std::filesystem::path& path, std::uint64_t version) {
    logging::warn("tolvane_desktop_lib::persistence",
                  accounts::log_path(path) + ": schema version " + std::to_string(version) +
                      " is newer than supported " + std::to_string(WORKSPACE_FILE_VERSION) +
                      "; saves disabled this session to preserve the file.");
    state_file_newer_than_supported.store(true);
}

nlohmann::json referenced_folder_json(const ReferencedFolder& folder) {
    nlohmann::json out = nlohmann::json::object();
    out["id"] = folder.id;
    out["path"] = folder.path;
    if (folder.label) out["label"] = *folder.label;
    out["mode"] = folder.mode == ReferenceMode::read_write ? "read_write" : "read_only";
    out["kind"] = std::string(reference_kind_text(folder.kind));
    return out;
}

nlohmann::json referenced_folders_json(const std::vector<ReferencedFolder>& folders) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& folder : folders) out.push_back(referenced_folder_json(folder));
    return out;
}

bool state_saving_off() { return state_file_newer_than_supported.load(); }

}  // namespace persistence
