// The first preferences record while the earlier build's files cannot be adopted yet.
#include "preferences/first_run.h"

#include <system_error>

#include "accounts/accounts.h"
#include "legacy_layout/legacy_layout.h"
#include "logging/logging.h"
#include "machine/machine.h"
#include "platform/folders.h"

namespace preferences::first_run {
namespace {

constexpr const char* TARGET = "tolvane_desktop_lib::preferences::first_run";

// Anything at the path, a dangling link included; a path that cannot be checked counts as there,
// so that no earlier file is passed over because of a passing error.
bool present(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec) return ec != std::errc::no_such_file_or_directory;
    return status.type() != std::filesystem::file_type::not_found;
}

std::vector<std::filesystem::path> model_folders(const std::filesystem::path& app_data) {
    std::vector<std::filesystem::path> folders;
    if (auto agent = machine::agent_dir("mastra"))
        folders.push_back(*agent);
    else
        logging::warn(TARGET, "preferences: no agent folder for the model selection: " + agent.error());
    folders.push_back(app_data / "tolvane-model");
    return folders;
}

bool owns_earlier_data() {
    const auto account = accounts::current();
    if (!account) return false;
    return legacy_layout::data_copy(*account) != legacy_layout::DataCopy::NotThisAccount;
}

std::optional<Preferences> first_record_without_earlier_files() {
    for (const auto& file : legacy_files()) {
        if (!present(file)) continue;
        logging::info(TARGET, "preferences: the earlier settings in " + file.string() +
                                  " wait for their adoption; the first record is not built yet");
        return std::nullopt;
    }
    const bool owned = owns_earlier_data();
    Preferences record;
    // The owner of the earlier data gets the built-in agent's entry even when no earlier model
    // file was found.
    if (owned) record.agents.emplace("mastra", AgentPreferences{});
    return record;
}

}  // namespace

std::vector<std::filesystem::path> legacy_files() {
    const std::filesystem::path app_data = platform::app_data_dir();
    std::vector<std::filesystem::path> files = {app_data / "appearance.json", app_data / "ui-prefs.json",
                                                app_data / "project-storage.json"};
    for (const auto& folder : model_folders(app_data))
        for (const char* name : {"selection.json", "selected", "self-hosted.json"}) files.push_back(folder / name);
    return files;
}

tolvane::Hook<std::optional<Preferences>()> from_legacy_files{first_record_without_earlier_files};

tolvane::Hook<void(const Preferences&)> drop_legacy_model_files{[](const Preferences&) {
    logging::debug(TARGET, "preferences: no earlier model file was adopted; nothing to remove");
}};

}  // namespace preferences::first_run
