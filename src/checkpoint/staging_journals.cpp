// The sweep of what killed write stages named beside the entries of a work tree.
#include "checkpoint/staging_journals.h"

#include <git2.h>

#include <string>
#include <system_error>

#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "platform/stage_journal.h"
#include "tolvane_ignore/tolvane_ignore.h"

namespace checkpoint {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view JOURNALS_LOG = "tolvane_desktop_lib::checkpoint";
constexpr const char* STAGES[] = {SAVE_STAGING, MERGE_STAGING, RESTORE_STAGING};
// Every name of a stage's form (".tolvane-" and 16 hexadecimal digits), in any folder.
constexpr const char* STAGE_NAME_RULE =
    ".tolvane-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]"
    "[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]";

std::string listed(const std::vector<fs::path>& names) {
    std::string out;
    for (const fs::path& name : names) out += " " + tolvane_ignore::quoted_path(name);
    return out;
}

// `name` (absolute) relative to the work tree `workdir`, or empty when it lies elsewhere.
std::string inside(const fs::path& workdir, const fs::path& name) {
    const std::string root = workdir.lexically_normal().native();
    const std::string path = name.lexically_normal().native();
    const std::string prefix = !root.empty() && root.back() == '/' ? root : root + "/";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return {};
    return path.substr(prefix.size());
}

// An ignore rule that matches exactly `relative` from the top of the work tree: every character a
// pattern reads as more than itself escaped. None for a path no rule can spell (a line break).
std::string exact_rule(const std::string& relative) {
    std::string rule = "/";
    for (const char c : relative) {
        if (c == '\n' || c == '\r') return {};
        if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']' || c == '!' || c == '#' || c == ' ') rule += '\\';
        rule += c;
    }
    return rule;
}

// The work tree of a session worktree's own folder, as its "gitdir" file names it ("<worktree>/.git",
// as git writes it); empty when it cannot be read.
fs::path worktree_of(const fs::path& own) {
    auto text = tolvane::read_or_none(own / "gitdir", 4096);
    if (!text) return {};
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    const fs::path dot_git(*text);
    if (!dot_git.is_absolute() || dot_git.filename() != ".git") return {};
    return dot_git.parent_path();
}

// What the sweep of a repository folder's journals left: the names still standing, and whether a
// journal could not be read (its names are unknown).
struct Swept {
    std::vector<fs::path> standing;
    bool unread = false;
};

Swept sweep_journals(const fs::path& own, const fs::path& workdir) {
    Swept out;
    std::vector<fs::path>& standing = out.standing;
    for (const char* stage : STAGES) {
        const fs::path journal = platform::journal_of(own / stage);
        const platform::JournalSweep swept = platform::sweep_stage_journal(journal, workdir);
        if (!swept.error.empty()) {
            out.unread = true;
            logging::warn(JOURNALS_LOG, "Couldn't read " + tolvane_ignore::quoted_path(journal) +
                                            ", so what an interrupted write named in the folder stays: " +
                                            logging::outside_value(swept.error));
        }
        if (swept.removed > 0) {
            logging::info(JOURNALS_LOG, "Removed " + std::to_string(swept.removed) +
                                            " file(s) an interrupted write had staged, listed in " +
                                            tolvane_ignore::quoted_path(journal));
        }
        if (!swept.theirs.empty()) {
            logging::warn(JOURNALS_LOG, "Left what now stands under names an interrupted write had staged, as it is "
                                        "not that write's:" +
                                            listed(swept.theirs));
        }
        standing.insert(standing.end(), swept.standing.begin(), swept.standing.end());
    }
    if (!standing.empty())
        logging::warn(JOURNALS_LOG, "Staged names still standing, left out of every snapshot:" + listed(standing));
    return out;
}

}  // namespace

std::vector<fs::path> sweep_staging_journals(const fs::path& own, const fs::path& workdir) {
    return sweep_journals(own, workdir).standing;
}

fs::path restore_staging_folder(git_repository* repo) {
    const char* own = git_repository_path(repo);
    return own ? fs::path(own) / RESTORE_STAGING : fs::path();
}

std::vector<fs::path> sweep_staging_journals(git_repository* repo) {
    const char* own = git_repository_path(repo);
    if (!own) return {};
    const char* workdir = git_repository_workdir(repo);
    Swept swept = sweep_journals(fs::path(own), workdir ? fs::path(workdir) : fs::path());
    std::vector<fs::path>& standing = swept.standing;
    if (!workdir) return standing;
    // A journal that could not be read may list any name of a stage's form: none is taken.
    if (swept.unread) (void)git_ignore_add_rule(repo, STAGE_NAME_RULE);
    for (const fs::path& name : standing) {
        const std::string relative = inside(workdir, name);
        const std::string rule = relative.empty() ? std::string() : exact_rule(relative);
        if (!rule.empty()) (void)git_ignore_add_rule(repo, rule.c_str());
    }
    return standing;
}

void sweep_all_staging_journals(const fs::path& workspaces_root) {
    std::error_code ec;
    for (fs::directory_iterator workspace(workspaces_root, ec), end; !ec && workspace != end; workspace.increment(ec)) {
        const fs::path gitdir = workspace->path() / "git";
        std::error_code is_dir;
        if (!fs::is_directory(gitdir, is_dir)) continue;
        // The folder a workspace's private repository writes into is not known here: its names are
        // judged by their form alone (every snapshot of it sweeps within it first anyway).
        (void)sweep_staging_journals(gitdir, fs::path());
        std::error_code listing;
        for (fs::directory_iterator worktree(gitdir / "worktrees", listing), none; !listing && worktree != none;
             worktree.increment(listing))
            (void)sweep_staging_journals(worktree->path(), worktree_of(worktree->path()));
    }
}

}  // namespace checkpoint
