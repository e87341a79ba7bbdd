// A session worktree's merge state and the cleanup of an interrupted operation.
#include "sessions/merge_state.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>
#include <sys/stat.h>
#include <utility>

#include "analytics/analytics.h"
#include "checkpoint/repo.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/whole_index.h"
#include "logging/logging.h"
#include "private_folders/private_folders.h"
#include "sessions/folder_write.h"
#include "sessions/git_output.h"

namespace sessions {
namespace {

constexpr std::string_view MERGE_STATE_LOG_TARGET = "tolvane_desktop_lib::sessions";

// A decimal 0..255, optionally after one "+".
std::optional<std::uint8_t> unmerged_stage_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + unsigned(c - '0');
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// The output's lines, each without a carriage return before its line feed.
std::vector<std::string_view> merge_state_output_lines(std::string_view output) {
    std::vector<std::string_view> lines;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return lines;
}

std::string merge_state_flag_text(bool value) { return value ? "true" : "false"; }

// A path git printed for `--git-path`, taken from the worktree when it is relative.
std::filesystem::path merge_state_git_path(const std::filesystem::path& worktree, const std::string& printed) {
    const std::filesystem::path path(printed);
    return path.is_absolute() ? path : worktree / path;
}

bool merge_state_entry_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// `ls-files -u` lists nothing and succeeds.
bool index_has_no_unmerged_entries(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree) {
    auto listed = git.run_in_worktree(worktree, {"ls-files", "-u"});
    return listed.ok() && listed->empty();
}

// Every tracked file and the index hold HEAD's version: "status" lists nothing but untracked files.
bool tracked_files_match_head(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree) {
    auto status = git.run_in_worktree(worktree, {"status", "--porcelain=v1", "-z", "--untracked-files=no"});
    return status.ok() && status->empty();
}

void log_stale_sequencer_start(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                               const std::string& name) {
    auto head_path = git.run_in_worktree(worktree, {"rev-parse", "--git-path", "sequencer/head"});
    if (!head_path) return;
    std::ifstream in(merge_state_git_path(worktree, *head_path), std::ios::binary);
    if (!in) return;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return;
    std::string start = text.str();
    const auto first = std::find_if_not(start.begin(), start.end(), detail::is_ascii_blank);
    const auto last = std::find_if_not(start.rbegin(), start.rend(), detail::is_ascii_blank).base();
    start = first < last ? std::string(first, last) : std::string();
    logging::warn(MERGE_STATE_LOG_TARGET, "Dropping '" + logging::outside_value(name) + "'s stale replay sequencer, which started from " +
                                              logging::outside_value(start) +
                                              " — any turns it had not yet replayed remain reachable from that commit");
}

// Each path of `ls-files -u -z` output once, in listing order. NUL-terminated records: a line
// listing quotes a path holding a quote mark, a backslash, a tab or a line break, and the quoted
// text names no file.
void add_unmerged_paths(LeftoverOperationState& state, std::string_view listing) {
    for (const std::string_view record : detail::nul_fields(listing)) {
        const auto entry = parse_unmerged_record(record);
        if (!entry) continue;
        if (std::find(state.unmerged.begin(), state.unmerged.end(), entry->path) == state.unmerged.end())
            state.unmerged.push_back(entry->path);
    }
}

// HEAD's version goes back over the conflict markers first, each file whole (a kill in between
// leaves the unmerged entries, so the next cleanup does it again); then the index.
void restore_unmerged_from_head(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                const std::string& name, const std::vector<std::string>& unmerged) {
    for (const auto& [path, why] : put_heads_version_back(git, worktree, unmerged))
        logging::warn(MERGE_STATE_LOG_TARGET, "Left the conflict markers in '" + logging::outside_value(path) +
                                                  "' — could not restore it from HEAD: " + logging::outside_value(why));
    auto reset = git.run_in_worktree(worktree, {"reset"});
    if (!reset)
        logging::error(MERGE_STATE_LOG_TARGET,
                       "Could not drop the unmerged index entries left in '" + logging::outside_value(name) +
                           "': " + logging::outside_value(reset.error()));
}

// What stands at `path` below the worktree, read without following a link, as the write checks it
// again right before it replaces the entry; none for a kind the write never replaces.
std::optional<SeenEntry> entry_standing_at(const std::filesystem::path& worktree, const std::string& path) {
    struct stat st {};
    if (::lstat((worktree / path).c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return SeenEntry{};
        return std::nullopt;
    }
    SeenEntry seen;
    if (S_ISREG(st.st_mode)) {
        seen.kind = SeenEntry::Kind::file;
    } else if (S_ISLNK(st.st_mode)) {
        seen.kind = SeenEntry::Kind::link;
    } else if (S_ISDIR(st.st_mode)) {
        seen.kind = SeenEntry::Kind::folder;
    } else {
        return std::nullopt;
    }
    seen.device = std::uint64_t(st.st_dev);
    seen.inode = std::uint64_t(st.st_ino);
    seen.size = std::uint64_t(st.st_size);
    seen.mode = std::uint32_t(st.st_mode);
    seen.modified_s = st.st_mtim.tv_sec;
    seen.modified_ns = st.st_mtim.tv_nsec;
    seen.changed_s = st.st_ctim.tv_sec;
    seen.changed_ns = st.st_ctim.tv_nsec;
    return seen;
}

// The worktree's index brought to its present state exactly as a checkpoint's snapshot takes it
// (files of 10 MiB or more, unreadable files and folders nested too deep left out; the files of a
// repository nested in the worktree as plain files, never as a link to commits this repository
// lacks). True when the staged tree differs from HEAD's.
tolvane::Result<bool> stage_as_a_snapshot(const std::filesystem::path& gitdir, const std::filesystem::path& worktree) {
    auto repo = checkpoint::open_repo(gitdir, worktree.string());
    if (!repo) return tolvane::fail(std::move(repo).error());
    // An index the agent's git split or made sparse that could not be made whole (a live git of
    // the agent's is writing it) is refused with why, never with libgit2's "unsupported mandatory
    // extension", before anything is written.
    if (auto whole = checkpoint::make_index_whole(repo->get()); !whole) return tolvane::fail(whole.error());
    const checkpoint::CancelFlag never{false};
    auto staged = checkpoint::snapshot_tree_with(repo->get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                 checkpoint::SnapshotScope{}, never, checkpoint::Progress{});
    if (!staged) return tolvane::fail(std::move(staged).error());
    if (staged->kind != checkpoint::SnapshotOutcome::Kind::tree) return tolvane::fail("the snapshot was stopped");
    auto head = checkpoint::revparse_tree(repo->get(), "HEAD");
    return !head || !git_oid_equal(git_tree_id(head->get()), &staged->tree);
}

// The snapshot leaves out a file of 10 MiB or more even where HEAD holds it (a commit of the
// agent's own can put one there), so its staging reads as a deletion nobody made. Such a path,
// still standing as an oversized regular file, gets HEAD's entry back: the commit records nothing
// of it and its present content stays in the worktree. True when any was put back; git's failure
// text when one could not be, so no commit records the deletion.
tolvane::Result<bool> keep_heads_oversized_files(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree) {
    auto deleted = git.run_in_worktree(worktree, {"diff", "--cached", "--name-only", "--diff-filter=D", "-z", "HEAD"});
    if (!deleted) return false;
    std::vector<std::string> args{"reset", "-q", "HEAD", "--"};
    for (const std::string_view path : detail::nul_fields(*deleted)) {
        if (path.empty()) continue;
        struct stat info {};
        if (::lstat((worktree / std::string(path)).c_str(), &info) != 0) continue;
        if (S_ISREG(info.st_mode) && std::uint64_t(info.st_size) >= OVERSIZED_UNTRACKED_BYTES)
            args.push_back(":(literal)" + std::string(path));
    }
    if (args.size() == 4) return false;
    auto reset = git.run_in_worktree(worktree, args);
    if (!reset) return tolvane::fail(std::move(reset).error());
    return true;
}

// See `checkpoint::links_a_nested_repository`; false when the session cannot be opened (the
// staging would fail as the status look did not).
bool links_a_nested_repository(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree) {
    auto repo = checkpoint::open_repo(git.gitdir, worktree.string());
    return repo && checkpoint::links_a_nested_repository(repo->get());
}

}  // namespace

std::vector<std::pair<std::string, std::string>> put_heads_version_back(const tolvane_git::ProjectGit& git,
                                                                        const std::filesystem::path& worktree,
                                                                        const std::vector<std::string>& paths) {
    std::vector<std::pair<std::string, std::string>> left;
    const auto leave_all = [&](const std::string& why) {
        for (const std::string& path : paths) left.emplace_back(path, why);
        return left;
    };
    if (paths.empty()) return left;
    auto repo = checkpoint::open_repo(git.gitdir, worktree.string());
    if (!repo) return leave_all(repo.error());
    auto head = checkpoint::revparse_tree(repo->get(), "HEAD");
    if (!head) return leave_all(head.error());
    TreeDelta delta;
    FolderSeen seen;
    for (const std::string& path : paths) {
        git_tree_entry* raw = nullptr;
        if (!is_safe_tree_path(path) || git_tree_entry_bypath(&raw, head->get(), path.c_str()) != 0) {
            left.emplace_back(path, "HEAD holds no file there");
            continue;
        }
        git_tree_entry_free(raw);
        auto standing = entry_standing_at(worktree, path);
        if (!standing) {
            left.emplace_back(path, "it is neither a file, a link nor a folder");
            continue;
        }
        seen.emplace(path, std::move(*standing));
        delta.changed.push_back(path);
    }
    const char* own = git_repository_path(repo->get());
    const TreeWriteTarget target{worktree, std::filesystem::path(own ? own : "") / private_folders::MERGE_STAGING, "Update", false};
    const FolderWriteOutcome written = write_tree_delta(repo->get(), "HEAD", delta, seen, target);
    for (const std::string& path : written.changed_meanwhile) left.emplace_back(path, "it changed while it was written");
    if (!written.result) {
        for (const std::string& path : delta.changed)
            if (std::find(written.written.begin(), written.written.end(), path) == written.written.end() &&
                std::find(written.changed_meanwhile.begin(), written.changed_meanwhile.end(), path) ==
                    written.changed_meanwhile.end())
                left.emplace_back(path, written.result.error());
    }
    return left;
}

std::optional<UnmergedEntry> parse_unmerged_record(std::string_view record) {
    const std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    const auto pieces = detail::blank_separated(record.substr(0, tab));
    if (pieces.size() < 3) return std::nullopt;
    const auto stage = unmerged_stage_number(pieces[2]);
    if (!stage) return std::nullopt;
    return UnmergedEntry{std::string(pieces[0]), std::string(pieces[1]), std::string(record.substr(tab + 1)), *stage};
}

std::optional<std::string> current_head(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree) {
    auto head = git.run_in_worktree(worktree, {"rev-parse", "HEAD"});
    if (!head || head->empty()) return std::nullopt;
    return std::move(*head);
}

std::vector<std::string> unmerged_paths(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree) {
    auto listed = git.run_in_worktree(worktree, {"diff", "--name-only", "--diff-filter=U", "-z"});
    std::vector<std::string> paths;
    if (!listed) return paths;
    for (const std::string_view record : detail::nul_fields(*listed)) {
        if (record.empty()) continue;
        if (std::find(paths.begin(), paths.end(), record) == paths.end()) paths.emplace_back(record);
    }
    return paths;
}

std::vector<UnmergedEntry> unmerged_entries(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree) {
    auto listed = git.run_in_worktree(worktree, {"ls-files", "-u", "-z"});
    std::vector<UnmergedEntry> entries;
    if (!listed) return entries;
    for (const std::string_view record : detail::nul_fields(*listed))
        if (auto entry = parse_unmerged_record(record)) entries.push_back(std::move(*entry));
    return entries;
}

bool merge_is_unwound(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                      const std::string& expected_head) {
    if (merge_is_in_progress(git, worktree)) return false;
    const auto head = current_head(git, worktree);
    if (!head || *head != expected_head) return false;
    if (!index_has_no_unmerged_entries(git, worktree)) return false;
    // No merge state says nothing of the files: a git the time limit ended leaves none, and the
    // files it had written (one of them cut short) in place.
    return tracked_files_match_head(git, worktree);
}

bool abort_merge_verified(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                          const std::string& head_before) {
    (void)git.run_in_worktree(worktree, {"merge", "--abort"});
    if (merge_is_unwound(git, worktree, head_before)) return true;
    (void)git.run_in_worktree(worktree, {"merge", "--quit"});
    (void)git.run_in_worktree(worktree, {"reset", "--hard", head_before});
    return merge_is_unwound(git, worktree, head_before);
}

std::vector<std::string> oversized_untracked(const std::filesystem::path& worktree, std::string_view status_output) {
    std::vector<std::string> oversized;
    for (const std::string_view record : detail::nul_fields(status_output)) {
        if (record.size() <= 3 || record.substr(0, 3) != "?? ") continue;
        const std::string path(record.substr(3));
        struct stat info {};
        if (::lstat((worktree / path).c_str(), &info) != 0) continue;
        if (S_ISREG(info.st_mode) && std::uint64_t(info.st_size) >= OVERSIZED_UNTRACKED_BYTES)
            oversized.push_back(path);
    }
    return oversized;
}

tolvane::Result<std::string> unsaved_edits_status(const tolvane_git::ProjectGit& git,
                                                  const std::filesystem::path& worktree) {
    return git.run_in_worktree(worktree, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
}

tolvane::Status commit_uncommitted_edits(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                         const std::string& name, const std::string& phase) {
    return commit_uncommitted_edits(git, worktree, name, phase, unsaved_edits_status(git, worktree));
}

tolvane::Status commit_uncommitted_edits(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                         const std::string& name, const std::string& phase,
                                         const tolvane::Result<std::string>& status) {
    if (!status)
        return tolvane::fail("Couldn't check session '" + name + "' for unsaved changes before " + phase + ": " +
                             status.error());
    const std::vector<std::string> oversized = oversized_untracked(worktree, *status);
    const auto only_oversized = [&](std::string_view record) {
        if (record.empty()) return true;
        if (record.substr(0, 3) != "?? ") return false;
        return std::find(oversized.begin(), oversized.end(), record.substr(3)) != oversized.end();
    };
    const auto records = detail::nul_fields(*status);
    // A nested repository another git staged as a submodule link is clean to git's status while its
    // commit is unchanged: its files are in no commit until the snapshot takes them in its place.
    if (std::all_of(records.begin(), records.end(), only_oversized) && !links_a_nested_repository(git, worktree)) return {};

    // Staged as the checkpoints stage: "add -A" would record a repository nested in the session as a
    // link to commits no object here holds, and a Save would then publish an empty folder.
    auto staged = stage_as_a_snapshot(git.gitdir, worktree);
    if (!staged) return tolvane::fail("Failed to stage session changes: " + staged.error());
    if (!*staged) return {};
    auto kept = keep_heads_oversized_files(git, worktree);
    if (!kept) return tolvane::fail("Failed to stage session changes: " + kept.error());
    if (*kept) {
        auto still = git.run_in_worktree(worktree, {"diff", "--cached", "--name-only", "-z", "HEAD"});
        if (still && still->empty()) return {};
    }

    auto committed = git.run_in_worktree(worktree, {"commit", "-m", "Session changes: " + name});
    if (committed) return {};
    auto pending = git.run_in_worktree(worktree, {"status", "--porcelain"});
    if (pending && pending->empty()) {
        logging::debug(MERGE_STATE_LOG_TARGET, "Session-changes commit returned non-zero but left no pending changes: " +
                                                   logging::outside_value(committed.error()));
        return {};
    }
    return tolvane::fail("Failed to record session changes before " + phase + ": " + committed.error());
}

bool merge_is_in_progress(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree) {
    auto merge_head = git.run_in_worktree(worktree, {"rev-parse", "-q", "--verify", "MERGE_HEAD"});
    return merge_head.ok() && !merge_head->empty();
}

LeftoverOperationState probe_leftover_operation_state(const tolvane_git::ProjectGit& git,
                                                      const std::filesystem::path& worktree) {
    LeftoverOperationState state;
    auto sequencer = git.run_in_worktree(worktree, {"rev-parse", "--git-path", "sequencer"});
    state.sequencer = sequencer.ok() && merge_state_entry_exists(merge_state_git_path(worktree, *sequencer));
    state.merge_head = merge_is_in_progress(git, worktree);
    auto listed = git.run_in_worktree(worktree, {"ls-files", "-u", "-z"});
    add_unmerged_paths(state, listed.ok() ? *listed : std::string());
    return state;
}

tolvane::Result<LeftoverOperationState> read_leftover_operation_state(const tolvane_git::ProjectGit& git,
                                                                      const std::filesystem::path& worktree) {
    LeftoverOperationState state;
    auto sequencer = git.run_in_worktree(worktree, {"rev-parse", "--git-path", "sequencer"});
    if (!sequencer) return tolvane::fail(std::move(sequencer).error());
    state.sequencer = merge_state_entry_exists(merge_state_git_path(worktree, *sequencer));
    // `--verify -q` ends 1 without a word when there is no MERGE_HEAD; any other end is no answer.
    const tolvane_git::Args merge_test{"rev-parse", "-q", "--verify", "MERGE_HEAD"};
    auto merge = git.report_in_worktree(worktree, merge_test);
    if (!merge) return tolvane::fail(std::move(merge).error());
    if (merge->success) {
        state.merge_head = merge->out.find_first_not_of(" \t\r\n") != std::string::npos;
    } else if (merge->code != 1 || !merge->err.empty() || !merge->out.empty()) {
        return tolvane::fail(tolvane_git::failure_text(merge_test, *merge));
    }
    auto listed = git.run_in_worktree(worktree, {"ls-files", "-u", "-z"});
    if (!listed) return tolvane::fail(std::move(listed).error());
    add_unmerged_paths(state, *listed);
    return state;
}

tolvane::Result<std::vector<std::string>> stash_subjects(const tolvane_git::ProjectGit& git,
                                                         const std::filesystem::path& worktree) {
    auto listed = git.run_in_worktree(worktree, {"stash", "list", "--format=%gs"});
    if (!listed) return tolvane::fail(std::move(listed).error());
    std::vector<std::string> subjects;
    if (listed->empty()) return subjects;
    for (const std::string_view line : merge_state_output_lines(*listed)) subjects.emplace_back(line);
    return subjects;
}

std::vector<std::string_view> TreeDelta::paths() const {
    std::vector<std::string_view> all;
    all.reserve(changed.size() + deleted.size());
    for (const std::string& path : changed) all.emplace_back(path);
    for (const std::string& path : deleted) all.emplace_back(path);
    return all;
}

tolvane::Result<TreeDelta> tree_delta_paths(const tolvane_git::ProjectGit& git, const std::string& from,
                                            const std::string& to) {
    auto diff = git.run({"diff", "--name-status", "--no-renames", "-z", from, to});
    if (!diff) return tolvane::fail(std::move(diff).error());
    std::vector<std::string_view> pieces = detail::nul_fields(*diff);
    std::erase_if(pieces, [](std::string_view piece) { return piece.empty(); });
    TreeDelta delta;
    for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
        auto& into = pieces[i].front() == 'D' ? delta.deleted : delta.changed;
        into.emplace_back(pieces[i + 1]);
    }
    return delta;
}

bool is_object_id(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

namespace {

// One record's head of `diff --raw -z`, ":<mode> <mode> <id> <id> <status>": its two sides and its
// status; none when it reads otherwise.
std::optional<std::pair<DeltaEnds, std::string_view>> raw_record(std::string_view head) {
    if (head.empty() || head.front() != ':') return std::nullopt;
    head.remove_prefix(1);
    std::string_view fields[5];
    for (int i = 0; i < 5; ++i) {
        const std::size_t space = i < 4 ? head.find(' ') : std::string_view::npos;
        if (i < 4 && space == std::string_view::npos) return std::nullopt;
        fields[i] = head.substr(0, space);
        if (i < 4) head.remove_prefix(space + 1);
    }
    const auto mode = [](std::string_view octal) -> std::optional<std::uint32_t> {
        if (octal.empty() || octal.size() > 6) return std::nullopt;
        std::uint32_t value = 0;
        for (const char c : octal) {
            if (c < '0' || c > '7') return std::nullopt;
            value = value * 8 + std::uint32_t(c - '0');
        }
        return value;
    };
    const auto from_mode = mode(fields[0]);
    const auto to_mode = mode(fields[1]);
    if (!from_mode || !to_mode || !is_object_id(fields[2]) || !is_object_id(fields[3]) || fields[4].empty())
        return std::nullopt;
    return std::pair{DeltaEnds{*from_mode, *to_mode, std::string(fields[2]), std::string(fields[3])}, fields[4]};
}

}  // namespace

tolvane::Result<TreeDelta> tree_delta_entries(const tolvane_git::ProjectGit& git, const std::string& from,
                                              const std::string& to) {
    auto diff = git.run({"diff", "--raw", "--no-abbrev", "--no-renames", "-z", from, to});
    if (!diff) return tolvane::fail(std::move(diff).error());
    std::vector<std::string_view> pieces = detail::nul_fields(*diff);
    std::erase_if(pieces, [](std::string_view piece) { return piece.empty(); });
    TreeDelta delta;
    const bool named_by_ids = is_object_id(from) && is_object_id(to);
    std::set<std::string_view> named;  // a path named twice has no ends: which would be whose?
    for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
        const std::string_view head = pieces[i];
        const std::string_view path = pieces[i + 1];
        const auto record = raw_record(head);
        // The status is the head's last field.
        const std::string_view status = head.substr(head.rfind(' ') + 1);
        auto& into = !status.empty() && status.front() == 'D' ? delta.deleted : delta.changed;
        into.emplace_back(path);
        if (!named_by_ids) continue;
        if (!named.insert(path).second) {
            if (const auto again = delta.ends.find(path); again != delta.ends.end()) delta.ends.erase(again);
        } else if (record) {
            delta.ends.emplace(std::string(path), record->first);
        }
    }
    if (named_by_ids) {
        delta.from = from;
        delta.to = to;
    }
    return delta;
}

void clear_stale_merge_state(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                             const std::string& name) {
    const LeftoverOperationState found = probe_leftover_operation_state(git, worktree);
    if (found.clean()) return;
    logging::warn(MERGE_STATE_LOG_TARGET,
                  "Session '" + logging::outside_value(name) + "' still carried an unfinished merge from an earlier Update (merge: " +
                      merge_state_flag_text(found.merge_head) + ", sequencer: " + merge_state_flag_text(found.sequencer) +
                      ", unmerged files: " + std::to_string(found.unmerged.size()) + "); clearing it before this one");
    if (found.sequencer) log_stale_sequencer_start(git, worktree, name);
    (void)git.run_in_worktree(worktree, {"cherry-pick", "--quit"});
    (void)git.run_in_worktree(worktree, {"merge", "--quit"});
    if (!found.unmerged.empty()) restore_unmerged_from_head(git, worktree, name, found.unmerged);
    const bool cleared = !merge_is_in_progress(git, worktree) && index_has_no_unmerged_entries(git, worktree);
    if (!cleared)
        logging::error(MERGE_STATE_LOG_TARGET, "Session '" + logging::outside_value(name) +
                                                   "' still has an unfinished merge after the cleanup; this Update "
                                                   "will likely fail");
    nlohmann::json properties{{"merge_head", found.merge_head},
                              {"sequencer", found.sequencer},
                              {"unmerged_files", found.unmerged.size()},
                              {"cleared", cleared}};
    analytics::submit(analytics::command::Capture{"session_stale_merge_state_cleared", std::move(properties)});
}

}  // namespace sessions
