// Waiting for late volumes: a few probe passes spread over about 30 s, announcing each folder that
// turns into a directory, then one warning naming the folders that never did.
#include "workspace_restore/mount_watch.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "logging/logging.h"
#include "platform/calls.h"
#include "tasks/tasks.h"

namespace workspace_restore {
namespace {

constexpr std::string_view MOUNT_WATCH_TARGET = "tolvane_desktop_lib::workspace_restore";

// One probe pass: removes the ready entries from `pending` (keeping the others in order) and
// notifies each removed entry, a folder listed twice twice.
void mount_watch_pass(std::vector<std::string>& pending, const FolderProbe& probe, const Notify& notify) {
    const FolderStates states = probe(std::vector<std::string>(pending));
    std::set<std::string> ready;
    for (const auto& [folder, state] : states)
        if (state == FolderState::Ready) ready.insert(folder);
    std::vector<std::string> still;
    for (std::string& folder : pending) {
        if (ready.count(folder))
            notify(folder);
        else
            still.push_back(std::move(folder));
    }
    pending = std::move(still);
}

}  // namespace

std::vector<std::string> watch_for_mounts(std::vector<std::string> pending, const FolderProbe& probe,
                                          const Sleep& sleep, const Notify& notify) {
    for (const std::chrono::seconds delay : MOUNT_WAIT_SCHEDULE) {
        if (pending.empty()) break;
        sleep(delay);
        mount_watch_pass(pending, probe, notify);
    }
    return pending;
}

void announce_folder_ready(const std::string& folder) {
    logging::info(MOUNT_WATCH_TARGET, "workspace folder appeared after launch: " + logging::outside_value(folder));
    try {
        platform::emit("workspace-folder-ready", nlohmann::json{{"folder", folder}});
    } catch (const std::exception&) {
        // The window reloads on its next open of the folder; nothing to undo here.
    }
}

void watch_then_report(std::vector<std::string> pending, const FolderProbe& probe, const Sleep& sleep,
                       const Notify& notify) {
    const std::vector<std::string> never = watch_for_mounts(std::move(pending), probe, sleep, notify);
    if (!never.empty()) logging::warn(MOUNT_WATCH_TARGET, "workspace folders never mounted: " + debug_list(never));
}

// Ends a watch whose wait the quit cut short: nothing is probed, told or warned about after it.
struct MountWatchQuit {};

void settle_pending_mounts(tolvane::AppState&, const std::vector<std::string>& pending) {
    if (pending.empty()) return;
    tasks::spawn_blocking(
        [pending] {
            try {
                watch_then_report(
                    pending, [](const std::vector<std::string>& folders) { return probe_all(folders); },
                    [](std::chrono::seconds delay) {
                        // The watch lasts half a minute: a quit meanwhile must not wait for it.
                        if (!tasks::sleep_unless_closed(delay)) throw MountWatchQuit{};
                    },
                    announce_folder_ready);
            } catch (const MountWatchQuit&) {
            }
        },
        "workspace mount watch");
}

}  // namespace workspace_restore
