// Writing a Save into the user's folder: the pre-write check, the batched write and its telemetry.
#include "sessions/folder_write.h"

#include <thread>

namespace sessions {

tolvane::Hook<BeneathResult(const std::filesystem::path&, std::string_view)> remove_deleted_path(
    [](const std::filesystem::path& folder, std::string_view path) { return remove_beneath(folder, path); });

tolvane::Hook<void(std::chrono::milliseconds)> home_write_sleep(
    [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });

tolvane::Hook<void(std::string_view, const std::filesystem::path&, const tolvane::Status&,
                   const std::vector<std::string>&, std::uint32_t, const std::optional<std::string>&)>
    report_home_write([](std::string_view, const std::filesystem::path&, const tolvane::Status&,
                         const std::vector<std::string>&, std::uint32_t, const std::optional<std::string>&) {});

tolvane::Status check_folder_before_write(const tolvane_git::ProjectGit&, const std::filesystem::path&,
                                          std::string_view, const std::string&, const std::string&,
                                          const TreeDelta&) {
    return tolvane::fail("the pre-write check is not built yet");
}

tolvane::Status apply_tree_delta_to_home(const tolvane_git::ProjectGit&, const std::string&, const TreeDelta&) {
    return tolvane::fail("the folder write is not built yet");
}

HomeWriteOutcome retry_home_write(const std::function<tolvane::Status()>& write) { return HomeWriteOutcome{write(), 1, {}}; }

bool write_would_be_blocked(const std::filesystem::path&, const std::vector<std::string>&) { return false; }

}  // namespace sessions
