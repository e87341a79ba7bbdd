// scan_skills (asynchronous; the scan in a blocking task) and scan_mcp_scopes (synchronous).
#include <sys/stat.h>

#include <exception>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "filesystem/register.h"
#include "filesystem/scans.h"
#include "tasks/tasks.h"

namespace filesystem::detail {
namespace {

using SkillScan = tolvane::Result<std::vector<SkillEntry>>;

// `collect_skills` on a blocking task; a task that fails answers "scan_skills task failed: <why>".
SkillScan collect_skills_in_task(const std::filesystem::path& workspace,
                                 const std::optional<std::filesystem::path>& home) {
    auto promise = std::make_shared<std::promise<SkillScan>>();
    auto answer = promise->get_future();
    // The task alone holds the promise: one the pool drops at the quit breaks it, and the wait ends.
    tasks::spawn_blocking(
        [promise = std::move(promise), workspace, home] {
            try {
                promise->set_value(collect_skills(workspace, home));
            } catch (const std::exception& e) {
                promise->set_value(tolvane::fail(std::string("scan_skills task failed: ") + e.what()));
            } catch (...) {
                promise->set_value(tolvane::fail("scan_skills task failed: unknown exception"));
            }
        },
        "scan_skills");
    try {
        return answer.get();
    } catch (const std::exception& e) {
        return tolvane::fail(std::string("scan_skills task failed: ") + e.what());
    }
}

bool scanned_path_is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void register_scan_commands(tolvane::Commands& commands) {
    commands.add("scan_skills", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto path = inv.required<std::string>("path");
        if (!scanned_path_is_folder(path)) return tolvane::fail("Path is not a directory");
        auto scanned = collect_skills_in_task(path, user_home_folder());
        if (!scanned) return tolvane::fail(scanned.error());
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& entry : *scanned) out.push_back(to_json(entry));
        return out;
    });
    commands.add("scan_mcp_scopes", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto path = inv.required<std::string>("path");
        return to_json(mcp_scopes(path, user_home_folder()));
    });
}

}  // namespace filesystem::detail
