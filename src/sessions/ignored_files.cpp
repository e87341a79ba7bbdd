// Ignored files of a session worktree that a merge into it would replace, and the refusals of the
// Pull and of a Save that keeps the session.
#include "sessions/ignored_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "ground/utf8.h"
#include "sessions/folder_paths.h"
#include "sessions/git_output.h"
#include "sessions/publish_merge.h"

namespace sessions {
namespace {

constexpr std::size_t SHOWN_IGNORED_PATHS = 20;
// Pathspecs per "ls-files" run: far below any command-line limit.
constexpr std::size_t PATHSPECS_PER_LISTING = 256;
constexpr std::string_view IGNORED_FILES_REPLACED = "the folder's files would replace files the session ignores: ";
constexpr std::string_view MOVE_THEM = " — move them or add them to the session first.";

// What going from one tree to the other adds, and the tracked paths it deletes.
struct AddedPaths {
    std::vector<std::string> added;
    std::set<std::string, std::less<>> deleted;
};

tolvane::Result<AddedPaths> added_paths(const tolvane_git::ProjectGit& git, const std::string& from,
                                        const std::string& to) {
    auto diff = git.run({"diff", "--name-status", "--no-renames", "-z", from, to});
    if (!diff) return tolvane::fail(std::move(diff).error());
    const std::vector<std::string> pieces = detail::non_empty_nul_fields(*diff);
    AddedPaths out;
    for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
        // A path git would refuse to write never reaches the work tree.
        if (!is_safe_tree_path(pieces[i + 1])) continue;
        if (pieces[i].front() == 'A') out.added.push_back(pieces[i + 1]);
        if (pieces[i].front() == 'D') out.deleted.insert(pieces[i + 1]);
    }
    return out;
}

enum class Standing { nothing, folder, other };

Standing standing_at(const std::filesystem::path& entry) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) return Standing::nothing;
    return S_ISDIR(info.st_mode) ? Standing::folder : Standing::other;
}

// The untracked entries where the merge writes: at an added path (of any kind: a folder there goes
// with everything in it), or a non-folder where an added path needs a folder and that the merge
// does not take away itself as a tracked file.
std::set<std::string> entries_in_the_way(const std::filesystem::path& worktree, const AddedPaths& paths) {
    std::set<std::string> found;
    for (const std::string& path : paths.added) {
        bool reached = true;
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string folder = path.substr(0, slash);
            const Standing standing = standing_at(worktree / folder);
            if (standing == Standing::folder) continue;
            if (standing == Standing::other && !paths.deleted.contains(folder)) found.insert(folder);
            reached = false;
            break;
        }
        if (reached && standing_at(worktree / path) != Standing::nothing) found.insert(path);
    }
    return found;
}

// Which of `entries` git ignores: the ignored files among them and inside them.
tolvane::Result<std::vector<std::string>> ignored_among(const tolvane_git::ProjectGit& git,
                                                        const std::filesystem::path& worktree,
                                                        const std::set<std::string>& entries) {
    std::set<std::string> ignored;
    auto next = entries.begin();
    while (next != entries.end()) {
        tolvane_git::Args listing{"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--"};
        for (std::size_t n = 0; n < PATHSPECS_PER_LISTING && next != entries.end(); ++n, ++next)
            listing.push_back(":(literal)" + *next);
        auto listed = git.run_in_worktree(worktree, listing);
        if (!listed) return tolvane::fail(std::move(listed).error());
        for (std::string& path : detail::non_empty_nul_fields(*listed)) ignored.insert(std::move(path));
    }
    return std::vector<std::string>(ignored.begin(), ignored.end());
}

std::string shown_paths(const std::vector<std::string>& paths) {
    std::string text;
    for (std::size_t i = 0; i < paths.size() && i < SHOWN_IGNORED_PATHS; ++i)
        text += (i ? ", " : "") + utf8::lossy(paths[i]);
    if (paths.size() > SHOWN_IGNORED_PATHS)
        text += ", and " + std::to_string(paths.size() - SHOWN_IGNORED_PATHS) + " more";
    return text;
}

tolvane::Status refusal(const std::string& start, const std::vector<std::string>& paths, std::string_view nothing) {
    return tolvane::fail(start + std::string(IGNORED_FILES_REPLACED) + shown_paths(paths) + ". " + std::string(nothing) +
                         std::string(MOVE_THEM));
}

}  // namespace

tolvane::Result<std::vector<std::string>> ignored_files_a_merge_replaces(const tolvane_git::ProjectGit& git,
                                                                         const std::filesystem::path& worktree,
                                                                         const std::string& from,
                                                                         const std::string& to) {
    auto paths = added_paths(git, from, to);
    if (!paths) return tolvane::fail(std::move(paths).error());
    const std::set<std::string> in_the_way = entries_in_the_way(worktree, *paths);
    if (in_the_way.empty()) return std::vector<std::string>();
    return ignored_among(git, worktree, in_the_way);
}

tolvane::Status refuse_pull_over_ignored_files(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                               const std::string& name, const std::string& head,
                                               const std::string& target) {
    const std::string failed = "Couldn't pull folder changes into '" + name + "': ";
    auto merge = compute_publish_merge(git, head, target);
    if (!merge) return tolvane::fail(failed + merge.error());
    auto ignored = ignored_files_a_merge_replaces(git, worktree, head, merge->tree);
    if (!ignored) return tolvane::fail(failed + ignored.error());
    if (ignored->empty()) return {};
    return refusal("Couldn't update session '" + name + "': ", *ignored, "Nothing was changed");
}

tolvane::Status refuse_fold_back_over_ignored_files(const tolvane_git::ProjectGit& git,
                                                    const std::filesystem::path& worktree, const std::string& name,
                                                    const std::string& session_head, const std::string& published) {
    const std::string start = "Couldn't save session '" + name + "': ";
    auto ignored = ignored_files_a_merge_replaces(git, worktree, session_head, published);
    if (!ignored) return tolvane::fail(start + ignored.error());
    if (ignored->empty()) return {};
    return refusal(start, *ignored, "Nothing was written");
}

}  // namespace sessions
