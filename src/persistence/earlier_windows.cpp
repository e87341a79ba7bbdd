// The seed of a fresh `install.json`'s window list, set into the machine state's hook.
#include "persistence/earlier_windows.h"

#include <filesystem>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "project_records/legacy.h"
#include "workspaces/workspaces.h"

namespace persistence {

void install_earlier_windows() {
    machine::earlier_windows.set([](const std::filesystem::path& app_data) {
        return project_records::legacy_window_refs_with(
            app_data, [](const std::vector<std::string>& folders) { return workspaces::opened_as_each(folders); });
    });
}

}  // namespace persistence
