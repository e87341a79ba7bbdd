// The integrity report of one session: the session a run looks at, the context every check of the
// run receives, and the report into which each check records exactly one entry (`noop`, `healed`
// or `surfaced`, a surfaced one possibly blocking). Recording an entry that is not `noop` also
// submits the analytics event "session_integrity" with the properties `check` and `outcome`.
//
// Every check of the run has one shape: `void <check>(CheckContext&)`, recording one entry into
// `context.report` and never throwing past a failure of its own (a failure ends in its entry).
//
// Thread-safety: plain values. A report and its context belong to one run on one pool thread;
// `record` may be called from any thread that owns the report.
#pragma once

#include <array>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_git/runner.h"

namespace sessions::integrity {

// The eight check names, the values of an entry's `check`, in run order.
inline constexpr std::string_view OPERATION_STATE = "operation_state";
inline constexpr std::string_view HEAD_ON_BRANCH = "head_on_branch";
inline constexpr std::string_view HIDDEN_FILES = "hidden_files";
inline constexpr std::string_view ANCHOR_INTEGRITY = "anchor_integrity";
inline constexpr std::string_view BASELINE_PENDING = "baseline_pending";
inline constexpr std::string_view JUNK_UNTRACKING = "junk_untracking";
inline constexpr std::string_view PHANTOM_UPDATE = "phantom_update";
inline constexpr std::string_view HOME_WRITABILITY = "home_writability";
inline constexpr std::array<std::string_view, 8> CHECK_NAMES{OPERATION_STATE, HEAD_ON_BRANCH, HIDDEN_FILES,
                                                             ANCHOR_INTEGRITY, BASELINE_PENDING, JUNK_UNTRACKING,
                                                             PHANTOM_UPDATE, HOME_WRITABILITY};

// The session a run looks at. Every field is owned.
struct SessionTarget {
    std::filesystem::path gitdir{};  // the private repository, as `private_folders::gitdir` gives it for `home`
    std::string home{};              // the workspace folder (the window's working directory)
    std::string branch{};            // the session's branch, without "refs/heads/"
    std::string worktree{};          // the session's worktree folder
    std::string name{};              // the display name every message and log line uses
};

enum class IntegrityOutcome { noop, healed, surfaced };

// "noop", "healed", "surfaced".
std::string_view outcome_name(IntegrityOutcome outcome);

// One entry of the report.
struct IntegrityCheck {
    std::string_view check{};  // one of CHECK_NAMES (static text)
    IntegrityOutcome outcome = IntegrityOutcome::noop;
    std::optional<std::string> detail{};
    bool blocking = false;  // true only for entries written by `record_blocking`
    bool operator==(const IntegrityCheck&) const = default;
};

struct SessionIntegrityReport {
    std::vector<IntegrityCheck> checks{};  // one per check that ran, in run order
    bool healed = false;                    // some entry was recorded `healed`
    std::optional<std::string> fork_point{};  // the new fork point, only after a re-anchoring
    bool baseline_cleared = false;            // the pending snapshot was taken

    // Sets `healed` for a healed entry, submits "session_integrity" {check, outcome} for a
    // non-noop one, then appends the entry (not blocking).
    void record(std::string_view check, IntegrityOutcome outcome, std::optional<std::string> detail = std::nullopt);
    // `record` with `surfaced`, then marks that entry blocking.
    void record_blocking(std::string_view check, std::optional<std::string> detail);
};

// The report as the UI command answers it, keys in this order, every key always present:
// {"checks":[{"check","outcome","detail"(null when absent),"blocking"}...],"healed",
//  "fork_point"(null when absent),"baseline_cleared"}.
nlohmann::ordered_json to_json(const SessionIntegrityReport& report);

// What every check receives: the target, the run's git handle (made once per run from a copy of
// `gitdir` and of `home` as a path), the run's own arguments, and the report to record into.
// Repository commands go through `git.run`, worktree commands through
// `git.run_in_worktree(target.worktree, ...)`.
struct CheckContext {
    SessionTarget target{};
    tolvane_git::ProjectGit git{};
    std::optional<std::string> fork_point{};  // the session's recorded fork point (read by anchor_integrity)
    bool baseline_pending = false;            // the session's flag (read by baseline_pending)
    SessionIntegrityReport report{};
};

// An empty report (start values) and the git handle {gitdir, home}.
CheckContext make_check_context(SessionTarget target, std::optional<std::string> fork_point = std::nullopt,
                                bool baseline_pending = false);

// The one shape of every check.
using CheckFn = void (*)(CheckContext& context);

}  // namespace sessions::integrity
