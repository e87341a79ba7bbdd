// Who may own a lock or a temporary object file of a private repository: a process holding it
// open, or a live git working in its repository.
#include "tolvane_git/lock_owners.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "ground/utf8.h"
#include "lib/write_atomic.h"
#include "platform/processes.h"
#include "platform/working_processes.h"

namespace tolvane_git {
namespace {

namespace fs = std::filesystem;

// How far up from a lock file its repository folder is looked for (a ref's lock lies a few
// folders below it).
constexpr int OWNERS_CLIMB_LIMIT = 64;
constexpr std::array<std::string_view, 5> OWNERS_REPOSITORY_VARIABLES = {
    "GIT_DIR", "GIT_COMMON_DIR", "GIT_INDEX_FILE", "GIT_WORK_TREE", "GIT_OBJECT_DIRECTORY"};
constexpr std::array<std::string_view, 2> OWNERS_REPOSITORY_OPTIONS = {"--git-dir", "--work-tree"};

bool owners_is_git(std::string_view name) { return name == "git" || name.rfind("git-", 0) == 0; }

// The process groups of the app's own gits that take no locks (`TakesNoLocks`).
struct LocklessGroups {
    std::mutex mutex;
    std::multiset<pid_t> groups;
};

// Lives with the process: a repack may still end while static destruction runs.
LocklessGroups& lockless_groups() {
    static LocklessGroups* groups = new LocklessGroups;
    return *groups;
}

bool owners_takes_no_locks(pid_t group) {
    std::lock_guard<std::mutex> held(lockless_groups().mutex);
    return lockless_groups().groups.count(group) > 0;
}

// No "." or "..", no trailing separator.
fs::path owners_lexical(const fs::path& path) {
    fs::path out = path.lexically_normal();
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

// A place as given and as the kernel spells a working folder (links resolved where they exist). A
// path another process names is only ever taken lexically: resolving it could wait on a folder
// that does not answer.
std::vector<fs::path> owners_spellings(const std::vector<fs::path>& places) {
    std::vector<fs::path> out;
    for (const fs::path& place : places) {
        out.push_back(owners_lexical(place));
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(place, ec);
        if (!ec && owners_lexical(resolved) != out.back()) out.push_back(owners_lexical(resolved));
    }
    return out;
}

bool owners_inside(const fs::path& path, const fs::path& place) {
    auto p = path.begin();
    for (auto q = place.begin(); q != place.end(); ++q, ++p)
        if (p == path.end() || *p != *q) return false;
    return true;
}

bool owners_regular_file(const fs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path a small file of git's holds ("gitdir" of a worktree's own folder, "commondir"),
// relative paths taken from `relative_to`; none when it holds none.
std::optional<fs::path> owners_path_in(const fs::path& file, const fs::path& relative_to) {
    auto text = tolvane::read_or_none(file, 4096);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    if (text->empty()) return std::nullopt;
    const fs::path path(*text);
    return path.is_absolute() ? path : relative_to / path;
}

// The worktree of a worktree's own folder: the folder holding the `.git` its "gitdir" file names.
std::optional<fs::path> owners_worktree_of(const fs::path& own) {
    const auto dot_git = owners_path_in(own / "gitdir", own);
    if (!dot_git) return std::nullopt;
    return dot_git->parent_path();
}

// Every worktree registered in the shared folder `common`.
std::vector<fs::path> owners_worktrees_of(const fs::path& common) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator(common / "worktrees", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (auto worktree = owners_worktree_of(it->path())) found.push_back(*worktree);
    return found;
}

bool owners_is_repository_folder(const fs::path& folder) {
    std::error_code ec;
    return owners_regular_file(folder / "HEAD") &&
           (owners_regular_file(folder / "commondir") || fs::is_directory(folder / "objects", ec));
}

std::vector<fs::path> owners_places_of_repository(const fs::path& common) {
    std::vector<fs::path> places{common};
    for (const fs::path& worktree : owners_worktrees_of(common)) places.push_back(worktree);
    return places;
}

std::vector<fs::path> owners_places_of(const fs::path& file) {
    fs::path folder = file.parent_path();
    for (int climbed = 0; climbed < OWNERS_CLIMB_LIMIT && !folder.empty(); ++climbed) {
        if (owners_is_repository_folder(folder)) {
            if (owners_regular_file(folder / "commondir")) {
                std::vector<fs::path> places{folder};
                if (auto worktree = owners_worktree_of(folder)) places.push_back(*worktree);
                return places;
            }
            if (file.parent_path() == folder && (file.filename() == "index.lock" || file.filename() == "HEAD.lock"))
                return {folder};
            return owners_places_of_repository(folder);
        }
        if (!folder.has_relative_path()) break;
        folder = folder.parent_path();
    }
    return {file.parent_path()};
}

// Whether `named` (a path a process gave, relative to its working folder) lies inside a place.
bool owners_names_a_place(const std::string& named, const std::optional<fs::path>& folder,
                          const std::vector<fs::path>& places) {
    if (named.empty()) return false;
    fs::path path(named);
    if (path.is_relative()) {
        if (!folder) return true;  // cannot be told: counted
        path = *folder / path;
    }
    path = owners_lexical(path);
    return std::any_of(places.begin(), places.end(), [&](const fs::path& place) { return owners_inside(path, place); });
}

bool owners_works_in(const platform::WorkingProcess& git, const std::vector<fs::path>& places) {
    if (!git.folder || !git.environment) return true;  // another user's git: it may
    if (std::any_of(places.begin(), places.end(), [&](const fs::path& place) { return owners_inside(*git.folder, place); }))
        return true;
    for (const std::string& entry : *git.environment)
        for (std::string_view variable : OWNERS_REPOSITORY_VARIABLES)
            if (entry.size() > variable.size() && entry.compare(0, variable.size(), variable) == 0 &&
                entry[variable.size()] == '=' &&
                owners_names_a_place(entry.substr(variable.size() + 1), git.folder, places))
                return true;
    for (std::size_t i = 0; i < git.arguments.size(); ++i)
        for (std::string_view option : OWNERS_REPOSITORY_OPTIONS) {
            const std::string& argument = git.arguments[i];
            if (argument == option && i + 1 < git.arguments.size() &&
                owners_names_a_place(git.arguments[i + 1], git.folder, places))
                return true;
            if (argument.size() > option.size() && argument.compare(0, option.size(), option) == 0 &&
                argument[option.size()] == '=' && owners_names_a_place(argument.substr(option.size() + 1), git.folder, places))
                return true;
        }
    return false;
}

std::optional<FileHolder> owners_git_in(const std::vector<fs::path>& given) {
    const std::vector<fs::path> places = owners_spellings(given);
    for (const platform::WorkingProcess& git : platform::working_processes(owners_is_git))
        if (!owners_takes_no_locks(git.group) && owners_works_in(git, places)) return FileHolder{git.pid, git.name};
    return std::nullopt;
}

}  // namespace

std::optional<FileHolder> lock_holder(const fs::path& file) {
    if (auto git = owners_git_in(owners_places_of(file))) return git;
    if (const auto pid = platform::process_holding_open(file))
        return FileHolder{*pid, platform::command_name(*pid).value_or("a process")};
    return std::nullopt;
}

std::optional<FileHolder> git_working_in(const fs::path& gitdir) {
    return owners_git_in(owners_places_of_repository(gitdir));
}

TakesNoLocks::TakesNoLocks(pid_t group) : group_(group) {
    std::lock_guard<std::mutex> held(lockless_groups().mutex);
    lockless_groups().groups.insert(group_);
}

TakesNoLocks::~TakesNoLocks() {
    std::lock_guard<std::mutex> held(lockless_groups().mutex);
    const auto it = lockless_groups().groups.find(group_);
    if (it != lockless_groups().groups.end()) lockless_groups().groups.erase(it);
}

std::string held_text(const fs::path& lock, const FileHolder& holder) {
    return utf8::lossy(lock.string()) + " is held by " + utf8::lossy(holder.name) + " (pid " + std::to_string(holder.pid) +
           "), which is still running: Tolvane left it in place, try again once it has finished";
}

}  // namespace tolvane_git
