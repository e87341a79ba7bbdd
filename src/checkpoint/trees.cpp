// Tree comparisons on libgit2: the file lists the UI shows, the plain list of a new checkpoint,
// the raw differing entries of the History's saved judgement, and the saved base's rename map.
#include "checkpoint/trees.h"

#include <algorithm>
#include <cstring>

#include "checkpoint/repo.h"

namespace checkpoint {

namespace {

// One delta of a comparison with its paths still as libgit2's bytes: the rename map and the
// saved judgement look paths up in trees, where a path made lossy would name nothing.
struct RawFile {
    std::string path;
    std::string change_type;
    std::optional<std::string> previous_path;
};

std::string bytes_or_empty(const char* path) { return path ? std::string(path) : std::string(); }

bool is_folder(const git_tree_entry* entry) { return git_tree_entry_type(entry) == GIT_OBJECT_TREE; }

// Git's order of two entries of one tree: by name, a folder's name read with a '/' after it.
int tree_order(const git_tree_entry* a, const git_tree_entry* b) {
    const char* a_name = git_tree_entry_name(a);
    const char* b_name = git_tree_entry_name(b);
    const std::size_t a_length = std::strlen(a_name);
    const std::size_t b_length = std::strlen(b_name);
    const std::size_t common = std::min(a_length, b_length);
    if (const int by_name = std::memcmp(a_name, b_name, common); by_name != 0) return by_name;
    const unsigned char a_next = a_length > common ? static_cast<unsigned char>(a_name[common]) : is_folder(a) ? '/' : 0;
    const unsigned char b_next = b_length > common ? static_cast<unsigned char>(b_name[common]) : is_folder(b) ? '/' : 0;
    return a_next < b_next ? -1 : a_next > b_next ? 1 : 0;
}

tolvane::Result<libgit::Tree> subtree(git_repository* repo, const git_tree_entry* entry) {
    git_tree* raw = nullptr;
    if (const int rc = git_tree_lookup(&raw, repo, git_tree_entry_id(entry)); rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    return libgit::Tree(raw);
}

tolvane::Result<bool> differing_entries(git_repository* repo, const git_tree* older, const git_tree* newer,
                                        const std::string& prefix,
                                        std::vector<std::pair<std::string, MaybeEntry>>& out);

// Every file below `entry` (a folder: each file in it; a file: itself) as deleted or as added.
tolvane::Result<bool> one_side(git_repository* repo, const git_tree_entry* entry, bool added, const std::string& path,
                               std::vector<std::pair<std::string, MaybeEntry>>& out) {
    if (!is_folder(entry)) {
        if (added) {
            out.emplace_back(path, EntryValue{*git_tree_entry_id(entry),
                                              static_cast<std::uint32_t>(git_tree_entry_filemode_raw(entry))});
        } else {
            out.emplace_back(path, std::nullopt);
        }
        return true;
    }
    auto tree = subtree(repo, entry);
    if (!tree) return tolvane::fail(tree.error());
    return added ? differing_entries(repo, nullptr, tree->get(), path + "/", out)
                 : differing_entries(repo, tree->get(), nullptr, path + "/", out);
}

tolvane::Result<bool> differing_entries(git_repository* repo, const git_tree* older, const git_tree* newer,
                                        const std::string& prefix,
                                        std::vector<std::pair<std::string, MaybeEntry>>& out) {
    const std::size_t older_count = older ? git_tree_entrycount(older) : 0;
    const std::size_t newer_count = newer ? git_tree_entrycount(newer) : 0;
    std::size_t i = 0, j = 0;
    while (i < older_count || j < newer_count) {
        const git_tree_entry* old_entry = i < older_count ? git_tree_entry_byindex(older, i) : nullptr;
        const git_tree_entry* new_entry = j < newer_count ? git_tree_entry_byindex(newer, j) : nullptr;
        const int order = !old_entry ? 1 : !new_entry ? -1 : tree_order(old_entry, new_entry);
        const git_tree_entry* entry = order > 0 ? new_entry : old_entry;
        const std::string path = prefix + git_tree_entry_name(entry);
        tolvane::Result<bool> walked = true;
        if (order < 0) {
            walked = one_side(repo, old_entry, false, path, out);
            ++i;
        } else if (order > 0) {
            walked = one_side(repo, new_entry, true, path, out);
            ++j;
        } else {
            const bool same = git_tree_entry_filemode_raw(old_entry) == git_tree_entry_filemode_raw(new_entry) &&
                              git_oid_equal(git_tree_entry_id(old_entry), git_tree_entry_id(new_entry));
            if (!same && is_folder(old_entry)) {
                auto old_tree = subtree(repo, old_entry);
                if (!old_tree) return tolvane::fail(old_tree.error());
                auto new_tree = subtree(repo, new_entry);
                if (!new_tree) return tolvane::fail(new_tree.error());
                walked = differing_entries(repo, old_tree->get(), new_tree->get(), path + "/", out);
            } else if (!same) {
                // Same name and both files, links or submodules: a change or a type change.
                walked = one_side(repo, new_entry, true, path, out);
            }
            ++i;
            ++j;
        }
        if (!walked) return tolvane::fail(walked.error());
    }
    return true;
}

tolvane::Result<libgit::Diff> tree_diff(git_repository* repo, const git_tree* older, const git_tree* newer,
                                        const git_diff_options* options) {
    git_diff* diff = nullptr;
    const int rc = git_diff_tree_to_tree(&diff, repo, const_cast<git_tree*>(older), const_cast<git_tree*>(newer),
                                         options);
    if (rc < 0) return tolvane::fail(libgit::error_text(rc));
    return libgit::Diff(diff);
}

namespace {

// The paths at which `older` and `newer` differ, found by a walk that skips every folder the two
// trees share, where libgit2 would read and compare each file of both.
tolvane::Result<std::vector<std::string>> paths_that_differ(git_repository* repo, const git_tree* older,
                                                            const git_tree* newer) {
    std::vector<std::pair<std::string, MaybeEntry>> differing;
    if (auto walked = differing_entries(repo, older, newer, "", differing); !walked) return tolvane::fail(walked.error());
    std::vector<std::string> paths;
    paths.reserve(differing.size());
    for (auto& [path, entry] : differing) paths.push_back(std::move(path));
    return paths;
}

// libgit2's comparison of the two trees at `paths` (literal paths and what lies below them) only.
tolvane::Result<libgit::Diff> diff_at_paths(git_repository* repo, const git_tree* older, const git_tree* newer,
                                            const std::vector<std::string>& paths) {
    std::vector<char*> specs;
    specs.reserve(paths.size());
    for (const std::string& path : paths) specs.push_back(const_cast<char*>(path.c_str()));
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    options.pathspec.strings = specs.data();
    options.pathspec.count = specs.size();
    return tree_diff(repo, older, newer, &options);
}

}  // namespace

// The literal-path, rename-finding comparison behind every list the user sees.
tolvane::Result<std::vector<RawFile>> changed_files_raw(git_repository* repo, const git_tree* older,
                                                        const git_tree* newer, const std::vector<std::string>& paths) {
    if (paths.empty()) {
        // Over all paths, the comparison is limited to the paths that differ: the same deltas come
        // out, so rename finding sees the same pairs.
        auto narrowed = paths_that_differ(repo, older, newer);
        if (!narrowed) return tolvane::fail(narrowed.error());
        if (narrowed->empty()) return std::vector<RawFile>{};
        return changed_files_raw(repo, older, newer, *narrowed);
    }
    auto diff = diff_at_paths(repo, older, newer, paths);
    if (!diff) return tolvane::fail(diff.error());

    git_diff_find_options find = GIT_DIFF_FIND_OPTIONS_INIT;
    find.flags = GIT_DIFF_FIND_RENAMES;
    if (const int rc = git_diff_find_similar(diff->get(), &find); rc < 0) return tolvane::fail(libgit::error_text(rc));

    std::vector<RawFile> files;
    const std::size_t count = git_diff_num_deltas(diff->get());
    files.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff->get(), i);
        RawFile file;
        file.path = bytes_or_empty(delta->new_file.path ? delta->new_file.path : delta->old_file.path);
        switch (delta->status) {
            case GIT_DELTA_ADDED: file.change_type = "added"; break;
            case GIT_DELTA_DELETED: file.change_type = "deleted"; break;
            case GIT_DELTA_RENAMED:
                file.change_type = "renamed";
                file.previous_path = bytes_or_empty(delta->old_file.path);
                break;
            default: file.change_type = "modified"; break;
        }
        files.push_back(std::move(file));
    }
    return files;
}

CheckpointFile as_text(const RawFile& raw) {
    CheckpointFile file{libgit::path_text(raw.path), raw.change_type, std::nullopt};
    if (raw.previous_path) file.previous_path = libgit::path_text(*raw.previous_path);
    return file;
}

// A full commit id, as a fork point must be written.
std::optional<git_oid> full_id(const std::string& text) {
    if (text.size() != GIT_OID_HEXSZ) return std::nullopt;
    git_oid id;
    if (git_oid_fromstr(&id, text.c_str()) < 0) return std::nullopt;
    return id;
}

}  // namespace

bool EntryValue::operator==(const EntryValue& other) const {
    return mode == other.mode && git_oid_equal(&id, &other.id);
}

tolvane::Result<std::vector<CheckpointFile>> diff_trees(git_repository* repo, const git_tree* older,
                                                        const git_tree* newer) {
    // With both trees, the comparison is limited to the paths that differ, as for the lists the
    // user sees (`changed_files_raw`): libgit2 alone reads and compares every file of both.
    std::optional<std::vector<std::string>> narrowed;
    if (older && newer) {
        auto differing = paths_that_differ(repo, older, newer);
        if (!differing) return tolvane::fail(differing.error());
        if (differing->empty()) return std::vector<CheckpointFile>{};
        narrowed = std::move(differing).value();
    }
    auto diff = narrowed ? diff_at_paths(repo, older, newer, *narrowed) : tree_diff(repo, older, newer, nullptr);
    if (!diff) return tolvane::fail(diff.error());
    std::vector<CheckpointFile> files;
    const std::size_t count = git_diff_num_deltas(diff->get());
    files.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff->get(), i);
        const char* path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
        if (!path) continue;
        const char* type = delta->status == GIT_DELTA_ADDED     ? "added"
                           : delta->status == GIT_DELTA_DELETED ? "deleted"
                                                                : "modified";
        files.push_back(CheckpointFile{libgit::path_text(path), type, std::nullopt});
    }
    return files;
}

tolvane::Result<std::vector<CheckpointFile>> changed_files_at_paths(git_repository* repo, const git_tree* older,
                                                                    const git_tree* newer,
                                                                    const std::vector<std::string>& paths) {
    auto raw = changed_files_raw(repo, older, newer, paths);
    if (!raw) return tolvane::fail(raw.error());
    std::vector<CheckpointFile> files;
    files.reserve(raw->size());
    for (const RawFile& file : *raw) files.push_back(as_text(file));
    return files;
}

tolvane::Result<std::vector<std::pair<std::string, MaybeEntry>>> entries_that_differ(git_repository* repo,
                                                                                    const git_tree* older,
                                                                                    const git_tree* newer) {
    // The History judges every row with this, so it walks the two trees itself: a libgit2 diff
    // per row re-reads the repository's configuration and builds deltas the judgement never
    // uses. The answer is the diff's: every non-folder path whose entry differs, in git's path
    // order, a folder that replaced a file (or the other way round) as the file deleted or added
    // and the folder's files one by one, a file that became a link as the new entry.
    std::vector<std::pair<std::string, MaybeEntry>> entries;
    if (auto walked = differing_entries(repo, older, newer, "", entries); !walked) return tolvane::fail(walked.error());
    return entries;
}

tolvane::Result<MaybeEntry> entry_at_or_failure(const git_tree* tree, const std::string& path) {
    if (!tree || path.empty()) return MaybeEntry{};
    git_tree_entry* entry = nullptr;
    if (const int rc = git_tree_entry_bypath(&entry, tree, path.c_str()); rc < 0) {
        // A path not there, or through a file, is libgit2's tree error; a folder it could not read
        // is the object store's (or the system's).
        const libgit::Error error = libgit::error(rc);
        if (rc == GIT_ENOTFOUND && error.klass == GIT_ERROR_TREE) return MaybeEntry{};
        return tolvane::fail(error.text());
    }
    libgit::TreeEntry owned(entry);
    if (git_tree_entry_type(owned.get()) == GIT_OBJECT_TREE) return MaybeEntry{};
    return MaybeEntry{EntryValue{*git_tree_entry_id(owned.get()), static_cast<std::uint32_t>(git_tree_entry_filemode_raw(owned.get()))}};
}

MaybeEntry entry_at(const git_tree* tree, const std::string& path) {
    auto entry = entry_at_or_failure(tree, path);
    return entry ? *entry : std::nullopt;
}

tolvane::Result<std::vector<CheckpointFile>> get_checkpoint_files(const std::filesystem::path& gitdir,
                                                                  const std::string& worktree,
                                                                  const std::string& checkpoint_id,
                                                                  const std::optional<std::string>& fork_point) {
    auto repo = open_repo(gitdir, worktree);
    if (!repo) return tolvane::fail(repo.error());
    auto id = resolve_short_id(repo->get(), checkpoint_id);
    if (!id) return tolvane::fail(id.error());
    // The fork point is the "Session created" row: it is where the session started, not a change.
    if (fork_point) {
        if (auto fork = full_id(*fork_point); fork && git_oid_equal(&*fork, &*id)) return std::vector<CheckpointFile>{};
    }
    git_commit* raw_commit = nullptr;
    if (const int rc = git_commit_lookup(&raw_commit, repo->get(), &*id); rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    libgit::Commit commit(raw_commit);
    git_tree* raw_tree = nullptr;
    if (const int rc = git_commit_tree(&raw_tree, commit.get()); rc < 0) return tolvane::fail(libgit::error_text(rc));
    libgit::Tree tree(raw_tree);

    auto parent_tree = first_parent_tree(repo->get(), commit.get());
    if (!parent_tree) return tolvane::fail(parent_tree.error());
    return changed_files_at_paths(repo->get(), parent_tree->get(), tree.get(), {});
}

tolvane::Result<std::vector<CheckpointFile>> diff_baseline_to_tree(git_repository* repo, const git_oid& baseline,
                                                                   const git_tree* tree) {
    auto base = tree_of(repo, baseline);
    if (!base) return tolvane::fail(base.error());
    return changed_files_at_paths(repo, base->get(), tree, {});
}

tolvane::Result<std::string> SavedBase::name_in_main(git_repository* repo, const git_tree* main_tree,
                                                     const git_tree* other, const std::string& path) {
    for (const git_tree* side : {main_tree, other}) {
        auto entry = entry_at_or_failure(side, path);
        if (!entry) return tolvane::fail(entry.error());
        if (*entry) return path;
    }
    if (!renames_) {
        // Built only for a path that neither side holds, and once: it is a whole-tree comparison.
        auto changes = changed_files_raw(repo, tree_.get(), main_tree, {});
        if (!changes) return tolvane::fail(changes.error());
        std::map<std::string, std::string> renames;
        for (RawFile& file : *changes) {
            if (file.previous_path) renames[*file.previous_path] = std::move(file.path);
        }
        renames_ = std::move(renames);
    }
    if (auto found = renames_->find(path); found != renames_->end()) return found->second;
    return path;
}

tolvane::Result<SavedBase> saved_base(git_repository* repo, const git_oid& commit) {
    auto tree = tree_of(repo, commit);
    if (!tree) return tolvane::fail(tree.error());
    return SavedBase(commit, std::move(*tree));
}

}  // namespace checkpoint
