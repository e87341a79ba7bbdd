// The Save transaction and the Save command's body.
#include "sessions/save.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "activity_capture/conversation.h"
#include "activity_capture/record_save.h"
#include "auth/tokens.h"
#include "checkpoint/commit.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/index_refresh.h"
#include "checkpoint/main_checked_out.h"
#include "checkpoint/interrupted_save.h"
#include "checkpoint/repo.h"
#include "checkpoint/snapshot.h"
#include "config/config.h"
#include "conversations/last_turn.h"
#include "fs_telemetry/fs_telemetry.h"
#include "home_writability/home_writability.h"
#include "lib/app_state.h"
#include "lib/error_origin.h"
#include "ground/utf8.h"
#include "logging/logging.h"
#include "persistence/persistence.h"
#include "platform/dirfd.h"
#include "platform/write_beside.h"
#include "references/references.h"
#include "resume_titles/resume_titles.h"
#include "sessions/integrity/run.h"
#include "session_lookup/session_lookup.h"
#include "sessions/conflicts.h"
#include "sessions/folder_write.h"
#include "sessions/git_output.h"
#include "sessions/ignored_files.h"
#include "sessions/leave.h"
#include "sessions/merge_state.h"
#include "sessions/merge_write.h"
#include "sessions/publish_merge.h"
#include "sessions/refs.h"
#include "sessions/session_changes.h"
#include "sessions/save_context.h"
#include "tolvane_git/locks.h"
#include "tolvane_git/stale_locks.h"
#include "tolvane_ignore/tolvane_ignore.h"
#include "private_folders/private_folders.h"
#include "workspaces/workspaces.h"

namespace sessions {
namespace {

constexpr std::string_view SAVE_LOG_TARGET = "tolvane_desktop_lib::sessions";
constexpr std::string_view SAVE_ORIGIN = "sessions::save_session";
constexpr std::string_view SAVE_INNER_ORIGIN = "sessions::save_session_inner";
constexpr std::string_view SAVE_CAPTURE_FLAG = "desktop-activity-capture";
constexpr const char* PUBLISHING_REF = "refs/tolvane/publishing";
constexpr const char* FOLD_BACK_MESSAGE = "Saved to Published Workspace";

using sessions::integrity::SessionTarget;
using tolvane::fail;
using tolvane::Result;

// "Couldn't save session '<name>': " — the start of most of the Save's failures.
std::string save_refusal_start(const SessionTarget& target) { return "Couldn't save session '" + target.name + "': "; }

// A path or other bytes from git as the user reads them.
std::string save_shown_path(std::string_view path) { return utf8::lossy(path); }

std::string save_joined_paths(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& path : paths) {
        if (!out.empty()) out += ", ";
        out += save_shown_path(path);
    }
    return out;
}

// Up to 20 paths joined with ", ", then ", and N more".
std::string save_listed_paths(const std::vector<std::string>& paths) {
    constexpr std::size_t NAMED = 20;
    std::string out;
    for (std::size_t i = 0; i < paths.size() && i < NAMED; ++i) out += (i ? ", " : "") + save_shown_path(paths[i]);
    if (paths.size() > NAMED) out += ", and " + std::to_string(paths.size() - NAMED) + " more";
    return out;
}

// Runs one of the Save's blocking tasks on the Save's own pool thread (which is already off the
// main thread and holds the Save's locks), turning an escaping exception into the task's failure
// text, as a failed task would be reported.
template <class Work>
auto run_save_task(Work work) -> Result<std::invoke_result_t<Work&>> {
    try {
        return work();
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    } catch (...) {
        return fail(std::string("the task ended without a result"));
    }
}

// Where a Save's time went, step by step, for one log line when the Save took a second or more.
class SaveSteps {
public:
    void mark(std::string_view step) {
        const auto now = std::chrono::steady_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
        text_ += (text_.empty() ? "" : ", ") + std::string(step) + " " + std::to_string(ms) + "ms";
        last_ = now;
    }
    void log(const std::string& name) const {
        on_save_steps(text_);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
        if (ms < 1000 || !logging::enabled(logging::Level::info)) return;
        logging::info(SAVE_LOG_TARGET, "[save-timing] Save of '" + logging::outside_value(name) + "' took " +
                                           std::to_string(ms) + "ms: " + text_);
    }

private:
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_ = started_;
    std::string text_;
};

struct SaveRun {
    const SessionTarget& target;
    tolvane_git::ProjectGit git;
    std::filesystem::path worktree;
    bool keeps_session = false;
    mutable SaveSteps steps{};
};

// --- Before the merge -------------------------------------------------------------------------

// With `deleteSession`: the worktree holds no untracked file of 10 MiB or more, which no commit
// takes and which removing the worktree would delete.
tolvane::Status refuse_closing_over_oversized_files(const SaveRun& run) {
    auto status = run.git.run_in_worktree(run.worktree, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
    const std::string start = "Couldn't save and close session '" + run.target.name + "': ";
    if (!status) return fail(start + "couldn't list its files: " + status.error() + ". Nothing was written.");
    const auto oversized = oversized_untracked(run.worktree, *status);
    if (oversized.empty()) return {};
    return fail(start + "it holds files of 10 MB or more that can't be saved into your folder: " +
                save_joined_paths(oversized) +
                ". Nothing was written — move them out of the session folder, or save without closing the session.");
}

// With `deleteSession`: the worktree holds no file its ignore rules keep out of every commit (an
// `.env`, a `node_modules/`), which removing it would delete; an ignored folder is named once. The
// OS metadata the private repository ignores itself (`tolvane_ignore::is_junk_path`) is not asked
// after.
tolvane::Status refuse_closing_over_ignored_files(const SaveRun& run) {
    auto status = run.git.run_in_worktree(
        run.worktree, {"status", "--porcelain=v1", "-z", "--ignored=traditional", "--untracked-files=normal"});
    const std::string start = "Couldn't save and close session '" + run.target.name + "': ";
    if (!status) return fail(start + "couldn't list its files: " + status.error() + ". Nothing was written.");
    std::vector<std::string> ignored;
    for (const std::string_view record : detail::nul_fields(*status)) {
        if (!record.starts_with("!! ")) continue;
        const std::string_view path = record.substr(3);
        if (!tolvane_ignore::is_junk_path(std::filesystem::path(path))) ignored.emplace_back(path);
    }
    if (ignored.empty()) return {};
    return fail(start + "it holds files its ignore rules keep out of every commit, which closing would delete: " +
                save_listed_paths(ignored) +
                ". Nothing was written — move them out of the session folder, or save without closing the session.");
}

// With `deleteSession`, once the session's edits are committed: the worktree holds nothing that no
// commit holds and removing it would delete — a file the snapshot leaves out (unreadable, or in a
// folder nested too deep), or the history of a repository nested in it (whose files the commit
// holds as plain files).
tolvane::Status refuse_closing_over_files_no_commit_holds(const SaveRun& run) {
    auto status = run.git.run_in_worktree(run.worktree, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
    const std::string start = "Couldn't save and close session '" + run.target.name + "': ";
    if (!status) return fail(start + "couldn't list its files: " + status.error() + ". Nothing was written.");
    std::vector<std::string> left;
    for (const std::string_view record : detail::nul_fields(*status))
        if (record.starts_with("?? ")) left.emplace_back(record.substr(3));
    const checkpoint::CancelFlag never{false};
    for (const std::string& nested : checkpoint::find_nested_git_prefixes(run.worktree, never))
        left.push_back(nested + "/.git");
    if (left.empty()) return {};
    return fail(start + "it holds files that can't be saved into your folder: " + save_joined_paths(left) +
                ". Nothing was written — move them out of the session folder, or save without closing the session.");
}

// What the session's status stands on besides its files: the worktree folder itself, its link to
// the repository, the session's index and HEAD, the branch HEAD names (loose or packed). Each as
// its identity (a write, a touch or a replacement moves it), a missing one as none; none at all
// when the link cannot be read.
using SessionMarks = std::vector<std::optional<platform::FileStamp>>;
std::optional<SessionMarks> session_marks(const std::filesystem::path& worktree) {
    const auto small_file = [](const std::filesystem::path& file) -> std::optional<std::string> {
        auto folder = platform::open_folder(file.parent_path());
        if (!folder) return std::nullopt;
        auto bytes = platform::read_regular_at(*folder, file.filename().string(), 4096);
        if (!bytes) return std::nullopt;
        return std::move(*bytes);
    };
    const auto first_line = [](std::string text) {
        text = text.substr(0, text.find('\n'));
        if (!text.empty() && text.back() == '\r') text.pop_back();
        return text;
    };
    const auto stamp = [](const std::filesystem::path& file) -> std::optional<platform::FileStamp> {
        auto now = platform::file_stamp_of(file);
        if (!now) return std::nullopt;
        return *now;
    };
    SessionMarks marks;
    auto folder = stamp(worktree);
    if (!folder) return std::nullopt;
    marks.push_back(platform::FileStamp{0, folder->inode});
    const auto link = small_file(worktree / ".git");
    if (!link || link->rfind("gitdir: ", 0) != 0) return std::nullopt;
    std::filesystem::path gitdir(first_line(link->substr(8)));
    if (gitdir.is_relative()) gitdir = worktree / gitdir;
    const auto common_link = small_file(gitdir / "commondir");
    if (!common_link) return std::nullopt;
    std::filesystem::path common(first_line(*common_link));
    if (common.is_relative()) common = gitdir / common;
    marks.push_back(stamp(worktree / ".git"));
    marks.push_back(stamp(gitdir / "index"));
    marks.push_back(stamp(gitdir / "HEAD"));
    const auto head = small_file(gitdir / "HEAD");
    if (!head) return std::nullopt;
    if (head->rfind("ref: ", 0) == 0) marks.push_back(stamp(common / first_line(head->substr(5))));
    marks.push_back(stamp(common / "packed-refs"));
    return marks;
}

// The session's unsaved-edits look (`git status` of the whole worktree, a walk of the session) run
// on a thread of its own while the folder's snapshot walks the folder: the two walks read
// different trees, and neither writes what the other reads (the snapshot writes the private
// repository's own index, `main` and new objects; the look reads the session's index, its HEAD and
// objects already there), so of a session nobody writes meanwhile the look answers as it would
// have right after the snapshot (an edit made while the snapshot runs is as one made just after
// the look always was: the fold-back's checkpoint takes it). Only
// when no interrupted write into the session stands noted: its put-back, which the look must
// follow, then runs first as before, and so does the look. A look that cannot be started here runs
// in its place after the snapshot.
class SessionLookBeside {
public:
    explicit SessionLookBeside(const SaveRun& run) : run_(run) {
        if (merge_write_noted(run.worktree)) return;
        try {
            thread_ = std::jthread([this] {
                try {
                    look_.emplace(unsaved_edits_status(run_.git, run_.worktree));
                    if (*look_) marks_ = session_marks(run_.worktree);
                } catch (const std::exception& e) {
                    look_.emplace(fail(std::string(e.what())));
                }
            });
        } catch (const std::system_error&) {
            // no thread to spare: the look runs after the snapshot
        }
    }
    // The look's answer, once what an interrupted write left is put back: the one taken beside
    // the snapshot, or one taken now when none was (or a note turned up meanwhile, which the
    // worktree's lock rules out, and the put-back then ran before this). A look beside that
    // failed is taken again now, so a failure (descriptors the snapshot's threads held at that
    // moment, say) is only ever the one the look after the snapshot meets.
    Result<std::string> take(bool noted_before_put_back) {
        wait();
        // Only while what the status stood on is as the look left it: a session broken, committed
        // in or moved meanwhile is looked at again, as the look after the snapshot would have.
        if (look_ && *look_ && !noted_before_put_back && marks_ && session_marks(run_.worktree) == marks_)
            return std::move(*look_);
        return unsaved_edits_status(run_.git, run_.worktree);
    }

    // Until the look's git has ended.
    void wait() {
        if (thread_.joinable()) thread_.join();
    }

private:
    const SaveRun& run_;
    std::optional<Result<std::string>> look_;
    std::optional<SessionMarks> marks_;  // what the status stood on when the look ended
    std::jthread thread_;  // last: joined before the answer it writes goes
};

// --- The lock of `main` ----------------------------------------------------------------------------

std::filesystem::path save_main_lock(const SaveRun& run) {
    return std::filesystem::path(run.target.gitdir) / "refs" / "heads" / "main.lock";
}

// The lock of `main`, judged as the sweep judges a lock a write met
// (`tolvane_git::sweep_lock_if_orphaned`): none, or one no live process may own (a killed git's),
// which goes; one a live process may own (a git stopped in its hook or its editor, in a session
// worktree or on the private repository) stays, and is the Save's refusal naming it and that
// process. Only while no git of the Save's own runs: its look beside the snapshot is a live git in
// the session worktree, which the sweep takes for a possible owner of every lock of the
// repository. Under the Save's main lock, no writer of this process is moving `main`.
tolvane::Status save_judge_main_lock(const SaveRun& run) {
    const std::filesystem::path lock = save_main_lock(run);
    std::optional<tolvane_git::FileHolder> holder;
    if (tolvane_git::sweep_lock_if_orphaned(lock, false, &holder) || !holder) return {};
    return fail(save_refusal_start(run.target) + tolvane_git::held_text(lock, *holder) +
                ". Nothing was written into your folder.");
}

bool save_main_lock_stands(const SaveRun& run) {
    struct stat st {};
    return ::lstat(save_main_lock(run).c_str(), &st) == 0;
}

// A fresh snapshot of the folder onto `main`, retried on transient errors.
tolvane::Status save_snapshot_attempt(const SaveRun& run) {
    const std::filesystem::path folder(run.target.home);
    auto task = run_save_task([&] {
        checkpoint::CancelFlag never_cancelled{false};
        return fs_telemetry::retry_transient(
            4,
            [&] {
                return checkpoint::snapshot_folder_to_main(
                    folder, run.target.gitdir, checkpoint::UNLIMITED_SNAPSHOT_BUDGET, checkpoint::SnapshotScope{},
                    "Sync folder state", never_cancelled, [](std::uint64_t, std::optional<std::uint64_t>) {});
            },
            fs_telemetry::is_transient);
    });
    if (!task) return fail(task.error());
    if (!task->result) {
        fs_telemetry::report_workspace_fs_outcome("save", folder, task->result.error(), "failed");
        return fail("Couldn't read your workspace folder to save safely: " + task->result.error());
    }
    if (task->attempts > 1 && task->previous_error) {
        fs_telemetry::report_workspace_fs_recovered("save", folder, task->attempts, *task->previous_error);
    }
    return {};
}

// The snapshot, and once more when it failed with a lock of `main` standing (one a killed git left
// as the snapshot walked, met while the look's git still ran): the lock judged again once the look
// has ended, so its answer is the sweep's (the lock gone, or the refusal naming its owner), never
// libgit2's "failed to lock file".
tolvane::Status save_snapshot_folder(const SaveRun& run, SessionLookBeside& look) {
    for (int attempt = 1;; ++attempt) {
        auto snapped = save_snapshot_attempt(run);
        if (snapped || !save_main_lock_stands(run)) return snapped;
        look.wait();
        if (auto movable = save_judge_main_lock(run); !movable) return movable;
        if (attempt == 2) return snapped;
    }
}

// --- Settling the merge -------------------------------------------------------------------------

// What a settled path keeps of the session's side.
KeptSessionSide kept_of(const SettledPath& settled) {
    const bool removed = std::holds_alternative<settlement::Remove>(settled.settlement);
    return KeptSessionSide{settled.path, removed ? KeptSessionSide::Kept::deletion : KeptSessionSide::Kept::version};
}

// The merged tree with its settlements, or Conflicted, or a failure.
struct SaveSettled {
    std::string tree;
    std::vector<KeptSessionSide> kept;
};
using SaveSettledTree = std::variant<SaveSettled, save_outcome::Conflicted>;

// What the merged tree holds at the conflicted paths and which of their sides cannot be merged as
// text, read on the Save's blocking task.
using SaveConflictReads = std::pair<std::map<std::string, ConflictBlob>, std::map<std::string, bool>>;
Result<SaveConflictReads> save_read_conflicts(const SaveRun& run, const PublishMerge& merge,
                                              const std::vector<std::string>& paths) {
    auto reads = run_save_task([&]() -> Result<SaveConflictReads> {
        auto blobs = read_tree_blobs(run.target.gitdir, merge.tree, paths);
        if (!blobs) return fail(blobs.error());
        auto sides = read_unmergeable_sides(run.target.gitdir, merge.records, paths);
        if (!sides) return fail(sides.error());
        return SaveConflictReads{std::move(*blobs), std::move(*sides)};
    });
    if (!reads) return fail("Couldn't read the merged conflict content: " + reads.error());
    if (!*reads) return fail(save_refusal_start(run.target) + reads->error());
    return std::move(**reads);
}

// Whether git recorded a conflicted path beneath another one: a folder renamed on one side carried
// files of a folder to where the other side has a file, and git said so in no message. The merged
// tree holds the file, so the files beneath it are in no tree to show or settle.
bool conflicted_beneath_conflicted(const std::vector<std::string>& paths) {
    const std::set<std::string> all(paths.begin(), paths.end());
    for (const std::string& path : all)
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            if (all.count(path.substr(0, slash))) return true;
    return false;
}

namespace {

// The refusal of a merge whose only conflicts no entry shows are files renamed on one side and
// deleted on the other: both names, and what the user can do with each.
std::string renamed_and_deleted_refusal(const std::vector<RenamedAndDeleted>& pairs) {
    std::size_t in_folder = 0;
    for (const RenamedAndDeleted& pair : pairs) in_folder += pair.in_folder ? 1 : 0;
    const std::size_t in_session = pairs.size() - in_folder;
    std::string ways;
    if (in_folder) {
        const std::string it = in_folder > 1 ? "them" : "it";
        const std::string yours = listed_renames(pairs, true, RenameShown::new_name);
        ways = "to keep your " + yours + ", move " + it + " out of the folder, Save, then put " + it +
               " back; to let the session delete " + it + ", delete " + it + " from your folder and Save again";
    }
    if (in_session) {
        const std::string it = in_session > 1 ? "them" : "it";
        ways += std::string(ways.empty() ? "" : "; ") + "to take the session's rename, put " +
                listed_renames(pairs, false, RenameShown::old_name) +
                " back in your folder and Save again (then delete " +
                listed_renames(pairs, false, RenameShown::new_name) + " if you don't want " + it + ")";
    }
    return renamed_and_deleted_what(pairs) + "; git can't bring the two together. Nothing was written \u2014 " +
           ways + ".";
}

}  // namespace

Result<SaveSettledTree> save_settle_merge(const SaveRun& run, const PublishMerge& merge, const std::string& base) {
    const StageMasks masks = fold_unmerged_stages(merge.records);
    const std::vector<std::string> paths = merge.conflicted_paths();
    if (conflicted_beneath_conflicted(paths)) return fail(save_refusal_start(run.target) + unshown_conflict(merge));
    auto reads = save_read_conflicts(run, merge, paths);
    if (!reads) return fail(reads.error());
    const auto& [blobs, side_binaries] = *reads;

    SettlingOutcome outcome = settle_publish_conflicts(merge, masks, blobs, side_binaries);
    if (!outcome.unsettled.empty()) {
        auto files =
            collect_conflict_files_from(outcome.unsettled, blobs, one_sided_paths(masks), SessionSide::Theirs, base);
        if (!files) return fail(files.error());
        if (!files->empty()) return SaveSettledTree{save_outcome::Conflicted{std::move(*files)}};
        return fail(save_refusal_start(run.target) + "the merge conflicted in " + save_joined_paths(outcome.unsettled) +
                    " but none of it can be resolved as text");
    }
    if (!outcome.settled.empty() && !merge.has_conflict_without_records()) {
        auto tree = run_save_task([&] { return write_settled_tree(run.target.gitdir, merge.tree, outcome.settled); });
        if (!tree) return fail("Couldn't settle the merge: " + tree.error());
        if (!*tree) return fail(save_refusal_start(run.target) + tree->error());
        SaveSettled settled{std::move(**tree), {}};
        for (const SettledPath& path : outcome.settled)
            if (!path.moved_aside) settled.kept.push_back(kept_of(path));
        return SaveSettledTree{std::move(settled)};
    }
    logging::warn(SAVE_LOG_TARGET,
                  "Save merge conflicted with no per-file entries: " + logging::outside_value(merge.messages));
    if (const std::vector<RenamedAndDeleted> pairs = renamed_and_deleted(merge, SessionSide::Theirs); !pairs.empty())
        return fail(save_refusal_start(run.target) + renamed_and_deleted_refusal(pairs));
    return fail(save_refusal_start(run.target) +
                "the merge has a conflict Tolvane can't show you — git couldn't work out where a renamed folder's "
                "contents belong. Your folder is unchanged. Update the session first, or rename the folder in one "
                "step.");
}

// --- Publishing ---------------------------------------------------------------------------------

// Only in a cloud drive: every folder the write needs must accept writes.
tolvane::Status save_refuse_read_only_folders(const SaveRun& run, const TreeDelta& delta) {
    const std::filesystem::path folder(run.target.home);
    const references::CloudKind kind = references::detect_cloud_kind(folder);
    if (!kind) return {};
    std::vector<std::string> paths;
    for (std::string_view path : delta.paths()) paths.emplace_back(path);
    auto blocked = run_save_task([&] { return home_writability::blocked_writes(folder, paths); });
    if (!blocked) return fail("Couldn't check folder permissions before saving: " + blocked.error());
    if (blocked->empty()) return {};
    fs_telemetry::report_workspace_fs_outcome("save_readonly_preflight", folder, "Operation not permitted",
                                              "readonly_dir");
    logging::warn(SAVE_LOG_TARGET, "Save blocked by read-only folders in \"" + logging::outside_value(run.target.home) +
                                       "\": " + std::to_string(blocked->size()) + " path(s)");
    return fail(home_writability::blocked_save_message(run.target.name, kind, *blocked));
}

// What the folder holds after a write that stopped: which files are the session's now.
std::string save_folder_now_holds(const FolderWriteOutcome& written) {
    if (written.written.empty() && written.removed.empty()) return "Nothing in your folder was changed.";
    std::string text = "Your folder already ";
    if (!written.written.empty()) text += "holds the session's version of " + save_listed_paths(written.written);
    if (!written.written.empty() && !written.removed.empty()) text += " and ";
    if (!written.removed.empty()) text += "no longer holds " + save_listed_paths(written.removed);
    return text + "; every other file is as it was.";
}

// What the next Save does with the paths the user changed while this one wrote, when it keeps the
// session's side of some: which, and what to do first.
// `which`: the Save meant, as the sentence starts ("the next Save", or "That Save" after the rename
// the answer asks for first).
std::string save_next_keeps(const std::vector<KeptSessionSide>& kept, std::size_t changed,
                            std::string_view which = "the next Save") {
    std::vector<std::string> deletions, versions;
    for (const KeptSessionSide& path : kept)
        (path.kept == KeptSessionSide::Kept::deletion ? deletions : versions).push_back(path.path);
    std::string text = std::string(which) + " keeps ";
    if (!deletions.empty()) text += "the session's deletion of " + save_listed_paths(deletions);
    if (!deletions.empty() && !versions.empty()) text += " and ";
    if (!versions.empty()) text += "the session's version of " + save_listed_paths(versions);
    text += kept.size() == 1 ? "; copy your version elsewhere first if you want to keep it."
                             : "; copy your versions elsewhere first if you want to keep them.";
    if (kept.size() < changed) text += " Save again to bring your other edits and the session's work together.";
    return text;
}

// What the next Save does with the paths changed while this one wrote: the session's side it keeps
// of them, and, where the folder holds a file under a name beside which the merge holds the
// session's spelling of it, the pairs it refuses to write at all (the Save after the user renames
// one still keeps `kept`).
struct NextSave {
    std::vector<KeptSessionSide> kept;
    std::vector<OneFileTwoNames> two_names;
};

// The answer to a write into the folder that stopped before its end: `main` has not moved, the
// session is as it was, and the next Save (which snapshots the folder again) brings in the rest,
// keeping the session's side of `kept` among the paths changed meanwhile.
std::string save_write_stopped(const SessionTarget& target, const FolderWriteOutcome& written,
                               const NextSave& next) {
    if (!written.changed_meanwhile.empty()) {
        const char* them = written.changed_meanwhile.size() == 1 ? "it" : "them";
        std::string then;
        if (!next.two_names.empty()) {
            then = "but " + one_file_two_names_text(next.two_names) +
                   ", so the next Save can't write them both: rename one of them, then Save again.";
            if (!next.kept.empty()) {
                // The pair's paths are the rename's to settle, not edits the Save after it brings in.
                std::size_t edits = written.changed_meanwhile.size();
                for (const OneFileTwoNames& pair : next.two_names)
                    if (std::find(written.changed_meanwhile.begin(), written.changed_meanwhile.end(), pair.path) !=
                        written.changed_meanwhile.end())
                        --edits;
                then += " " + save_next_keeps(next.kept, std::max(edits, next.kept.size()), "That Save");
            }
        } else if (next.kept.empty())
            then = "Save again to bring your edits and the session's work together.";
        else
            then = save_next_keeps(next.kept, written.changed_meanwhile.size());
        // Every path left because a program holds it open for writing: saving again changes nothing
        // until that program lets go of it.
        if (written.held_for_writing.size() == written.changed_meanwhile.size() && next.two_names.empty() &&
            next.kept.empty())
            return save_refusal_start(target) + "a program has " + save_listed_paths(written.changed_meanwhile) +
                   " open for writing in your folder, so Tolvane left " + them + " as " + them +
                   (written.changed_meanwhile.size() == 1 ? " is" : " are") + " and stopped. " +
                   save_folder_now_holds(written) + " Your session is unchanged — close " + them +
                   " there and Save again.";
        return save_refusal_start(target) + save_listed_paths(written.changed_meanwhile) +
               " changed in your folder while the Save was writing, so Tolvane left " + them + " as you have " + them +
               " and stopped. " + save_folder_now_holds(written) + " Your session is unchanged — " + then;
    }
    // No later Save can write a link there: the way out is to drop the links or save elsewhere.
    if (!written.links_not_held.empty()) {
        const bool one = written.links_not_held.size() == 1;
        return "Couldn't sync the published changes to your folder: " + std::string(platform::NO_LINKS_HELD_TEXT) +
               ": " + save_listed_paths(written.links_not_held) + ". " + save_folder_now_holds(written) +
               " Your session is unchanged — remove " + (one ? "the link" : "the links") +
               " from the session, or save into a folder on another disk.";
    }
    return "Couldn't sync the published changes to your folder: " + written.result.error() + ". " +
           save_folder_now_holds(written) +
           " Your session is unchanged — Save again once the folder can be written to.";
}

// The blob or tree `rev` holds at `path`, if any.
std::optional<std::string> save_object_at(const tolvane_git::ProjectGit& git, const std::string& rev,
                                          const std::string& path) {
    auto id = git.run_in_gitdir({"rev-parse", "--verify", "-q", rev + ":" + path});
    if (!id) return std::nullopt;
    return std::move(*id);
}

// The paths among `paths` that the merge `merged` (a tree) of `ours` (the folder's side) and
// `theirs` (the session) lacks though `ours` changed them since the fork, and whose change the
// merge brings nowhere. git's merge drops such an edit without a conflict when the session renamed
// the file and the folder already holds the rename's result at its new name, as a Save whose write
// stopped part way leaves it: the session's side stands, so the edit is settled as a modify/delete
// conflict is, and the answer must name it. An edit git carries to the new name (the merge's file
// there is not the session's) is no such path.
Result<std::vector<KeptSessionSide>> save_dropped_folder_edits(const tolvane_git::ProjectGit& git,
                                                               const std::string& ours, const std::string& theirs,
                                                               const std::string& merged,
                                                               const std::vector<std::string>& paths) {
    if (paths.empty()) return std::vector<KeptSessionSide>{};
    auto fork = git.run_in_gitdir({"merge-base", ours, theirs});
    if (!fork) return fail(fork.error());
    // What the folder's side changed since the fork, with the object it holds now: one git for
    // every path, however many the merge deletes.
    auto since = git.run_in_gitdir({"diff-tree", "-r", "-z", "--no-renames", *fork, ours});
    if (!since) return fail(since.error());
    std::map<std::string, std::string> folder_changed;
    const std::vector<std::string> records = detail::non_empty_nul_fields(*since);
    for (std::size_t i = 0; i + 1 < records.size(); i += 2) {
        const std::string& meta = records[i];  // ":<mode> <mode> <object> <object> <status>"
        const std::size_t status = meta.rfind(' ');
        if (status == std::string::npos || meta.compare(status + 1, 1, "D") == 0) continue;
        const std::size_t object = meta.rfind(' ', status - 1);
        if (object == std::string::npos) continue;
        folder_changed[records[i + 1]] = meta.substr(object + 1, status - object - 1);
    }
    std::vector<std::pair<std::string, std::string>> changed;  // path, the folder's object
    for (const std::string& path : paths) {
        const auto held = folder_changed.find(path);
        if (held == folder_changed.end() || save_object_at(git, merged, path) || save_object_at(git, theirs, path))
            continue;
        changed.emplace_back(path, held->second);
    }
    std::vector<KeptSessionSide> dropped;
    if (changed.empty()) return dropped;
    // Where the session took each file it renamed.
    auto renames = git.run_in_gitdir({"diff-tree", "-r", "-z", "-M", "--name-status", *fork, theirs});
    if (!renames) return fail(renames.error());
    std::map<std::string, std::string> renamed_to;
    const std::vector<std::string> fields = detail::non_empty_nul_fields(*renames);
    for (std::size_t i = 0; i < fields.size();) {
        const bool paired = fields[i].starts_with('R') || fields[i].starts_with('C');
        if (paired && i + 2 < fields.size() && fields[i].starts_with('R')) renamed_to[fields[i + 1]] = fields[i + 2];
        i += paired ? 3 : 2;
    }
    for (const auto& [path, held] : changed) {
        if (auto to = renamed_to.find(path); to != renamed_to.end()) {
            const auto session_has = save_object_at(git, theirs, to->second);
            if (session_has == held || save_object_at(git, merged, to->second) != session_has) continue;
        }
        dropped.push_back({path, KeptSessionSide::Kept::deletion});
    }
    return dropped;
}

// `kept` (in path order) with each dropped edit it does not already name as settled.
void save_add_dropped(std::vector<KeptSessionSide>& kept, const std::vector<KeptSessionSide>& dropped) {
    for (const KeptSessionSide& path : dropped)
        if (std::none_of(kept.begin(), kept.end(), [&](const auto& k) { return k.path == path.path; }))
            kept.push_back(path);
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
}

// The paths the user changed while the Save wrote, as the next Save will settle them: the folder's
// present state of every path the write reached or skipped (taken into the folder's index as the
// next snapshot takes it) committed beside `main` without moving it, merged with the session as
// the Save merges, and each changed path that conflicts asked `conflict_shape`, as
// `settle_publish_conflicts` asks it (binary and modify/delete keep the session's side: its
// version when the session has the file, else its deletion). Nothing is settled or logged as
// settled: the merge commit and this trial stay unreferenced.
Result<NextSave> save_trial_of_the_next(const SaveRun& run, const std::string& base, const FolderWriteOutcome& written) {
    checkpoint::SnapshotScope scope{checkpoint::SnapshotScope::Kind::paths, written.changed_meanwhile};
    scope.paths.insert(scope.paths.end(), written.written.begin(), written.written.end());
    scope.paths.insert(scope.paths.end(), written.removed.begin(), written.removed.end());
    auto tree = run_save_task([&]() -> Result<std::string> {
        std::lock_guard<std::mutex> one_at_a_time(checkpoint::SNAPSHOT_MAIN_LOCK);
        auto repo = checkpoint::open_repo(run.target.gitdir, run.target.home);
        if (!repo) return fail(repo.error());
        const checkpoint::CancelFlag never{false};
        auto snapped = checkpoint::snapshot_tree_with(repo->get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, scope, never,
                                                      [](std::uint64_t, std::optional<std::uint64_t>) {});
        if (!snapped) return fail(snapped.error());
        if (snapped->kind != checkpoint::SnapshotOutcome::Kind::tree) return fail("the snapshot was stopped");
        return libgit::hex(snapped->tree);
    });
    if (!tree) return fail(tree.error());
    if (!*tree) return fail(tree->error());
    auto trial = run.git.run({"commit-tree", **tree, "-p", base, "-m", "Sync folder state"});
    if (!trial) return fail(trial.error());
    auto merge = compute_publish_merge(run.git, *trial, run.target.branch);
    if (!merge) return fail(merge.error());
    // A file the user made under a name beside which the merge holds the session's spelling of it
    // (the folder tells no case apart): the next Save refuses to write either.
    auto delta = tree_delta_paths(run.git, *trial, merge->tree);
    if (!delta) return fail(delta.error());
    auto two_names = one_file_two_names(run.git, *trial, merge->tree, delta->changed);
    if (!two_names) return fail(two_names.error());
    auto dropped = save_dropped_folder_edits(run.git, *trial, run.target.branch, merge->tree, written.changed_meanwhile);
    if (!dropped) return fail(dropped.error());
    std::vector<KeptSessionSide> kept;
    if (merge->clean) return NextSave{std::move(*dropped), std::move(*two_names)};
    const std::set<std::string> changed(written.changed_meanwhile.begin(), written.changed_meanwhile.end());
    std::vector<std::string> paths;
    for (std::string& path : merge->conflicted_paths())
        if (changed.contains(path)) paths.push_back(std::move(path));
    auto reads = save_read_conflicts(run, *merge, paths);
    if (!reads) return fail(reads.error());
    const StageMasks masks = fold_unmerged_stages(merge->records);
    for (const std::string& path : paths) {
        const auto shape = conflict_shape(path, masks, reads->first, reads->second);
        if (!shape || *shape == ConflictShape::Text) continue;
        const bool session_holds = std::any_of(merge->records.begin(), merge->records.end(), [&](const auto& record) {
            return record.path == path && record.stage == 3;
        });
        kept.push_back({path, session_holds ? KeptSessionSide::Kept::version : KeptSessionSide::Kept::deletion});
    }
    save_add_dropped(kept, *dropped);
    return NextSave{std::move(kept), std::move(*two_names)};
}

// What the next Save keeps at the session's side of the paths changed meanwhile: the trial's
// answer, or, when the trial fails (logged), the paths the session deletes, which the next Save
// deletes whatever the folder holds there.
NextSave save_next_save_keeps(const SaveRun& run, const std::string& base, const TreeDelta& delta,
                              const FolderWriteOutcome& written) {
    auto trial = save_trial_of_the_next(run, base, written);
    if (trial) return std::move(*trial);
    logging::warn(SAVE_LOG_TARGET, "Couldn't work out what the next Save of '" +
                                       logging::outside_value(run.target.name) +
                                       "' keeps of the files changed meanwhile: " +
                                       logging::outside_value(trial.error()));
    const std::set<std::string_view> deleted(delta.deleted.begin(), delta.deleted.end());
    std::vector<KeptSessionSide> kept;
    for (const std::string& path : written.changed_meanwhile)
        if (deleted.contains(path)) kept.push_back({path, KeptSessionSide::Kept::deletion});
    return NextSave{std::move(kept), {}};
}

// For a session whose head `main` does not contain, from the merge to `main` moved: the merge
// commit that `main` now names with the conflicts settled at the session's side, or Conflicted,
// or a failure.
using SavePublished = std::variant<SaveSettled, save_outcome::Conflicted>;

Result<SavePublished> save_publish(const SaveRun& run, const std::string& base, const std::string& session_head) {
    const SessionTarget& target = run.target;
    // The tree-level merge of `main` and the session.
    auto merge = compute_publish_merge(run.git, "HEAD", target.branch);
    if (!merge) return fail(save_refusal_start(target) + merge.error() + " (publishing requires git 2.38 or newer)");
    // The session must not have moved meanwhile.
    auto head_again = run.git.run_in_worktree(run.worktree, {"rev-parse", "HEAD"});
    if (!head_again) return fail("Failed to re-read session '" + target.name + "' after merge: " + head_again.error());
    if (*head_again != session_head) {
        return fail("Session '" + target.name +
                    "' changed while it was being published. Nothing was written — try Publish again.");
    }
    // A file against a folder: git's entries stand at the name it moved one side aside to, which
    // no user or agent made, and the file of a folder the other side renamed it writes nowhere.
    if (!merge->clean && merge->has_file_against_folder())
        return fail(save_refusal_start(target) + unshown_conflict(*merge));
    // The merged tree, settled when it conflicted.
    SaveSettled settled{merge->tree, {}};
    if (!merge->clean) {
        auto settling = save_settle_merge(run, *merge, base);
        if (!settling) return fail(settling.error());
        if (auto* conflicted = std::get_if<save_outcome::Conflicted>(&*settling))
            return SavePublished{std::move(*conflicted)};
        settled = std::get<SaveSettled>(std::move(*settling));
    }
    const std::string& tree = settled.tree;
    // The merge commit.
    auto merge_commit =
        run.git.run({"commit-tree", tree, "-p", base, "-p", session_head, "-m", "Merge session: " + target.name});
    if (!merge_commit) return fail(save_refusal_start(target) + merge_commit.error());
    if (run.keeps_session)
        if (auto kept = refuse_fold_back_over_ignored_files(run.git, run.worktree, target.name, session_head,
                                                            *merge_commit);
            !kept)
            return fail(kept.error());
    // The folder must hold nothing the write would lose: one delta for the check and the write,
    // and the check's record of each path for the write's last look before it replaces it.
    run.steps.mark("merge");
    auto delta = tree_delta_entries(run.git, base, *merge_commit);
    if (!delta) return fail(delta.error());
    // An edit of the folder's the merge dropped without a conflict is named as a settlement.
    auto dropped = save_dropped_folder_edits(run.git, base, session_head, tree, delta->deleted);
    if (!dropped) return fail(save_refusal_start(target) + dropped.error());
    for (const KeptSessionSide& path : *dropped)
        logging::info(SAVE_LOG_TARGET, "Kept the session's deletion of " + logging::outside_value(path.path) +
                                           ": the merge dropped the folder's edit of it without a conflict");
    save_add_dropped(settled.kept, *dropped);
    auto seen = check_folder_before_write(run.git, run.worktree, target.name, base, *merge_commit, *delta);
    if (!seen) return fail(seen.error());
    run.steps.mark("pre-write check of " + std::to_string(delta->changed.size() + delta->deleted.size()) + " path(s)");
    // Write access, in a cloud drive.
    if (auto writable = save_refuse_read_only_folders(run, *delta); !writable) return fail(writable.error());
    // The publishing ref names the merge while its files are written.
    if (auto marked = run.git.run({"update-ref", PUBLISHING_REF, *merge_commit}); !marked) {
        return fail(save_refusal_start(target) + marked.error());
    }
    // The write into the folder; one that stopped says what the folder holds now.
    const FolderWriteOutcome written = apply_tree_delta_to_home(run.git, *merge_commit, *delta, *seen);
    run.steps.mark("write");
    if (!written.complete()) {
        (void)run.git.run({"update-ref", "-d", PUBLISHING_REF});
        NextSave next;
        if (!written.changed_meanwhile.empty()) next = save_next_save_keeps(run, base, *delta, written);
        return fail(save_write_stopped(target, written, next));
    }
    // The folder holds the whole merge now: until `main` moves, the written ref names it, and a
    // Save stopped before that (killed, or its refresh below failed) is finished by the next commit
    // onto `main` (`checkpoint::finish_interrupted_save`), which records the folder's changes since
    // on top of the merge instead of taking the session's files for the user's edits of the base.
    if (auto marked = run.git.run({"update-ref", checkpoint::WRITTEN_MERGE_REF, *merge_commit}); !marked)
        logging::warn(SAVE_LOG_TARGET, "Couldn't record that session '" + logging::outside_value(target.name) +
                                           "' was written whole into the folder: " +
                                           logging::outside_value(marked.error()));
    after_whole_write(target);
    // The folder's index follows the write, before `main` moves: an entry whose blob and mode the
    // merge left as they were keeps its file status, and each written file gets the status it has
    // now, so the checkpoint below and the snapshots after it read nothing again (a plain read-tree
    // dropped every entry's status and they hashed the whole folder; git's one-tree merge refuses
    // every entry whose file the Save wrote). Refreshed only after `main` moved, a Save stopped in
    // between (the app killed, a git the time limit ended once it had moved the ref) left `main`
    // holding the merge and the index the base: a snapshot of the paths where the folder and `main`
    // differ then took the base's version of every other path for the folder's and committed the
    // removal of what the Save wrote. The index records the folder, which holds the merge now,
    // whether or not `main` moves. A refresh that failed (a git the user runs holds the index's
    // lock, a read-only gitdir) left the index at the base, so `main` stays there too: moved over
    // that index, it met the same removal at the next such snapshot. The folder keeps the write and
    // the written ref its merge: the next commit onto `main` makes the index the merge's, moves
    // `main` onto it and records the folder's changes since on top.
    // The folder's index made `commit`'s, each written file with the status it has now; the text of
    // what stopped that.
    const auto refresh_index_to = [&](const std::string& commit) -> std::optional<std::string> {
        auto refreshed = run_save_task([&] {
            return checkpoint::refresh_index_to(target.gitdir, std::filesystem::path(target.home), commit,
                                                written.written);
        });
        if (refreshed && *refreshed) return std::nullopt;
        return refreshed ? refreshed->error() : refreshed.error();
    };
    if (const auto failed = refresh_index_to(*merge_commit)) {
        const std::string& error = *failed;
        logging::warn(SAVE_LOG_TARGET, "Wrote session '" + logging::outside_value(target.name) +
                                           "' into the folder but couldn't refresh the workspace index: " +
                                           logging::outside_value(error));
        // The written ref stays: it is what the next commit onto `main` finishes.
        (void)run.git.run({"update-ref", "-d", PUBLISHING_REF});
        return fail(save_refusal_start(target) + "Tolvane couldn't record the write in the workspace's index: " +
                    error + ". " + save_folder_now_holds(written) +
                    " Your session is unchanged — Save again to finish.");
    }
    run.steps.mark("folder index");
    // `main` moves only when it still names `base`; a session worktree the agent's git put on it
    // keeps its HEAD where its index and files are.
    checkpoint::keep_worktrees_off_main(run.git.gitdir, base);
    auto moved = run.git.run({"update-ref", "refs/heads/main", *merge_commit, base});
    (void)run.git.run({"update-ref", "-d", PUBLISHING_REF});
    (void)run.git.run({"update-ref", "-d", checkpoint::WRITTEN_MERGE_REF});
    if (!moved) {
        // The index holds the merge's tree, every path of it, and `main` may name another commit
        // now (a writer outside this process moved it, with the user's edit of a file the Save left
        // alone): the index is made what `main` names, or the next snapshot of the paths where the
        // folder and `main` differ committed the merge's version of every other path, undoing that
        // edit. The written files then differ from their entries, and the next whole snapshot or
        // reconcile takes them in. A `main` the refused git did move is the merge, which the index
        // keeps.
        if (auto now = run.git.run_in_gitdir({"rev-parse", "refs/heads/main"})) {
            if (const auto failed = refresh_index_to(*now))
                logging::warn(SAVE_LOG_TARGET, "Couldn't make the workspace index what main names after session '" +
                                                   logging::outside_value(target.name) +
                                                   "' couldn't publish: " + logging::outside_value(*failed));
        }
        // A lock of `main` a live process may own, taken since the Save judged it: named in the
        // Save's words, never as git's "cannot lock ref" (an orphaned one the runner swept).
        const std::filesystem::path lock = save_main_lock(run);
        if (auto holder = save_main_lock_stands(run) ? tolvane_git::lock_holder(lock) : std::nullopt)
            return fail("Couldn't publish session '" + target.name + "': " + tolvane_git::held_text(lock, *holder) +
                        ". " + save_folder_now_holds(written) + " Your session is unchanged — Save again to finish.");
        return fail("Couldn't publish session '" + target.name + "' — the workspace changed underneath the Save: " +
                    moved.error() + ". Reopen the workspace to reconcile.");
    }
    return SavePublished{SaveSettled{std::move(*merge_commit), std::move(settled.kept)}};
}

// --- After publishing ---------------------------------------------------------------------------

// A checkpoint of the folder after the Save; a failure is only logged.
void save_reconcile_folder(const SaveRun& run) {
    auto made = run_save_task([&] {
        return checkpoint::create_checkpoint(run.target.home, run.target.gitdir, {},
                                             "Saved session: " + run.target.name);
    });
    if (made && *made && !(*made)->over_budget) return;
    if (made && *made) {
        logging::warn(SAVE_LOG_TARGET, "Post-save reconcile of the published workspace was over budget");
        return;
    }
    const std::string error = made ? (*made).error() : made.error();
    logging::warn(SAVE_LOG_TARGET,
                  "Post-save reconcile of the published workspace failed: " + logging::outside_value(error));
}

// A closing Save: the session's worktree, branch and refs go; every result is ignored. Noted
// first, as a discard notes it: a kill from here on is finished at the next start (the Save has
// published), and the note goes once the window list no longer holds the session.
void save_remove_session(const SaveRun& run) {
    const SessionChange removal{SessionChange::Kind::remove, run.target.home,
                                std::filesystem::path(run.target.worktree).filename().string(), run.target.branch,
                                run.target.worktree};
    if (auto noted = note_session_change(run.target.gitdir, removal); !noted)
        logging::warn(SAVE_LOG_TARGET, "the closing Save's removal goes on unnoted: " +
                                           logging::outside_value(noted.error()));
    const auto refs = session_ref_names(run.target.branch);
    (void)run.git.run({"worktree", "remove", "--force", run.target.worktree});
    (void)run.git.run({"branch", "-D", run.target.branch});
    (void)run.git.run({"update-ref", "-d", refs[1]});  // last-save
    (void)run.git.run({"update-ref", "-d", refs[0]});  // checkpoints
}

// `main` merged into the kept session, written into its worktree file by file (never cut short).
// Answers the failure text, and whether the session is as it was, when the merge did not happen.
std::optional<std::pair<std::string, bool>> save_merge_main_back(const SaveRun& run, const std::string& session_head) {
    auto main = run.git.run_in_gitdir({"rev-parse", "refs/heads/main"});
    if (!main) return std::pair{main.error(), true};
    if (run.git.run_in_worktree(run.worktree, {"merge-base", "--is-ancestor", *main, "HEAD"})) return std::nullopt;
    auto merged = merge_into_session(run.git, run.worktree, *main, session_head, FOLD_BACK_MESSAGE);
    if (!merged) {
        const SessionMergeFailure& failure = merged.error();
        std::string error = failure.error;
        if (failure.kind == SessionMergeFailure::Kind::would_replace)
            error = "it would replace " + save_joined_paths(failure.paths);
        if (failure.kind == SessionMergeFailure::Kind::changed_meanwhile)
            error = "it changed meanwhile: " + save_joined_paths(failure.paths);
        return std::pair{error, failure.undone};
    }
    if (std::holds_alternative<session_merge::Conflicts>(*merged)) return std::pair{std::string("it conflicted"), true};
    return std::nullopt;
}

// A kept session: `main` merged back into it, then a checkpoint of it. A failed merge is
// undone and logged: the folder and `main` are already published, so the Save still succeeded.
void save_fold_back(const SaveRun& run, const std::string& session_head) {
    // The branch as log lines show it: its slug comes from the session's name.
    const std::string branch = logging::outside_value(run.target.branch);
    if (auto failed = save_merge_main_back(run, session_head)) {
        logging::warn(SAVE_LOG_TARGET, "Saved session '" + branch +
                                           "' but couldn't fold the published changes back into it: " +
                                           logging::outside_value(failed->first) +
                                           (failed->second ? "" : " (undoing the merge could not be verified)"));
        return;
    }
    auto refreshed = run_save_task(
        [&] { return checkpoint::create_checkpoint(run.target.worktree, run.target.gitdir, {}, FOLD_BACK_MESSAGE); });
    if (!refreshed) {
        logging::warn(SAVE_LOG_TARGET, "Saved session '" + branch + "' but the worktree reconcile task panicked: " +
                                           logging::outside_value(refreshed.error()));
    } else if (!*refreshed) {
        logging::warn(SAVE_LOG_TARGET, "Saved session '" + branch +
                                           "' but failed to reconcile the worktree snapshot: " +
                                           logging::outside_value((*refreshed).error()));
    } else if ((*refreshed)->over_budget) {
        logging::warn(SAVE_LOG_TARGET, "Saved session '" + branch + "' but the worktree reconcile was over budget");
    }
}

// Everything after the locks are taken, under both of them.
Result<SaveOutcome> apply_save_locked(const SaveRun& run, bool delete_session) {
    const SessionTarget& target = run.target;
    if (delete_session) {
        if (auto closable = refuse_closing_over_oversized_files(run); !closable) return fail(closable.error());
        if (auto closable = refuse_closing_over_ignored_files(run); !closable) return fail(closable.error());
    }
    // `main`'s lock judged before the look's git runs; then a fresh snapshot of the folder, the
    // session's look beside it.
    if (auto movable = save_judge_main_lock(run); !movable) return fail(movable.error());
    SessionLookBeside look(run);
    if (auto snapped = save_snapshot_folder(run, look); !snapped) return fail(snapped.error());
    run.steps.mark("folder snapshot");
    after_save_snapshot(target);
    // The session's unsaved edits, once what an interrupted merge into it wrote is put back.
    const bool noted = merge_write_noted(run.worktree);
    if (auto back = undo_interrupted_merge_write(run.git, run.worktree, target.name); !back) return fail(back.error());
    if (auto committed = commit_uncommitted_edits(run.git, run.worktree, target.name, "saving", look.take(noted));
        !committed) {
        return fail(committed.error());
    }
    if (delete_session) {
        if (auto closable = refuse_closing_over_files_no_commit_holds(run); !closable) return fail(closable.error());
    }
    run.steps.mark("session edits");
    // Both heads.
    auto base = run.git.run({"rev-parse", "HEAD"});
    if (!base) return fail("Failed to read main HEAD before merge: " + base.error());
    auto session_head = run.git.run_in_worktree(run.worktree, {"rev-parse", "HEAD"});
    if (!session_head)
        return fail("Failed to read session '" + target.name + "' before merge: " + session_head.error());
    // Only a session with work `main` lacks is merged and written.
    save_outcome::Saved saved{*base, std::nullopt};
    if (!run.git.run({"merge-base", "--is-ancestor", *session_head, "HEAD"})) {
        auto published = save_publish(run, *base, *session_head);
        if (!published) return fail(published.error());
        if (auto* conflicted = std::get_if<save_outcome::Conflicted>(&*published)) {
            return SaveOutcome{std::move(*conflicted)};
        }
        auto& merged = std::get<SaveSettled>(*published);
        saved.published = std::move(merged.tree);
        saved.kept_session_side = std::move(merged.kept);
    } else if (!delete_session) {
        if (auto kept = refuse_fold_back_over_ignored_files(run.git, run.worktree, target.name, *session_head, *base);
            !kept)
            return fail(kept.error());
    }
    save_reconcile_folder(run);
    run.steps.mark("folder checkpoint");
    if (delete_session) {
        save_remove_session(run);
    } else {
        save_fold_back(run, *session_head);
    }
    run.steps.mark(delete_session ? "session removal" : "fold back");
    run.steps.log(target.name);
    return SaveOutcome{std::move(saved)};
}

}  // namespace

tolvane::Hook<void(const SessionTarget&)> after_save_snapshot{[](const SessionTarget&) {}};
tolvane::Hook<void(const SessionTarget&)> after_whole_write{[](const SessionTarget&) {}};
tolvane::Hook<void(const std::string&)> on_save_steps{[](const std::string&) {}};

Result<SaveOutcome> apply_save(const SessionTarget& target, bool delete_session, bool baseline_pending) {
    // A session whose fork never saw the folder could publish over it blindly.
    if (baseline_pending) {
        return fail("Couldn't save '" + target.name +
                    "' yet: Tolvane hasn't been able to read your workspace folder since this session was created, "
                    "so it can't publish into it safely. Nothing is lost — your work stays in the session, and Save "
                    "comes back as soon as the folder is reachable again.");
    }
    // The integrity checks; only a blocking "head_on_branch" stops a Save.
    const auto report = sessions::integrity::verify_session_integrity(target, std::nullopt, false, true);
    if (auto refusal = sessions::integrity::refusal_for_save(report, target.name)) return fail(std::move(*refusal));
    // The main lock, then the worktree's, until the end.
    tolvane_git::PathLockGuard main_guard(tolvane_git::main_txn_lock(target.gitdir));
    tolvane_git::PathLockGuard worktree_guard(tolvane_git::worktree_index_lock(target.worktree));
    const SaveRun run{target, tolvane_git::ProjectGit{target.gitdir, std::filesystem::path(target.home)},
                      std::filesystem::path(target.worktree), !delete_session};
    return apply_save_locked(run, delete_session);
}

nlohmann::ordered_json to_json(const ApplySessionResult& result) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["context"] = result.context ? to_json(*result.context) : nlohmann::ordered_json(nullptr);
    out["session_deleted"] = result.session_deleted;
    out["conflict"] = conflict_json(result.conflict);
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (const KeptSessionSide& path : result.kept_session_side) {
        kept.push_back({{"path", save_shown_path(path.path)},
                        {"kept", path.kept == KeptSessionSide::Kept::deletion ? "deletion" : "version"}});
    }
    out["kept_session_side"] = std::move(kept);
    return out;
}

// --- The command's body -------------------------------------------------------------------------

namespace {

// What the Save command copies out of the window before the Save.
struct SaveStart {
    session_lookup::FoundSession found{};
    std::vector<std::string> conversation_ids{};
    std::optional<activity_capture::SaveContext> capture{};
};

bool save_capture_is_on(const auth::TokenFacts& facts) {
    return std::find(facts.feature_flags.begin(), facts.feature_flags.end(), SAVE_CAPTURE_FLAG) !=
           facts.feature_flags.end();
}

// Before the Save: the session's copy, its conversation ids and, with activity capture on, the
// SaveContext.
Result<SaveStart> start_save(tolvane::AppState& app, const std::string& label, const std::string& session_id) {
    const auth::TokenFacts facts = auth::current_token_facts();
    auto found = session_lookup::find_window_session(app, label, session_id);
    if (!found) return fail(error_origin::tag(SAVE_INNER_ORIGIN, found.error()));
    SaveStart start{std::move(*found), {}, std::nullopt};
    for (const auto& conversation : start.found.session.conversations.conversations) {
        start.conversation_ids.push_back(conversation.id);
    }
    if (save_capture_is_on(facts)) {
        start.capture = activity_capture_save_context(start.found.session, facts, config::VERSION);
    }
    return start;
}

// After a Save that kept the session: the chats the session had when the Save began end; the context of what remains.
Result<std::pair<SessionContext, std::vector<tolvane::Conversation>>> end_saved_chats(
    tolvane::AppState& app, const std::string& label, const std::string& session_id,
    const std::vector<std::string>& ids) {
    using Ended = std::pair<SessionContext, std::vector<tolvane::Conversation>>;
    return tolvane::with_window(app.windows, label, [&](tolvane::WindowState& window) -> Result<Ended> {
        tolvane::Session* session = window.session(session_id);
        if (!session) return fail("Session not found");
        tolvane::Conversations& chats = session->conversations;
        std::erase_if(chats.open,
                      [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
        chats.settle();
        std::vector<tolvane::Conversation> ended = chats.forget(ids);
        if (chats.open_conversations().empty()) chats.add(tolvane::Conversation::create());
        SessionContext context;
        context.folder = session->worktree_path;
        context.conversations = tolvane::open_views(chats);
        context.active_conversation_id = chats.active_id;
        context.session_name = session->name;
        context.active_session_id = session_id;
        return Ended{std::move(context), std::move(ended)};
    });
}

}  // namespace

Result<ApplySessionResult> save_session(tolvane::AppState& app, const std::string& label, const std::string& session_id,
                                        bool delete_session) {
    auto start = start_save(app, label, session_id);
    if (!start) return fail(start.error());
    const tolvane::Session& session = start->found.session;
    const std::string& folder = start->found.folder;
    // The private repository of the folder.
    auto gitdir = private_folders::gitdir(folder);
    if (!gitdir) return fail(error_origin::tag(SAVE_ORIGIN, gitdir.error()));
    // From when the session's chats count for this Save.
    if (start->capture) {
        start->capture->since =
            activity_capture::conversation::since_last_save(*gitdir, folder, session.branch, session.fork_point);
    }
    // The Save.
    const SessionTarget target{*gitdir, folder, session.branch, session.worktree_path, session.name};
    auto outcome = apply_save(target, delete_session, session.baseline_pending);
    if (!outcome) return fail(error_origin::tag(SAVE_ORIGIN, outcome.error()));
    if (auto* conflicted = std::get_if<save_outcome::Conflicted>(&*outcome)) {
        return ApplySessionResult{std::nullopt, false, std::move(conflicted->files), {}};
    }
    const auto& saved = std::get<save_outcome::Saved>(*outcome);
    // A published Save goes to Save recording.
    if (saved.published && start->capture) {
        activity_capture::spawn_record_save(*gitdir, folder, saved.base, *saved.published, *start->capture);
    }
    ApplySessionResult answer{std::nullopt, delete_session, std::nullopt, saved.kept_session_side};
    if (delete_session) {
        // The window leaves the session.
        auto left = leave_session(app, label, session_id);
        if (!left) return fail(error_origin::tag(SAVE_INNER_ORIGIN, left.error()));
        answer.context = std::move(*left);
    } else {
        // The session's chats of before the Save end; their titles are kept.
        auto ended = end_saved_chats(app, label, session_id, start->conversation_ids);
        if (!ended) return fail(error_origin::tag(SAVE_INNER_ORIGIN, ended.error()));
        resume_titles::remember(ended->second);
        // Ended for good: the window list saved below leaves them out of the folder's record.
        std::vector<std::string> ended_ids;
        for (const auto& conversation : ended->second) ended_ids.push_back(conversation.id);
        persistence::retire_conversations(ended_ids);
        std::optional<std::filesystem::path> workspace;
        if (auto now = workspaces::folder_of(app.windows, label)) workspace = std::filesystem::path(*now);
        conversations::read_last_turns(workspace, ended->first.conversations);
        answer.context = std::move(ended->first);
    }
    // The window list.
    persistence::save_windows();
    if (delete_session)
        finish_removal(*gitdir, folder, std::filesystem::path(session.worktree_path).filename().string(),
                       session.branch, session.worktree_path);
    return answer;
}

}  // namespace sessions
