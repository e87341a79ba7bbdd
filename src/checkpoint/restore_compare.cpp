// The restore's comparisons with a work tree whose files may change while it looks.
#include "checkpoint/restore_compare.h"

#include <cstdint>
#include <utility>

#include "checkpoint/files.h"
#include "checkpoint/held_as_unchanged.h"
#include "logging/logging.h"

namespace checkpoint {
namespace {

constexpr std::string_view RESTORE_COMPARE_LOG = "tolvane_desktop_lib::checkpoint";
constexpr int COMPARISONS_BEFORE_HOLDING = 4;

// A failure that an edit made while libgit2 compared gives, not the folder: the file it hashed
// grew past the size its walk measured, or went away before it was opened.
bool edited_under_its_hash(const libgit::Error& failed) {
    return failed.code == GIT_ENOTFOUND ||
           (failed.klass == GIT_ERROR_OS && failed.message.starts_with("error reading file for hashing"));
}

// libgit2 tells each path before it looks at it: the last one told is the one it failed at.
int note_compared_path(const git_diff*, const char* old_path, const char* new_path, void* payload) {
    const char* path = new_path ? new_path : old_path;
    if (path) static_cast<std::string*>(payload)->assign(path);
    return 0;
}

}  // namespace

tolvane::Result<libgit::Diff> compare_while_files_change(git_repository* repo, git_index* index,
                                                         git_diff_options options, const WorkTreeComparison& compare,
                                                         std::vector<std::string>& held) {
    const char* workdir = git_repository_workdir(repo);
    std::string reached;
    options.progress_cb = note_compared_path;
    options.payload = &reached;
    HeldAsUnchanged holding(index);
    for (int attempt = 1;; ++attempt) {
        reached.clear();
        git_diff* raw = nullptr;
        const int rc = compare(&raw, options);
        if (rc == 0) return libgit::Diff(raw);
        const libgit::Error failed = libgit::error(rc);
        if (!edited_under_its_hash(failed) || !workdir || !files::is_folder(workdir))
            return tolvane::fail(failed.text());
        if (attempt < COMPARISONS_BEFORE_HOLDING) continue;
        // Each further failure holds the file it came at, once: the comparisons end.
        if (!holding.hold(reached)) return tolvane::fail(failed.text());
        held.push_back(reached);
        logging::warn(RESTORE_COMPARE_LOG, "restore took a file that kept changing while it was compared as last recorded: " +
                                      logging::outside_value(libgit::path_text(reached.c_str())));
    }
}

}  // namespace checkpoint
