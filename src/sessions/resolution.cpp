// Conflict resolution: merging the reviewed revision of `main` into a session again and completing
// the merge with the user's resolved texts, computed in the repository and written file by file.
#include "sessions/resolution.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "checkpoint/repo.h"
#include "lib/app_state.h"
#include "libgit/libgit.h"
#include "logging/logging.h"
#include "sessions/folder_paths.h"
#include "session_lookup/session_lookup.h"
#include "sessions/merge_state.h"
#include "sessions/merge_write.h"
#include "sessions/ignored_files.h"
#include "sessions/integrity/run.h"
#include "sessions/publish_merge.h"
#include "sessions/pull.h"
#include "tolvane_git/locks.h"

namespace sessions {
namespace {

constexpr std::string_view RESOLUTION_LOG_TARGET = "tolvane_desktop_lib::sessions";
constexpr std::string_view RESOLUTION_PHASE = "updating";
constexpr std::string_view RESOLUTION_UNDO_FAILED =
    " — and the attempt couldn't be undone. Your work is safe: close and reopen the session, then try again.";


// How the argument decoding names a JSON value that is not what it expected.
std::string resolution_json_kind(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean `" + value.dump() + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case nlohmann::json::value_t::string: return "string " + value.dump();
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

tolvane::Result<std::string> resolution_string(const nlohmann::json& value) {
    if (!value.is_string()) return tolvane::fail("invalid type: " + resolution_json_kind(value) + ", expected a string");
    return value.get<std::string>();
}

tolvane::Result<ConflictResolution> decode_one_resolution(const nlohmann::json& item) {
    if (item.is_array()) {
        if (item.size() != 2)
            return tolvane::fail("invalid length " + std::to_string(item.size()) +
                                 ", expected struct ConflictResolution with 2 elements");
        auto path = resolution_string(item[0]);
        if (!path) return tolvane::fail(std::move(path).error());
        auto resolved = resolution_string(item[1]);
        if (!resolved) return tolvane::fail(std::move(resolved).error());
        return ConflictResolution{std::move(*path), std::move(*resolved)};
    }
    if (!item.is_object())
        return tolvane::fail("invalid type: " + resolution_json_kind(item) + ", expected struct ConflictResolution");
    ConflictResolution resolution;
    for (const auto& [key, field] : {std::pair<const char*, std::string*>{"path", &resolution.path},
                                     std::pair<const char*, std::string*>{"resolved", &resolution.resolved}}) {
        const auto found = item.find(key);
        if (found == item.end()) return tolvane::fail(std::string("missing field `") + key + "`");
        auto text = resolution_string(*found);
        if (!text) return tolvane::fail(std::move(text).error());
        *field = std::move(*text);
    }
    return resolution;
}

}  // namespace

tolvane::Result<std::vector<ConflictResolution>> decode_conflict_resolutions(const nlohmann::json& value) {
    if (!value.is_array())
        return tolvane::fail("invalid type: " + resolution_json_kind(value) + ", expected a sequence");
    std::vector<ConflictResolution> resolutions;
    resolutions.reserve(value.size());
    for (const nlohmann::json& item : value) {
        auto one = decode_one_resolution(item);
        if (!one) return tolvane::fail(std::move(one).error());
        resolutions.push_back(std::move(*one));
    }
    return resolutions;
}

bool is_valid_resolution_path(std::string_view path) {
    if (!path.empty() && path.front() == '/') return false;
    while (true) {
        const std::size_t slash = path.find('/');
        if (path.substr(0, slash) == "..") return false;
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

std::vector<std::string> unmatched_resolutions(const std::vector<ConflictResolution>& resolutions,
                                               const std::set<std::string, std::less<>>& conflicted) {
    std::vector<std::string> unmatched;
    for (const ConflictResolution& resolution : resolutions)
        if (!conflicted.contains(resolution.path)) unmatched.push_back(resolution.path);
    return unmatched;
}

std::vector<std::string> literal_pathspecs(const std::vector<ConflictResolution>& resolutions,
                                           const std::set<std::string, std::less<>>& conflicted) {
    std::vector<std::string> pathspecs;
    for (const ConflictResolution& resolution : resolutions)
        if (conflicted.contains(resolution.path)) pathspecs.push_back(":(literal)" + resolution.path);
    return pathspecs;
}

tolvane::Hook<void(std::string_view, const std::filesystem::path&)> on_resolution_step{
    [](std::string_view, const std::filesystem::path&) {}};

namespace {

constexpr std::string_view RESOLUTION_MERGE_FAILED = "Failed to merge Home into the session while resolving: ";

std::string joined_paths(const std::vector<std::string>& paths) {
    std::string out;
    for (const std::string& path : paths) out += (out.empty() ? "" : ", ") + path;
    return out;
}

// Every resolution's path, no repeat, no link on the way to a conflicted one, and every conflicted
// path resolved; nothing is written before all of it holds.
tolvane::Status check_resolutions(const std::filesystem::path& worktree,
                                  const std::vector<ConflictResolution>& resolutions,
                                  const std::vector<std::string>& conflicted_list,
                                  const std::set<std::string, std::less<>>& conflicted) {
    std::set<std::string, std::less<>> seen;
    for (const ConflictResolution& resolution : resolutions) {
        if (!is_valid_resolution_path(resolution.path))
            return tolvane::fail("Invalid file path in resolution: " + resolution.path);
        if (!seen.insert(resolution.path).second)
            return tolvane::fail("Duplicate resolution for conflicted file: " + resolution.path);
        if (!conflicted.contains(resolution.path)) continue;
        auto direct = refuse_symlinked_destination(worktree, resolution.path);
        if (!direct) return tolvane::fail(std::move(direct).error());
    }
    std::vector<std::string> missing;
    for (const std::string& path : conflicted_list)
        if (!seen.contains(path)) missing.push_back(path);
    if (!missing.empty()) return tolvane::fail("Missing resolution for conflicted file(s): " + joined_paths(missing));
    return {};
}

// The mode a resolved text is recorded with: the merged tree's at the path (the mode git's merge
// wrote the conflicted file with), a plain file when the tree holds no file there.
std::string resolved_mode(git_tree* merged, const std::string& path) {
    git_tree_entry* raw = nullptr;
    if (git_tree_entry_bypath(&raw, merged, path.c_str()) != 0) return "100644";
    const libgit::TreeEntry entry(raw);
    const git_filemode_t mode = git_tree_entry_filemode(entry.get());
    if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE) return "100644";
    char text[16];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
    return text;
}

// Checks the resolutions against the conflicted paths the merge left and stores each conflicted
// one's text as a blob: the entries the merged tree takes at those paths. Nothing is written into
// the worktree here.
tolvane::Result<std::vector<SettledPath>> accepted_resolutions(const tolvane_git::ProjectGit& git,
                                                               const std::filesystem::path& worktree,
                                                               const std::string& merged_tree,
                                                               const std::vector<std::string>& listed,
                                                               const std::vector<ConflictResolution>& resolutions) {
    const std::set<std::string, std::less<>> conflicted(listed.begin(), listed.end());
    on_resolution_step("listed", worktree);
    auto checked = check_resolutions(worktree, resolutions, listed, conflicted);
    if (!checked) return tolvane::fail(std::move(checked).error());
    const auto unmatched = unmatched_resolutions(resolutions, conflicted);
    if (!unmatched.empty())
        logging::warn(RESOLUTION_LOG_TARGET, "Resolution payload had entries that matched no conflict: " +
                                                 logging::outside_value(joined_paths(unmatched)));
    on_resolution_step("checked", worktree);
    auto repo = checkpoint::open_repo(git.gitdir, worktree.string());
    if (!repo) return tolvane::fail(repo.error());
    auto merged = checkpoint::revparse_tree(repo->get(), merged_tree);
    if (!merged) return tolvane::fail(merged.error());
    std::vector<SettledPath> entries;
    for (const ConflictResolution& resolution : resolutions) {
        if (!conflicted.contains(resolution.path)) continue;
        git_oid blob{};
        if (int rc = checkpoint::write_past_removed_object_folders([&] {
                return git_blob_create_from_buffer(&blob, repo->get(), resolution.resolved.data(),
                                                   resolution.resolved.size());
            });
            rc < 0)
            return tolvane::fail("Failed to write resolved file " + resolution.path + ": " + libgit::error_text(rc));
        entries.push_back(SettledPath{resolution.path, settlement::Keep{resolved_mode(merged->get(), resolution.path),
                                                                        libgit::hex(blob)}});
    }
    return entries;
}

// A path the write was stopped at that a resolution names and that now lies behind a link: the
// link was put there after the check, and the write refused to follow it.
std::optional<std::string> linked_resolution(const std::filesystem::path& worktree,
                                             const std::vector<std::string>& paths,
                                             const std::vector<ConflictResolution>& resolutions) {
    for (const std::string& path : paths)
        for (const ConflictResolution& resolution : resolutions)
            if (resolution.path == path)
                if (auto direct = refuse_symlinked_destination(worktree, path); !direct) return direct.error();
    return std::nullopt;
}

// The answer to a write of the resolved merge that did not happen.
std::string resolution_write_failure(const std::filesystem::path& worktree, const SessionMergeFailure& failure,
                                     const std::vector<ConflictResolution>& resolutions) {
    using Kind = SessionMergeFailure::Kind;
    if (failure.kind != Kind::failed)
        if (auto linked = linked_resolution(worktree, failure.paths, resolutions)) {
            if (failure.undone) return *linked;
            return *linked + std::string(RESOLUTION_UNDO_FAILED);
        }
    if (!failure.undone) {
        const std::string error = failure.kind == Kind::failed
                                      ? failure.error
                                      : merge_listed_paths(failure.paths) + " changed while the update was writing";
        return std::string(RESOLUTION_MERGE_FAILED) + error + std::string(RESOLUTION_UNDO_FAILED);
    }
    switch (failure.kind) {
        case Kind::would_replace:
            return std::string(RESOLUTION_MERGE_FAILED) +
                   "the update would replace files in the session that Tolvane has no copy of: " +
                   merge_listed_paths(failure.paths) +
                   ". Nothing was changed — move them aside, or add them to the session, and try again.";
        case Kind::changed_meanwhile:
            if (failure.only_held_for_writing())
                return std::string(RESOLUTION_MERGE_FAILED) +
                       held_for_writing_text(failure.paths, "apply the resolution again");
            return std::string(RESOLUTION_MERGE_FAILED) + merge_listed_paths(failure.paths) +
                   " changed in the session while the update was writing, so Tolvane put the update back and kept " +
                   (failure.paths.size() == 1 ? "that change" : "those changes") +
                   ". Apply the resolution again to bring in the folder's changes.";
        case Kind::failed: break;
    }
    return std::string(RESOLUTION_MERGE_FAILED) + failure.error;
}

// The merge of `revision` into the session whose HEAD is `head`, completed with the resolutions:
// computed in the repository (git's tree-level merge, the conflicts that cannot be merged as text
// settled with the session's version, the user's texts at the conflicted paths), committed as an
// object with the parents `head` and the revision, and written into the worktree file by file
// before the index and HEAD move. Nothing git writes in the worktree, so no time limit cuts a file.
tolvane::Status apply_resolution(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                 const std::string& name, const std::string& head, const std::string& revision,
                                 const std::vector<ConflictResolution>& resolutions) {
    const auto cleanly = [&] {
        logging::info(RESOLUTION_LOG_TARGET, "Resolution for '" + logging::outside_value(name) +
                                                 "' found no conflict left: Home merged cleanly");
    };
    // Already merged: there is nothing to bring in, as git's merge would say.
    if (git.run_in_worktree(worktree, {"merge-base", "--is-ancestor", revision, "HEAD"})) {
        cleanly();
        return {};
    }
    auto target = git.run_in_gitdir({"rev-parse", "--verify", "--end-of-options", revision + "^{commit}"});
    if (!target) return tolvane::fail(std::string(RESOLUTION_MERGE_FAILED) + target.error());
    auto computed = compute_session_merge(git, worktree, *target);
    if (!computed) return tolvane::fail(std::string(RESOLUTION_MERGE_FAILED) + computed.error());
    const PublishMerge& merge = computed->merge;
    std::string tree = merge.tree;
    if (!merge.clean) {
        const SettlingOutcome& settling = computed->settling;
        std::vector<SettledPath> entries = settling.settled;
        // Before any resolution is asked for: the entries of such a merge stand at git's
        // moved-aside name, which is no path of the user's or the agent's.
        if (merge.has_file_against_folder())
            return tolvane::fail(std::string(RESOLUTION_MERGE_FAILED) + unshown_conflict(merge));
        if (!settling.unsettled.empty()) {
            auto answered = accepted_resolutions(git, worktree, merge.tree, settling.unsettled, resolutions);
            if (!answered) return tolvane::fail(std::move(answered).error());
            entries.insert(entries.end(), answered->begin(), answered->end());
        } else if (settling.settled.empty() || merge.has_conflict_without_records()) {
            return tolvane::fail(std::string(RESOLUTION_MERGE_FAILED) + unshown_conflict(merge));
        }
        auto settled = write_settled_tree(git.gitdir, merge.tree, entries);
        if (!settled) return tolvane::fail("Failed to complete the resolved merge: " + settled.error());
        tree = *settled;
    }
    const std::string message(PULL_MERGE_MESSAGE);
    auto commit = git.run_in_gitdir({"commit-tree", tree, "-p", head, "-p", *target, "-m", message});
    if (!commit) return tolvane::fail("Failed to complete the resolved merge: " + commit.error());
    auto written = write_merge_into_session(git, worktree, head, *commit, message);
    if (!written) return tolvane::fail(resolution_write_failure(worktree, written.error(), resolutions));
    if (merge.clean) cleanly();
    return {};
}

// The revision to merge: the given target when it is a full id `main` holds, else `main` itself.
tolvane::Result<std::string> revision_to_merge(const tolvane_git::ProjectGit& git, const std::string& name,
                                               const std::optional<std::string>& target) {
    if (!target) return std::string("refs/heads/main");
    const bool held = is_object_id(*target) && git.run({"merge-base", "--is-ancestor", *target, "refs/heads/main"});
    if (!held)
        return tolvane::fail("Couldn't apply the resolution in '" + name +
                             "': it was made against a revision the workspace does not hold");
    return *target;
}

}  // namespace

tolvane::Status apply_conflict_resolution(tolvane::AppState& app, const std::string& label,
                                          const std::string& session_id, const std::optional<std::string>& target,
                                          const std::vector<ConflictResolution>& resolutions) {
    auto found = session_lookup::preview_session(app, label, session_id);
    if (!found) return tolvane::fail(std::move(found).error());
    const tolvane_git::ProjectGit git{found->gitdir, found->folder};
    const std::filesystem::path worktree(found->session.worktree_path);
    const std::string& name = found->session.name;

    // The merge is a Pull's, and so is the check of HEAD before it: a worktree the agent's own git
    // put on another branch (`main`, whose commits are the folder's) is put back or left alone, and
    // nothing of it is committed there.
    const integrity::SessionTarget session_target{found->gitdir, found->folder, found->session.branch,
                                                  found->session.worktree_path, name};
    const auto report = integrity::verify_session_integrity(session_target, std::nullopt, false, true);
    if (auto refusal = integrity::refusal_for_pull(report, name)) return tolvane::fail(*refusal);

    tolvane_git::PathLockGuard guard(tolvane_git::worktree_index_lock(worktree));
    clear_stale_merge_state(git, worktree, name);
    // What a killed Pull or resolution left half written goes back before the edits are committed.
    if (auto back = undo_interrupted_merge_write(git, worktree, name); !back) return back;
    auto committed = commit_uncommitted_edits(git, worktree, name, std::string(RESOLUTION_PHASE));
    if (!committed) return committed;
    const auto head = current_head(git, worktree);
    if (!head) return tolvane::fail("Failed to read the HEAD of '" + name + "' before resolving");
    auto revision = revision_to_merge(git, name, target);
    if (!revision) return tolvane::fail(std::move(revision).error());
    // The merge is a Pull's: where the folder now tracks a file the session ignores, the merge would
    // replace it, or an ignored folder, with no object holding what it held; that refusal comes first.
    if (auto kept = refuse_pull_over_ignored_files(git, worktree, name, *head, *revision); !kept) return kept;

    return apply_resolution(git, worktree, name, *head, *revision, resolutions);
}

}  // namespace sessions
