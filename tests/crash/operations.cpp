// The operations the trials cut short, and what each is run on.
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <stdexcept>

#include "crash/trial.h"
#include "support/files.h"

namespace crash_trials {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A value large enough that writing its file takes a while.
json large_value() {
    json rows = json::array();
    for (int n = 0; n < 4000; ++n) rows.push_back("row " + std::to_string(n) + " of the trial's project state");
    return rows;
}

const json& stored_value() {
    static const json value = large_value();
    return value;
}

constexpr const char* STORAGE_KEY = "crash-trial";

json no_value(const RunningApp&, const FixtureNames&) { return nullptr; }
fs::path no_folder(const FixtureNames&) { return {}; }

// Two windows on the folder, both holding its sessions, each with a chat of its own; the operation
// then opens a chat in the second one.
void two_windows_with_chats(RunningApp& app, const FixtureNames& f) {
    const json second = call_ok(app, "create_window", json::object());
    if (!second.is_string()) throw std::runtime_error("create_window answered " + second.dump());
    call_ok(app, "open_conversation", {{"title", "the first window's chat"}});
    app.window = second.get<std::string>();
    call_ok(app, "set_working_directory", {{"path", f.folder.string()}});
    call_ok(app, "open_conversation", {{"title", "the second window's chat"}});
}

// The titles of the chats the folder's record names and whose files hold them: what a restart
// brings back (a chat left out of the record loses its file at the next save).
json chats_that_come_back(const RunningApp&, const FixtureNames& f) {
    const fs::path workspace = f.gitdir.parent_path();
    const json record = json::parse(testing_support::read_file(workspace / "workspace.json"), nullptr, false);
    std::set<std::string> titles;
    const auto add = [&](const json& lists) {
        if (!lists.is_object() || !lists.contains("ids")) return;
        for (const json& id : lists["ids"]) {
            const json chat = json::parse(
                testing_support::read_file(workspace / "conversations" / id.get<std::string>() / "conversation.json"),
                nullptr, false);
            if (chat.is_object() && chat.contains("title")) titles.insert(chat["title"].get<std::string>());
        }
    };
    add(record);
    if (record.is_object() && record.contains("sessions"))
        for (const json& session : record["sessions"]) add(session);
    return titles;
}

// The folders where the app stages the files of a Save (in the private repository) and of a
// session's merge (in the session worktree's own repository folder) before it renames them into
// place.
std::vector<fs::path> save_staging(const FixtureNames& f) { return {f.gitdir / "save-staging"}; }

std::vector<fs::path> merge_staging(const fs::path& worktree) {
    std::ifstream dot_git(worktree / ".git");
    std::string line;
    std::getline(dot_git, line);
    if (line.rfind("gitdir: ", 0) != 0) return {};
    return {fs::path(line.substr(8)) / "merge-staging"};
}

std::vector<fs::path> beta_staging(const FixtureNames& f) { return merge_staging(f.beta_worktree); }
std::vector<fs::path> gamma_staging(const FixtureNames& f) { return merge_staging(f.gamma_worktree); }
std::vector<fs::path> delta_staging(const FixtureNames& f) { return merge_staging(f.delta_worktree); }

json alpha_save_args(const FixtureNames& f) { return json{{"sessionId", f.alpha_id}}; }
json beta_pull_args(const FixtureNames& f) { return json{{"sessionId", f.beta_id}}; }
json delta_pull_args(const FixtureNames& f) { return json{{"sessionId", f.delta_id}}; }
json gamma_resolution_args(const FixtureNames& f) {
    return json{{"sessionId", f.gamma_id},
                {"target", f.conflict_target},
                {"resolutions", json::array({json{{"path", f.conflict_path}, {"resolved", f.resolved_text}}})}};
}
fs::path user_folder(const FixtureNames& f) { return f.folder; }
fs::path alpha_folder(const FixtureNames& f) { return f.alpha_worktree; }
fs::path beta_folder(const FixtureNames& f) { return f.beta_worktree; }
fs::path gamma_folder(const FixtureNames& f) { return f.gamma_worktree; }
fs::path delta_folder(const FixtureNames& f) { return f.delta_worktree; }

// After a cut Save of Alpha the user goes on in the folder: a line before the first of a file the
// Save writes (the session changed its end, so both merge), a line after the last of a file the
// session deleted (the session's deletion may win only where the answer says so) and of a file
// nobody else changes.
std::vector<UserEdit> edits_after_a_cut_save(const FixtureNames& f) {
    const std::string line = "the user's line, written after the cut\n";
    return {
        {f.changed_file, UserEdit::How::prepend_line, line, false},
        {f.deleted_file, UserEdit::How::append_line, line, true},
        {f.untouched_file, UserEdit::How::append_line, line, false},
    };
}

// The Save of Alpha into the folder, and its fold-back into Alpha's worktree.
constexpr Operation save_of_alpha(const char* name, Cut cut) {
    return Operation{.name = name,
                     .command = "save_session",
                     .args = alpha_save_args,
                     .folder = user_folder,
                     .value = no_value,
                     .cut = cut,
                     .staging = cut == Cut::at_folder_write ? save_staging : nullptr,
                     .both_kinds = true,
                     .session = alpha_folder,
                     .user_edits = edits_after_a_cut_save};
}

// The Pull of the folder's news into Beta.
constexpr Operation pull_into_beta(const char* name, Cut cut) {
    return Operation{.name = name,
                     .command = "pull_main_into_session",
                     .args = beta_pull_args,
                     .folder = beta_folder,
                     .value = no_value,
                     .cut = cut,
                     .staging = cut == Cut::at_folder_write ? beta_staging : nullptr,
                     .branches_converge = true,
                     .both_kinds = true};
}

// The resolution of Gamma's conflict: the merge of the photos and of the resolved notes.
constexpr Operation resolution_of_gamma(const char* name, Cut cut) {
    return Operation{.name = name,
                     .command = "apply_conflict_resolution",
                     .args = gamma_resolution_args,
                     .folder = gamma_folder,
                     .value = no_value,
                     .cut = cut,
                     .staging = gamma_staging,
                     .branches_converge = true,
                     .layout = Layout::photos,
                     .both_kinds = true,
                     .git_limit_ms = 1000};
}

const std::vector<Operation> OPERATIONS{
    save_of_alpha("save", Cut::drawn_kill),
    pull_into_beta("pull", Cut::drawn_kill),
    {.name = "create_checkpoint",
     .command = "create_checkpoint",
     .args = [](const FixtureNames& f) {
         return json{{"path", f.beta_worktree.string()}, {"modifiedFiles", json::array()}, {"message", "Trial turn"}};
     },
     .folder = beta_folder,
     .value = no_value},
    {.name = "restore_checkpoint",
     .command = "restore_checkpoint",
     .args = [](const FixtureNames& f) {
         return json{{"path", f.alpha_worktree.string()}, {"checkpointId", f.first_checkpoint}};
     },
     .folder = alpha_folder,
     .value = no_value},
    {.name = "discard_file",
     .command = "discard_file",
     .args = [](const FixtureNames& f) {
         return json{{"path", f.alpha_worktree.string()},
                     {"checkpointId", f.second_checkpoint},
                     {"filePath", f.discarded_file}};
     },
     .folder = alpha_folder,
     .value = no_value},
    {.name = "preferences",
     .command = "update_preferences",
     .args = [](const FixtureNames&) { return json{{"patch", {{"app", {{"theme", "dark"}}}}}}; },
     .folder = no_folder,
     .value = [](const RunningApp& app, const FixtureNames&) {
         return call_ok(app, "get_preferences", json::object()).at("app").at("theme");
     }},
    {.name = "workspace_state",
     .command = "set_project_storage",
     .args = [](const FixtureNames& f) {
         return json{{"folder", f.folder.string()}, {"key", STORAGE_KEY}, {"value", stored_value()}};
     },
     .folder = no_folder,
     .value = [](const RunningApp& app, const FixtureNames& f) {
         return call_ok(app, "get_project_storage", {{"folder", f.folder.string()}, {"key", STORAGE_KEY}});
     }},
    {.name = "two_windows_chats",
     .command = "open_conversation",
     .args = [](const FixtureNames&) { return json{{"title", "the trial's chat"}}; },
     .folder = no_folder,
     .value = chats_that_come_back,
     .prepare = two_windows_with_chats},
    save_of_alpha("save_writing", Cut::at_folder_write),
    pull_into_beta("pull_writing", Cut::at_folder_write),
    save_of_alpha("save_time_limit", Cut::git_time_limit),
    pull_into_beta("pull_time_limit", Cut::git_time_limit),
    resolution_of_gamma("resolve", Cut::drawn_kill),
    resolution_of_gamma("resolve_writing", Cut::at_folder_write),
    resolution_of_gamma("resolve_time_limit", Cut::git_time_limit),
    {.name = "pull_then_turn",
     .command = "pull_main_into_session",
     .args = delta_pull_args,
     .folder = delta_folder,
     .value = no_value,
     .cut = Cut::at_file_in_place,
     .staging = delta_staging,
     .layout = Layout::photos,
     .both_kinds = true,
     .next = Next::turn_then_save},
};

}  // namespace

const std::vector<Operation>& operations() { return OPERATIONS; }

}  // namespace crash_trials
