// How far a session and the workspace folder have moved apart: how many commits the session
// branch has that `main` lacks (`ahead`), and which commits of `main`'s first-parent line the
// session lacks (`behind_commits`; a folder snapshot is listed as "Folder changes"). Two git reads
// of the private repository; nothing is locked or written.
//
// Thread-safety: every function may be called from any thread; `compute_divergence` runs git and
// blocks, so it runs on pool threads.
//
// Errors: "Failed to compute session divergence: <git's failure>" (the count) and "Failed to list
// Home-only commits: <git's failure>" (the list).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

namespace tolvane_git {
struct ProjectGit;
}

namespace sessions {

// One commit of `main` the session lacks.
struct BehindCommit {
    std::string id;       // %H
    std::string message;  // %s, "Folder changes" for the exact subject "Sync folder state"
    std::int64_t timestamp = 0;  // %ct, seconds
};

struct Divergence {
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;  // the number of `behind_commits`
    std::vector<BehindCommit> behind_commits;  // newest first along main's first parents
};

// {"ahead","behind","behind_commits":[{"id","message","timestamp"}]}, keys in that order.
nlohmann::json to_json(const Divergence& divergence);

// `rev-list --count --left-right refs/heads/main...<branch>`, then `log --first-parent` of main
// less the branch, both with `git`'s gitdir and the workspace folder as work tree.
tolvane::Result<Divergence> compute_divergence(const tolvane_git::ProjectGit& git, const std::string& branch);

// The right-hand count of `rev-list --count --left-right` output; 0 when the second field is
// missing or is not an unsigned 32-bit decimal (one leading "+" allowed).
std::uint32_t parse_ahead_count(std::string_view rev_list_output);

// The lines "<id>\t<time>\t<subject>" of the log, as the runner answers them (trimmed). A line
// with fewer than three fields or a time that is not a signed 64-bit decimal is skipped; the
// subject keeps further tabs. The last line's tab before an empty subject is the one thing the
// runner's trim can take away, so a last line of exactly an id and a time has an empty subject.
std::vector<BehindCommit> parse_behind_commits(std::string_view log_output);

}  // namespace sessions
