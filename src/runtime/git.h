// The git program the core runs: which one was chosen at start-up, and the command that runs it.
// Also the git setup's entry to the tool installer.
//
// Thread-safety: every function may be called from any thread; the chosen record sits behind its
// own lock and the resolution flag is atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "process/process.h"
#include "runtime/runtime.h"

namespace runtime {

// False at start; set once `cache_git` has stored its answer.
extern std::atomic<bool> GIT_RESOLUTION_RAN;

// A copy of the chosen git record, or nothing when none is chosen.
std::optional<Resolved> resolved_git();

// Stores the chosen record (or none) for `resolved_git`; `cache_git` calls it, tests may too.
void store_resolved_git(std::optional<Resolved> git);

// A child-process command, not started, for the chosen git: its program, then its leading
// arguments, with its environment pairs set; the bare name "git" (found on the search path) when
// none is chosen. The command does not kill its child on drop; the git runner changes that.
process::Options git_command();

// What a collected git run keeps of each output stream at most: far above the child default,
// since git's output grows with the repository it reads (the listing of a large tree or status,
// the log of a long history, the diff of one large file) and worked before any cap; it only stops
// a run that would exhaust memory.
inline constexpr std::size_t GIT_MAX_OUTPUT = std::size_t{1} << 30;

// The machine's own git programs the choice tries after the managed git, in order.
inline const std::vector<std::filesystem::path> SYSTEM_GIT_CANDIDATES = {"/usr/local/bin/git", "/usr/bin/git"};

// The oldest git accepted: the Save's `merge-tree --write-tree` needs 2.38.
inline constexpr int MIN_GIT_MAJOR = 2;
inline constexpr int MIN_GIT_MINOR = 38;

// (major, minor) of a `git --version` line ("git version 2.39.5", vendor suffixes allowed);
// none when the text is not such a line.
std::optional<std::pair<int, int>> parse_git_version(std::string_view text);

// Chooses the git program and stores the choice (none included) for `resolved_git`, then sets
// GIT_RESOLUTION_RAN, and answers the choice. Order: the managed git (its stamp's run recipe);
// then, unless TOLVANE_GIT_MANAGED_ONLY is set (to any value, the empty one included), each of
// `candidates` in order. A program counts only when it is a regular file (links followed) whose
// `git --version` says 2.38 or newer. Blocks while it runs `git --version`; called at start-up
// and again after every archive install, so a freshly installed git is used at once. Tests pass
// their own candidates.
std::optional<Resolved> cache_git(const std::vector<std::filesystem::path>& candidates);
std::optional<Resolved> cache_git();

// Installs or repairs a tool (the git setup asks for "git") and hands each progress event to
// `progress` as its compact JSON line; success or the install's error text. The caller limits it
// with its own time-out.
// Default: the installer (`install_reporting_lines`, install.h).
extern tolvane::Hook<tolvane::Status(const std::string& tool, std::function<void(const std::string&)> progress)>
    install;

// Whether `install` can install the tool here at all, asked before any attempt so that nothing is
// started that can only fail. Default: `can_install_here` (install.h): true unless the fetched
// runtime manifest shows the tool cannot be installed here (not listed, no usable version, no
// artifact for this platform); a manifest that cannot be fetched answers true.
extern tolvane::Hook<bool(const std::string& tool)> can_install;

}  // namespace runtime
