// The reconcile's comparison in parts: the work tree's top level (and a folder holding more than a
// part's share of the index, one level down) split into groups of about equal index-entry counts,
// each compared by libgit2 with its names as literal paths, the records merged back in path order.
#include "checkpoint/snapshot_compare.h"

#include <dirent.h>
#include <git2/sys/diff.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "checkpoint/snapshot.h"
#include "libgit/libgit.h"

namespace checkpoint {

tolvane::Hook<void(std::string_view path)> on_compare_path([](std::string_view) {});

namespace {

// At most this many parts, however many threads the machine has: the whole comparison takes a
// few milliseconds, and every part costs a thread's start and a repository handle.
constexpr std::size_t MOST_PARTS = 8;

constexpr unsigned COMPARE_FLAGS = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_INCLUDE_IGNORED;

// How many files libgit2 read and hashed to compare them (their recorded status did not settle it).
std::size_t files_hashed(const git_diff* diff) {
    git_diff_perfdata perf = GIT_DIFF_PERFDATA_INIT;
    return git_diff_get_perfdata(&perf, diff) == 0 ? perf.oid_calculations : 0;
}

std::vector<WorkTreeDelta> records_of(git_diff* diff) {
    std::vector<WorkTreeDelta> out;
    const std::size_t n = git_diff_num_deltas(diff);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff, i);
        if (!delta) continue;
        const char* path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
        if (!path) continue;
        out.push_back(WorkTreeDelta{static_cast<std::uint32_t>(delta->status), path, delta->old_file.mode,
                                    delta->new_file.mode});
    }
    return out;
}

// One libgit2 comparison, of the whole tree or (`paths` not empty) of those literal paths and
// everything below them; the files it hashed are added to `hashed`.
tolvane::Result<std::vector<WorkTreeDelta>> compare(git_repository* repo, git_index* index,
                                                    const std::vector<std::string>& paths, std::size_t& hashed,
                                                    CompareFailure* failed = nullptr) {
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags = COMPARE_FLAGS;
    // libgit2 tells each path before it looks at it, so the last one told is where a failure came.
    // The hook is a seam for tests; unset, a call per path would only take its lock and copy its
    // body, which every part's thread does at once, so whether it is set is asked once.
    struct Reached {
        std::string path;
        bool hooked = false;
    } reached;
    reached.hooked = on_compare_path.is_set();
    options.payload = &reached;
    options.progress_cb = [](const git_diff*, const char* old_path, const char* new_path, void* payload) {
        const char* path = new_path ? new_path : old_path;
        if (!path) return 0;
        auto& at = *static_cast<Reached*>(payload);
        at.path = path;
        if (at.hooked) on_compare_path(path);
        return 0;
    };
    // An index that distrusts file modes (the folder's file system keeps none) makes a mode alone
    // no change, as git's core.filemode off does: the work tree's mode takes the entry's bits.
    if (git_index_caps(index) & GIT_INDEX_CAPABILITY_NO_FILEMODE) options.flags |= GIT_DIFF_IGNORE_FILEMODE;
    std::vector<char*> specs;
    if (!paths.empty()) {
        options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
        for (const std::string& path : paths) specs.push_back(const_cast<char*>(path.c_str()));
        options.pathspec = git_strarray{specs.data(), specs.size()};
    }
    git_diff* raw = nullptr;
    if (int rc = git_diff_index_to_workdir(&raw, repo, index, &options); rc < 0) {
        const libgit::Error error = libgit::error(rc);
        if (failed) *failed = CompareFailure{error.code, error.klass, error.message, std::move(reached.path)};
        return tolvane::fail(error.text());
    }
    const libgit::Diff diff(raw);
    hashed += files_hashed(diff.get());
    return records_of(diff.get());
}

// A name of the top level, or of one folder below it: its path and how many index entries lie
// at or below it.
struct Key {
    std::string path;
    std::size_t entries = 0;
};

// Whether libgit2 matches a part's path `name` (one name, no `/`) as the literal bytes it is. A
// part's paths limit which files libgit2 reads, byte for byte, but the records it answers for a
// whole folder (an ignored one, a repository of its own, a submodule link) pass through its
// pattern reader as well, which drops a name that starts a comment, reads `!` as "not", takes the
// escape character out, stops at a line's end, trims spaces at the end and takes wildcards as
// patterns: such a folder would go missing from the merged answer.
bool literal_to_libgit2(std::string_view name) {
    if (name.empty() || name.front() == '#' || name.front() == '!' || name.back() == ' ') return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '*' || c == '?' || c == '[' || c == ']' || c == '\\';
    });
}

// The names directly in `folder` (work-tree-relative, "" for the top, else ending in `/`): those
// on disk (none named `.git`, which libgit2 never lists) and those the index holds entries
// under, so a deleted one is compared too. None when the folder cannot be read or holds a name
// libgit2 would not take literally (the folder is then compared whole, or the tree in one piece).
std::optional<std::vector<Key>> names_in(const std::string& worktree, git_index* index, const std::string& folder) {
    std::vector<Key> out;
    std::unordered_map<std::string, std::size_t> at;  // a name's place in `out`
    const auto key_of = [&](std::string name) -> Key& {
        auto [place, added] = at.try_emplace(std::move(name), out.size());
        if (added) out.push_back(Key{place->first, 0});
        return out[place->second];
    };
    std::size_t pos = 0;
    if (folder.empty() || git_index_find_prefix(&pos, index, folder.c_str()) == 0) {
        // The index is sorted, so the entries under one name mostly sit together.
        const std::size_t n = git_index_entrycount(index);
        for (Key* last = nullptr; pos < n; ++pos) {
            const git_index_entry* e = git_index_get_byindex(index, pos);
            if (!e) continue;
            const std::string_view path = e->path;
            if (!path.starts_with(folder)) break;
            const std::string_view name = path.substr(0, path.find('/', folder.size()));
            if (!last || last->path != name) last = &key_of(std::string(name));
            ++last->entries;
        }
    }
    DIR* dir = ::opendir((worktree + "/" + folder).c_str());
    if (!dir) return std::nullopt;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && name != ".git") key_of(folder + std::string(name));
    }
    ::closedir(dir);
    for (const Key& key : out)
        if (!literal_to_libgit2(std::string_view(key.path).substr(folder.size()))) return std::nullopt;
    return out;
}

// A folder that may be compared child by child: a real folder (no link) with no `.git` entry,
// not ignored, which libgit2 enters the same way whether its children are named or not. An
// ignored folder libgit2 enters only for the index entries in it: a part holding only its new
// names would have libgit2 answer it as one ignored folder outside the part's paths, and drop them.
bool splittable(git_repository* repo, const std::string& worktree, const std::string& path) {
    struct stat st {};
    if (::lstat((worktree + "/" + path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (::lstat((worktree + "/" + path + "/.git").c_str(), &st) == 0) return false;
    int ignored = 1;
    return git_ignore_path_is_ignored(&ignored, repo, (path + "/").c_str()) == 0 && !ignored;
}

// The groups of literal paths, one per part, of about equal index-entry counts (the largest
// first, each to the lightest group). None when the top level cannot be read.
std::optional<std::vector<std::vector<std::string>>> partition(git_repository* repo, const std::string& worktree,
                                                                git_index* index, std::size_t parts) {
    auto top = names_in(worktree, index, "");
    if (!top) return std::nullopt;
    const std::size_t share = git_index_entrycount(index) / parts;
    std::vector<Key> keys;
    for (Key& key : *top) {
        std::optional<std::vector<Key>> children;
        if (parts > 1 && key.entries > share && splittable(repo, worktree, key.path))
            children = names_in(worktree, index, key.path + "/");
        if (children && !children->empty())
            keys.insert(keys.end(), std::make_move_iterator(children->begin()), std::make_move_iterator(children->end()));
        else
            keys.push_back(std::move(key));
    }
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.entries > b.entries; });
    std::vector<std::vector<std::string>> groups(std::min(parts, keys.size()));
    std::vector<std::size_t> load(groups.size(), 0);
    for (Key& key : keys) {
        const std::size_t lightest = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        load[lightest] += std::max<std::size_t>(key.entries, 1);
        groups[lightest].push_back(std::move(key.path));
    }
    return groups;
}

// The index entries libgit2 reads from a handle's own index during a comparison, whatever index the
// comparison is given: the attribute files (their rules decide how a file is read for hashing)
// and the links to submodules (whose state is looked up there).
std::vector<HeldEntry> entries_read_through_the_handle(git_index* index) {
    std::vector<HeldEntry> out;
    const std::size_t n = git_index_entrycount(index);
    for (std::size_t i = 0; i < n; ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        if (!e) continue;
        const std::string_view path = e->path;
        const bool attributes = path == ".gitattributes" || path.ends_with("/.gitattributes");
        if (attributes || e->mode == GIT_FILEMODE_COMMIT) out.push_back(HeldEntry{*e, e->path});
    }
    return out;
}

struct PartOutcome {
    std::vector<WorkTreeDelta> deltas;
    std::size_t hashed = 0;
    std::optional<std::string> failure;
};

// One part on a repository handle of its own (the same repository, work tree and in-memory rules)
// with the caller's index, which every part only reads. The handle's own index, which libgit2
// would otherwise read from the file in full, holds only the entries it is read for. libgit2's
// errors are read on this thread, where they happened.
void compare_on_own_handle(const std::string& gitdir, const std::string& worktree,
                           const std::vector<std::string>& ignore_rules, git_index* index,
                           const std::vector<HeldEntry>& own_entries, const std::vector<std::string>& paths,
                           PartOutcome& out) noexcept {
    try {
        git_repository* raw = nullptr;
        if (int rc = git_repository_open_bare(&raw, gitdir.c_str()); rc < 0) {
            out.failure = libgit::error_text(rc);
            return;
        }
        const libgit::Repository repo(raw);
        if (int rc = git_repository_set_workdir(repo.get(), worktree.c_str(), 0); rc < 0) {
            out.failure = libgit::error_text(rc);
            return;
        }
        for (const std::string& rule : ignore_rules)
            if (int rc = git_ignore_add_rule(repo.get(), rule.c_str()); rc < 0) {
                out.failure = libgit::error_text(rc);
                return;
            }
        git_index* own_raw = nullptr;
        if (int rc = git_index_new(&own_raw); rc < 0) {
            out.failure = libgit::error_text(rc);
            return;
        }
        const libgit::Index own(own_raw);
        for (const HeldEntry& held : own_entries) {
            const git_index_entry entry = held.view();
            if (int rc = git_index_add(own.get(), &entry); rc < 0) {
                out.failure = libgit::error_text(rc);
                return;
            }
        }
        if (int rc = git_repository_set_index(repo.get(), own.get()); rc < 0) {
            out.failure = libgit::error_text(rc);
            return;
        }
        auto compared = compare(repo.get(), index, paths, out.hashed);
        if (!compared.ok()) {
            out.failure = compared.error();
            return;
        }
        out.deltas = std::move(compared).value();
    } catch (const std::exception& e) {
        out.failure = e.what();
    } catch (...) {
        out.failure = "comparison part failed";
    }
}

// How many parts to compare in; 0 for one comparison on the caller's handle.
std::size_t part_count(git_index* index, const CompareSplit& split) {
    const std::size_t entries = git_index_entrycount(index);
    if (entries < split.min_entries) return 0;
    std::size_t most = split.max_parts;
    if (most == 0) most = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MOST_PARTS);
    const std::size_t by_size = split.entries_per_part ? entries / split.entries_per_part : most;
    const std::size_t parts = std::clamp<std::size_t>(by_size, 1, most);
    // One part is the one comparison with extra work, unless a test asked for parts outright.
    return parts == 1 && split.min_entries > 0 ? 0 : parts;
}

}  // namespace

tolvane::Result<std::vector<WorkTreeDelta>> compare_in_one_piece(git_repository* repo, git_index* index,
                                                                 CompareFailure* failed, std::size_t* hashed) {
    std::size_t count = 0;
    auto out = compare(repo, index, {}, count, failed);
    if (hashed) *hashed += count;
    return out;
}

tolvane::Result<std::vector<WorkTreeDelta>> compare_index_to_workdir(git_repository* repo, git_index* index,
                                                                     const std::vector<std::string>& ignore_rules,
                                                                     const CompareSplit& split, CompareFailure* failed,
                                                                     std::size_t* hashed) {
    if (hashed) *hashed = 0;
    const std::size_t parts = part_count(index, split);
    const char* workdir = git_repository_workdir(repo);
    if (parts == 0 || !workdir) return compare_in_one_piece(repo, index, failed, hashed);
    // A case-insensitive index matches literal paths whatever their case, so two parts could both
    // answer for one file (and libgit2 takes the case rule from a handle's own index, which a part
    // builds case-sensitive); a libgit2 without threads counts references to the index unguarded.
    if ((git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) || !(git_libgit2_features() & GIT_FEATURE_THREADS))
        return compare_in_one_piece(repo, index, failed, hashed);
    std::string worktree = workdir;
    while (worktree.size() > 1 && worktree.back() == '/') worktree.pop_back();
    const auto groups = partition(repo, worktree, index, parts);
    if (!groups || groups->empty()) return compare_in_one_piece(repo, index, failed, hashed);

    // The first group on this thread with the caller's handle, the others on threads of their own.
    // The entry list is sorted on first use by position: done here, so the parts find it sorted
    // and only read it.
    git_index_get_byindex(index, 0);
    const std::vector<HeldEntry> own_entries = entries_read_through_the_handle(index);
    const std::string gitdir = git_repository_path(repo);
    std::vector<PartOutcome> outcomes(groups->size());
    {
        std::vector<std::jthread> threads;
        threads.reserve(groups->size() - 1);
        for (std::size_t i = 1; i < groups->size(); ++i) {
            try {
                threads.emplace_back(compare_on_own_handle, std::cref(gitdir), std::cref(worktree), std::cref(ignore_rules),
                                     index, std::cref(own_entries), std::cref((*groups)[i]), std::ref(outcomes[i]));
            } catch (const std::system_error& e) {
                outcomes[i].failure = e.what();  // no thread to be had: the one comparison answers
            }
        }
        auto first = compare(repo, index, (*groups)[0], outcomes[0].hashed);
        if (first.ok())
            outcomes[0].deltas = std::move(first).value();
        else
            outcomes[0].failure = first.error();
    }  // every thread is joined here

    // A part that failed (a handle that would not open) leaves the answer to the one comparison.
    std::size_t total = 0;
    for (const PartOutcome& part : outcomes) {
        if (part.failure) return compare_in_one_piece(repo, index, failed, hashed);
        total += part.deltas.size();
    }
    if (hashed)
        for (const PartOutcome& part : outcomes) *hashed += part.hashed;
    std::vector<WorkTreeDelta> merged;
    merged.reserve(total);
    for (PartOutcome& part : outcomes)
        merged.insert(merged.end(), std::make_move_iterator(part.deltas.begin()), std::make_move_iterator(part.deltas.end()));
    // libgit2 answers in byte order of the paths (a folder's insides right after the names that sort
    // before its name with a slash); the parts hold disjoint names, and a path a part answers twice
    // (a file deleted and added again as another type) keeps its order.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const WorkTreeDelta& a, const WorkTreeDelta& b) { return a.path < b.path; });
    return merged;
}

}  // namespace checkpoint
