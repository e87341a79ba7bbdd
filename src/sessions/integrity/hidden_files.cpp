// The hidden-files check: sparse checkout off, hidden files back from the index, flags cleared.
#include "sessions/integrity/hidden_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint/repo.h"
#include "checkpoint/staging_journals.h"
#include "checkpoint/whole_index.h"
#include "libgit/libgit.h"
#include "logging/logging.h"
#include "sessions/folder_write.h"
#include "sessions/index_file.h"
#include "sessions/merge_write.h"
#include "tolvane_git/locks.h"

namespace sessions::integrity::hidden_files {
namespace {

constexpr std::string_view HIDDEN_FILES_LOG_TARGET = "tolvane_desktop_lib::session_integrity::hidden_files";

constexpr std::uint32_t MODE_TYPE_MASK = 0170000;
constexpr std::uint32_t MODE_SUBMODULE = 0160000;
constexpr std::uint32_t MODE_LINK = 0120000;

// The worktree's own repository, as git finds it from the worktree's `.git` file, its index made
// one libgit2 reads (the agent's git may have split it or made it sparse).
tolvane::Result<libgit::Repository> open_worktree_repository(const std::filesystem::path& worktree) {
    libgit::init();
    git_repository* raw = nullptr;
    const int code = git_repository_open_ext(&raw, worktree.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
    if (code < 0) return tolvane::fail(libgit::error_text(code));
    libgit::Repository repo(raw);
    if (auto whole = checkpoint::make_index_whole(repo.get()); !whole)
        logging::warn(HIDDEN_FILES_LOG_TARGET, "Couldn't make the index of " + logging::outside_value(worktree.string()) +
                                                   " readable: " + logging::outside_value(whole.error()));
    return repo;
}

tolvane::Result<libgit::Index> read_index(git_repository* repo) {
    git_index* raw = nullptr;
    int code = git_repository_index(&raw, repo);
    if (code < 0) return tolvane::fail(libgit::error_text(code));
    libgit::Index index(raw);
    // Read again only when the file changed since the handle loaded it a moment ago: a forced
    // read parsed the whole index a second time.
    code = git_index_read(index.get(), 0);
    if (code < 0) return tolvane::fail(libgit::error_text(code));
    return index;
}

// The value of `key` in the settings `file`: none when it is not set (git ends 1 and says nothing);
// any other end of git is the error, so that a failed read is never taken for an unset key.
tolvane::Result<std::optional<std::string>> setting_in(const tolvane_git::ProjectGit& git,
                                                       const std::filesystem::path& worktree,
                                                       const std::filesystem::path& file, const std::string& key,
                                                       bool as_bool) {
    tolvane_git::Args args{"config", "--file", file.string()};
    if (as_bool) args.emplace_back("--bool");
    args.push_back(key);
    auto ran = git.report_in_worktree(worktree, args);
    if (!ran) return tolvane::fail(std::move(ran).error());
    if (ran->success) {
        std::string value = ran->out;
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
        return std::optional<std::string>{std::move(value)};
    }
    if (ran->code == 1 && ran->err.empty()) return std::optional<std::string>{};
    return tolvane::fail(tolvane_git::failure_text(args, *ran));
}

// The repository's per-worktree settings switched on, as git switches them on before its sparse
// checkout writes a worktree's own settings: the main work tree's `core.bare` (when true) and
// `core.worktree` go from the shared settings into its own settings file. Copied there first, then
// removed from the shared file, and only then the switch: with the switch on, a `core.bare` the
// shared file still held would make every session worktree read as bare (git refuses every work
// tree command there), so no kill between the steps may leave both. Nothing when they are on
// already.
tolvane::Status own_settings_on(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree) {
    auto on = git.run_in_worktree(worktree, {"config", "--bool", "extensions.worktreeConfig"});
    if (on && *on == "true") return {};
    const std::filesystem::path shared = git.gitdir / "config";
    const std::filesystem::path main_own = git.gitdir / "config.worktree";
    std::vector<std::pair<std::string, std::string>> moved;
    auto bare = setting_in(git, worktree, shared, "core.bare", true);
    if (!bare) return tolvane::fail(std::move(bare).error());
    if (*bare == "true") moved.emplace_back("core.bare", "true");
    auto work_tree = setting_in(git, worktree, shared, "core.worktree", false);
    if (!work_tree) return tolvane::fail(std::move(work_tree).error());
    if (*work_tree) moved.emplace_back("core.worktree", **work_tree);
    for (const auto& [key, value] : moved)
        if (auto copied = git.run_in_worktree(worktree, {"config", "--file", main_own.string(), key, value}); !copied)
            return tolvane::fail(std::move(copied).error());
    for (const auto& moved_setting : moved)
        if (auto unset = git.run_in_worktree(worktree, {"config", "--file", shared.string(), "--unset", moved_setting.first});
            !unset)
            return tolvane::fail(std::move(unset).error());
    if (auto set = git.run_in_worktree(worktree, {"config", "--file", shared.string(), "extensions.worktreeConfig", "true"});
        !set)
        return tolvane::fail(std::move(set).error());
    return {};
}

std::string still_hiding_text(const tolvane::Result<bool>& second_look) {
    if (!second_look) return second_look.error();
    return *second_look ? "true" : "false";
}

}  // namespace

bool sparse_checkout_on(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree) {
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
        if (entry && checkpoint::is_hidden(*entry)) flagged.push_back({entry->path, entry->mode});
    }
    return flagged;
}

tolvane::Result<bool> hides_files(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree) {
    if (sparse_checkout_on(git, worktree)) return true;
    // The plain reading answers "nothing flagged" for the index libgit2 would read the same way, at
    // a small part of libgit2's cost; any other index (and any flagged entry) goes to libgit2.
    if (auto repo = open_worktree_repository(worktree)) {
        const char* own = git_repository_path(repo->get());
        const auto facts = own ? index_file::read(std::filesystem::path(own) / "index") : std::nullopt;
        if (facts && !facts->skip_worktree) return false;
    }
    auto flagged = flagged_entries(worktree);
    if (!flagged) return tolvane::fail(std::move(flagged).error());
    return !flagged->empty();
}

bool is_free(const std::filesystem::path& worktree, const FlaggedEntry& entry) {
    struct stat st {};
    return ::lstat((worktree / entry.path).c_str(), &st) != 0 && errno == ENOENT;
}

bool is_present(const std::filesystem::path& worktree, const FlaggedEntry& entry) {
    struct stat st {};
    if (::lstat((worktree / entry.path).c_str(), &st) != 0) return false;
    switch (entry.mode & MODE_TYPE_MASK) {
        case MODE_SUBMODULE:
            return S_ISDIR(st.st_mode);
        case MODE_LINK:
            return S_ISLNK(st.st_mode);
        default:
            return S_ISREG(st.st_mode);
    }
}

tolvane::Status write_flagged_files(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree) {
    auto repo = checkpoint::open_repo(git.gitdir, worktree.string());
    if (!repo) return tolvane::fail(std::move(repo).error());
    auto index = read_index(repo->get());
    if (!index) return tolvane::fail(std::move(index).error());

    // The free entries as a tree of their own (the write takes what it writes from a tree): each
    // path with the blob and mode its entry holds, which may differ from HEAD's.
    git_index* free_raw = nullptr;
    if (int code = git_index_new(&free_raw); code < 0) return tolvane::fail(libgit::error_text(code));
    const libgit::Index free_entries(free_raw);
    sessions::TreeDelta delta;
    const std::size_t count = git_index_entrycount(index->get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index->get(), i);
        if (!entry || !checkpoint::is_hidden(*entry) || git_index_entry_stage(entry) != 0 ||
            !is_free(worktree, {entry->path, entry->mode}))
            continue;
        if (int code = git_index_add(free_entries.get(), entry); code < 0)
            return tolvane::fail(libgit::error_text(code));
        delta.changed.emplace_back(entry->path);
    }
    if (delta.changed.empty()) return {};
    git_oid tree_id{};
    if (int code = checkpoint::write_past_removed_object_folders(
            [&] { return git_index_write_tree_to(&tree_id, free_entries.get(), repo->get()); });
        code < 0)
        return tolvane::fail(libgit::error_text(code));
    const std::string tree = libgit::hex(tree_id);

    // Nothing stood at these paths a moment ago; what stands there now and is not the index's
    // version is left as it is, and the repair stops there.
    auto scan = sessions::scan_against_trees(repo->get(), worktree, tree, tree, delta);
    if (!scan) return tolvane::fail(std::move(scan).error());
    if (!scan->differing.empty())
        return tolvane::fail("showing them would replace files in the session that Tolvane has no copy of: " +
                             sessions::merge_listed_paths(scan->differing));
    const char* own = git_repository_path(repo->get());
    const sessions::TreeWriteTarget target{worktree, std::filesystem::path(own ? own : "") / checkpoint::MERGE_STAGING,
                                           "Update", false};
    const sessions::FolderWriteOutcome written = sessions::write_tree_delta(repo->get(), tree, delta, scan->seen, target);
    if (!written.result) return written.result;
    if (!written.changed_meanwhile.empty())
        return tolvane::fail(sessions::merge_listed_paths(written.changed_meanwhile) +
                             " changed in the session while Tolvane was showing them");
    return {};
}

tolvane::Status clear_flags_of_present_files(const std::filesystem::path& worktree) {
    auto repo = open_worktree_repository(worktree);
    if (!repo) return tolvane::fail(std::move(repo).error());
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
        entry.path = path.c_str();
        entry.flags_extended &= static_cast<std::uint16_t>(~GIT_INDEX_ENTRY_SKIP_WORKTREE);
        if (entry.flags_extended == 0) entry.flags &= static_cast<std::uint16_t>(~GIT_INDEX_ENTRY_EXTENDED);
        if (const int code = git_index_add(index->get(), &entry); code < 0)
            return tolvane::fail(libgit::error_text(code));
    }
    if (const int code = checkpoint::write_index(index->get()); code < 0)
        return tolvane::fail(libgit::error_text(code));
    return {};
}

tolvane::Status turn_sparse_checkout_off(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree) {
    if (auto own = own_settings_on(git, worktree); !own) return own;
    for (const char* key : {"core.sparseCheckout", "core.sparseCheckoutCone", "index.sparse"}) {
        auto set = git.run_in_worktree(worktree, {"config", "--worktree", key, "false"});
        if (!set) return tolvane::fail(std::move(set).error());
    }
    return {};
}

tolvane::Status repair(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree) {
    if (sparse_checkout_on(git, worktree)) {
        if (auto off = turn_sparse_checkout_off(git, worktree); !off) return off;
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

    tolvane_git::PathLockGuard worktree_lock(tolvane_git::worktree_index_lock(worktree));
    logging::warn(HIDDEN_FILES_LOG_TARGET,
                  "Session '" + logging::outside_value(name) + "' hides files from its folder; repairing");
    const tolvane::Status repaired = repair(context.git, worktree);
    const tolvane::Result<bool> second_look = hides_files(context.git, worktree);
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

}  // namespace sessions::integrity::hidden_files
