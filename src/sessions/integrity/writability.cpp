// The writability advisory of the integrity run: the session's drafts against the cached map.
#include "sessions/integrity/writability.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "home_changes/home_changes.h"
#include "home_writability/home_writability.h"
#include "home_writability/scan.h"
#include "logging/logging.h"

namespace sessions::integrity::writability {
namespace {

// Finds which of a session's unpublished paths lie under read-only roots and turns the answer into
// a single report entry. `advise` asks the cached map first, then for the base, and only then runs
// the three listings of `draft_paths`, so without a read-only folder it ends before those git
// commands. A listing that fails can only shorten the draft list, so the count may come out too
// low but the run goes on.
constexpr std::string_view ADVISORY_LOG_TARGET = "tolvane_desktop_lib::session_integrity::home_writability";

// The non-empty lines of one git command's output, each trimmed; a failure logs and gives none.
std::vector<std::string> listed_drafts(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                       const tolvane_git::Args& args) {
    const tolvane::Result<std::string> out = git.run_in_worktree(worktree, args);
    if (!out.ok()) {
        logging::debug(ADVISORY_LOG_TARGET, "read-only advisory couldn't list drafts: " + logging::outside_value(out.error()));
        return {};
    }
    std::vector<std::string> lines;
    std::string_view rest = *out;
    while (!rest.empty()) {
        // A last line without a line feed makes `find` give npos, which `min` turns into the
        // rest's size. For "a\nb" the ends are 1 and then 1, and the second round empties `rest`.
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const std::size_t first = line.find_first_not_of(" \t\r\f\v");
        if (first == std::string_view::npos) continue;
        // `first` exists here, so the last non-blank does too: "  a.txt\r" has them at 2 and 6,
        // which gives a length of 5.
        line = line.substr(first, line.find_last_not_of(" \t\r\f\v") - first + 1);
        lines.emplace_back(line);
    }
    return lines;
}

}  // namespace

std::vector<std::string> draft_paths(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                     const std::string& base) {
    const std::vector<std::string> since_base = listed_drafts(git, worktree, {"diff", "--name-only", base, "--"});
    const std::vector<std::string> against_main =
        listed_drafts(git, worktree, {"diff", "--name-only", "refs/heads/main", "--"});
    const std::vector<std::string> new_files =
        listed_drafts(git, worktree, {"ls-files", "--others", "--exclude-standard"});
    // The set holds views into `against_main`, which must stay unchanged for as long as the set is
    // used.
    const std::set<std::string_view> differing(against_main.begin(), against_main.end());
    std::vector<std::string> drafts;
    for (const std::string& path : since_base) {
        // With `since_base` a, b and `against_main` b, c, only b stays: a already equals main, and
        // c differs from main but not from the base.
        if (differing.contains(path)) drafts.push_back(path);
    }
    drafts.insert(drafts.end(), new_files.begin(), new_files.end());
    return drafts;
}

void advise(sessions::integrity::CheckContext& context) {
    using sessions::integrity::HOME_WRITABILITY;
    using sessions::integrity::IntegrityOutcome;
    const std::optional<home_writability::scan::ReadOnlyMap> map =
        home_writability::scan::cached_read_only_map(context.target.home);
    if (!map || map->roots.empty()) {
        context.report.record(HOME_WRITABILITY, IntegrityOutcome::noop);
        return;
    }
    const std::filesystem::path worktree = context.target.worktree;
    const tolvane::Result<std::string> base =
        home_changes::resolve_pull_baseline(context.git, worktree, context.target.name);
    if (!base.ok()) {
        context.report.record(HOME_WRITABILITY, IntegrityOutcome::noop);
        return;
    }
    std::size_t blocked_drafts_count = 0;
    std::set<std::string> roots;
    for (const std::string& draft : draft_paths(context.git, worktree, *base)) {
        // Drafts are counted one by one while a root is kept once: two drafts under one root and
        // one under another give a count of 3 and two roots.
        if (std::optional<std::string> root = map->blocking_root(draft)) {
            ++blocked_drafts_count;
            roots.insert(std::move(*root));
        }
    }
    if (roots.empty()) {
        context.report.record(HOME_WRITABILITY, IntegrityOutcome::noop);
        return;
    }
    // The set hands the roots over sorted, so the message doesn't depend on the order of the
    // drafts.
    context.report.record(
        HOME_WRITABILITY, IntegrityOutcome::surfaced,
        home_writability::advisory_message(blocked_drafts_count, std::vector<std::string>(roots.begin(), roots.end())));
}

}  // namespace sessions::integrity::writability
