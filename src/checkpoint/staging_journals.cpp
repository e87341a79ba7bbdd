// The sweep of what killed write stages named beside the entries of a work tree.
#include "checkpoint/staging_journals.h"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <system_error>

#include "checkpoint/repo.h"
#include "lib/write_atomic.h"
#include "libgit/libgit.h"
#include "logging/logging.h"
#include "platform/dirfd.h"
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

// How far back the history of HEAD is looked through for an entry a sweep would leave aside for
// good: past that, nothing is proven and the entry stays.
constexpr int HISTORY_LOOKED_AT = 1000;

// What `name` in `dir` holds, as git would record it at `entry` (a file's bytes through the work
// tree's filters, a link's target), and its tree entry mode; none for anything else.
std::optional<std::pair<git_oid, git_filemode_t>> as_recorded(git_repository* repo, int dir, const std::string& name,
                                                              const fs::path& entry) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    git_oid id{};
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t got = ::readlinkat(dir, name.c_str(), target, sizeof target);
        if (got < 0 || std::size_t(got) == sizeof target) return std::nullopt;
        if (git_odb_hash(&id, target, std::size_t(got), GIT_OBJECT_BLOB) != 0) return std::nullopt;
        return std::pair{id, GIT_FILEMODE_LINK};
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    // A FIFO swapped in since the look would block the sweep's open and its hash: the open does not
    // wait, and only the file looked at is hashed.
    const platform::Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return std::nullopt;
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino)
        return std::nullopt;
    const std::string at = "/proc/self/fd/" + std::to_string(file.get());
    if (git_repository_hashfile(&id, repo, at.c_str(), GIT_OBJECT_BLOB, entry.c_str()) != 0) return std::nullopt;
    return std::pair{id, (st.st_mode & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB};
}

// Whether a commit on the history of `repo`'s HEAD holds at `entry` exactly what `name` in `dir`
// holds (its executable bit too, where the work tree keeps it): an entry a killed writer took
// aside, which then need not stand under its hidden name for good.
bool kept_in_history(git_repository* repo, int dir, const std::string& name, const fs::path& entry) {
    const auto held = as_recorded(repo, dir, name, entry);
    if (!held) return false;
    const bool filemode = keeps_executable_bits(repo);
    git_revwalk* raw_walk = nullptr;
    if (git_revwalk_new(&raw_walk, repo) != 0) return false;
    const libgit::Revwalk walk(raw_walk);
    if (git_revwalk_push_head(walk.get()) != 0) return false;
    git_oid at{};
    for (int looked = 0; looked < HISTORY_LOOKED_AT && git_revwalk_next(&at, walk.get()) == 0; ++looked) {
        git_commit* raw_commit = nullptr;
        if (git_commit_lookup(&raw_commit, repo, &at) != 0) return false;
        const libgit::Commit commit(raw_commit);
        git_tree* raw_tree = nullptr;
        if (git_commit_tree(&raw_tree, commit.get()) != 0) return false;
        const libgit::Tree tree(raw_tree);
        git_tree_entry* raw_entry = nullptr;
        if (git_tree_entry_bypath(&raw_entry, tree.get(), entry.c_str()) != 0) continue;
        const libgit::TreeEntry found(raw_entry);
        if (!git_oid_equal(git_tree_entry_id(found.get()), &held->first)) continue;
        const git_filemode_t mode = git_tree_entry_filemode(found.get());
        if (held->second == GIT_FILEMODE_LINK ? mode == GIT_FILEMODE_LINK
                                              : (mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE) &&
                                                    (!filemode || mode == held->second))
            return true;
    }
    return false;
}

// What the sweep of a repository folder's journals left: the names still standing, and whether a
// journal could not be read (its names are unknown).
struct Swept {
    std::vector<fs::path> standing;
    bool unread = false;
};

Swept sweep_journals(const fs::path& own, const fs::path& workdir, const platform::KeptInACommit& kept = {}) {
    Swept out;
    std::vector<fs::path>& standing = out.standing;
    for (const char* stage : STAGES) {
        const fs::path journal = platform::journal_of(own / stage);
        const platform::JournalSweep swept = platform::sweep_stage_journal(journal, workdir, kept);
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

// The work tree the journals of the private repository `gitdir` name (the user's folder, which
// its Save's and its restore's stages write into), when it is a folder; empty otherwise.
fs::path named_work_tree(const fs::path& gitdir) {
    for (const char* stage : STAGES) {
        const fs::path tree = platform::journal_work_tree(platform::journal_of(gitdir / stage));
        std::error_code ec;
        if (!tree.empty() && fs::is_directory(tree, ec)) return tree;
    }
    return {};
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
    // An entry a killed writer took aside and could not put back goes only where a commit of this
    // repository holds it exactly.
    const platform::KeptInACommit kept = [repo](int dir, const std::string& name, const fs::path& entry) {
        return kept_in_history(repo, dir, name, entry);
    };
    Swept swept = sweep_journals(fs::path(own), workdir ? fs::path(workdir) : fs::path(), kept);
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

namespace {

// The sweep of the journals of the private repository `gitdir` within the folder they name, with
// its history (`sweep_staging_journals(git_repository*)`); false when they name none that stands
// or the repository cannot be opened so.
bool sweep_within_named_work_tree(const fs::path& gitdir) {
    const fs::path tree = named_work_tree(gitdir);
    if (tree.empty()) return false;
    libgit::init();
    git_repository* raw = nullptr;
    if (git_repository_open_bare(&raw, gitdir.c_str()) != 0) return false;
    const libgit::Repository repo(raw);
    if (git_repository_set_workdir(repo.get(), tree.c_str(), 0) != 0) return false;
    (void)sweep_staging_journals(repo.get());
    return true;
}

}  // namespace

void sweep_all_staging_journals(const fs::path& workspaces_root) {
    std::error_code ec;
    for (fs::directory_iterator workspace(workspaces_root, ec), end; !ec && workspace != end; workspace.increment(ec)) {
        const fs::path gitdir = workspace->path() / "git";
        std::error_code is_dir;
        if (!fs::is_directory(gitdir, is_dir)) continue;
        // Within the folder the private repository's journals name, as a snapshot sweeps: an entry
        // a killed writer took aside whose name a file took while the app was down goes where a
        // commit holds it, rather than stand under its hidden name in the user's folder until the
        // next snapshot. Journals that name no folder that stands (written by an earlier build)
        // are judged by their names' form alone (every snapshot sweeps within its folder first).
        if (!sweep_within_named_work_tree(gitdir)) (void)sweep_staging_journals(gitdir, fs::path());
        std::error_code listing;
        for (fs::directory_iterator worktree(gitdir / "worktrees", listing), none; !listing && worktree != none;
             worktree.increment(listing))
            (void)sweep_staging_journals(worktree->path(), worktree_of(worktree->path()));
    }
}

}  // namespace checkpoint
