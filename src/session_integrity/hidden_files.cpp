// The hidden-files check: sparse checkout off, hidden files back from the index, flags cleared.
#include "session_integrity/hidden_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "checkpoint/repo.h"
#include "libgit/libgit.h"
#include "logging/logging.h"
#include "tolvane_git/locks.h"

namespace session_integrity::hidden_files {
namespace {

// Finds tracked files that git keeps out of a session's worktree and puts them back. heal drives
// it: hides_files asks git's configuration first and the index second, repair changes things, and
// hides_files runs again to decide what is recorded. The steps share no memory: each opens the
// repository and reads the index afresh, because the git commands run between them can rewrite it
// on disk. The order inside repair matters too: a flag is cleared only once its file is in the
// worktree, since an unflagged entry without a file looks to git like a deletion.
constexpr std::string_view HIDDEN_FILES_LOG_TARGET = "tolvane_desktop_lib::session_integrity::hidden_files";
constexpr std::string_view HIDDEN_PATHS_PREFIX = "tolvane-hidden-paths-";

// The top four bits of a git mode give the kind of item, the rest its permissions: 0100755 &
// 0170000 is 0100000, which matches neither kind below and so counts as a regular file.
constexpr std::uint32_t MODE_TYPE_MASK = 0170000;
constexpr std::uint32_t MODE_SUBMODULE = 0160000;
constexpr std::uint32_t MODE_LINK = 0120000;

// An empty TMPDIR counts as unset; taken as it is, it would put the list file in the process's
// current folder.
std::filesystem::path hidden_paths_temp_folder() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && *tmpdir) return tmpdir;
    return "/tmp";
}

std::string os_text(int error) { return std::strerror(error); }

// The worktree's own repository, as git finds it from the worktree's `.git` file.
tolvane::Result<libgit::Repository> open_worktree_repository(const std::filesystem::path& worktree) {
    libgit::init();
    git_repository* raw = nullptr;
    // NO_SEARCH makes libgit2 open this very folder or fail. Without it, a worktree that lost its
    // .git file could resolve to a repository in a parent folder.
    const int code = git_repository_open_ext(&raw, worktree.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
    if (code < 0) return tolvane::fail(libgit::error_text(code));
    return libgit::Repository(raw);
}

tolvane::Result<libgit::Index> read_index(git_repository* repo) {
    git_index* raw = nullptr;
    int code = git_repository_index(&raw, repo);
    if (code < 0) return tolvane::fail(libgit::error_text(code));
    libgit::Index index(raw);
    // The 1 forces a reload, so the entries come from the file on disk even when libgit2 takes its
    // own copy for current.
    code = git_index_read(index.get(), 1);
    if (code < 0) return tolvane::fail(libgit::error_text(code));
    return index;
}

// The list file's path: the temporary folder, the prefix, the process id and the nanoseconds.
tolvane::Result<std::filesystem::path> path_list_file_name() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return tolvane::fail("the system clock is set before 1970");
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return hidden_paths_temp_folder() /
           (std::string(HIDDEN_PATHS_PREFIX) + std::to_string(::getpid()) + "-" + std::to_string(nanos));
}

// write may take fewer bytes than asked: if 60 of 100 are taken, the view shrinks to the last 40
// and the loop goes on. A call interrupted before writing anything (EINTR) is repeated with the
// same view.
tolvane::Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return tolvane::fail(os_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::string still_hiding_text(const tolvane::Result<bool>& second_look) {
    if (!second_look) return second_look.error();
    return *second_look ? "true" : "false";
}

}  // namespace

bool sparse_checkout_on(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree) {
    // With --bool git prints true for each spelling it accepts, such as yes, on or 1, so one
    // comparison is enough. An unset key prints nothing and gives false.
    auto value = git.run_in_worktree(worktree, {"config", "--bool", "core.sparseCheckout"});
    return value && *value == "true";
}

tolvane::Result<std::vector<FlaggedEntry>> flagged_entries(const std::filesystem::path& worktree) {
    auto repo = open_worktree_repository(worktree);
    if (!repo) return tolvane::fail(std::move(repo).error());
    auto index = read_index(repo->get());
    if (!index) return tolvane::fail(std::move(index).error());
    std::vector<FlaggedEntry> flagged;
    const std::size_t count = git_index_entrycount(index->get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index->get(), i);
        // The entry belongs to libgit2's index; FlaggedEntry takes its own copy of the path, so
        // the list stays usable once the index is gone.
        if (entry && checkpoint::is_hidden(*entry)) flagged.push_back({entry->path, entry->mode});
    }
    return flagged;
}

tolvane::Result<bool> hides_files(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree) {
    // Counts as hiding even when no entry is flagged, because later git commands would apply the
    // sparse patterns and could flag some.
    if (sparse_checkout_on(git, worktree)) return true;
    auto flagged = flagged_entries(worktree);
    if (!flagged) return tolvane::fail(std::move(flagged).error());
    return !flagged->empty();
}

bool is_free(const std::filesystem::path& worktree, const FlaggedEntry& entry) {
    struct stat st {};
    // lstat sees a dangling link as an item, where stat would report ENOENT and the checkout would
    // then replace the link. A parent that is a file gives ENOTDIR, so that path is not free
    // either.
    return ::lstat((worktree / entry.path).c_str(), &st) != 0 && errno == ENOENT;
}

bool is_present(const std::filesystem::path& worktree, const FlaggedEntry& entry) {
    struct stat st {};
    if (::lstat((worktree / entry.path).c_str(), &st) != 0) return false;
    // Only the kind is compared, not the content: a file with edits that the flag was hiding
    // counts as present, gets its flag cleared, and the edits show up in git again.
    switch (entry.mode & MODE_TYPE_MASK) {
        case MODE_SUBMODULE:
            return S_ISDIR(st.st_mode);
        case MODE_LINK:
            return S_ISLNK(st.st_mode);
        default:
            return S_ISREG(st.st_mode);
    }
}

// The literal prefix turns wildcards off, so a file named a[1].txt matches itself and not a1.txt.
// NUL ends each path because a file name may contain a newline.
std::string path_list(const std::vector<FlaggedEntry>& entries) {
    std::string bytes;
    for (const FlaggedEntry& entry : entries) {
        bytes += ":(literal)";
        bytes += entry.path;
        bytes.push_back('\0');
    }
    return bytes;
}

tolvane::Result<std::filesystem::path> write_path_list(std::string_view bytes) {
    auto path = path_list_file_name();
    if (!path) return path;
    // Two calls may get the same name from the clock; O_EXCL then fails the second instead of
    // letting both write one list. O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return tolvane::fail("Couldn't list the hidden files: " + os_text(errno));
    tolvane::Status written = write_all(fd, bytes);
    // A delayed write error may show only at close, so that counts as a failure too; an earlier
    // write error is kept, being the first cause.
    if (::close(fd) != 0 && written) written = tolvane::fail(os_text(errno));
    if (!written) {
        ::unlink(path->c_str());
        // The error text was made when the write or close failed, so unlink changing errno cannot
        // alter it.
        return tolvane::fail("Couldn't list the hidden files: " + written.error());
    }
    return path;
}

tolvane::Status write_flagged_files(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree) {
    auto flagged = flagged_entries(worktree);
    if (!flagged) return tolvane::fail(std::move(flagged).error());
    std::vector<FlaggedEntry> free_entries;
    // Paths that hold something are left out: the checkout would overwrite them with the index's
    // version and lose the user's edits.
    for (FlaggedEntry& entry : *flagged)
        if (is_free(worktree, entry)) free_entries.push_back(std::move(entry));
    if (free_entries.empty()) return {};

    auto list = write_path_list(path_list(free_entries));
    if (!list) return tolvane::fail(std::move(list).error());
    // Without --ignore-skip-worktree-bits git would pass over the entries this is meant to write.
    // No commit is named, so the content comes from the index and staged changes survive.
    auto checked_out = git.run_in_worktree(worktree, {"checkout", "--ignore-skip-worktree-bits",
                                                      "--pathspec-from-file=" + list->string(), "--pathspec-file-nul"});
    if (::unlink(list->c_str()) != 0)
        logging::warn(HIDDEN_FILES_LOG_TARGET, "Couldn't remove the hidden-file list " + list->string() + ": " +
                                                   os_text(errno));
    if (!checked_out) return tolvane::fail(std::move(checked_out).error());
    return {};
}

tolvane::Status clear_flags_of_present_files(const std::filesystem::path& worktree) {
    auto repo = open_worktree_repository(worktree);
    if (!repo) return tolvane::fail(std::move(repo).error());
    // Taken before the index is read: otherwise another holder's write could land in between and
    // be overwritten with older entries.
    checkpoint::IndexWriteGuard index_writes = checkpoint::lock_index();
    auto index = read_index(repo->get());
    if (!index) return tolvane::fail(std::move(index).error());

    // Copies of the present entries first: putting one back replaces (and frees) the original.
    std::vector<std::pair<git_index_entry, std::string>> present;
    const std::size_t count = git_index_entrycount(index->get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index->get(), i);
        if (entry && checkpoint::is_hidden(*entry) && is_present(worktree, {entry->path, entry->mode}))
            present.emplace_back(*entry, entry->path);
    }
    for (auto& [entry, path] : present) {
        // The copied entry still points at the index's own path string, which the replacement
        // frees, so it is aimed at the string stored beside it. This waits until the vector is
        // complete, because growing it can move the strings.
        entry.path = path.c_str();
        entry.flags_extended &= static_cast<std::uint16_t>(~GIT_INDEX_ENTRY_SKIP_WORKTREE);
        // The extended bit says that a second word of flags follows. An entry that is also marked
        // intent-to-add still needs that word and keeps the bit; one that had only skip-worktree
        // is left with 0 and loses it.
        if (entry.flags_extended == 0) entry.flags &= static_cast<std::uint16_t>(~GIT_INDEX_ENTRY_EXTENDED);
        if (const int code = git_index_add(index->get(), &entry); code < 0)
            return tolvane::fail(libgit::error_text(code));
    }
    if (const int code = git_index_write(index->get()); code < 0) return tolvane::fail(libgit::error_text(code));
    return {};
}

tolvane::Status repair(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree) {
    // Goes first because git could set the flags again from its patterns while sparse checkout
    // stays on. Flags can also be set by hand with it off, so the later steps run either way.
    if (sparse_checkout_on(git, worktree)) {
        auto disabled = git.run_in_worktree(worktree, {"sparse-checkout", "disable"});
        if (!disabled) return tolvane::fail(std::move(disabled).error());
    }
    if (auto written = write_flagged_files(git, worktree); !written) return written;
    return clear_flags_of_present_files(worktree);
}

void heal(CheckContext& context) {
    const std::string& name = context.target.name;
    const std::filesystem::path worktree(context.target.worktree);

    auto first_look = hides_files(context.git, worktree);
    if (!first_look) {
        logging::warn(HIDDEN_FILES_LOG_TARGET, "Couldn't read the index of '" + logging::outside_value(name) +
                                                   "': " + logging::outside_value(first_look.error()));
        context.report.record(HIDDEN_FILES, IntegrityOutcome::surfaced,
                              "Tolvane couldn't check whether '" + name + "' hides files from its folder");
        return;
    }
    if (!*first_look) {
        context.report.record(HIDDEN_FILES, IntegrityOutcome::noop);
        return;
    }

    // Held to the end of the function, so the second look judges what this repair left before
    // another holder of the lock can change it.
    tolvane_git::PathLockGuard worktree_lock(tolvane_git::worktree_index_lock(worktree));
    logging::warn(HIDDEN_FILES_LOG_TARGET,
                  "Session '" + logging::outside_value(name) + "' hides files from its folder; repairing");
    const tolvane::Status repaired = repair(context.git, worktree);
    const tolvane::Result<bool> second_look = hides_files(context.git, worktree);
    // A repair without errors is not enough. With a folder at a file entry's path, is_free and
    // is_present are both false, so both steps skip the entry and succeed while it stays flagged.
    if (repaired && second_look && !*second_look) {
        context.report.record(HIDDEN_FILES, IntegrityOutcome::healed, "Showed the files '" + name + "' hid");
        return;
    }
    logging::warn(HIDDEN_FILES_LOG_TARGET,
                  "Couldn't show the files '" + logging::outside_value(name) + "' hides: " +
                      (repaired ? std::string("the repair succeeded") : logging::outside_value(repaired.error())) +
                      ", still hiding: " + logging::outside_value(still_hiding_text(second_look)));
    context.report.record(HIDDEN_FILES, IntegrityOutcome::surfaced,
                          "Tolvane couldn't bring back the files hidden in '" + name + "'");
}

}  // namespace session_integrity::hidden_files
