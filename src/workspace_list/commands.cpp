// The workspace list's four commands.
#include "workspace_list/commands.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "commands/commands.h"
#include "lib/error_origin.h"
#include "tasks/wait.h"
#include "workspace_list/store.h"
#include "workspace_list/workspace_list.h"

namespace workspace_list {
namespace {

// Runs `work` on a blocking task and gives back its result. The command's own task waits on it;
// the pool grows a thread when all are busy, so the wait starves no other command. A task that
// ends without a result fails with its text, tagged.
template <class Work>
auto off_main_thread(Work work) -> tolvane::Result<decltype(work())> {
    // The task must have ended before this returns: callers hand in lambdas that hold references
    // to their own local variables, such as `paths` and `path`.
    auto done = tasks::wait_blocking(std::move(work), "workspace_list::off_main_thread");
    if (!done) return tolvane::fail(error_origin::tag("workspace_list::off_main_thread", done.error()));
    // When `work` itself answers a `Result`, the two nest: the outer one says whether the task
    // gave a result, the inner one whether the list work succeeded. A caller has to check both, as
    // the reorder and remove commands do.
    return done;
}

nlohmann::ordered_json commands_projects_json(const std::vector<RecentProject>& projects) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const RecentProject& project : projects)
        array.push_back(nlohmann::ordered_json{{"name", project.name}, {"path", project.path.native()}});
    return array;
}

std::vector<RecentProject> commands_projects(const Entries& entries) {
    std::vector<RecentProject> projects;
    for (const Entry& entry : entries) projects.push_back(entry.project());
    return projects;
}

// The sidebar's rows: every entry in list order, open when a window shows exactly its path.
nlohmann::ordered_json listed(const Entries& entries, const std::set<std::string>& open) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const Entry& entry : entries)
        rows.push_back(nlohmann::ordered_json{
            {"name", entry.name}, {"path", entry.path.native()}, {"isOpen", open.contains(entry.path.native())}});
    return rows;
}

tolvane::CommandResult get_recent_projects_command(tolvane::Invocation&) {
    // `logged` turns a failed clean-up into a log line and an empty list, so the command then
    // answers `[]`; it fails only when the task itself gives no result.
    auto newest = off_main_thread([] { return recent(logged(clean_up())); });
    if (!newest) return tolvane::fail(std::move(newest).error());
    return commands_projects_json(*newest);
}

tolvane::CommandResult get_workspace_list_command(tolvane::Invocation&) {
    auto entries = off_main_thread([] { return load(); });
    if (!entries) return tolvane::fail(std::move(entries).error());
    // The windows are asked after the list was read, so `isOpen` tells the state at the answer,
    // not at the time of the read.
    return listed(*entries, open_folders());
}

tolvane::CommandResult reorder_workspace_list_command(tolvane::Invocation& inv) {
    const auto paths = inv.required<std::vector<std::string>>("paths");
    auto done = off_main_thread([&paths] {
        // The order is applied to the list as read under the lock, not to the one the caller saw:
        // an entry added meanwhile is kept and goes after the named ones, and a path no longer
        // listed has no effect.
        return update([&](const Entries& entries) { return reordered(entries, paths); });
    });
    if (!done) return tolvane::fail(std::move(done).error());
    if (!*done) return tolvane::fail(error_origin::tag("workspace_list::reorder_workspace_list", done->error()));
    return commands_projects_json(commands_projects(**done));
}

tolvane::CommandResult remove_from_workspace_list_command(tolvane::Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    // Compared as exact text, and checked before the task starts, outside the list's lock.
    if (open_folders().contains(path))
        return tolvane::fail(error_origin::tag("workspace_list::remove_from_workspace_list",
                                               "workspace list: a window shows the workspace, so it stays"));
    auto done = off_main_thread([&path] { return remove_workspace(std::filesystem::path(path)); });
    if (!done) return tolvane::fail(std::move(done).error());
    // Passed on as it is: `remove_workspace` has already tagged the text, and tagging here would
    // do it twice.
    if (!*done) return tolvane::fail(done->error());
    return commands_projects_json(**done);
}

}  // namespace

std::vector<std::filesystem::path> listed_folders() {
    std::vector<std::filesystem::path> folders;
    // `load` answers by value; the range-for keeps that temporary list alive until the loop ends.
    for (const Entry& entry : load()) folders.push_back(entry.path);
    return folders;
}

void register_commands(tolvane::Commands& commands) {
    commands.add("get_recent_projects", get_recent_projects_command);
    commands.add("get_workspace_list", get_workspace_list_command);
    commands.add("reorder_workspace_list", reorder_workspace_list_command);
    commands.add("remove_from_workspace_list", remove_from_workspace_list_command);
}

}  // namespace workspace_list
