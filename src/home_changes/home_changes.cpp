// The folder's changes against a session, asked of git on every call.
#include "home_changes/home_changes.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "checkpoint/line_diff.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/window_state.h"
#include "private_folders/private_folders.h"
#include "session_lookup/session_lookup.h"
#include "tolvane_ignore/tolvane_ignore.h"

namespace home_changes {
namespace {

// The runner already trims ASCII white space; a commit id never holds any other kind, so this only
// makes the promise of the lookups independent of the runner's.
std::string without_surrounding_space(std::string_view text) {
    const auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

// The non-empty pieces between NULs, in order, read one at a time.
class NulPieces {
public:
    explicit NulPieces(std::string_view text) : rest_(text) {}
    std::optional<std::string_view> next() {
        while (!rest_.empty()) {
            const std::size_t nul = rest_.find('\0');
            const std::string_view piece = rest_.substr(0, nul);
            rest_ = nul == std::string_view::npos ? std::string_view{} : rest_.substr(nul + 1);
            if (!piece.empty()) return piece;
        }
        return std::nullopt;
    }

private:
    std::string_view rest_;
};

// Only the status's first character decides, and only ASCII letters name a kind: a first
// character outside ASCII starts with a byte of 0x80 or more, which no letter equals, so reading
// the first byte is reading the first character.
const char* change_type_of(char status) {
    switch (status) {
        case 'A': return "added";
        case 'D': return "deleted";
        case 'R': return "renamed";
        default: return "modified";
    }
}

bool is_dropped_as_junk(std::string_view path, const std::optional<std::string_view>& previous) {
    const bool path_junk = tolvane_ignore::is_junk_path(std::filesystem::path(path));
    if (!path_junk) return false;
    return !previous || tolvane_ignore::is_junk_path(std::filesystem::path(*previous));
}

// The private repository of the window's folder, with the folder as work tree.
tolvane::Result<tolvane_git::ProjectGit> repository_of(const SessionGitContext& context) {
    auto gitdir = private_folders::gitdir(context.home);
    if (!gitdir) return tolvane::fail(std::move(gitdir).error());
    return tolvane_git::ProjectGit{*gitdir, context.home};
}

// The calling window's session and the repository handle, as every command starts.
struct CommandStart {
    SessionGitContext context;
    tolvane_git::ProjectGit git;
};

tolvane::Result<CommandStart> start_command(tolvane::Invocation& inv, const std::string& session_id) {
    auto context = session_git_context(inv.state<tolvane::AppState>(), session_id, inv.window());
    if (!context) return tolvane::fail(std::move(context).error());
    auto git = repository_of(*context);
    if (!git) return tolvane::fail(std::move(git).error());
    return CommandStart{std::move(*context), std::move(*git)};
}

// Command bodies already run on a pool thread that may block (the dispatcher spawns every
// asynchronous command as a task), so git and the repository library run here; an exception is
// answered as its text by the dispatcher.
tolvane::CommandResult session_home_changes_command(tolvane::Invocation& inv) {
    const auto session_id = inv.required<std::string>("sessionId");
    auto start = start_command(inv, session_id);
    if (!start) return tolvane::fail(std::move(start).error());
    auto changes = compute_home_changes(start->git, start->context.worktree, start->context.name);
    if (!changes) return tolvane::fail(std::move(changes).error());
    return json_of(*changes);
}

tolvane::CommandResult home_changes_file_diff_command(tolvane::Invocation& inv) {
    const auto session_id = inv.required<std::string>("sessionId");
    const auto baseline = inv.required<std::string>("baseline");
    const auto target = inv.required<std::string>("target");
    const auto file_path = inv.required<std::string>("filePath");
    auto start = start_command(inv, session_id);
    if (!start) return tolvane::fail(std::move(start).error());
    auto lines = checkpoint::get_revs_file_diff(start->git.gitdir, start->context.home, baseline, target, file_path);
    if (!lines) return tolvane::fail(std::move(lines).error());
    return checkpoint::json_of(*lines);
}

tolvane::CommandResult home_changes_stale_command(tolvane::Invocation& inv) {
    const auto session_id = inv.required<std::string>("sessionId");
    const auto target = inv.required<std::string>("target");
    auto start = start_command(inv, session_id);
    if (!start) return tolvane::fail(std::move(start).error());
    auto moved = home_moved_past(start->git, target);
    if (!moved) return tolvane::fail(std::move(moved).error());
    return nlohmann::ordered_json(*moved);
}

}  // namespace

nlohmann::ordered_json json_of(const HomeChanges& changes) {
    nlohmann::ordered_json out;
    out["baseline"] = changes.baseline;
    out["target"] = changes.target;
    out["files"] = checkpoint::json_of(changes.files);
    return out;
}

std::vector<checkpoint::CheckpointFile> parse_name_status(std::string_view output) {
    std::vector<checkpoint::CheckpointFile> files;
    NulPieces pieces(output);
    while (const auto status = pieces.next()) {
        const char kind = status->front();
        std::optional<std::string_view> previous;
        if (kind == 'R') {
            previous = pieces.next();
            if (!previous) break;
        }
        const auto path = pieces.next();
        if (!path) break;
        if (is_dropped_as_junk(*path, previous)) continue;
        checkpoint::CheckpointFile file{std::string(*path), change_type_of(kind), std::nullopt};
        if (previous) file.previous_path = std::string(*previous);
        files.push_back(std::move(file));
    }
    return files;
}

tolvane::Result<std::string> resolve_pull_baseline(const tolvane_git::ProjectGit& git,
                                                   const std::filesystem::path& worktree,
                                                   const std::string& session_name) {
    auto base = git.run_in_worktree(worktree, {"merge-base", "HEAD", "refs/heads/main"});
    if (!base)
        return tolvane::fail("Couldn't find where '" + session_name + "' and the folder last agreed: " + base.error());
    return without_surrounding_space(*base);
}

tolvane::Result<std::string> resolve_home_target(const tolvane_git::ProjectGit& git) {
    auto tip = git.run({"rev-parse", "refs/heads/main"});
    if (!tip) return tolvane::fail("Couldn't read the folder's current state: " + tip.error());
    return without_surrounding_space(*tip);
}

tolvane::Result<SessionGitContext> session_git_context(tolvane::AppState& app, const std::string& session_id,
                                                       const std::string& window) {
    auto found = session_lookup::find_window_session(app, window, session_id);
    if (!found) return tolvane::fail(std::move(found).error());
    return SessionGitContext{std::move(found->folder), found->session.worktree_path, found->session.name};
}

tolvane::Result<HomeChanges> compute_home_changes(const tolvane_git::ProjectGit& git,
                                                  const std::filesystem::path& worktree,
                                                  const std::string& session_name) {
    auto baseline = resolve_pull_baseline(git, worktree, session_name);
    if (!baseline) return tolvane::fail(std::move(baseline).error());
    auto target = resolve_home_target(git);
    if (!target) return tolvane::fail(std::move(target).error());
    auto diff = git.run({"diff", "--name-status", "-M", "-z", *baseline, *target});
    if (!diff) return tolvane::fail("Couldn't read what changed in the folder: " + diff.error());
    return HomeChanges{std::move(*baseline), std::move(*target), parse_name_status(*diff)};
}

tolvane::Result<bool> home_moved_past(const tolvane_git::ProjectGit& git, std::string_view target) {
    auto current = resolve_home_target(git);
    if (!current) return tolvane::fail(std::move(current).error());
    return *current != target;
}

void register_commands(tolvane::Commands& commands) {
    commands.add("session_home_changes", session_home_changes_command);
    commands.add("get_home_changes_file_diff", home_changes_file_diff_command);
    commands.add("home_changes_stale", home_changes_stale_command);
}

}  // namespace home_changes
