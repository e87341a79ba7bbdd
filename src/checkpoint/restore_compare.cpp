// The restore's comparisons with a work tree whose files may change while it looks.
#include "checkpoint/restore_compare.h"

#include <cstdint>
#include <utility>

#include "checkpoint/files.h"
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

// The entries flagged assume-valid here, which lose the flag again when this ends (the index is
// the handle's: whatever writes it next must find the entries as they were). An entry flagged so
// before is not held.
class HeldAsRecorded {
public:
    explicit HeldAsRecorded(git_index* index) : index_(index) {}
    ~HeldAsRecorded() {
        for (const std::string& path : held_)
            if (git_index_entry* entry = entry_of(path)) entry->flags &= static_cast<std::uint16_t>(~GIT_INDEX_ENTRY_VALID);
    }
    HeldAsRecorded(const HeldAsRecorded&) = delete;
    HeldAsRecorded& operator=(const HeldAsRecorded&) = delete;

    // Whether `path` is held now: a file or link the index holds at stage 0, not held before.
    bool hold(const std::string& path) {
        git_index_entry* entry = path.empty() ? nullptr : entry_of(path);
        if (!entry || (entry->flags & GIT_INDEX_ENTRY_VALID)) return false;
        const std::uint32_t type = entry->mode & 0170000;
        if (type != 0100000 && type != 0120000) return false;
        // In place: staging the entry anew would take the index's tree cache with it.
        entry->flags |= GIT_INDEX_ENTRY_VALID;
        held_.push_back(path);
        return true;
    }

private:
    git_index_entry* entry_of(const std::string& path) const {
        return const_cast<git_index_entry*>(git_index_get_bypath(index_, path.c_str(), 0));
    }
    git_index* index_;
    std::vector<std::string> held_;
};

}  // namespace

tolvane::Result<libgit::Diff> compare_while_files_change(git_repository* repo, git_index* index,
                                                         git_diff_options options, const WorkTreeComparison& compare,
                                                         std::vector<std::string>& held) {
    const char* workdir = git_repository_workdir(repo);
    std::string reached;
    options.progress_cb = note_compared_path;
    options.payload = &reached;
    HeldAsRecorded holding(index);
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
