// The phantom-update check: a session behind `main` only by metadata files is updated quietly.
#include "sessions/integrity/phantom_update.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "home_changes/home_changes.h"
#include "logging/logging.h"
#include "sessions/merge_state.h"
#include "sessions/pull.h"
#include "tolvane_ignore/tolvane_ignore.h"

namespace sessions::integrity::phantom_update {
namespace {

// Finds sessions that lack commits of `main` but would gain only metadata files from them, and
// runs the Pull for those. The tests go from the commit ids to the baseline and then to the
// changed paths, and the first that fails ends the check as `noop`. Each way out records one
// entry.
constexpr std::string_view PHANTOM_UPDATE_LOG_TARGET = "tolvane_desktop_lib::session_integrity::phantom_update";

// Where the branch left `main`; empty when git fails or prints nothing.
std::string fork_base_of(const CheckContext& context) {
    // The merge base equals the tip of `main` exactly when the branch already holds all of `main`.
    auto base = context.git.run({"merge-base", context.target.branch, "refs/heads/main"});
    return base ? *base : std::string();
}

}  // namespace

void suppress(CheckContext& context) {
    const auto nothing = [&] { context.report.record(PHANTOM_UPDATE, IntegrityOutcome::noop); };
    const std::string fork_base = fork_base_of(context);
    if (fork_base.empty()) return nothing();
    auto main_commit = context.git.run({"rev-parse", "refs/heads/main"});
    // With the fork at commit A and `main` still at A there is nothing to catch up with; with
    // `main` moved on to B the check continues.
    if (!main_commit || *main_commit == fork_base) return nothing();

    const std::filesystem::path worktree(context.target.worktree);
    auto baseline = home_changes::resolve_pull_baseline(context.git, worktree, context.target.name);
    if (!baseline) return nothing();
    // Compared with the baseline, not with `fork_base`, which served only to tell whether `main`
    // has moved.
    auto delta = sessions::tree_delta_paths(context.git, "refs/heads/main", *baseline);
    if (!delta) return nothing();
    const auto paths = delta->paths();
    // One real file among many metadata paths is enough to stop. An empty list passes, so a `main`
    // with new commits but no differing path is pulled too, and logged with 0 paths.
    const bool only_metadata = std::all_of(paths.begin(), paths.end(), [](std::string_view path) {
        return tolvane_ignore::is_junk_path(std::filesystem::path(path));
    });
    if (!only_metadata) return nothing();

    logging::info(PHANTOM_UPDATE_LOG_TARGET, "Session '" + logging::outside_value(context.target.name) +
                                                 "' reads as behind Home with nothing to bring in (" +
                                                 std::to_string(paths.size()) +
                                                 " junk path(s)); updating it quietly");
    auto pulled = sessions::apply_pull(context.target, std::nullopt);
    // Both tests are needed: a Pull can answer without an error and still hold another outcome
    // than `Pulled`.
    if (pulled && std::holds_alternative<sessions::pull_outcome::Pulled>(*pulled)) {
        context.report.record(PHANTOM_UPDATE, IntegrityOutcome::healed, "caught the session up with Home");
        return;
    }
    nothing();
}

}  // namespace sessions::integrity::phantom_update
