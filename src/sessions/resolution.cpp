// Conflict resolution: merging the reviewed revision of `main` into a session again and completing
// the merge with the user's resolved texts.
#include "sessions/resolution.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "lib/app_state.h"
#include "logging/logging.h"
#include "sessions/folder_paths.h"
#include "session_lookup/session_lookup.h"
#include "sessions/merge_state.h"
#include "sessions/git_output.h"
#include "sessions/ignored_files.h"
#include "sessions/publish_merge.h"
#include "sessions/pull.h"
#include "tolvane_git/locks.h"

namespace sessions {
namespace {

constexpr std::string_view RESOLUTION_LOG_TARGET = "tolvane_desktop_lib::sessions";
constexpr std::string_view RESOLUTION_PHASE = "updating";
constexpr std::string_view RESOLUTION_UNDO_FAILED =
    " — and the attempt couldn't be undone. Your work is safe: close and reopen the session, then try again.";

std::string literal_pathspec(std::string_view path) { return ":(literal)" + std::string(path); }

// Modify/delete: a base entry and not both sides. A path missing from the masks has both sides.
bool is_one_sided(const StageMasks& masks, const std::string& path) {
    const auto found = masks.find(path);
    if (found == masks.end()) return false;
    const std::uint8_t mask = found->second;
    return (mask & BASE_BIT) != 0 && ((mask & OURS_BIT) == 0 || (mask & THEIRS_BIT) == 0);
}

bool is_binary_conflict(const std::optional<std::map<std::string, BinaryVerdict>>& verdicts,
                        const std::filesystem::path& worktree, const std::string& path) {
    if (verdicts) {
        const auto found = verdicts->find(path);
        if (found != verdicts->end() && found->second != BinaryVerdict::Unreadable)
            return found->second == BinaryVerdict::Binary;
    }
    return path_holds_binary_conflict(worktree / path) == BinaryVerdict::Binary;
}

// Whether "ls-files -u" still lists an entry of the session's stage at the path; a failed run
// counts as listing one (the checkout's error then stands).
bool session_stage_present(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                           const std::string& pathspec, SessionSide side) {
    auto listed = git.run_in_worktree(worktree, {"ls-files", "-u", "-z", "--", pathspec});
    if (!listed) return true;
    const std::uint8_t stage = side == SessionSide::Ours ? 2 : 3;
    for (const std::string& record : detail::non_empty_nul_fields(*listed)) {
        const auto entry = parse_unmerged_record(record);
        if (entry && entry->stage == stage) return true;
    }
    return false;
}

// The session's version of one path: checked out and staged, or removed when the session deleted it.
tolvane::Status keep_session_version(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                     const std::string& path, SessionSide side) {
    const std::string pathspec = literal_pathspec(path);
    auto checked_out = git.run_in_worktree(
        worktree, {"checkout", side == SessionSide::Ours ? "--ours" : "--theirs", "--", pathspec});
    if (checked_out) {
        auto added = git.run_in_worktree(worktree, {"add", "--", pathspec});
        if (!added) return tolvane::fail(std::move(added).error());
        return {};
    }
    if (session_stage_present(git, worktree, pathspec, side)) return tolvane::fail(std::move(checked_out).error());
    auto removed = git.run_in_worktree(worktree, {"rm", "-f", "--", pathspec});
    if (!removed) return tolvane::fail(std::move(removed).error());
    return {};
}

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

// The conflicted paths of the merge in progress, each once, bytes unchanged.
tolvane::Result<std::vector<std::string>> conflicted_paths(const tolvane_git::ProjectGit& git,
                                                           const std::filesystem::path& worktree) {
    auto listed = git.run_in_worktree(worktree, {"diff", "--name-only", "--diff-filter=U", "-z"});
    if (!listed) return tolvane::fail("Failed to list unmerged files: " + listed.error());
    return detail::non_empty_nul_fields(*listed);
}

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

// The text of a write beneath the worktree that did not happen.
std::string write_failure(const std::string& path, const BeneathResult& written) {
    switch (written.outcome) {
        case BeneathOutcome::ParentIsLink:
        case BeneathOutcome::FinalIsLink: return "Refusing to write a resolution through a symlink: " + path;
        case BeneathOutcome::ParentNotFolder: return "Failed to write resolved file " + path + ": Not a directory";
        case BeneathOutcome::FinalIsFolder: return "Failed to write resolved file " + path + ": Is a directory";
        case BeneathOutcome::RefusedPath:
            return "Failed to write resolved file " + path + ": the path is not one Tolvane writes into a session";
        case BeneathOutcome::Missing: return "Failed to write resolved file " + path + ": No such file or directory";
        default: return "Failed to write resolved file " + path + ": " + written.error;
    }
}

// Checks the resolutions against the conflicted set, writes the conflicted ones beneath the
// worktree (a link is never followed, not even one put in place after the check) and stages them.
tolvane::Status stage_accepted_resolutions(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                           const std::vector<ConflictResolution>& resolutions) {
    auto listed = conflicted_paths(git, worktree);
    if (!listed) return tolvane::fail(std::move(listed).error());
    const std::set<std::string, std::less<>> conflicted(listed->begin(), listed->end());
    on_resolution_step("listed", worktree);
    auto checked = check_resolutions(worktree, resolutions, *listed, conflicted);
    if (!checked) return checked;
    const auto unmatched = unmatched_resolutions(resolutions, conflicted);
    if (!unmatched.empty())
        logging::warn(RESOLUTION_LOG_TARGET, "Resolution payload had entries that matched no conflict: " +
                                                 logging::outside_value(joined_paths(unmatched)));
    on_resolution_step("checked", worktree);
    for (const ConflictResolution& resolution : resolutions) {
        if (!conflicted.contains(resolution.path)) continue;
        const BeneathResult written = write_beneath(worktree, resolution.path, resolution.resolved);
        if (!written.ok()) return tolvane::fail(write_failure(resolution.path, written));
    }
    const auto pathspecs = literal_pathspecs(resolutions, conflicted);
    if (pathspecs.empty()) return {};
    tolvane_git::Args add{"add", "--"};
    add.insert(add.end(), pathspecs.begin(), pathspecs.end());
    auto staged = git.run_in_worktree(worktree, add);
    if (!staged) return tolvane::fail("Failed to stage resolved files: " + staged.error());
    return {};
}

// The merge of `revision` into the session, completed with the resolutions.
tolvane::Status apply_resolution(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                 const std::string& name, const std::string& revision,
                                 const std::vector<ConflictResolution>& resolutions) {
    auto merged = git.run_in_worktree(
        worktree, {"merge", "--no-ff", "-m", std::string(PULL_MERGE_MESSAGE), "--end-of-options", revision});
    if (merged) {
        logging::info(RESOLUTION_LOG_TARGET, "Resolution for '" + logging::outside_value(name) +
                                                 "' found no conflict left: Home merged cleanly");
        return {};
    }
    if (!merge_is_in_progress(git, worktree))
        return tolvane::fail("Failed to merge Home into the session while resolving: " + merged.error());
    (void)settle_unmergeable_conflicts(git, worktree, SessionSide::Ours);
    if (!unmerged_paths(git, worktree).empty()) {
        auto staged = stage_accepted_resolutions(git, worktree, resolutions);
        if (!staged) return staged;
    }
    auto committed = git.run_in_worktree(worktree, {"commit", "-m", std::string(PULL_MERGE_MESSAGE)});
    if (!committed) return tolvane::fail("Failed to complete the resolved merge: " + committed.error());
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

std::vector<std::string> settle_unmergeable_conflicts(const tolvane_git::ProjectGit& git,
                                                      const std::filesystem::path& worktree, SessionSide side) {
    const std::vector<std::string> paths = unmerged_paths(git, worktree);
    if (paths.empty()) return {};
    const std::vector<UnmergedEntry> entries = unmerged_entries(git, worktree);
    const StageMasks masks = fold_unmerged_stages(entries);
    std::optional<std::map<std::string, BinaryVerdict>> verdicts;
    if (auto read = read_side_verdicts(worktree, conflict_sides(entries, paths))) verdicts = std::move(*read);
    const std::set<std::string> links = link_sided_paths(entries);
    std::vector<std::string> settled;
    for (const std::string& path : paths) {
        if (!is_one_sided(masks, path) && !links.contains(path) && !is_binary_conflict(verdicts, worktree, path))
            continue;
        auto kept = keep_session_version(git, worktree, path, side);
        if (!kept) {
            logging::warn(RESOLUTION_LOG_TARGET, "Couldn't auto-resolve the unmergeable conflict in " +
                                                     logging::outside_value(path) + ": " +
                                                     logging::outside_value(kept.error()));
            continue;
        }
        logging::info(RESOLUTION_LOG_TARGET, "Auto-resolved an unmergeable conflict in " +
                                                 logging::outside_value(path) + " by keeping the session's version");
        settled.push_back(path);
    }
    return settled;
}

tolvane::Status apply_conflict_resolution(tolvane::AppState& app, const std::string& label,
                                          const std::string& session_id, const std::optional<std::string>& target,
                                          const std::vector<ConflictResolution>& resolutions) {
    auto found = session_lookup::preview_session(app, label, session_id);
    if (!found) return tolvane::fail(std::move(found).error());
    const tolvane_git::ProjectGit git{found->gitdir, found->folder};
    const std::filesystem::path worktree(found->session.worktree_path);
    const std::string& name = found->session.name;

    tolvane_git::PathLockGuard guard(tolvane_git::worktree_index_lock(worktree));
    clear_stale_merge_state(git, worktree, name);
    auto committed = commit_uncommitted_edits(git, worktree, name, std::string(RESOLUTION_PHASE));
    if (!committed) return committed;
    const auto head = current_head(git, worktree);
    if (!head) return tolvane::fail("Failed to read the HEAD of '" + name + "' before resolving");
    auto revision = revision_to_merge(git, name, target);
    if (!revision) return tolvane::fail(std::move(revision).error());
    // The merge is a Pull's: where the folder now tracks a file the session ignores, git would
    // overwrite it, or delete an ignored folder, with no object holding what it held.
    if (auto kept = refuse_pull_over_ignored_files(git, worktree, name, *head, *revision); !kept) return kept;

    auto applied = apply_resolution(git, worktree, name, *revision, resolutions);
    if (applied) return {};
    if (abort_merge_verified(git, worktree, *head)) return applied;
    return tolvane::fail(applied.error() + std::string(RESOLUTION_UNDO_FAILED));
}

}  // namespace sessions
