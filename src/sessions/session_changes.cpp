// The notes of sessions being created or removed, and their finish at start-up.
#include "sessions/session_changes.h"

#include <optional>
#include <system_error>

#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "persistence/save.h"
#include "sessions/refs.h"
#include "tolvane_git/locks.h"
#include "tolvane_git/runner.h"
#include "workspaces/record.h"
#include "workspaces/workspaces.h"

namespace sessions {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_TARGET = "tolvane_desktop_lib::sessions";
constexpr const char* NOTES = "session-changes";
constexpr std::uint64_t NOTE_LIMIT = 64 * 1024;

const char* kind_word(SessionChange::Kind kind) { return kind == SessionChange::Kind::create ? "create" : "remove"; }

// A session's id is one file name of its own: "session-" and a UUID.
bool is_session_id(const std::string& id) {
    return id.starts_with("session-") && id.find('/') == std::string::npos && id != "session-";
}

// A note's lines are its values with each backslash written as two and each line break as a
// backslash and "n": a folder's name may hold either.
std::string escaped(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unescaped(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') {
            out += line[i];
            continue;
        }
        if (++i == line.size()) return std::nullopt;
        if (line[i] == '\\') {
            out += '\\';
        } else if (line[i] == 'n') {
            out += '\n';
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::optional<SessionChange> parse_note(const std::string& id, const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) return std::nullopt;  // a note ends each line
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (lines.size() != 4 || (lines[0] != "create" && lines[0] != "remove")) return std::nullopt;
    SessionChange change;
    change.kind = lines[0] == "create" ? SessionChange::Kind::create : SessionChange::Kind::remove;
    auto folder = unescaped(lines[1]);
    auto branch = unescaped(lines[2]);
    auto worktree = unescaped(lines[3]);
    if (!folder || !branch || !worktree) return std::nullopt;
    change.folder = std::move(*folder);
    change.id = id;
    change.branch = std::move(*branch);
    change.worktree = std::move(*worktree);
    return change;
}

// Whether `worktree` is the folder `<workspace>/sessions/<session id>` of the workspace whose
// private repository is `gitdir`: the only folder a finish ever deletes.
bool own_session_folder(const fs::path& gitdir, const fs::path& worktree) {
    const fs::path sessions = (gitdir.parent_path() / "sessions").lexically_normal();
    const fs::path normal = worktree.lexically_normal();
    return normal.parent_path() == sessions && is_session_id(normal.filename().string());
}

// The registration git could not find by its path: its `gitdir` file is gone, or names a `.git`
// that is no longer there. Only the registration named after the session's own folder.
void remove_stale_registration(const fs::path& gitdir, const fs::path& worktree) {
    const std::string name = worktree.lexically_normal().filename().string();
    if (!is_session_id(name)) return;
    const fs::path own = gitdir / "worktrees" / name;
    std::error_code ec;
    if (!fs::is_directory(own, ec)) return;
    if (const auto named = tolvane::read_or_none(own / "gitdir", 4096)) {
        std::string target = *named;
        while (!target.empty() && (target.back() == '\n' || target.back() == '\r')) target.pop_back();
        std::error_code there;
        if (!target.empty() && fs::exists(fs::path(target), there)) return;
    }
    fs::remove_all(own, ec);
    if (ec)
        logging::warn(LOG_TARGET, "[sessions] couldn't remove the registration of " + logging::outside_value(name) +
                                      ": " + ec.message());
}

// Whether a worktree other than `worktree` (another session's, even one whose folder went) has
// `branch` checked out: then the branch and its per-session refs are that session's, a name that
// came out the same for two sessions, and none of them is taken out with this one. Nothing when
// the list cannot be had.
std::optional<bool> checked_out_by_another(const tolvane_git::ProjectGit& git, const std::string& branch,
                                           const std::string& worktree) {
    const auto listed = git.run_in_gitdir({"worktree", "list", "--porcelain"});
    if (!listed) return std::nullopt;
    const std::string own = fs::path(worktree).lexically_normal().filename().string();
    const std::string wanted = "branch refs/heads/" + branch;
    std::string path;
    std::size_t at = 0;
    while (at <= listed->size()) {
        std::size_t end = listed->find('\n', at);
        if (end == std::string::npos) end = listed->size();
        const std::string line = listed->substr(at, end - at);
        if (line.starts_with("worktree ")) path = line.substr(9);
        if (line == wanted && fs::path(path).lexically_normal().filename().string() != own) return true;
        at = end + 1;
    }
    return false;
}

// A list that cannot be had counts as held: nothing is taken out on a guess.
bool held_by_another(const tolvane_git::ProjectGit& git, const std::string& branch, const std::string& worktree) {
    return checked_out_by_another(git, branch, worktree).value_or(true);
}

bool record_lists(const fs::path& workspace, const std::string& id, bool& readable) {
    std::lock_guard<std::mutex> lock(workspaces::LOCK);
    auto record = workspaces::read(workspace / workspaces::RECORD_FILE);
    if (!record) {
        readable = record.error().kind == workspaces::Unread::Kind::Missing;
        return false;
    }
    readable = true;
    for (const auto& session : record->state.sessions)
        if (session.id == id) return true;
    return false;
}

void finish_workspace(const fs::path& workspace) {
    const fs::path gitdir = workspace / "git";
    std::error_code ec;
    if (!fs::is_directory(gitdir / NOTES, ec)) return;
    // A creation holds this lock from its snapshot to its answer: none is judged half way.
    tolvane_git::PathLockGuard main_lock(tolvane_git::main_txn_lock(gitdir));
    for (const SessionChange& change : noted_session_changes(gitdir)) {
        if (change.kind == SessionChange::Kind::create) {
            bool readable = false;
            const bool listed = record_lists(workspace, change.id, readable);
            if (!readable) {
                logging::warn(LOG_TARGET, "[sessions] left the creation of " + logging::outside_value(change.id) +
                                              " noted: the folder's record can't be read");
                continue;
            }
            if (listed) {
                forget_session_change(gitdir, change.id);
                continue;
            }
        }
        remove_from_repository(gitdir, change.folder, change.branch, change.worktree);
        if (change.kind == SessionChange::Kind::remove)
            persistence::forget_saved_sessions(change.folder, {change.id});
        if (remains_in_repository(gitdir, change.folder, change.branch, change.worktree)) {
            logging::warn(LOG_TARGET, "[sessions] left " + logging::outside_value(change.id) +
                                          " noted: it is still in the private repository");
            continue;
        }
        forget_session_change(gitdir, change.id);
        logging::info(LOG_TARGET, std::string("[sessions] finished the ") +
                                      (change.kind == SessionChange::Kind::create ? "creation" : "removal") +
                                      " of " + logging::outside_value(change.id) + " cut short by an earlier run");
    }
}

}  // namespace

tolvane::Status note_session_change(const fs::path& gitdir, const SessionChange& change) {
    if (!is_session_id(change.id)) return tolvane::fail("not a session id: " + change.id);
    std::error_code ec;
    fs::create_directories(gitdir / NOTES, ec);
    if (ec) return tolvane::fail("create " + (gitdir / NOTES).string() + ": " + ec.message());
    const std::string text = std::string(kind_word(change.kind)) + "\n" + escaped(change.folder) + "\n" +
                             escaped(change.branch) + "\n" + escaped(change.worktree) + "\n";
    return tolvane::write_atomic(gitdir / NOTES / change.id, text);
}

void forget_session_change(const fs::path& gitdir, const std::string& id) {
    if (!is_session_id(id)) return;
    std::error_code ec;
    fs::remove(gitdir / NOTES / id, ec);
    if (ec)
        logging::warn(LOG_TARGET, "[sessions] couldn't forget the note of " + logging::outside_value(id) + ": " +
                                      ec.message());
}

std::vector<SessionChange> noted_session_changes(const fs::path& gitdir) {
    std::vector<SessionChange> changes;
    std::error_code ec;
    for (fs::directory_iterator it(gitdir / NOTES, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string id = it->path().filename().string();
        if (!is_session_id(id)) continue;  // the atomic write's own temporary names
        const auto text = tolvane::read_or_none(it->path(), NOTE_LIMIT);
        auto change = text ? parse_note(id, *text) : std::nullopt;
        if (!change) {
            logging::warn(LOG_TARGET, "[sessions] the note of " + logging::outside_value(id) + " can't be read");
            continue;
        }
        changes.push_back(std::move(*change));
    }
    return changes;
}

void remove_from_repository(const fs::path& gitdir, const std::string& folder, const std::string& branch,
                            const std::string& worktree) {
    // Run in the repository itself: none of these needs the user's folder, which may be gone.
    const tolvane_git::ProjectGit git{gitdir, fs::path(folder)};
    (void)git.run_in_gitdir({"worktree", "remove", "--force", "--force", "--", worktree});
    std::error_code ec;
    if (own_session_folder(gitdir, worktree) && fs::exists(fs::symlink_status(worktree, ec))) {
        fs::remove_all(worktree, ec);
        if (ec)
            logging::warn(LOG_TARGET, "[sessions] couldn't remove " + logging::outside_value(worktree) + ": " +
                                          ec.message());
    }
    remove_stale_registration(gitdir, worktree);
    (void)git.run_in_gitdir({"worktree", "prune"});
    if (!branch.empty() && !held_by_another(git, branch, worktree)) {
        (void)git.run_in_gitdir({"branch", "-D", "--", branch});
        for (const std::string& ref : session_ref_names(branch)) (void)git.run_in_gitdir({"update-ref", "-d", "--", ref});
    }
}

bool remains_in_repository(const fs::path& gitdir, const std::string& folder, const std::string& branch,
                           const std::string& worktree) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(worktree, ec))) return true;
    const std::string name = fs::path(worktree).lexically_normal().filename().string();
    if (is_session_id(name) && fs::exists(fs::symlink_status(gitdir / "worktrees" / name, ec))) return true;
    if (branch.empty()) return false;
    const tolvane_git::ProjectGit git{gitdir, fs::path(folder)};
    // Only git's own "no such ref" (exit 1) says the branch is gone: a git that failed or that its
    // time limit ended says nothing, and the note must stay for the next start.
    const auto looked = tolvane_git::git_reporting(gitdir, gitdir, {"show-ref", "--verify", "--quiet", "--", "refs/heads/" + branch});
    if (looked && !looked->success && looked->code == 1) return false;
    return !checked_out_by_another(git, branch, worktree).value_or(false);
}

void finish_removal(const fs::path& gitdir, const std::string& folder, const std::string& id, const std::string& branch,
                    const std::string& worktree) {
    if (remains_in_repository(gitdir, folder, branch, worktree)) {
        remove_from_repository(gitdir, folder, branch, worktree);
        if (remains_in_repository(gitdir, folder, branch, worktree)) return;
    }
    forget_session_change(gitdir, id);
}

void finish_session_changes(const fs::path& workspaces_root) {
    std::error_code ec;
    for (fs::directory_iterator it(workspaces_root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code is_dir;
        if (it->is_directory(is_dir)) finish_workspace(it->path());
    }
}

}  // namespace sessions
